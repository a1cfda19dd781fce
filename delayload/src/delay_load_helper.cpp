// The program's delay-load helper: the linker's delay-load thunks call it
// on the first call of each imported function. It follows the usual helper
// contract (descriptor layout, info record, exception codes) and loads the
// DLL through the resolver.
#include <windows.h>
#include <delayimp.h>

#include "delayload/delay_load_resolver.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

// Present in every program that links this helper (the build checks it).
extern "C" __attribute__((used)) const int qvOwnDelayLoadHelper = 1;

namespace {

template <typename T>
T* fromRva(RVA rva) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(&__ImageBase) + rva);
}

void raiseFailure(DWORD code, DelayLoadInfo& info) {
    ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(&info);
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, code), 0, 1, &argument);
}

// The address from the bound import table, when it still fits the DLL.
FARPROC boundAddress(PCImgDelayDescr descriptor, HMODULE module, size_t index) {
    if (descriptor->dwTimeStamp == 0 || descriptor->rvaBoundIAT == 0) return nullptr;
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        reinterpret_cast<const char*>(module) + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->FileHeader.TimeDateStamp != descriptor->dwTimeStamp ||
        nt->OptionalHeader.ImageBase != reinterpret_cast<UINT_PTR>(module))
        return nullptr;
    return reinterpret_cast<FARPROC>(fromRva<IMAGE_THUNK_DATA>(descriptor->rvaBoundIAT)[index].u1.Function);
}

// Loads the DLL once per descriptor; null after a failure the caller reports.
HMODULE moduleOf(PCImgDelayDescr descriptor, DelayLoadInfo& info) {
    HMODULE* slot = fromRva<HMODULE>(descriptor->rvaHmod);
    HMODULE module = *slot;
    if (module) return module;
    module = loadDelayLoadedLibrary(info.szDll);
    if (!module) {
        info.dwLastError = GetLastError();
        return nullptr;
    }
    // Another thread may have loaded it meanwhile: keep one reference each.
    HMODULE previous = static_cast<HMODULE>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), module));
    if (previous == module) FreeLibrary(module);
    return module;
}

}  // namespace

extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* importSlot) {
    DelayLoadInfo info = {};
    info.cb = sizeof(info);
    info.pidd = descriptor;
    info.ppfn = importSlot;

    if (!(descriptor->grAttrs & dlattrRva)) {
        // Descriptors of the old form hold addresses instead of offsets;
        // they exist only in 32-bit images, where an address fits the field.
#if defined(__i386__)
        info.szDll = reinterpret_cast<LPCSTR>(static_cast<UINT_PTR>(descriptor->rvaDLLName));
#endif
        raiseFailure(ERROR_INVALID_PARAMETER, info);
        return info.pfnCur;
    }
    info.szDll = fromRva<const char>(descriptor->rvaDLLName);

    const IMAGE_THUNK_DATA* addresses = fromRva<IMAGE_THUNK_DATA>(descriptor->rvaIAT);
    const IMAGE_THUNK_DATA* names = fromRva<IMAGE_THUNK_DATA>(descriptor->rvaINT);
    size_t index = reinterpret_cast<const IMAGE_THUNK_DATA*>(importSlot) - addresses;
    const IMAGE_THUNK_DATA& entry = names[index];
    info.dlp.fImportByName = !IMAGE_SNAP_BY_ORDINAL(entry.u1.Ordinal);
    if (info.dlp.fImportByName)
        info.dlp.szProcName = reinterpret_cast<LPCSTR>(fromRva<IMAGE_IMPORT_BY_NAME>(entry.u1.AddressOfData)->Name);
    else
        info.dlp.dwOrdinal = IMAGE_ORDINAL(entry.u1.Ordinal);

    HMODULE module = moduleOf(descriptor, info);
    if (!module) {
        raiseFailure(ERROR_MOD_NOT_FOUND, info);
        // A handler that lets the call go on may supply the function.
        return info.pfnCur;
    }
    info.hmodCur = module;

    FARPROC function = boundAddress(descriptor, module, index);
    if (!function) {
        function = GetProcAddress(module, info.dlp.fImportByName
                                              ? info.dlp.szProcName
                                              : reinterpret_cast<LPCSTR>(static_cast<UINT_PTR>(info.dlp.dwOrdinal)));
    }
    if (!function) {
        info.dwLastError = GetLastError();
        raiseFailure(ERROR_PROC_NOT_FOUND, info);
        function = info.pfnCur;
        if (!function) return nullptr;
    }
    *importSlot = function;
    return function;
}
