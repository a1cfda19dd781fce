// Guarded first call into a delay-loaded DLL.
#pragma once

#include <cstdint>

// Result of a guarded call.
struct LumoDelayLoadError {
    // 0 loaded and called, 1 module not found, 2 procedure not found,
    // 3 invalid parameter (no entry point, or an unusable import descriptor).
    int32_t code;
    // The DLL named by the failed load; empty on success or when unknown.
    char moduleName[260];
};

enum LumoDelayLoadCode : int32_t {
    LumoDelayLoadOk = 0,
    LumoDelayLoadModuleNotFound = 1,
    LumoDelayLoadProcNotFound = 2,
    LumoDelayLoadInvalidParameter = 3,
};

// A parameterless function of the DLL; its result is not used.
using LumoDelayLoadEntry = void (*)();

// The entry for any parameterless function, whatever its result and calling
// convention, e.g. lumoDelayLoadEntry(&SomeDllInit).
template <typename Function>
LumoDelayLoadEntry lumoDelayLoadEntry(Function* function) {
    return reinterpret_cast<LumoDelayLoadEntry>(reinterpret_cast<void*>(function));
}

// Makes the namespace `ns` (null: the default installation) the one the DLL
// resolver searches, calls `entry`, and turns a failed delay-load into a
// result code and the DLL's name. Calls are serialised process-wide. Other
// exceptions raised by `entry` pass on to the caller. `error` is optional.
int LumoDelayLoadInvoke(const wchar_t* ns, LumoDelayLoadEntry entry, LumoDelayLoadError* error);
