/*
 * Turns SDDL text into a security descriptor usable in Win32 calls, and tests whether a token
 * belongs to a built-in group. Neither part throws on a failed system call: the constructors
 * record the error, the group tests answer false.
 */
#include <qvtl/Security.h>

#include <sddl.h>

namespace qv {
namespace security {

SecurityDescriptor::SecurityDescriptor(const std::wstring& sddl)
{
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              m_descriptor.receive(), nullptr)) {
        m_error = GetLastError();
        m_descriptor.release();
    }
}

SecurityDescriptor::SecurityDescriptor(const std::string& sddl)
{
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              m_descriptor.receive(), nullptr)) {
        m_error = GetLastError();
        m_descriptor.release();
    }
}

SecurityDescriptor::~SecurityDescriptor()
{
    // Releasing memory may change the thread's last error, so it is restored for a caller who
    // reads it after this object is gone.
    const DWORD error = GetLastError();
    m_descriptor.reset();
    SetLastError(error);
}

// The result points into this object and is valid only as long as it lives. Win32 create calls
// take null as a request for default security.
SECURITY_ATTRIBUTES* SecurityDescriptor::attributes()
{
    if (!m_descriptor)
        return nullptr;
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = m_descriptor.get();
    m_attributes.bInheritHandle = FALSE;
    return &m_attributes;
}

// Null also stands for a descriptor without a DACL. A non-null result points into the descriptor
// and must not be freed.
PACL SecurityDescriptor::dacl() const
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!m_descriptor || !GetSecurityDescriptorDacl(m_descriptor.get(), &present, &dacl, &defaulted) || !present)
        return nullptr;
    return dacl;
}

// Only an enabled group counts, unlike in process::detail::hasGroup. A null token means the
// calling thread's effective identity.
bool isTokenInBuiltinGroup(HANDLE token, DWORD alias)
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID group = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, alias, 0, 0, 0, 0, 0, 0, &group))
        return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(token, group, &member))
        member = FALSE;
    FreeSid(group);
    return member != FALSE;
}

bool isTokenAdministrator(HANDLE token)
{
    return isTokenInBuiltinGroup(token, DOMAIN_ALIAS_RID_ADMINS);
}

bool isCurrentUserAdministrator()
{
    return isTokenAdministrator(nullptr);
}

}  // namespace security
}  // namespace qv
