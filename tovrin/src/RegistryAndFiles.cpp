// Small registry and file helpers of the launcher. Each registry read uses a
// fresh registry object in the 32-bit view, the one 32-bit setup programs see.
#include "RegistryAndFiles.h"

#include <qvtl/Win32Registry.h>

#include <sys/stat.h>
#include <sys/types.h>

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
    if (!registry.readBinary(key, valueName, value))
        value.clear();
    return value;
}
