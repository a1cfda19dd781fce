// The product's settings store (qv_lumo_halden_32.dll). All exports are cdecl.
#pragma once

#include <cstdint>

#define LUMO_HALDEN_CALL __cdecl

extern "C" {

// A store handle; 0 when opening failed.
typedef uint32_t LumoHaldenHandle;

enum LumoHaldenError {
    LumoHaldenOk = 0,
    LumoHaldenValueNotFound = 10,
};

// Does nothing; the first call loads the DLL.
int LUMO_HALDEN_CALL LumoHalden_DelayLoadInitialize(void);
LumoHaldenHandle LUMO_HALDEN_CALL LumoHalden_OpenHandle(const wchar_t* ns, const wchar_t* user,
                                                        const wchar_t* clientName, int* error);
// A one-byte boolean (1 is true).
unsigned char LUMO_HALDEN_CALL LumoHalden_GetBool(LumoHaldenHandle handle, const wchar_t* key,
                                                  unsigned char defaultValue, int* error);
// Owned by the DLL.
const wchar_t* LUMO_HALDEN_CALL LumoHalden_ErrorAsString(int error);
void LUMO_HALDEN_CALL LumoHalden_CloseHandle(LumoHaldenHandle handle);

}  // extern "C"
