/*
 * Turns the DLL name that the delay-load helper passes into a loaded module, trying places in a
 * fixed order from the context's own directory down to the system folder. The settings come from
 * the one LumoDelayLoadContext; nothing here locks it, and LumoDelayLoadInvoke holds its lock
 * while an entry runs. A failure travels back as a null module plus the thread's last error, which
 * the helper copies into its info record, so the places that set or restore that error are part of
 * the result. After a load, the DLL may be told the same settings through an export of its own.
 */
#include "delayload/delay_load_resolver.h"

#include <vector>

#include "qvtl/Dll.h"
#include "qvtl/Str.h"

namespace {

const wchar_t kNamespaceRoot[] = L"SOFTWARE\\Quovex\\NS\\";
// The namespace goes between the two parts: "tq_default" gives
// SOFTWARE\Quovex\NS\tq_default\LUMO\DelayLoad, and the DLL's name is the value looked up there.
const wchar_t kNamespaceDelayLoadKey[] = L"\\LUMO\\DelayLoad";
const wchar_t kProductKeyPrefix[] = L"SOFTWARE\\Quovex\\LUMO\\Delay loading\\";
const wchar_t kLegacyKey[] = L"SOFTWARE\\Ostrand\\Quovex\\Delay Loading";

struct NamespaceRow {
    const wchar_t* name;
    uint32_t productNumber;
};

// Namespaces whose DLLs the product keys name.
const NamespaceRow kNamespaceTable[] = {
    {L"default", 100},
    {L"tq_default", 1400},
    {L"wmk_default", 1500},
};

// DLLs that the namespace "default" finds under this product's key.
const wchar_t* const kSpecialDllNames[] = {L"dorvo32.dll", L"dorvo64.dll"};
const uint32_t kSpecialDllProduct = 1400;

// Owns an opened key and closes it on each way out of readDelayLoadPath. Copying is deleted
// because a copy would close the same handle twice.
class RegKey {
public:
    explicit RegKey(HKEY key) : key_(key) {}
    ~RegKey() { RegCloseKey(key_); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

private:
    HKEY key_;
};

std::wstring productKey(uint32_t productNumber) {
    return kProductKeyPrefix + std::to_wstring(productNumber);
}

HMODULE loadPath(const std::wstring& path) {
    return LoadLibraryW(path.c_str());
}

#if defined(__x86_64__)
// The product registers its DLLs in the 32-bit view, which a 64-bit process must ask for.
const REGSAM kProductKeysView = KEY_WOW64_32KEY;
#else
// A 32-bit process gets the 32-bit view without asking.
const REGSAM kProductKeysView = 0;
#endif

// Loads the DLL from the path that a registry value names, if any.
HMODULE loadFromRegistry(const std::wstring& key, const std::wstring& name) {
    // The view applies to the namespace and legacy keys as well, since each registry step of
    // search comes through here.
    std::wstring path = readDelayLoadPath(HKEY_LOCAL_MACHINE, key, name, kProductKeysView);
    return path.empty() ? nullptr : loadPath(path);
}

std::wstring programFolder() {
    std::wstring path = qv::dll::getModuleFileName(nullptr);
    size_t slash = path.find_last_of(L'\\');
    // The backslash is kept so that search can append the name directly: "C:\App\run.exe" gives
    // "C:\App\". A path without a backslash gives an empty string, and search then skips the
    // folder.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The order is the precedence: a DLL in the context's directory hides one registered for the
// namespace. A step that fails falls through to the next, and only the last error remembers it.
HMODULE search(const LumoDelayLoadContext& context, const std::wstring& name) {
    HMODULE module = nullptr;
    const std::wstring& ns = context.getNamespace();

    if (!context.directory().empty()) {
        if ((module = loadPath(qv::path::join(context.directory(), name)))) return module;
    }
    if (context.flags() & LumoDelayLoadContext::SearchProgramFolder) {
        std::wstring folder = programFolder();
        if (!folder.empty() && (module = loadPath(folder + name))) return module;
    }
    if (!ns.empty()) {
        if ((module = loadFromRegistry(kNamespaceRoot + ns + kNamespaceDelayLoadKey, name))) return module;
    }
    for (const NamespaceRow& row : kNamespaceTable) {
        // The comparison is exact, so "Default" matches no row.
        if (ns == row.name) {
            if ((module = loadFromRegistry(productKey(row.productNumber), name))) return module;
            break;
        }
    }
    if (context.flags() & LumoDelayLoadContext::SearchLegacyKey) {
        if ((module = loadFromRegistry(kLegacyKey, name))) return module;
    }
    if (ns == L"default") {
        for (const wchar_t* special : kSpecialDllNames) {
            // In the namespace "default", dorvo64.dll has already been tried under product 100
            // from the table; this second try uses product 1400.
            if (qv::str::equalsIgnoreCase(name, special)) {
                if ((module = loadFromRegistry(productKey(kSpecialDllProduct), name))) return module;
                break;
            }
        }
    }
    if (context.mode() == LumoDelayLoadContext::Legacy) {
        if ((module = loadFromRegistry(productKey(context.productNumber()), name))) return module;
    }

    // Last the system folder; a plain "not found" there does not hide why
    // a more specific place failed.
    DWORD earlierError = GetLastError();
    std::wstring folder = qv::str::getApiString(&GetSystemDirectoryW);
    if (folder.empty()) return nullptr;
    module = loadPath(qv::path::join(folder, name));
    // If a missing key left ERROR_BADKEY and the system folder then reports ERROR_MOD_NOT_FOUND,
    // the caller reads ERROR_BADKEY. Any other error from the system folder stands.
    if (!module && GetLastError() == ERROR_MOD_NOT_FOUND && earlierError != 0) SetLastError(earlierError);
    return module;
}

// Tells a freshly loaded DLL how its own dependencies are to be found.
void notifyDependencies(const LumoDelayLoadContext& context, HMODULE module) {
    if (context.mode() == LumoDelayLoadContext::Normal) {
        using Notify = void(WINAPI*)(LumoDelayLoadSettings*);
        auto notify = reinterpret_cast<Notify>(
            reinterpret_cast<void*>(GetProcAddress(module, "LumoDelayLoadDependencies")));
        // The export is optional: a DLL without it stays loaded and counts as found.
        if (!notify) return;
        LumoDelayLoadSettings settings = {
            sizeof(LumoDelayLoadSettings), context.flags(),
            context.getNamespace().empty() ? nullptr : context.getNamespace().c_str(),
            context.directory().empty() ? nullptr : context.directory().c_str()};
        notify(&settings);
    } else if (context.mode() == LumoDelayLoadContext::Legacy) {
        using Notify = void(__cdecl*)(QVDelayLoadSettings*);
        auto notify = reinterpret_cast<Notify>(
            reinterpret_cast<void*>(GetProcAddress(module, "QVDelayLoadDependencies")));
        if (!notify) return;
        // This form carries the product number instead of a namespace, and of the flags only the
        // program folder bit, reduced to 1 or 0.
        QVDelayLoadSettings settings = {
            sizeof(QVDelayLoadSettings), context.productNumber(),
            (context.flags() & LumoDelayLoadContext::SearchProgramFolder) ? 1u : 0u,
            context.directory().empty() ? nullptr : context.directory().c_str()};
        notify(&settings);
    }
}

}  // namespace

LumoDelayLoadContext& LumoDelayLoadContext::instance() {
    // Built on first use, by one thread even if several arrive together. Sharing this object is
    // how a namespace set in LumoDelayLoadInvoke reaches search.
    static LumoDelayLoadContext context;
    return context;
}

std::wstring readDelayLoadPath(HKEY hive, const std::wstring& key, const std::wstring& valueName,
                               REGSAM extraAccess) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_QUERY_VALUE | extraAccess, &handle) != ERROR_SUCCESS) {
        SetLastError(ERROR_BADKEY);
        return {};
    }
    RegKey opened(handle);

    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(handle, valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) {
        SetLastError(ERROR_INVALID_NAME);
        return {};
    }

    // The size is in bytes and may be odd: 7 gives 4 + 1 = 5 characters, or 10 bytes. A size of 0
    // still gives a buffer of one character.
    std::vector<wchar_t> buffer((size + 1) / 2 + 1);
    DWORD readType = 0;
    DWORD readSize = size;
    // The value can change between the two queries: one that grew no longer fits and fails here,
    // and a changed type is caught by the comparison.
    if (RegQueryValueExW(handle, valueName.c_str(), nullptr, &readType,
                         reinterpret_cast<BYTE*>(buffer.data()), &readSize) != ERROR_SUCCESS ||
        readType != type) {
        SetLastError(ERROR_INVALID_DATA);
        return {};
    }

    // A multi-string keeps its later strings behind the first NUL.
    std::wstring path(buffer.data(), readSize / 2);
    // Stored strings may or may not include their terminator, so at most one NUL is dropped. Later
    // strings of a multi-string stay in the result, but loadPath passes c_str(), which ends at the
    // first.
    if (!path.empty() && path.back() == L'\0') path.pop_back();
    return path;
}

HMODULE loadDelayLoadedLibrary(const std::string& dllName) {
    const LumoDelayLoadContext& context = LumoDelayLoadContext::instance();
    std::wstring name = qv::str::toUnicodeNoThrow(dllName, CP_ACP);
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Clears any error from before the call, so that a nonzero earlierError in search comes from
    // the search itself.
    SetLastError(ERROR_SUCCESS);
    HMODULE module = search(context, name);
    if (module) notifyDependencies(context, module);
    return module;
}
