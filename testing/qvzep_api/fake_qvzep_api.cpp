// Update agent API double: records each call and answers as the environment
// says. A forced check plays a script of notifications on a thread of its own.
//   QV_FAKE_LOG                  file the calls are appended to
//   QVZEP_FAKE_HANDLE            handle given by initialisation (default 4660)
//   QVZEP_FAKE_INIT_RESULT       result of both initialisations (default 0)
//   QVZEP_FAKE_INIT_WRITES_HANDLE 1: a failing initialisation writes the
//                                handle all the same, as an agent may
//   QVZEP_FAKE_RESET_RESULT      result of QVZEP_Reset (default 0)
//   QVZEP_FAKE_CHECK_RESULT      result of QVZEP_ForceCheckNow (default 0)
//   QVZEP_FAKE_REGISTER_RESULT   result of the registration (default 0)
//   QVZEP_FAKE_SCRIPT            steps separated by ';', played after a
//                                successful QVZEP_ForceCheckNow:
//       sleep:MS                     pause (cut short by QVZEP_Uninitialize)
//       notify:TYPE                  notification without data
//       status:STATE[:ITEM[:ERROR]]  notification with a status record
//       unbounded:STATE              status record whose text runs to the
//                                    record's end without a NUL, followed
//                                    in memory by more text
// A notification is sent only while a callback is registered, and never
// after QVZEP_UnRegisterProgressNotification has returned.
#include <windows.h>

#include <zep/qvzep_api.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_recorder.h"

using qv::fake::record;
using qv::fake::settingInt;

namespace {

std::mutex g_lock;  // the registration; held while a callback runs
qvzep_progress_callback_t g_callback = nullptr;
void* g_context = nullptr;
qvzep_handle_t g_handle = 0;

HANDLE g_thread = nullptr;
HANDLE g_stop = nullptr;

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

void send(int type, const void* data, uint32_t size, const std::string& what)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_callback) {
        record("dropped %s", what.c_str());
        return;
    }
    record("notify %s", what.c_str());
    g_callback(g_handle, type, size, data, g_context);
}

void sendStatus(int state, const std::string& item, int error, const std::string& what)
{
    qvzep_status_t status;
    std::memset(&status, 0, sizeof(status));
    status.reserved0[0] = sizeof(status);
    status.state = state;
    std::strncpy(status.item, item.c_str(), sizeof(status.item) - 1);
    status.error = error;
    send(QVZEP_NOTIFY_STATUS, &status, sizeof(status), what);
}

void sendUnbounded(int state, const std::string& what)
{
    // The record, then text that lies outside it.
    char buffer[QVZEP_STATUS_SIZE + 16];
    std::memset(buffer, 'Y', sizeof(buffer));
    qvzep_status_t status;
    std::memset(&status, 0, sizeof(status));
    status.state = state;
    std::memcpy(buffer, &status, sizeof(status));
    std::memset(buffer + QVZEP_STATUS_ITEM_OFFSET, 'X', QVZEP_STATUS_SIZE - QVZEP_STATUS_ITEM_OFFSET);
    send(QVZEP_NOTIFY_STATUS, buffer, QVZEP_STATUS_SIZE, what);
}

DWORD WINAPI playScript(void* parameter)
{
    std::string* script = static_cast<std::string*>(parameter);
    for (const std::string& step : split(*script, ';')) {
        std::vector<std::string> fields = split(step, ':');
        if (fields.empty())
            continue;
        const std::string& kind = fields[0];
        const int value = fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0;
        if (kind == "sleep") {
            if (WaitForSingleObject(g_stop, static_cast<DWORD>(value)) == WAIT_OBJECT_0) {
                record("script stopped");
                delete script;
                return 0;
            }
        } else if (kind == "notify") {
            send(value, nullptr, 0, step);
        } else if (kind == "status") {
            sendStatus(value, fields.size() > 2 ? fields[2] : std::string(),
                       fields.size() > 3 ? std::atoi(fields[3].c_str()) : 0, step);
        } else if (kind == "unbounded") {
            sendUnbounded(value, step);
        } else {
            record("unknown step %s", step.c_str());
        }
    }
    record("script done");
    delete script;
    return 0;
}

void stopScript()
{
    if (!g_thread)
        return;
    SetEvent(g_stop);
    WaitForSingleObject(g_thread, INFINITE);
    CloseHandle(g_thread);
    g_thread = nullptr;
    ResetEvent(g_stop);
}

[[maybe_unused]] int initialized(qvzep_handle_t* handle)
{
    const int result = settingInt("QVZEP_FAKE_INIT_RESULT", 0);
    if (handle && (result == 0 || settingInt("QVZEP_FAKE_INIT_WRITES_HANDLE", 0) != 0))
        *handle = static_cast<qvzep_handle_t>(settingInt("QVZEP_FAKE_HANDLE", 4660));
    return result;
}

}  // namespace

extern "C" {

int QVZEP_CALL QVZEP_DelayLoadInitialize(void)
{
    record("QVZEP_DelayLoadInitialize");
    return 0;
}

#ifdef QVZEP_FAKE_WITH_NS
int QVZEP_CALL QVZEP_InitializeNS(const char* applicationName, const wchar_t* ns, qvzep_handle_t* handle)
{
    record("QVZEP_InitializeNS %s|%s", applicationName, qv::fake::utf8(ns).c_str());
    return initialized(handle);
}
#endif

#ifdef QVZEP_FAKE_WITH_INITIALIZE
int QVZEP_CALL QVZEP_Initialize(const char* applicationName, const char* version, const char* productName,
                                const char* productVersion, qvzep_handle_t* handle)
{
    record("QVZEP_Initialize %s|%s|%s|%s", applicationName, version, productName, productVersion);
    return initialized(handle);
}
#endif

void QVZEP_CALL QVZEP_Uninitialize(qvzep_handle_t handle)
{
    stopScript();
    record("QVZEP_Uninitialize %u", handle);
}

int QVZEP_CALL QVZEP_Reset(qvzep_handle_t handle)
{
    record("QVZEP_Reset %u", handle);
    return settingInt("QVZEP_FAKE_RESET_RESULT", 0);
}

int QVZEP_CALL QVZEP_ForceCheckNow(qvzep_handle_t handle)
{
    record("QVZEP_ForceCheckNow %u", handle);
    const int result = settingInt("QVZEP_FAKE_CHECK_RESULT", 0);
    if (result != 0)
        return result;
    stopScript();
    g_thread = CreateThread(nullptr, 0, &playScript, new std::string(qv::fake::setting("QVZEP_FAKE_SCRIPT")), 0,
                            nullptr);
    return 0;
}

int QVZEP_CALL QVZEP_RegisterForProgressNotification(qvzep_handle_t handle, qvzep_progress_callback_t callback,
                                                     void* context)
{
    record("QVZEP_RegisterForProgressNotification %u", handle);
    const int result = settingInt("QVZEP_FAKE_REGISTER_RESULT", 0);
    if (result == 0) {
        std::lock_guard<std::mutex> lock(g_lock);
        g_callback = callback;
        g_context = context;
        g_handle = handle;
    }
    return result;
}

void QVZEP_CALL QVZEP_UnRegisterProgressNotification(qvzep_handle_t handle)
{
    std::lock_guard<std::mutex> lock(g_lock);
    record("QVZEP_UnRegisterProgressNotification %u", handle);
    g_callback = nullptr;
    g_context = nullptr;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void* reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        record("load");
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        record("unload");
    }
    return TRUE;
}

}  // extern "C"
