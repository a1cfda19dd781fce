/*
 * Lists, adds and removes an account's rights in a computer's security policy, and can grant
 * rights for a limited time. A holder opens the policy and resolves the account to a SID once; its
 * later calls use that pair until the destructor releases both. A grant scope works through a
 * shared holder, remembers the rights it added itself and takes them back when it ends. A holder
 * that cannot be set up throws, whereas failures of its later LSA calls come back as false or an
 * empty list.
 */
#include <qvtl/Privileges.h>

#include <qvtl/Exception.h>
#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>

#include <vector>

namespace qv {
namespace priveleges {

namespace detail {

SystemCalls& systemCalls()
{
    // The entries are positional and must follow the member order of SystemCalls. The table is
    // shared by the whole process, so replacing an entry also affects holders that already exist.
    static SystemCalls calls = {&::LsaOpenPolicy,           &::LookupAccountNameW,
                                &::LsaEnumerateAccountRights, &::LsaAddAccountRights,
                                &::LsaRemoveAccountRights,  &::LsaFreeMemory,
                                &::LsaClose};
    return calls;
}

}  // namespace detail

namespace {

using QvLumoLogging::Debug;
using QvLumoLogging::Error;
using QvLumoLogging::Information;

const wchar_t kHolderConstructor[] =
    L"qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::LsaUserPrivilegesHolerImpl";

// An LSA text over a wide string (lengths in bytes, no terminating NUL).
LSA_UNICODE_STRING lsaText(const std::wstring& text)
{
    LSA_UNICODE_STRING result;
    // The result points into the given string, which must outlive it unchanged. SeBatchLogonRight
    // has 17 characters, so Length is 34 and MaximumLength 36. Both fields are 16 bits wide, which
    // limits the text to 32766 characters.
    result.Buffer = const_cast<wchar_t*>(text.c_str());
    result.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    result.MaximumLength = static_cast<USHORT>(result.Length + sizeof(wchar_t));
    return result;
}

class LsaUserPrivilegesHolerImpl : public IPrivelegesHolder {
public:
    LsaUserPrivilegesHolerImpl(const std::wstring& qualifiedAccountName, const std::wstring& targetName)
    {
        QV_LOG(Debug, "qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::LsaUserPrivilegesHolerImpl")
            << "qualifiedAccountName" << ": " << qualifiedAccountName << ", " << "targetName" << ": "
            << targetName << ", ";
        const detail::SystemCalls& calls = detail::systemCalls();

        LSA_OBJECT_ATTRIBUTES attributes = {};
        std::wstring target = targetName;
        LSA_UNICODE_STRING system = lsaText(target);
        // A null system name means the local computer. POLICY_CREATE_ACCOUNT is needed to add a
        // right to an account that has no entry in the policy yet.
        const NTSTATUS status = calls.lsaOpenPolicy(target.empty() ? nullptr : &system, &attributes,
                                                    POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &m_policy);
        if (status != 0) {
            m_policy = nullptr;
            QV_THROW_WIN32(static_cast<unsigned long>(status), L"getPolicyHandle failed", kHolderConstructor);
        }
        if (!lookUpSid(qualifiedAccountName)) {
            // The error is saved before logging, which may change the thread's last error.
            const DWORD error = GetLastError();
            QV_LOG(Error, "qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::LsaUserPrivilegesHolerImpl")
                << "getUserSid(" << qualifiedAccountName << ") failed (Error: " << error << ")";
            // The destructor does not run when a constructor throws, so the policy handle and the
            // SID buffer must be released here.
            release();
            QV_THROW_WIN32(error, L"", kHolderConstructor);
        }
    }

    ~LsaUserPrivilegesHolerImpl() override { release(); }

    std::vector<std::wstring> enumeratePrivileges() override
    {
        std::vector<std::wstring> rights;
        PLSA_UNICODE_STRING list = nullptr;
        ULONG count = 0;
        const NTSTATUS status = detail::systemCalls().lsaEnumerateAccountRights(m_policy, m_sid, &list, &count);
        if (status == 0 && list) {
            for (ULONG i = 0; i < count; ++i) {
                // LSA texts are counted in bytes and need not end in a NUL: a Length of 34 gives
                // 17 characters. Cutting at the first NUL lets hasPrivilege() compare the result
                // with plain names.
                const std::wstring right(list[i].Buffer, list[i].Length / sizeof(wchar_t));
                rights.push_back(right.substr(0, right.find(L'\0')));
            }
            // The texts have been copied by now; the list is LSA's allocation and must go back
            // through LSA's own call.
            detail::systemCalls().lsaFreeMemory(list);
            return rights;
        }
        // A failure also returns the empty list, so callers cannot tell it from an account without
        // rights except by the log.
        const ULONG error = LsaNtStatusToWinError(status);
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            QV_LOG(Error, "qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::enumeratePrivileges")
                << "LsaEnumerateAccountRights() failed (Error: " << error << ")";
        }
        return rights;
    }

    bool hasPrivilege(const std::wstring& privilege) override
    {
        // The list is fetched again for each question, so it shows rights changed since the last
        // one. The comparison is case-sensitive.
        for (const std::wstring& right : enumeratePrivileges())
            if (right == privilege)
                return true;
        return false;
    }

    bool activatePrivilege(const std::wstring& privilege) override
    {
        LSA_UNICODE_STRING right = lsaText(privilege);
        // The right is added to those the account already has. It counts for later logons; tokens
        // that already exist do not change.
        const NTSTATUS status = detail::systemCalls().lsaAddAccountRights(m_policy, m_sid, &right, 1);
        if (status == 0)
            return true;
        QV_LOG(Error, "qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::activatePrivilege")
            << "LsaAddAccountRights(" << privilege << ") failed (Error: " << LsaNtStatusToWinError(status)
            << ")";
        return false;
    }

    bool deactivatePrivilege(const std::wstring& privilege) override
    {
        LSA_UNICODE_STRING right = lsaText(privilege);
        // FALSE limits the removal to the right named here; TRUE would remove all the account's
        // rights.
        const NTSTATUS status = detail::systemCalls().lsaRemoveAccountRights(m_policy, m_sid, FALSE, &right, 1);
        if (status == 0)
            return true;
        QV_LOG(Error, "qv::priveleges::`anonymous-namespace'::LsaUserPrivilegesHolerImpl::deactivatePrivilege")
            << "LsaRemoveAccountRights(" << privilege << ") failed (Error: " << LsaNtStatusToWinError(status)
            << ")";
        return false;
    }

private:
    // The account's SID from the local system; false with the last error set.
    bool lookUpSid(const std::wstring& name)
    {
        const detail::SystemCalls& calls = detail::systemCalls();
        DWORD sidSize = 0;
        DWORD domainLength = 0;
        SID_NAME_USE use = SidTypeUnknown;
        // This call passes no buffers and is expected to fail with ERROR_INSUFFICIENT_BUFFER while
        // reporting the sizes. A different error, such as an unknown name, is left in place for
        // the constructor to read.
        if (!calls.lookupAccountName(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainLength, &use) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
        // The buffer is stored in the member before the second lookup, so release() frees it if
        // that lookup fails.
        m_sid = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sidSize + 1);
        if (!m_sid) {
            // HeapAlloc does not set the last error, and the constructor throws whatever it finds
            // there.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        std::vector<wchar_t> domain(domainLength + 1);
        DWORD sidCapacity = sidSize + 1;
        DWORD domainCapacity = domainLength + 1;
        return calls.lookupAccountName(nullptr, name.c_str(), m_sid, &sidCapacity, domain.data(), &domainCapacity,
                                       &use) != FALSE;
    }

    void release()
    {
        // Each member is cleared after its release, so a second call does nothing.
        if (m_policy)
            detail::systemCalls().lsaClose(m_policy);
        m_policy = nullptr;
        if (m_sid)
            HeapFree(GetProcessHeap(), 0, m_sid);
        m_sid = nullptr;
    }

    LSA_HANDLE m_policy = nullptr;
    PSID m_sid = nullptr;
};

class PrivilegesGrantScopeImpl : public IPrivilegesGrantScope {
public:
    explicit PrivilegesGrantScopeImpl(const std::shared_ptr<IPrivelegesHolder>& holder) : m_holder(holder) {}

    bool grantTemporary(const std::wstring& privilege) override
    {
        // A right the account already holds is reported as granted but not recorded, because the
        // destructor would otherwise remove something this scope did not add. This also keeps a
        // repeated request from being recorded twice.
        if (m_holder->hasPrivilege(privilege)) {
            QV_LOG(Information, "qv::priveleges::`anonymous-namespace'::PrivilegesGrantScopeImpl::grantTemporary")
                << "Already has a privilege: " << privilege;
            return true;
        }
        if (!m_holder->activatePrivilege(privilege))
            return false;
        m_granted.push_back(privilege);
        return true;
    }

    ~PrivilegesGrantScopeImpl() override
    {
        // The results are not checked here, as deactivatePrivilege() logs its own failures. The
        // shared holder keeps the policy open until the loop is done.
        for (const std::wstring& privilege : m_granted)
            m_holder->deactivatePrivilege(privilege);
    }

private:
    std::shared_ptr<IPrivelegesHolder> m_holder;
    std::vector<std::wstring> m_granted;
};

}  // namespace

IPrivelegesHolder::~IPrivelegesHolder() = default;
IPrivilegesGrantScope::~IPrivilegesGrantScope() = default;

std::shared_ptr<IPrivelegesHolder> makePrivilegesHolder(const std::wstring& qualifiedAccountName,
                                                        const std::wstring& targetName)
{
    // The constructor throws if the policy cannot be opened or the account is not found, so a
    // returned holder has both its handle and its SID.
    return std::make_shared<LsaUserPrivilegesHolerImpl>(qualifiedAccountName, targetName);
}

std::shared_ptr<IPrivilegesGrantScope> makePrivilegesGrantScope(const std::shared_ptr<IPrivelegesHolder>& holder)
{
    return std::make_shared<PrivilegesGrantScopeImpl>(holder);
}

}  // namespace priveleges
}  // namespace qv
