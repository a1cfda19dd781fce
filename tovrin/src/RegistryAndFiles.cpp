// Small registry and file helpers of the launcher. Each registry read uses a
// fresh registry object in the 32-bit view, the one 32-bit setup programs see.
#include "RegistryAndFiles.h"

#include <qvtl/Str.h>
#include <qvtl/Win32Registry.h>

#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

// Returns 2 for a directory, 1 for a regular file and -1 for something that exists but is neither,
// such as a device. A null path, a missing one and one that cannot be queried all give 0.
int GetPathType(const char* path) {
    struct _stat info;
    if (!path || _stat(path, &info) != 0)
        return 0;
    if (info.st_mode & _S_IFDIR)
        return 2;
    if (info.st_mode & _S_IFREG)
        return 1;
    return -1;
}

std::wstring ReadRegistryString(HKEY root, const std::wstring& key, const std::wstring& valueName,
                                const std::wstring& defaultValue) {
    Win32Registry registry;
    registry.setRoot(root);
    registry.setViewFlags(KEY_WOW64_32KEY);
    std::wstring value;
    // A failed read of any kind gives the default, while a stored empty text is returned as it is;
    // the caller cannot tell a missing value from an error.
    return registry.readString(key, valueName, value) ? value : defaultValue;
}

DWORD ReadRegistryDword(HKEY root, const std::wstring& key, const std::wstring& valueName,
                        DWORD defaultValue) {
    Win32Registry registry;
    registry.setRoot(root);
    registry.setViewFlags(KEY_WOW64_32KEY);
    DWORD value = 0;
    return registry.readDword(key, valueName, &value) ? value : defaultValue;
}

std::vector<unsigned char> ReadRegistryBinary(const std::wstring& key, const std::wstring& valueName) {
    Win32Registry registry;
    registry.setViewFlags(KEY_WOW64_32KEY);
    std::vector<BYTE> value;
    // Drops bytes that a failed read may have left, so failure is always an empty vector. A stored
    // value of zero length looks the same.
    if (!registry.readBinary(key, valueName, value))
        value.clear();
    return value;
}

Win32Registry LauncherRegistry() {
    Win32Registry registry;
    registry.setViewFlags(KEY_WOW64_32KEY);
    return registry;
}

std::wstring RegistryName(const char* pszName) {
    return qv::str::toUnicodeNoThrow(pszName, CP_ACP);
}

// Fails when the value cannot be read or does not fit into cbData; pData and *pcbRead are then
// left untouched, and nothing is cut short.
bool ReadAnsiValue(Win32Registry& registry, const char* pszKey, const char* pszName, REGSAM access, void* pData,
                   DWORD cbData, DWORD* pcbRead) {
    std::vector<BYTE> data;
    DWORD dwType = REG_NONE;
    if (!registry.readValue(RegistryName(pszKey), RegistryName(pszName), access, data, dwType, nullptr))
        return false;
    // Texts come back in the ANSI code page, measured in its bytes.
    if (dwType == REG_SZ || dwType == REG_EXPAND_SZ || dwType == REG_MULTI_SZ) {
        // The registry holds texts in UTF-16, so the byte count is halved. Example: "ab" with its
        // terminator is 6 bytes there and comes back as 3 ANSI bytes.
        const std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
        const std::string ansi = qv::str::toMultibyteNoThrow(text, CP_ACP);
        data.assign(ansi.begin(), ansi.end());
    }
    if (data.size() > cbData)
        return false;
    // An empty value succeeds with a size of 0 and leaves the buffer alone, so callers have to
    // look at *pcbRead before using the data.
    if (!data.empty())
        std::memcpy(pData, data.data(), data.size());
    if (pcbRead)
        *pcbRead = static_cast<DWORD>(data.size());
    return true;
}

// cbData counts the ANSI bytes including any terminator. No terminator is added here, so a text
// has to be passed with its own.
bool WriteAnsiValue(Win32Registry& registry, const char* pszKey, const char* pszName, REGSAM access, DWORD dwType,
                    const void* pData, DWORD cbData, LONG* plError) {
    const BYTE* pBytes = static_cast<const BYTE*>(pData);
    std::vector<BYTE> data(pBytes, pBytes + cbData);
    // Texts are stored in UTF-16, converted byte for byte as given.
    if ((dwType == REG_SZ || dwType == REG_EXPAND_SZ || dwType == REG_MULTI_SZ) && cbData > 0) {
        const char* pszText = static_cast<const char*>(pData);
        // The first call measures and the second converts. The explicit length keeps the zeros
        // inside a REG_MULTI_SZ, where -1 would stop at the first one. Example: "ab" with its
        // terminator, 3 bytes, is stored as 6 bytes.
        const int cch = MultiByteToWideChar(CP_ACP, 0, pszText, static_cast<int>(cbData), nullptr, 0);
        std::vector<wchar_t> wide(cch > 0 ? cch : 0);
        if (cch > 0)
            MultiByteToWideChar(CP_ACP, 0, pszText, static_cast<int>(cbData), wide.data(), cch);
        const BYTE* pWide = reinterpret_cast<const BYTE*>(wide.data());
        data.assign(pWide, pWide + wide.size() * sizeof(wchar_t));
    }
    return registry.writeValue(RegistryName(pszKey), RegistryName(pszName), access, dwType, data, plError);
}
