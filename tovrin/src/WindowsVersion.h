// Windows version tests through the system's version comparison.
#pragma once

#include <windows.h>

// True when Windows is major.minor or later.
bool IsWindowsVersionOrLater(DWORD dwMajor, DWORD dwMinor);
