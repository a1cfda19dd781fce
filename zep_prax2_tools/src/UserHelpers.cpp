/*
 * Tells whether a token belongs to the built-in Administrators group by building that group's SID
 * and calling CheckTokenMembership. A failing call gives false, and a null token means the calling
 * thread's own.
 */
#include <zep/UserHelpers.h>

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
