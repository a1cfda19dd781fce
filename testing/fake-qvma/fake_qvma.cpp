// A stand-in for the management agent's service "QVMA", registered in a test
// prefix with `sc create QVMA binPath= C:\...\fake_qvma.exe` (or the service
// control manager's API). Scripted through HKLM\SOFTWARE\QvTest\FakeQvma
// (32-bit view, as for the 32-bit service it stands for):
//   Mode (REG_SZ)    "run" (default): reports running until stopped;
//                    "fail": reports stopped with exit code 1 at once, so
//                    the start is accepted but the service never runs
//   Starts (DWORD)   incremented at every start
#include <windows.h>

namespace {

const wchar_t kServiceName[] = L"QVMA";
const wchar_t kSettingsKey[] = L"SOFTWARE\\QvTest\\FakeQvma";

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopEvent = nullptr;

void report(DWORD state, DWORD exitCode = NO_ERROR) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = exitCode;
    SetServiceStatus(g_statusHandle, &status);
}

bool failMode() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return false;
    wchar_t mode[16] = {};
    DWORD size = sizeof mode - sizeof(wchar_t);
    const LONG result = RegGetValueW(key, nullptr, L"Mode", RRF_RT_REG_SZ, nullptr, mode, &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && lstrcmpiW(mode, L"fail") == 0;
}

void countStart() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    DWORD starts = 0, size = sizeof starts;
    RegQueryValueExW(key, L"Starts", nullptr, nullptr, reinterpret_cast<BYTE*>(&starts), &size);
    ++starts;
    RegSetValueExW(key, L"Starts", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&starts), sizeof starts);
    RegCloseKey(key);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING);
        SetEvent(g_stopEvent);
    }
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
    g_statusHandle = RegisterServiceCtrlHandlerExW(kServiceName, control, nullptr);
    if (!g_statusHandle)
        return;
    countStart();
    report(SERVICE_START_PENDING);
    if (failMode()) {
        report(SERVICE_STOPPED, 1);
        return;
    }
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_RUNNING);
    WaitForSingleObject(g_stopEvent, INFINITE);
    report(SERVICE_STOPPED);
}

}  // namespace

int main() {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
