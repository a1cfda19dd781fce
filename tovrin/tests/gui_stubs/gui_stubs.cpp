// Stand-ins for launcher functions that the dialog and restart tests need.
#include "LauncherRegistry.h"
#include "SetupPrograms.h"

#include <qvtl/Win32Registry.h>

// Reads registry values with a caller-supplied fallback for failed reads, and writes a version to
// the setup key while zeroing its reboot request.
std::wstring ReadRegistryString(HKEY root, const std::wstring& key, const std::wstring& valueName,
                                const std::wstring& defaultValue) {
    Win32Registry registry;
    registry.setRoot(root);
    std::wstring value;
    return registry.readString(key, valueName, value) ? value : defaultValue;
}

DWORD ReadRegistryDword(HKEY root, const std::wstring& key, const std::wstring& valueName, DWORD defaultValue) {
    Win32Registry registry;
    registry.setRoot(root);
    DWORD value = 0;
    // A stored 0 comes back as 0, since the choice rests on the read's success and not on the
    // value.
    return registry.readDword(key, valueName, &value) ? value : defaultValue;
}

void SetTNversionToRegistry(DWORD dwVersion) {
    HKEY hKey = NULL;
    // The flag picks the 32-bit registry view whatever the process's bitness; if this fails,
    // neither value is written and the caller is not told.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrand\\Quovex\\QVSetup", 0, NULL, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, NULL, &hKey, NULL) != ERROR_SUCCESS)
        return;
    const DWORD dwZero = 0;
    RegSetValueExA(hKey, "TOVRIN_REQUEST_REBOOT", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwZero), 4);
    RegSetValueExA(hKey, "TOVRIN_VERSION", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwVersion), 4);
    RegCloseKey(hKey);
}
