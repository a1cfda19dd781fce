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

struct GuardState {
    LumoDelayLoadError* record;
    std::mutex* lock;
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
    static_cast<GuardState*>(argument)->lock->unlock();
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
    // Released by hand: a structured exception that unwinds through the
    // guard runs no destructors here, and the guard's hook releases it.
    context.lock().lock();
    LumoDelayLoadError local;
    LumoDelayLoadError& record = error ? *error : local;
    GuardState state = {&record, &context.lock()};
    try {
        context.setNamespace(ns ? ns : L"");
        if (qv::delayload::runUnderExceptionFrame(&callEntry, &entry, &delayLoadFilter,
                                                  &releaseLock, &state))
            clearRecord(record, LumoDelayLoadOk);
    } catch (...) {
        context.lock().unlock();
        throw;
    }
    context.lock().unlock();
    return record.code;
}
