// Account rights held in the local security authority: read, add, remove,
// and grant for the lifetime of a scope.
#pragma once

#include <windows.h>
#include <ntsecapi.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace priveleges {

// The rights of one account.
class IPrivelegesHolder {
public:
    virtual ~IPrivelegesHolder();
    virtual std::vector<std::wstring> enumeratePrivileges() = 0;
    // Exact, case-sensitive match.
    virtual bool hasPrivilege(const std::wstring& privilege) = 0;
    virtual bool activatePrivilege(const std::wstring& privilege) = 0;
    virtual bool deactivatePrivilege(const std::wstring& privilege) = 0;
};

// Removes, when it ends, the rights that it added (first added first).
class IPrivilegesGrantScope {
public:
    virtual bool grantTemporary(const std::wstring& privilege) = 0;
    virtual ~IPrivilegesGrantScope();
};

// An empty target name is the local system. Throws qv::Win32Exception when
// the policy does not open or the account is not found.
std::shared_ptr<IPrivelegesHolder> makePrivilegesHolder(const std::wstring& qualifiedAccountName,
                                                        const std::wstring& targetName);
std::shared_ptr<IPrivilegesGrantScope> makePrivilegesGrantScope(
    const std::shared_ptr<IPrivelegesHolder>& holder);

namespace detail {

// The system calls behind the rights holder; tests replace them.
struct SystemCalls {
    decltype(&::LsaOpenPolicy) lsaOpenPolicy;
    decltype(&::LookupAccountNameW) lookupAccountName;
    decltype(&::LsaEnumerateAccountRights) lsaEnumerateAccountRights;
    decltype(&::LsaAddAccountRights) lsaAddAccountRights;
    decltype(&::LsaRemoveAccountRights) lsaRemoveAccountRights;
    decltype(&::LsaFreeMemory) lsaFreeMemory;
    decltype(&::LsaClose) lsaClose;
};
SystemCalls& systemCalls();

}  // namespace detail
}  // namespace priveleges
}  // namespace qv
