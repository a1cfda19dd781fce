// Small registry and file helpers of the launcher.
#pragma once

#include <windows.h>

#include <qvtl/Win32Registry.h>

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

// HKEY_LOCAL_MACHINE in the 32-bit view, the one 32-bit setup programs see.
Win32Registry LauncherRegistry();

// A value as RegQueryValueExA gives it: texts (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) in the ANSI code page, other types as stored. Key and name are
// ANSI; the key opens with the given access right. False when the key or the
// value cannot be read, or when the value is larger than cbData; pcbRead gets
// its size.
bool ReadAnsiValue(Win32Registry& registry, const char* pszKey, const char* pszName, REGSAM access, void* pData,
                   DWORD cbData, DWORD* pcbRead = nullptr);

// Writes a value as RegSetValueExA does: texts (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) are cbData bytes in the ANSI code page, other types are
// stored as they are. Key and name are ANSI; the key opens with the given
// access right. plError gets the Windows code of the result.
bool WriteAnsiValue(Win32Registry& registry, const char* pszKey, const char* pszName, REGSAM access, DWORD dwType,
                    const void* pData, DWORD cbData, LONG* plError = nullptr);

// ANSI key or value name for the registry object's wide forms.
std::wstring RegistryName(const char* pszName);
