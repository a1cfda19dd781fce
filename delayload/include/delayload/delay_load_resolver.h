// The DLL resolver behind the program's delay-load helper.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

// Handed to a loaded DLL's "LumoDelayLoadDependencies" export (stdcall).
struct LumoDelayLoadSettings {
    uint32_t size;              // sizeof: 16 on x86, 24 on x64
    uint32_t flags;             // the context's flags
    const wchar_t* ns;          // null when empty
    const wchar_t* directory;   // null when empty
};

// Handed to a loaded DLL's "QVDelayLoadDependencies" export (cdecl) in legacy mode.
struct QVDelayLoadSettings {
    uint32_t size;              // sizeof: 16 on x86, 24 on x64
    uint32_t productNumber;
    uint32_t searchProgramFolder;  // 0 or 1
    const wchar_t* directory;   // null when empty
};

static_assert(sizeof(LumoDelayLoadSettings) == 8 + 2 * sizeof(void*), "record layout");
static_assert(sizeof(QVDelayLoadSettings) == 12 + (sizeof(void*) == 8 ? 4 : 0) + sizeof(void*), "record layout");

// What the resolver searches. One per process; guarded calls set the
// namespace while holding lock().
class LumoDelayLoadContext {
public:
    enum Flags : uint32_t {
        SearchProgramFolder = 0x1,
        SearchLegacyKey = 0x2,
    };
    enum Mode : uint32_t {
        Normal = 0,
        Legacy = 1,
    };

    static LumoDelayLoadContext& instance();

    void setNamespace(const std::wstring& ns) { namespace_ = ns; }

    uint32_t flags() const { return flags_; }
    const std::wstring& getNamespace() const { return namespace_; }
    const std::wstring& directory() const { return directory_; }
    uint32_t productNumber() const { return productNumber_; }
    uint32_t mode() const { return mode_; }
    std::mutex& lock() { return lock_; }

    LumoDelayLoadContext(const LumoDelayLoadContext&) = delete;
    LumoDelayLoadContext& operator=(const LumoDelayLoadContext&) = delete;

private:
    LumoDelayLoadContext() = default;

    uint32_t flags_ = 0;
    std::wstring namespace_;
    std::wstring directory_;
    uint32_t productNumber_ = 0;
    uint32_t mode_ = Normal;
    std::mutex lock_;
};

// Loads a delay-loaded DLL from the places the registry names for the
// context's namespace, then from the system folder. Null on failure, with
// the thread's last error from the most specific step that failed.
HMODULE loadDelayLoadedLibrary(const std::string& dllName);

// A DLL path from a text value (REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ, not
// expanded). Empty on failure; the last error is then ERROR_BADKEY (key not
// opened), ERROR_INVALID_NAME (value missing or not text) or
// ERROR_INVALID_DATA (value not readable).
std::wstring readDelayLoadPath(HKEY hive, const std::wstring& key, const std::wstring& valueName,
                               REGSAM extraAccess);
