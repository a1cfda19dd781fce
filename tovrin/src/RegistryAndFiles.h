// Small registry and file helpers of the launcher.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// 0: the path cannot be examined (it does not exist); 2: a directory;
// 1: a regular file; -1: anything else.
int GetPathType(const char* path);

// A value under the root, or the default when it cannot be read.
std::wstring ReadRegistryString(HKEY root, const std::wstring& key, const std::wstring& valueName,
                                const std::wstring& defaultValue);
DWORD ReadRegistryDword(HKEY root, const std::wstring& key, const std::wstring& valueName,
                        DWORD defaultValue);
// A binary value under HKLM; empty when it cannot be read.
std::vector<unsigned char> ReadRegistryBinary(const std::wstring& key, const std::wstring& valueName);
