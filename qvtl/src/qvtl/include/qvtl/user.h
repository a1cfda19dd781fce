// Account names, credentials, account properties from the network user
// information, and impersonation of a logged-on user.
#pragma once

#include <windows.h>
#include <lm.h>

#include <qvtl/Exception.h>

#include <functional>
#include <memory>
#include <string>

namespace qv {
namespace users {

// Forms of a qualified account name.
enum AccountNameFormat {
    SamCompatible = 0,       // domain\user, or user
    SamCompatibleLocal = 1,  // domain\user, or .\user
    UserPrincipal = 2,       // user@domain, or user
};

// Domain and user name; an empty domain is the local computer ("." is never kept).
class AccountName {
public:
    AccountName() = default;
    // "domain\user" (the user may hold '@'), "user@domain" or "user".
    explicit AccountName(const std::wstring& qualifiedName);

    std::wstring domain() const { return m_domain; }
    std::wstring userName() const { return m_userName; }
    std::wstring qualifiedName(AccountNameFormat format) const;

private:
    std::wstring m_domain;
    std::wstring m_userName;
};

// Overwrites the whole buffer of a text, then empties it.
void wipe(std::wstring& secret);

// An account and its password. The password is wiped when the object ends
// or is overwritten, and never appears in the log text.
class Credentials {
public:
    Credentials() = default;
    Credentials(const std::wstring& qualifiedName, const std::wstring& password);
    Credentials(const Credentials& other) = default;
    Credentials& operator=(const Credentials& other);
    ~Credentials();

    const AccountName& account() const { return m_account; }
    // A copy: the caller wipes it when done.
    std::wstring password() const { return m_password; }
    // No user name: processes start with the caller's own account.
    bool isEmpty() const { return m_account.userName().empty(); }
    // ".\user:<password>" or ".\user:<no password>".
    std::wstring toLogString() const;

private:
    AccountName m_account;
    std::wstring m_password;
};

// An account's properties, each level of the network user information read
// once on first use.
class UserAccountProperties {
public:
    virtual ~UserAccountProperties();
    virtual bool isDisabled() = 0;
    virtual bool isLockedOut() = 0;
    virtual bool isPasswordExpired() = 0;
    virtual bool cannotChangePassword() = 0;
    virtual bool isNotDelegated() = 0;
    virtual bool isNormalAccount() = 0;
    virtual bool isInterdomainTrustAccount() = 0;
    virtual bool isServerTrustAccount() = 0;
    virtual bool isGuest() = 0;
    virtual bool isUser() = 0;
    virtual bool isAdmin() = 0;
    virtual std::wstring name() = 0;
    virtual std::wstring homeDirectory() = 0;
    virtual std::wstring fullName() = 0;
    virtual std::wstring workstations() = 0;
    virtual std::wstring logonServer() = 0;
    virtual DWORD countryCode() = 0;
    virtual DWORD codePage() = 0;
    virtual std::wstring profile() = 0;
    virtual PSID userSid() = 0;
    virtual DWORD primaryGroupId() = 0;
};

// Reads level 1 at once: a missing account or domain throws here.
std::shared_ptr<UserAccountProperties> getUserAccountProperties(const AccountName& account);

// Empty, ".", or the computer's NetBIOS name in any letter case.
bool isLocalDomain(const std::wstring& domain);

namespace detail {
// RevertToSelf and the end of the process after it failed, and the
// impersonation itself; tests replace them.
struct RevertCalls {
    decltype(&::RevertToSelf) revertToSelf;
    void (*endProcess)(DWORD error);
    decltype(&::ImpersonateLoggedOnUser) impersonate;
};
RevertCalls& revertCalls();

}  // namespace detail

// Impersonates a logged-on user's token (none for a null token) for its lifetime.
class ImpersonatedScope {
public:
    // A failed impersonation throws qv::Win32Exception. beforeEnd, when given,
    // undoes what must not outlive the process (a right granted for the
    // impersonated work, say) before a failed return ends it; it runs on a
    // thread of its own, with the process's token, not the impersonated one.
    explicit ImpersonatedScope(HANDLE token, std::function<void()> beforeEnd = std::function<void()>())
    {
        if (!token)
            return;
        if (!detail::revertCalls().impersonate(token)) {
            const DWORD error = GetLastError();
            QV_THROW_WIN32(error, L"", L"qv::users::ImpersonatedScope::ImpersonatedScope");
        }
        m_impersonating = true;
        m_beforeEnd = std::move(beforeEnd);
    }
    // A thread that cannot return to its own account must not run on under the
    // other one: the process ends with the Windows error as its exit code,
    // after beforeEnd.
    ~ImpersonatedScope();
    ImpersonatedScope(const ImpersonatedScope&) = delete;
    ImpersonatedScope& operator=(const ImpersonatedScope&) = delete;

private:
    bool m_impersonating = false;
    std::function<void()> m_beforeEnd;
};

namespace detail {

// The system calls behind the account properties; tests replace them.
struct SystemCalls {
    decltype(&::GetComputerNameW) getComputerName;
    decltype(&::NetGetDCName) netGetDCName;
    decltype(&::NetUserGetInfo) netUserGetInfo;
    decltype(&::NetApiBufferFree) netApiBufferFree;
};
SystemCalls& systemCalls();

}  // namespace detail
}  // namespace users
}  // namespace qv
