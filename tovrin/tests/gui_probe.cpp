// Runs one of the launcher's GUI paths in a process of its own, for the
// dialog and restart tests:
//   gui_probe child [/Q]        the GUI child: pipe, phase loop, restart wait;
//                               exits with the child's result
//   gui_probe countdown SECONDS FORCED CONTINUE [MESSAGE]
//                               the countdown dialog in this process; exits
//                               with its result
//   gui_probe spawn ARGS...     starts gui_probe ARGS... and exits with its
//                               exit code (a parent that is not the pipe's server)
//   gui_probe reboot REQUEST EXT TIME RESULT NOREBOOT [MESSAGE]
//                               the restart handling of an installing
//                               instance without a GUI child; writes the
//                               request first and exits with the result code
//   gui_probe hang              a GUI child that never ends
//   gui_probe plant SDDL SET    another local process that makes the eight
//                               events ("Global\" + base name) and the pipe
//                               under their base names first, with the access
//                               list SDDL; with SET 1 it keeps setting every
//                               event. Runs until it is ended.
// The log goes to the folder the test set up, component QV_PROBE_LOG.
#include <CommandLineArgs.h>
#include <GuiProcess.h>
#include <LauncherResult.h>
#include <ProgressDialogs.h>
#include <RebootHandling.h>

#include <qvlogging/QvLumoLog.h>

#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string env(const char* name) {
    char value[512] = {};
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? value : "";
}

int runChild(bool quiet) {
    const HANDLE pipe =
        CreateFileA(SharedObjectName(TOVRIN_PIPE_REBOOT_INFO).c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    int result = 0;
    if (RunProgressGUI(g_hInstance, quiet))
        result = RunRebootGUI(g_hInstance, pipe);
    if (pipe != INVALID_HANDLE_VALUE)
        CloseHandle(pipe);
    return result;
}

int runReboot(int argc, char** argv) {
    if (argc < 7)
        return -100;
    const DWORD request = static_cast<DWORD>(std::atoi(argv[2]));
    HKEY key = NULL;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrand\\Quovex\\QVSetup", 0, NULL, 0,
                    KEY_SET_VALUE | KEY_WOW64_32KEY, NULL, &key, NULL);
    RegSetValueExA(key, "TOVRIN_REQUEST_REBOOT", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&request), 4);
    RegCloseKey(key);
    g_CommandLineArgs.bNoReboot = std::atoi(argv[6]);
    // Unnamed stand-ins: nobody else waits on them here.
    g_hQueryRebootEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_hRebootCountdownOldEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_hRebootCountdownEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    int result = std::atoi(argv[5]);
    processRebootRequest(std::atoi(argv[3]), std::atoi(argv[4]), argc > 7 ? argv[7] : "", &result, "Logon mode",
                         true);
    return result;
}

int runSpawned(int argc, char** argv) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(NULL, self, MAX_PATH);
    std::string commandLine = std::string("\"") + self + "\"";
    for (int i = 2; i < argc; ++i)
        commandLine += std::string(" ") + argv[i];
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(self, &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return -101;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

int runPlanter(int argc, char** argv) {
    if (argc < 4)
        return -100;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(argv[2], SDDL_REVISION_1, &descriptor, NULL))
        return -102;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    // The pipe first: the events tell the test that all is in place.
    const HANDLE pipe = CreateNamedPipeA(TOVRIN_PIPE_REBOOT_INFO, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 6009, 6009, 5000, &attributes);
    if (pipe == INVALID_HANDLE_VALUE)
        return -103;
    const char* const names[] = {TOVRIN_PHASE_UNPACK, TOVRIN_PHASE_INSTALL, TOVRIN_PHASE_CLEANUP,
                                 TOVRIN_PHASE_INSTALL_OK, TOVRIN_QUERY_REBOOT, TOVRIN_REBOOT_COUNTDOWN_OLD,
                                 TOVRIN_REBOOT_COUNTDOWN, TOVRIN_GUI_CLOSE};
    HANDLE events[8] = {};
    for (int i = 0; i < 8; ++i) {
        events[i] = CreateEventA(&attributes, TRUE, FALSE, (std::string(TOVRIN_GLOBAL_PREFIX) + names[i]).c_str());
        if (events[i] == NULL)
            return -104;
    }
    const bool set = std::atoi(argv[3]) != 0;
    for (;;) {
        if (set)
            for (HANDLE event : events)
                SetEvent(event);
        Sleep(20);
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_hInstance = GetModuleHandleA(NULL);
    const std::string component = env("QV_PROBE_LOG");
    if (!component.empty())
        QvLumoLogInitNsA(nullptr, component.c_str(), argc > 1 ? argv[1] : "probe", 6, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    int result = -100;
    if (mode == "child") {
        result = runChild(argc > 2 && std::strcmp(argv[2], "/Q") == 0);
    } else if (mode == "countdown" && argc >= 5) {
        result = TOVRIN_ShowCountDownDialog(g_hInstance, std::atoi(argv[2]), std::atoi(argv[3]) != 0,
                                            std::atoi(argv[4]) != 0, argc > 5 ? argv[5] : "");
    } else if (mode == "spawn") {
        result = runSpawned(argc, argv);
    } else if (mode == "reboot") {
        result = runReboot(argc, argv);
    } else if (mode == "hang") {
        Sleep(INFINITE);
    } else if (mode == "plant") {
        result = runPlanter(argc, argv);
    }
    if (!component.empty())
        QvLumoLogClose();
    return result;
}
