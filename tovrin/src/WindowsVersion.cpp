/*
 * Asks VerifyVersionInfoW whether the system's major and minor version together reach the given
 * pair: for 6.2, 6.1 fails and 10.0 passes.
 */
#include "WindowsVersion.h"

bool IsWindowsVersionOrLater(DWORD dwMajor, DWORD dwMinor) {
    OSVERSIONINFOEXW osvi = {};
    osvi.dwOSVersionInfoSize = sizeof osvi;
    osvi.dwMajorVersion = dwMajor;
    osvi.dwMinorVersion = dwMinor;
    DWORDLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&osvi, VER_MAJORVERSION | VER_MINORVERSION, mask) != FALSE;
}
