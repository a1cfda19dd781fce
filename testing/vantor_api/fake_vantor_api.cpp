// Plugin-host API double. Records every call; answers as the environment says:
//   QV_VANTOR_STOP_RESULT   result of QvVantorApi_StopPlugin (default 0)
//   QV_VANTOR_START_RESULT  result of QvVantorApi_StartPlugin (default 0)
//   QV_VANTOR_STATE         file that holds "stopped" or "running" after a
//                           successful stop or start (what a fake installer reads)
#include <product_api/qv_vantor_api.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fakes/fake_recorder.h"

using qv::fake::record;
using qv::fake::setting;
using qv::fake::settingInt;
using qv::fake::utf8;

namespace {

void writeState(const char* state)
{
    const std::string path = setting("QV_VANTOR_STATE");
    if (path.empty())
        return;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, state, static_cast<DWORD>(strlen(state)), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

extern "C" {

int QV_VANTOR_API_CALL QvVantorApi_Initialize(void)
{
    record("QvVantorApi_Initialize");
    return 0;
}

int QV_VANTOR_API_CALL QvVantorApi_StopPlugin(const wchar_t* ns, void* reserved, const wchar_t* plugin, int wait)
{
    record("QvVantorApi_StopPlugin ns=%s reserved=%lu plugin=%s wait=%d", utf8(ns).c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reserved)),
           utf8(plugin).c_str(), wait);
    const int result = settingInt("QV_VANTOR_STOP_RESULT", 0);
    if (result == 0)
        writeState("stopped");
    return result;
}

int QV_VANTOR_API_CALL QvVantorApi_StartPlugin(const wchar_t* ns, void* reserved, const wchar_t* plugin, int wait)
{
    record("QvVantorApi_StartPlugin ns=%s reserved=%lu plugin=%s wait=%d", utf8(ns).c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reserved)),
           utf8(plugin).c_str(), wait);
    const int result = settingInt("QV_VANTOR_START_RESULT", 0);
    if (result == 0)
        writeState("running");
    return result;
}

}  // extern "C"
