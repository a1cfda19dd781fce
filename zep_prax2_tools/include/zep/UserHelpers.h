// Membership of the calling user in built-in groups.
#pragma once

#include <windows.h>

// Built-in Administrators, tested on the calling thread's effective token.
bool isCurrentUserAdministrator();
// token: an impersonation token, or null for the calling thread's own.
bool isTokenAdministrator(HANDLE token);
// Whether the token has the built-in alias (e.g. 544) enabled; a failure
// counts as not a member.
bool isTokenInBuiltinGroup(HANDLE token, DWORD alias);
