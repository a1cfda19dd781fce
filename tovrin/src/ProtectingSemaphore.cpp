// The install semaphore.
#include "ProtectingSemaphore.h"

#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>
#include <qvtl/Handle.h>

#include <string>
#include <vector>

// Processes meet at the same semaphore only with exactly this name, case included. Without a
// namespace prefix it belongs to the session of the calling process.
const wchar_t* const kInstallSemaphoreName = L"{D8FE3C24-4FA8-4d08-96B1-5C931F6E2947}";

// Limits read by the constructor and the destructor: number of attempts, pause between them, wait
// for the unit and pause after the release. They are read at the time of use, so a change counts
// from the next read on.
ProtectingSemaphoreTimings g_ProtectingSemaphoreTimings = {21, 30000, 600000, 1000};
SemaphoreSecurityStep g_SemaphoreSecurityFailingStep = SemaphoreSecurityStep::kNone;

namespace {

const char kConstructor[] = "CProtectingSemaphore::CProtectingSemaphore";
const char kDestructor[] = "CProtectingSemaphore::~CProtectingSemaphore";

bool IsHeld(HANDLE h) {
    // Null comes from a failed create or open, INVALID_HANDLE_VALUE is the constructor's mark for
    // a unit it did not get.
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// A step that a test makes fail fails with ERROR_NOT_ENOUGH_MEMORY.
bool StepFails(SemaphoreSecurityStep step) {
    if (g_SemaphoreSecurityFailingStep != step)
        return false;
    // Callers log GetLastError right after, just as for a real failure. They test this function
    // first, so the system call is skipped when it returns true.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
}

// The semaphore's security descriptor, built with the system's security
// functions step by step: owner and primary group of the calling thread's
// token (the process token when the thread has none), then a DACL granting
// full access to LocalSystem and to the Administrators group. A failing
// step is logged and leaves the semaphore with default security.
class SemaphoreSecurity {
public:
    SemaphoreSecurity() { m_bComposed = Compose(); }
    // A copy would hold pointers into the descriptor and buffers of the original.
    SemaphoreSecurity(const SemaphoreSecurity&) = delete;
    SemaphoreSecurity& operator=(const SemaphoreSecurity&) = delete;

    // Null: default security.
    SECURITY_ATTRIBUTES* attributes() { return m_bComposed ? &m_attributes : nullptr; }

private:
    // One SID of the token (TokenOwner or TokenPrimaryGroup), copied.
    static bool TokenSid(HANDLE hToken, TOKEN_INFORMATION_CLASS infoClass, std::vector<BYTE>& sid) {
        DWORD cb = 0;
        // This call is expected to fail: with no buffer it only delivers the size needed.
        GetTokenInformation(hToken, infoClass, nullptr, 0, &cb);
        if (cb == 0)
            return false;
        std::vector<BYTE> buffer(cb);
        if (!GetTokenInformation(hToken, infoClass, buffer.data(), cb, &cb))
            return false;
        // TOKEN_OWNER and TOKEN_PRIMARY_GROUP both hold one SID pointer.
        PSID pSid = infoClass == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner
                                            : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup;
        if (!IsValidSid(pSid))
            return false;
        // pSid points into the local buffer, which is gone on return, so the SID itself is copied
        // out.
        sid.resize(GetLengthSid(pSid));
        return CopySid(static_cast<DWORD>(sid.size()), sid.data(), pSid) != FALSE;
    }

    bool InitializeFromToken() {
        qv::KernelHandle token;
        // TRUE checks the access to the thread token against the process and not against the user
        // the thread impersonates.
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.receive()) &&
            !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()))
            return false;
        // The descriptor stores pointers to the two SIDs, not copies. Both vectors therefore have
        // to be filled first and must not be resized afterwards.
        return TokenSid(token.get(), TokenOwner, m_owner) && TokenSid(token.get(), TokenPrimaryGroup, m_group) &&
               InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) &&
               SetSecurityDescriptorOwner(&m_descriptor, m_owner.data(), FALSE) &&
               SetSecurityDescriptorGroup(&m_descriptor, m_group.data(), FALSE);
    }

    // Adds an entry with full access for the SID of the NT authority with
    // the given sub-authorities; the SID is freed right after.
    bool AddEntry(BYTE count, DWORD first, DWORD second, SemaphoreSecurityStep allocateStep,
                  SemaphoreSecurityStep addStep, const char* pszAllocateLine, const char* pszAddLine) {
        SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
        PSID pSid = nullptr;
        // count says how many sub-authorities are used: 1 with 18 gives S-1-5-18, LocalSystem, and
        // second is ignored; 2 with 32 and 544 gives S-1-5-32-544, the Administrators group.
        if (StepFails(allocateStep) ||
            !AllocateAndInitializeSid(&ntAuthority, count, first, second, 0, 0, 0, 0, 0, 0, &pSid)) {
            const DWORD dwError = GetLastError();
            QV_LOG(QvLumoLogging::Error, kConstructor) << pszAllocateLine << dwError;
            return false;
        }
        const bool bAdded = !StepFails(addStep) &&
                            AddAccessAllowedAce(reinterpret_cast<PACL>(m_acl.data()), ACL_REVISION,
                                                SEMAPHORE_ALL_ACCESS, pSid);
        // Saved before FreeSid, which could change the last error. After a success the value is
        // not used.
        const DWORD dwError = GetLastError();
        FreeSid(pSid);
        if (!bAdded) {
            // Logged as a signed HRESULT: error 8 becomes 0x80070008, that is -2147024888.
            QV_LOG(QvLumoLogging::Error, kConstructor) << pszAddLine << static_cast<long>(HRESULT_FROM_WIN32(dwError));
            return false;
        }
        return true;
    }

    bool Compose() {
        if (StepFails(SemaphoreSecurityStep::kToken) || !InitializeFromToken())
            return false;
        BOOL bPresent = FALSE, bDefaulted = FALSE;
        PACL pDacl = nullptr;
        if (StepFails(SemaphoreSecurityStep::kReadDacl) ||
            !GetSecurityDescriptorDacl(&m_descriptor, &bPresent, &pDacl, &bDefaulted)) {
            const DWORD dwError = GetLastError();
            QV_LOG(QvLumoLogging::Information, kConstructor) << "GetSecurityDescriptorDacl failed: " << dwError;
            return false;
        }
        // Room for the two entries.
        m_acl.resize(sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE));
        // The buffer has 8 + 2 * (12 + 68) = 168 bytes, enough for two entries with SIDs of the
        // greatest length. It keeps this size, since the descriptor will point into it.
        InitializeAcl(reinterpret_cast<PACL>(m_acl.data()), static_cast<DWORD>(m_acl.size()), ACL_REVISION);
        if (!AddEntry(1, SECURITY_LOCAL_SYSTEM_RID, 0, SemaphoreSecurityStep::kSystemSid,
                      SemaphoreSecurityStep::kSystemEntry, "AllocateAndInitializeSid(SECURITY_LOCAL_SYSTEM_RID) failed: ",
                      "AddAccessAllowedACEToACL(SECURITY_LOCAL_SYSTEM_RID) failed: "))
            return false;
        if (!AddEntry(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, SemaphoreSecurityStep::kAdminsSid,
                      SemaphoreSecurityStep::kAdminsEntry,
                      "AllocateAndInitializeSid(SECURITY_BUILTIN_DOMAIN_RID) failed: ",
                      "AddAccessAllowedACEToACL(SECURITY_BUILTIN_DOMAIN_RID) failed: "))
            return false;
        if (StepFails(SemaphoreSecurityStep::kSetDacl) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, reinterpret_cast<PACL>(m_acl.data()), FALSE)) {
            const DWORD dwError = GetLastError();
            QV_LOG(QvLumoLogging::Error, kConstructor) << "SetSecurityDescriptorDacl() failed: " << dwError;
            return false;
        }
        QV_LOG(QvLumoLogging::Debug, kConstructor) << "Security descriptor was composed successfully";
        // Filled in only after every step has succeeded; before that attributes() returns null and
        // the semaphore gets default security.
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
        return true;
    }

    // The attributes point to the descriptor, and the descriptor to the three buffers below. The
    // object therefore has to live until the semaphore has been created.
    SECURITY_DESCRIPTOR m_descriptor = {};
    SECURITY_ATTRIBUTES m_attributes = {};
    std::vector<BYTE> m_owner;
    std::vector<BYTE> m_group;
    std::vector<BYTE> m_acl;
    bool m_bComposed = false;
};

}  // namespace

namespace {

// The units held by this process's objects, each given back by whoever
// takes it out of its slot: the object's destructor, or the end after a
// crash (which keeps a note of what it gave back).
HANDLE volatile g_heldUnits[4] = {};
// A handle is noted at the same index it had in g_heldUnits.
HANDLE volatile g_givenBackUnits[4] = {};

void NoteHeld(HANDLE h) {
    // The exchange fills a slot only if it is still empty, so two threads cannot take the same one
    // without a lock. With all four slots in use the handle is not recorded.
    for (HANDLE volatile& slot : g_heldUnits)
        if (InterlockedCompareExchangePointer(&slot, h, nullptr) == nullptr)
            return;
}

// False when the end after a crash gave the unit back already.
bool TakeHeld(HANDLE h) {
    // The handle leaves its slot in one atomic step, so either the destructor or
    // GiveBackHeldSemaphores gets it, not both.
    for (HANDLE volatile& slot : g_heldUnits)
        if (InterlockedCompareExchangePointer(&slot, nullptr, h) == h)
            return true;
    for (HANDLE volatile& slot : g_givenBackUnits)
        if (slot == h)
            return false;
    // A handle in neither list found no free slot in NoteHeld, such as a fifth one. Its owner
    // still has to release it.
    return true;
}

}  // namespace

bool IsSemaphoreUnitHeld() {
    for (HANDLE volatile& slot : g_heldUnits)
        if (slot)
            return true;
    return false;
}

int GiveBackHeldSemaphores() {
    int nGiven = 0;
    for (int i = 0; i < 4; ++i) {
        // Emptying the slot first makes this the owner of the unit; a destructor running later
        // finds it in g_givenBackUnits and leaves it alone.
        HANDLE h = InterlockedExchangePointer(&g_heldUnits[i], nullptr);
        if (!h)
            continue;
        g_givenBackUnits[i] = h;
        // Counts successful releases only: two units taken out with one failing release give 1.
        // The handles stay open.
        if (ReleaseSemaphore(h, 1, nullptr))
            ++nGiven;
    }
    return nGiven;
}

bool TakeSemaphoreUnitPlainly(const wchar_t* name, DWORD dwWaitMs) {
    // Opens an existing semaphore and does not create one. The two rights are just what waiting
    // and releasing need.
    const HANDLE h = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name);
    if (!h)
        return false;
    if (WaitForSingleObject(h, dwWaitMs) != WAIT_OBJECT_0) {
        CloseHandle(h);
        return false;
    }
    // After this the slot is the only place that keeps the handle; GiveBackHeldSemaphores gives
    // the unit back.
    NoteHeld(h);
    return true;
}

// Gets a handle in repeated attempts and then waits for the unit. Afterwards m_hSemaphore is a
// handle whose unit is held, INVALID_HANDLE_VALUE when the wait failed, or null when no attempt
// gave a handle.
CProtectingSemaphore::CProtectingSemaphore(const wchar_t* name) : m_hSemaphore(nullptr) {
    const ProtectingSemaphoreTimings& timings = g_ProtectingSemaphoreTimings;
    SemaphoreSecurity security;

    bool bHave = false;
    for (DWORD dwAttempt = 0; dwAttempt < timings.dwAttempts && !bHave; ++dwAttempt) {
        QV_LOG(QvLumoLogging::Debug, kConstructor) << "Try to create queue semaphore";
        // One unit at most, so one holder at a time. If the semaphore exists already, its own
        // counts and security stay and the arguments given here are ignored.
        m_hSemaphore = CreateSemaphoreW(security.attributes(), 1, 1, name);
        // Read before anything is logged, as it matters even on success: ERROR_ALREADY_EXISTS
        // tells opening from creating.
        DWORD dwError = GetLastError();
        if (IsHeld(m_hSemaphore)) {
            QV_LOG(QvLumoLogging::Debug, kConstructor)
                << (dwError == ERROR_ALREADY_EXISTS ? "Queue semaphore was opened successfully"
                                                    : "Queue semaphore was created successfully");
            bHave = true;
            break;
        }
        QV_LOG(QvLumoLogging::Error, kConstructor)
            << "Can't create queue semaphore, error: " << dwError;
        m_hSemaphore = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name);
        dwError = GetLastError();
        if (IsHeld(m_hSemaphore)) {
            QV_LOG(QvLumoLogging::Debug, kConstructor) << "Queue semaphore was opened successfully";
            bHave = true;
            break;
        }
        QV_LOG(QvLumoLogging::Error, kConstructor)
            << "Can't open queue semaphore, error: " << dwError;
        // The pause follows the last failed attempt too: three failures take three pauses.
        Sleep(timings.dwRetryPauseMs);
    }

    if (bHave) {
        // A successful wait lowers the count from 1 to 0, and other waiters block until the
        // release.
        const DWORD dwWait = WaitForSingleObject(m_hSemaphore, timings.dwWaitMs);
        if (dwWait == WAIT_OBJECT_0) {
            NoteHeld(m_hSemaphore);
            QV_LOG(QvLumoLogging::Debug, kConstructor) << "Queue semaphore was locked successfully";
        } else {
            // A timeout is logged as 258, a failed wait as -1.
            QV_LOG(QvLumoLogging::Error, kConstructor)
                << "Queue semaphore was not locked, error: " << static_cast<int>(dwWait);
            CloseHandle(m_hSemaphore);
            m_hSemaphore = INVALID_HANDLE_VALUE;
        }
    }
}

CProtectingSemaphore::~CProtectingSemaphore() {
    // A unit given back already must not be released again: if another process held it by then,
    // the count would rise from 0 to 1 and let a second holder in.
    if (IsHeld(m_hSemaphore) && TakeHeld(m_hSemaphore)) {
        QV_LOG(QvLumoLogging::Debug, kDestructor) << "Queue semaphore was released successfully";
        ReleaseSemaphore(m_hSemaphore, 1, nullptr);
        // The handle stays open during the pause, so the named semaphore exists at least until it
        // is over.
        Sleep(g_ProtectingSemaphoreTimings.dwReleasePauseMs);
        CloseHandle(m_hSemaphore);
    }
    m_hSemaphore = nullptr;
}
