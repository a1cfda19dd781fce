// Settings-store double. Records every call; answers as the environment says:
//   QV_HALDEN_OPEN_ERROR  error of LumoHalden_OpenHandle (non-zero: handle 0)
//   QV_HALDEN_HANDLE      the handle it gives (default 4660)
//   QV_HALDEN_BOOL        the byte LumoHalden_GetBool returns (default 0)
//   QV_HALDEN_GET_ERROR   the error LumoHalden_GetBool writes (default 0)
#include <product_api/lumo_halden.h>

#include <string>

#include "fakes/fake_recorder.h"

using qv::fake::record;
using qv::fake::settingInt;
using qv::fake::utf8;

extern "C" {

int LUMO_HALDEN_CALL LumoHalden_DelayLoadInitialize(void)
{
    record("LumoHalden_DelayLoadInitialize");
    return 0;
}

LumoHaldenHandle LUMO_HALDEN_CALL LumoHalden_OpenHandle(const wchar_t* ns, const wchar_t* user,
                                                        const wchar_t* clientName, int* error)
{
    record("LumoHalden_OpenHandle ns=%s user=%s client=%s", utf8(ns).c_str(), utf8(user).c_str(),
           utf8(clientName).c_str());
    *error = settingInt("QV_HALDEN_OPEN_ERROR", 0);
    return *error ? 0 : static_cast<LumoHaldenHandle>(settingInt("QV_HALDEN_HANDLE", 4660));
}

unsigned char LUMO_HALDEN_CALL LumoHalden_GetBool(LumoHaldenHandle handle, const wchar_t* key,
                                                  unsigned char defaultValue, int* error)
{
    record("LumoHalden_GetBool handle=%u key=%s default=%u", handle, utf8(key).c_str(), defaultValue);
    *error = settingInt("QV_HALDEN_GET_ERROR", 0);
    return static_cast<unsigned char>(settingInt("QV_HALDEN_BOOL", 0));
}

const wchar_t* LUMO_HALDEN_CALL LumoHalden_ErrorAsString(int error)
{
    record("LumoHalden_ErrorAsString %d", error);
    static thread_local std::wstring text;
    text = L"halden error " + std::to_wstring(error);
    return text.c_str();
}

void LUMO_HALDEN_CALL LumoHalden_CloseHandle(LumoHaldenHandle handle)
{
    record("LumoHalden_CloseHandle handle=%u", handle);
}

}  // extern "C"
