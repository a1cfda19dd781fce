// Stand-in declarations of the launcher's registry helpers.
#pragma once
#include <windows.h>
#include <string>
std::wstring ReadRegistryString(HKEY root, const std::wstring& key, const std::wstring& valueName,
                                const std::wstring& defaultValue);
DWORD ReadRegistryDword(HKEY root, const std::wstring& key, const std::wstring& valueName, DWORD defaultValue);
