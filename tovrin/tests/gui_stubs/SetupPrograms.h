// Stand-in declaration of the setup handshake reset.
#pragma once
#include <windows.h>
void SetTNversionToRegistry(DWORD dwVersion);
