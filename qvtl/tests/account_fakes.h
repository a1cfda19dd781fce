// Scriptable stand-ins for the network user information and the local
// security authority, installed through the modules' system-call tables.
// Wine only pretends to log users on and to change account rights, so the
// tests reach those paths through these.
#pragma once

#include <qvtl/Privileges.h>
#include <qvtl/user.h>

#include <windows.h>

#include <string>
#include <vector>

namespace fakes {

// Makes wide text fit for the call log: characters from 128 up become a question mark, one for
// each UTF-16 unit, and a null pointer becomes "(null)", so a log line can be built from any
// argument.
inline std::string narrow(const wchar_t* text)
{
    if (!text)
        return "(null)";
    std::string out;
    for (; *text; ++text)
        out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

// What the fakes answer and what they were asked, in order.
struct World {
    std::vector<std::string> calls;

    // Accounts
    std::wstring computerName = L"TESTHOST";
    // Fails the call whatever the buffer size.
    bool computerNameFails = false;
    NET_API_STATUS dcStatus = 0;
    std::wstring dcName = L"\\\\DC01";
    NET_API_STATUS userStatus[5] = {};  // by level
    // The information buffers handed out point straight at these records. They start zeroed, so
    // the text pointers in them are null until a test or Installed fills them in.
    USER_INFO_1 info1 = {};
    USER_INFO_2 info2 = {};
    USER_INFO_4 info4 = {};
    // freed counts the release calls, while outstanding is buffers handed out minus buffers
    // released. It is 0 when the tested code has released everything and negative when it released
    // too much.
    int freed = 0;
    int outstanding = 0;

    // Account rights
    NTSTATUS openStatus = 0;
    DWORD lookupError = 0;  // 0: the account exists
    // The account's current rights: the add and remove fakes change this list and the enumerate
    // fake reports it, so a test can check the effect and not just the calls.
    std::vector<std::wstring> rights;
    NTSTATUS addStatus = 0;
    NTSTATUS removeStatus = 0;
    NTSTATUS enumerateStatus = 0;  // forced status; 0: as the rights say
    int removedImpersonating = 0;  // removals asked by a thread with an impersonation token
    // Backs the array returned by the last enumeration. Its entries point into the strings of
    // rights, so they hold only until that list changes.
    std::vector<LSA_UNICODE_STRING> listed;
    BYTE sid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};
};

// As a static in an inline function, this is one object for the whole test program, shared by the
// fakes and the tests. Nothing guards it against use from several threads.
inline World& world()
{
    static World w;
    return w;
}

inline BOOL WINAPI getComputerName(LPWSTR buffer, LPDWORD size)
{
    World& w = world();
    // On input the size counts the terminator, on output it does not: TESTHOST needs room for 9
    // and reports 8.
    if (w.computerNameFails || w.computerName.size() + 1 > *size) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    wcscpy(buffer, w.computerName.c_str());
    *size = static_cast<DWORD>(w.computerName.size());
    return TRUE;
}

inline NET_API_STATUS WINAPI netGetDCName(LPCWSTR, LPCWSTR domain, LPBYTE* buffer)
{
    World& w = world();
    w.calls.push_back("NetGetDCName " + narrow(domain));
    *buffer = nullptr;
    if (w.dcStatus != 0)
        return w.dcStatus;
    // With an empty name the call succeeds but leaves the buffer null, and nothing is counted as
    // outstanding, as there is nothing to release.
    if (!w.dcName.empty()) {
        *buffer = reinterpret_cast<LPBYTE>(const_cast<wchar_t*>(w.dcName.c_str()));
        ++w.outstanding;
    }
    return 0;
}

inline NET_API_STATUS WINAPI netUserGetInfo(LPCWSTR server, LPCWSTR user, DWORD level, LPBYTE* buffer)
{
    World& w = world();
    w.calls.push_back("NetUserGetInfo " + narrow(server) + " " + narrow(user) + " " + std::to_string(level));
    *buffer = nullptr;
    // The forced status comes before the level is looked at. The bound keeps an unknown level from
    // reading past the array; such a level ends in ERROR_INVALID_LEVEL.
    if (level < 5 && w.userStatus[level] != 0)
        return w.userStatus[level];
    switch (level) {
    case 1: *buffer = reinterpret_cast<LPBYTE>(&w.info1); break;
    case 2: *buffer = reinterpret_cast<LPBYTE>(&w.info2); break;
    case 4: *buffer = reinterpret_cast<LPBYTE>(&w.info4); break;
    default: return ERROR_INVALID_LEVEL;
    }
    ++w.outstanding;
    return 0;
}

// Releases no memory, since the buffers are part of the world; it only keeps the balance. The
// pointer is ignored, so a wrong one goes unnoticed.
inline NET_API_STATUS WINAPI netApiBufferFree(LPVOID)
{
    ++world().freed;
    --world().outstanding;
    return 0;
}

inline NTSTATUS NTAPI lsaOpenPolicy(PLSA_UNICODE_STRING system, PLSA_OBJECT_ATTRIBUTES, ACCESS_MASK access,
                                    PLSA_HANDLE policy)
{
    World& w = world();
    // Length is in bytes and the text need not be terminated, so it is copied by length before it
    // is logged.
    w.calls.push_back("LsaOpenPolicy " +
                      (system ? narrow(std::wstring(system->Buffer, system->Length / 2).c_str()) : "(local)") +
                      " " + std::to_string(access));
    if (w.openStatus != 0)
        return w.openStatus;
    *policy = reinterpret_cast<LSA_HANDLE>(0x5150);
    return 0;
}

inline BOOL WINAPI lookupAccountName(LPCWSTR system, LPCWSTR name, PSID sid, LPDWORD sidSize, LPWSTR domain,
                                     LPDWORD domainLength, PSID_NAME_USE use)
{
    World& w = world();
    // The log line ends in "sid" or "sizes", which shows whether the caller was asking for the
    // buffer sizes or for the answer.
    w.calls.push_back(std::string("LookupAccountName ") + (system ? narrow(system) : "(local)") + " " +
                      narrow(name) + (sid ? " sid" : " sizes"));
    if (w.lookupError != 0) {
        SetLastError(w.lookupError);
        return FALSE;
    }
    // Plays the usual two-step protocol: a call without enough room gets the sizes and
    // ERROR_INSUFFICIENT_BUFFER. The domain buffer must hold 8 characters, TESTDOM and its
    // terminator.
    if (!sid || *sidSize < sizeof(w.sid) || *domainLength < 8) {
        *sidSize = sizeof(w.sid);
        *domainLength = 7;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(sid, w.sid, sizeof(w.sid));
    wcscpy(domain, L"TESTDOM");
    *use = SidTypeUser;
    return TRUE;
}

inline std::wstring text(PLSA_UNICODE_STRING right)
{
    return std::wstring(right->Buffer, right->Length / sizeof(wchar_t));
}

inline NTSTATUS NTAPI lsaEnumerateAccountRights(LSA_HANDLE, PSID, PLSA_UNICODE_STRING* list, PULONG count)
{
    World& w = world();
    w.calls.push_back("LsaEnumerateAccountRights");
    *list = nullptr;
    *count = 0;
    if (w.enumerateStatus != 0)
        return w.enumerateStatus;
    // An account without any rights is answered with a failure status and not with an empty list,
    // so the tested code has to cope with that.
    if (w.rights.empty())
        return static_cast<NTSTATUS>(0xC0000034);
    w.listed.clear();
    for (std::wstring& right : w.rights) {
        LSA_UNICODE_STRING entry;
        entry.Buffer = &right[0];
        // Length is in bytes without the terminator, so a right of 3 characters gives 6.
        entry.Length = static_cast<USHORT>(right.size() * 2);
        entry.MaximumLength = entry.Length;
        w.listed.push_back(entry);
    }
    *list = w.listed.data();
    *count = static_cast<ULONG>(w.listed.size());
    return 0;
}

inline NTSTATUS NTAPI lsaAddAccountRights(LSA_HANDLE, PSID, PLSA_UNICODE_STRING rights, ULONG count)
{
    World& w = world();
    // Only the first right is logged and added; the count in the log shows whether more were
    // passed. Adding a right twice lists it twice.
    w.calls.push_back("LsaAddAccountRights " + narrow(text(rights).c_str()) + " " + std::to_string(count));
    if (w.addStatus != 0)
        return w.addStatus;
    w.rights.push_back(text(rights));
    return 0;
}

inline NTSTATUS NTAPI lsaRemoveAccountRights(LSA_HANDLE, PSID, BOOLEAN all, PLSA_UNICODE_STRING rights, ULONG count)
{
    World& w = world();
    // The all flag is only logged. The text of the first right is read in any case, so the pointer
    // must be valid even with that flag set.
    w.calls.push_back("LsaRemoveAccountRights " + std::to_string(all) + " " + narrow(text(rights).c_str()) + " " +
                      std::to_string(count));
    HANDLE threadToken = nullptr;
    // Opening the thread token succeeds only while the thread is impersonating. This is counted
    // before the forced status is applied, so failed removals count as well.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken)) {
        ++w.removedImpersonating;
        CloseHandle(threadToken);
    }
    if (w.removeStatus != 0)
        return w.removeStatus;
    for (auto it = w.rights.begin(); it != w.rights.end(); ++it)
        if (*it == text(rights)) {
            // Erasing invalidates the iterator, so the loop must stop here. A right that is not in
            // the list is passed over, and the call still succeeds.
            w.rights.erase(it);
            break;
        }
    return 0;
}

// Logged so that tests can check that the list was released; the memory itself belongs to the
// world.
inline NTSTATUS NTAPI lsaFreeMemory(PVOID)
{
    world().calls.push_back("LsaFreeMemory");
    return 0;
}

inline NTSTATUS NTAPI lsaClose(LSA_HANDLE)
{
    world().calls.push_back("LsaClose");
    return 0;
}

// Installs the fakes for its lifetime, with a fresh world.
class Installed {
public:
    // Saves both tables before the body replaces them, as the destructor has nothing else to
    // restore from.
    Installed() : m_users(qv::users::detail::systemCalls()), m_rights(qv::priveleges::detail::systemCalls())
    {
        // The reset has to come before the lines that fill info1, or it would wipe them. A test
        // therefore scripts its world after creating this object.
        world() = World();
        world().info1.usri1_name = const_cast<wchar_t*>(L"tester");
        world().info1.usri1_flags = UF_NORMAL_ACCOUNT;
        world().info1.usri1_priv = USER_PRIV_USER;
        qv::users::detail::systemCalls() = {&getComputerName, &netGetDCName, &netUserGetInfo, &netApiBufferFree};
        qv::priveleges::detail::systemCalls() = {&lsaOpenPolicy,         &lookupAccountName,
                                                  &lsaEnumerateAccountRights, &lsaAddAccountRights,
                                                  &lsaRemoveAccountRights, &lsaFreeMemory,
                                                  &lsaClose};
    }
    ~Installed()
    {
        qv::users::detail::systemCalls() = m_users;
        qv::priveleges::detail::systemCalls() = m_rights;
    }
    // A copy would restore the real tables when it is destroyed, while the original is still in
    // use.
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

private:
    qv::users::detail::SystemCalls m_users;
    qv::priveleges::detail::SystemCalls m_rights;
};

}  // namespace fakes
