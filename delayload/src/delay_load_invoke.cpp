#include "delayload/delay_load.h"

#include <windows.h>
#include <delayimp.h>

#include <cstring>

#include "delayload/delay_load_resolver.h"
#include "seh_guard.h"

namespace {

// Exception codes of the delay-load helper.
constexpr DWORD kInvalidParameter = VcppException(ERROR_SEVERITY_ERROR, ERROR_INVALID_PARAMETER);
constexpr DWORD kModuleNotFound = VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND);
constexpr DWORD kProcNotFound = VcppException(ERROR_SEVERITY_ERROR, ERROR_PROC_NOT_FOUND);

// The context's lock, held for the guarded call. A structured exception
// that unwinds through the guard may run no destructors here (x86), so the
// guard's hook releases it; whichever way comes first releases it once.
struct GuardState {
    LumoDelayLoadError* record;
    std::mutex* lock;
    bool held;

    void release() {
        if (held) {
            held = false;
            lock->unlock();
        }
    }
    ~GuardState() { release(); }
};

void clearRecord(LumoDelayLoadError& record, int32_t code) {
    record.code = code;
    record.moduleName[0] = '\0';
}

bool delayLoadFilter(const EXCEPTION_RECORD& exception, void* argument) {
    int32_t code;
    switch (exception.ExceptionCode) {
        case kInvalidParameter: code = LumoDelayLoadInvalidParameter; break;
        case kModuleNotFound: code = LumoDelayLoadModuleNotFound; break;
        case kProcNotFound: code = LumoDelayLoadProcNotFound; break;
        default: return false;
    }
    LumoDelayLoadError& record = *static_cast<GuardState*>(argument)->record;
    clearRecord(record, code);
    const DelayLoadInfo* info = exception.NumberParameters >= 1
        ? reinterpret_cast<const DelayLoadInfo*>(exception.ExceptionInformation[0]) : nullptr;
    if (info && info->szDll) {
        size_t length = strnlen(info->szDll, sizeof(record.moduleName) - 1);
        memcpy(record.moduleName, info->szDll, length);
        record.moduleName[length] = '\0';
    }
    return true;
}

void releaseLock(void* argument) {
    static_cast<GuardState*>(argument)->release();
}

void callEntry(void* entry) {
    (*static_cast<LumoDelayLoadEntry*>(entry))();
}

}  // namespace

int LumoDelayLoadInvoke(const wchar_t* ns, LumoDelayLoadEntry entry, LumoDelayLoadError* error) {
    if (!entry) {
        if (error) clearRecord(*error, LumoDelayLoadInvalidParameter);
        return LumoDelayLoadInvalidParameter;
    }
    LumoDelayLoadContext& context = LumoDelayLoadContext::instance();
    // Held until the entry returns, so that its delay-loads see this namespace.
    LumoDelayLoadError local;
    LumoDelayLoadError& record = error ? *error : local;
    context.lock().lock();
    GuardState state = {&record, &context.lock(), true};
    context.setNamespace(ns ? ns : L"");
    if (qv::delayload::runUnderExceptionFrame(&callEntry, &entry, &delayLoadFilter, &releaseLock, &state))
        clearRecord(record, LumoDelayLoadOk);
    state.release();
    return record.code;
}
