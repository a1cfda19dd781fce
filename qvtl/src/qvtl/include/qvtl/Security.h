// Security descriptors from SDDL text, and membership of built-in groups.
#pragma once

#include <windows.h>

#include <qvtl/Handle.h>

#include <string>

namespace qv {
namespace security {

// A security descriptor converted from SDDL text, owned (freed when the
// holder ends). A text that cannot be converted leaves no descriptor and
// keeps the conversion's error; callers then use default security.
class SecurityDescriptor {
public:
    // No descriptor: default security.
    SecurityDescriptor() = default;
    explicit SecurityDescriptor(const std::wstring& sddl);
    explicit SecurityDescriptor(const std::string& sddl);
    // Freeing keeps the thread's last error, so that the error of the call
    // that used the descriptor can still be read.
    ~SecurityDescriptor();
    SecurityDescriptor(SecurityDescriptor&&) = default;
    SecurityDescriptor& operator=(SecurityDescriptor&&) = default;

    PSECURITY_DESCRIPTOR get() const { return m_descriptor.get(); }
    explicit operator bool() const { return m_descriptor.valid(); }
    // The Windows error of a failed conversion; 0 after a good one.
    DWORD error() const { return m_error; }
    // Attributes with this descriptor, handles not inheritable; null when
    // there is no descriptor (default security).
    SECURITY_ATTRIBUTES* attributes();
    // The descriptor's access list; null when there is none.
    PACL dacl() const;

private:
    LocalMemory m_descriptor;
    DWORD m_error = 0;
    SECURITY_ATTRIBUTES m_attributes = {};
};

// Whether the token has the built-in alias (e.g. 544) enabled. token: an
// impersonation token, or null for the calling thread's effective token. A
// failure counts as not a member.
bool isTokenInBuiltinGroup(HANDLE token, DWORD alias);
// Built-in Administrators in the token (null: the calling thread's).
bool isTokenAdministrator(HANDLE token);
// Built-in Administrators, tested on the calling thread's effective token.
bool isCurrentUserAdministrator();

}  // namespace security
}  // namespace qv
