/*
 * Holds account names and credentials, reads account properties from the system and ends a
 * thread's impersonation. Account data comes from NetUserGetInfo one level at a time, on first
 * need, and is kept until the properties object is destroyed. A domain that is not the local
 * machine is first resolved to a domain controller. Passwords are zeroed before their memory is
 * reused or released. If an impersonation can't be ended, the process is.
 */
#include <qvtl/user.h>

#include <string>
#include <system_error>
#include <thread>

namespace qv {
namespace users {

namespace detail {

namespace {

[[noreturn]] void endProcess(DWORD error)
{
    // Ends the process without running destructors or exit handlers, so cleanup that matters has
    // to happen before this call.
    TerminateProcess(GetCurrentProcess(), error);
    ExitProcess(error);  // not reached
}

}  // namespace

// Shared by the whole process; a replaced entry applies to each later call made through it.
RevertCalls& revertCalls()
{
    static RevertCalls calls = {&::RevertToSelf, &endProcess, &::ImpersonateLoggedOnUser};
    return calls;
}

SystemCalls& systemCalls()
{
    static SystemCalls calls = {&::GetComputerNameW, &::NetGetDCName, &::NetUserGetInfo,
                                &::NetApiBufferFree};
    return calls;
}

}  // namespace detail

namespace {

// An exception that leaves a thread's function ends the program through std::terminate, before the
// caller could set its exit code.
void runIgnoringErrors(const std::function<void()>& step)
{
    try {
        step();
    } catch (...) {
        // The process ends all the same.
    }
}

// A new thread starts without the creator's impersonation: there the step
// acts with the process's own token. Without a thread it runs here.
void runWithOwnToken(const std::function<void()>& step)
{
    try {
        // The worker refers to the caller's step, which stays valid because join waits for it.
        std::thread worker([&step] { runIgnoringErrors(step); });
        worker.join();
    } catch (const std::system_error&) {
        runIgnoringErrors(step);
    }
}

}  // namespace

ImpersonatedScope::~ImpersonatedScope()
{
    if (!m_impersonating)
        return;
    // If this fails the thread would go on running as the other user, so the process is ended
    // instead.
    if (!detail::revertCalls().revertToSelf()) {
        // Read before the final step runs, since that step may change the last error.
        const DWORD error = GetLastError();
        if (m_beforeEnd)
            runWithOwnToken(m_beforeEnd);
        // An error of 0 becomes 1, so the exit code can't look like success.
        detail::revertCalls().endProcess(error != 0 ? error : 1);
    }
}

namespace {

std::wstring textOf(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

const wchar_t kRequireLevel[] = L"qv::users::`anonymous-namespace'::UserAccountPropertiesImpl::requireLevel";

// Caches one buffer for each information level, so values show the account as it was when that
// level was first read. An accessor whose level is not loaded yet makes system calls and can
// throw. There is no locking.
class UserAccountPropertiesImpl : public UserAccountProperties {
public:
    UserAccountPropertiesImpl(const std::wstring& domain, const std::wstring& userName)
        : m_domain(domain), m_userName(userName)
    {
    }

    ~UserAccountPropertiesImpl() override
    {
        for (LPBYTE buffer : {m_level1, m_level2, m_level4})
            if (buffer)
                detail::systemCalls().netApiBufferFree(buffer);
    }

    // Lets the factory fail at once for an account that can't be read, not later in some accessor.
    void loadFirstLevel() { level1(); }

    // Loads one level of the user information once.
    void requireLevel(DWORD level, LPBYTE& buffer)
    {
        // The buffer is set only after success, so a failed load is tried again on the next call.
        if (buffer)
            return;
        const detail::SystemCalls& calls = detail::systemCalls();
        // Stays null for a local account, which makes NetUserGetInfo ask this machine.
        LPBYTE server = nullptr;
        if (!isLocalDomain(m_domain)) {
            const NET_API_STATUS status = calls.netGetDCName(nullptr, m_domain.c_str(), &server);
            if (status != NERR_Success || !server) {
                if (server)
                    calls.netApiBufferFree(server);
                const std::wstring reason = L"NetGetDCName failed at resolving of " + m_domain;
                QV_THROW_WIN32(status, reason.c_str(), kRequireLevel);
            }
        }
        LPBYTE info = nullptr;
        const NET_API_STATUS status = calls.netUserGetInfo(reinterpret_cast<LPCWSTR>(server),
                                                           m_userName.c_str(), level, &info);
        // The server name was needed only for the call above, so it is freed before the result can
        // lead to an exception.
        if (server)
            calls.netApiBufferFree(server);
        if (status != NERR_Success || !info) {
            if (info)
                calls.netApiBufferFree(info);
            const std::wstring reason = L"NetUserGetInfo fail at level " + std::to_wstring(level);
            QV_THROW_WIN32(status, reason.c_str(), kRequireLevel);
        }
        buffer = info;
    }

    bool isDisabled() override { return flags() & UF_ACCOUNTDISABLE; }
    bool isLockedOut() override { return flags() & UF_LOCKOUT; }
    bool isPasswordExpired() override { return flags() & UF_PASSWORD_EXPIRED; }
    bool cannotChangePassword() override { return flags() & UF_PASSWD_CANT_CHANGE; }
    bool isNotDelegated() override { return flags() & UF_NOT_DELEGATED; }
    bool isNormalAccount() override { return flags() & UF_NORMAL_ACCOUNT; }
    bool isInterdomainTrustAccount() override { return flags() & UF_INTERDOMAIN_TRUST_ACCOUNT; }
    bool isServerTrustAccount() override { return flags() & UF_SERVER_TRUST_ACCOUNT; }
    // Guest is the value 0 and has no bit to test, so the two privilege bits are compared as a
    // number; user (1) and administrator (2) each have a bit.
    bool isGuest() override { return (level1()->usri1_priv & 3) == USER_PRIV_GUEST; }
    bool isUser() override { return level1()->usri1_priv & USER_PRIV_USER; }
    bool isAdmin() override { return level1()->usri1_priv & USER_PRIV_ADMIN; }
    std::wstring name() override { return textOf(level1()->usri1_name); }
    std::wstring homeDirectory() override { return textOf(level1()->usri1_home_dir); }
    std::wstring fullName() override { return textOf(level2()->usri2_full_name); }
    std::wstring workstations() override { return textOf(level2()->usri2_workstations); }
    std::wstring logonServer() override { return textOf(level2()->usri2_logon_server); }
    DWORD countryCode() override { return level2()->usri2_country_code; }
    DWORD codePage() override { return level2()->usri2_code_page; }
    std::wstring profile() override { return textOf(level4()->usri4_profile); }
    // Points into the level 4 buffer, so it is valid only while this object lives; copy the SID to
    // keep it longer.
    PSID userSid() override { return level4()->usri4_user_sid; }
    DWORD primaryGroupId() override { return level4()->usri4_primary_group_id; }

private:
    USER_INFO_1* level1()
    {
        requireLevel(1, m_level1);
        return reinterpret_cast<USER_INFO_1*>(m_level1);
    }
    USER_INFO_2* level2()
    {
        requireLevel(2, m_level2);
        return reinterpret_cast<USER_INFO_2*>(m_level2);
    }
    USER_INFO_4* level4()
    {
        requireLevel(4, m_level4);
        return reinterpret_cast<USER_INFO_4*>(m_level4);
    }
    DWORD flags() { return level1()->usri1_flags; }

    std::wstring m_domain;
    std::wstring m_userName;
    LPBYTE m_level1 = nullptr;
    LPBYTE m_level2 = nullptr;
    LPBYTE m_level4 = nullptr;
};

}  // namespace

// A backslash takes precedence over @: DOM\a@b is user a@b in DOM, while a@b is user a in domain
// b. A name with neither has an empty domain.
AccountName::AccountName(const std::wstring& qualifiedName)
{
    const size_t backslash = qualifiedName.find(L'\\');
    const size_t at = qualifiedName.find(L'@');
    if (backslash != std::wstring::npos) {
        m_domain = qualifiedName.substr(0, backslash);
        m_userName = qualifiedName.substr(backslash + 1);
    } else if (at != std::wstring::npos) {
        m_userName = qualifiedName.substr(0, at);
        m_domain = qualifiedName.substr(at + 1);
    } else {
        m_userName = qualifiedName;
    }
    // The dot means this machine, so .\bob and bob end up as the same account.
    if (m_domain == L".")
        m_domain.clear();
}

// For bob without a domain, SamCompatibleLocal gives .\bob and the other formats give bob; with
// DOM the results are DOM\bob or, for UserPrincipal, bob@DOM.
std::wstring AccountName::qualifiedName(AccountNameFormat format) const
{
    switch (format) {
    case SamCompatibleLocal:
        return (m_domain.empty() ? std::wstring(L".") : m_domain) + L"\\" + m_userName;
    case UserPrincipal:
        return m_domain.empty() ? m_userName : m_userName + L"@" + m_domain;
    case SamCompatible:
    default:
        return m_domain.empty() ? m_userName : m_domain + L"\\" + m_userName;
    }
}

// Zeroes the whole capacity and not just the current length, as a longer earlier value may have
// left characters behind the end. SecureZeroMemory is not optimised away, as a plain fill of a
// dying buffer could be.
void wipe(std::wstring& secret)
{
    if (secret.capacity() > 0)
        SecureZeroMemory(&secret[0], secret.capacity() * sizeof(wchar_t));
    secret.clear();
}

Credentials::Credentials(const std::wstring& qualifiedName, const std::wstring& password)
    : m_account(qualifiedName), m_password(password)
{
}

Credentials& Credentials::operator=(const Credentials& other)
{
    if (this != &other) {
        // Wiped before the assignment, which may free the old buffer with its contents. The
        // self-assignment test matters here: without it the password would be erased before being
        // copied.
        wipe(m_password);
        m_account = other.m_account;
        m_password = other.m_password;
    }
    return *this;
}

Credentials::~Credentials()
{
    wipe(m_password);
}

// Tells only whether a password is set, for example .\bob:<password>, never its text.
std::wstring Credentials::toLogString() const
{
    return m_account.qualifiedName(SamCompatibleLocal) + L":" +
           (m_password.empty() ? L"<no password>" : L"<password>");
}

UserAccountProperties::~UserAccountProperties() = default;

std::shared_ptr<UserAccountProperties> getUserAccountProperties(const AccountName& account)
{
    auto properties = std::make_shared<UserAccountPropertiesImpl>(account.domain(), account.userName());
    properties->loadFirstLevel();
    return properties;
}

// If the computer name can't be read it stays empty, and a named domain then counts as remote. The
// comparison ignores case.
bool isLocalDomain(const std::wstring& domain)
{
    if (domain.empty() || domain == L".")
        return true;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!detail::systemCalls().getComputerName(name, &size))
        name[0] = L'\0';
    return _wcsicmp(domain.c_str(), name) == 0;
}

}  // namespace users
}  // namespace qv
