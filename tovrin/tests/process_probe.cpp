// A launcher-like program for the process-creation tests. What it does is
// chosen by the environment (inherited by the instances it starts):
//   QV_PROBE_MODE=gui       starts its GUI child (account switching forced on);
//                           the child writes its command line and ends with 3
//   QV_PROBE_MODE=relaunch  with /USER and /PASSWORD relaunches itself (the logon
//                           call is recorded, then the process started plainly);
//                           without them writes its command line and ends with 6
//   QV_PROBE_MODE=exit      ends with QV_PROBE_EXIT
//   QV_PROBE_MODE=switch    ends with 1 when account switching is in use, else 0
//   QV_PROBE_OUT            file that gets the lines (appended, UTF-8)
//   QV_PROBE_LOG            log component
#include <CommandLineArgs.h>
#include <LauncherResult.h>
#include <ProcessCreation.h>

#include <qvlogging/QvLumoLog.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string Utf8(const wchar_t* text) {
    if (!text)
        return "(null)";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

void Record(const std::string& line) {
    const std::string path = Environment("QV_PROBE_OUT");
    if (path.empty())
        return;
    if (FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

BOOL WINAPI AlwaysTrue(LPOSVERSIONINFOEXW, DWORD, DWORDLONG) {
    return TRUE;
}

// Records the logon, then starts the command line under the own account.
BOOL WINAPI RecordingLogon(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonFlags,
                           LPCWSTR application, LPWSTR commandLine, DWORD creationFlags,
                           LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startup,
                           LPPROCESS_INFORMATION process) {
    Record("logon user=" + Utf8(user) + " domain=" + Utf8(domain) + " password=" + Utf8(password) +
           " flags=" + std::to_string(logonFlags) + " creation=" + std::to_string(creationFlags) +
           " application=" + Utf8(application) + " environment=" + (environment ? "set" : "null") +
           " directory=" + Utf8(currentDirectory) + " command=" + Utf8(commandLine));
    return CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, startup,
                          process);
}

std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

}  // namespace

int main() {
    const std::string mode = Environment("QV_PROBE_MODE");
    const std::string ownLine = GetCommandLineA();
    const std::wstring component = Widen(Environment("QV_PROBE_LOG"));

    if (mode == "exit") {
        Record("exit " + ownLine);
        return std::atoi(Environment("QV_PROBE_EXIT").c_str());
    }
    if (mode == "switch")
        return IsAccountSwitch() ? 1 : 0;
    if (mode == "gui") {
        if (ownLine.find("/GUIProcess") != std::string::npos) {
            Record("child " + Utf8(GetCommandLineW()));
            // What the launcher's own parser makes of it.
            CommandLineArgs& args = g_CommandLineArgs;
            args.Parse(ownLine.c_str());
            Record("parsed gui=" + std::to_string(args.bGUIProcess) + " nospawn=" +
                   std::to_string(args.bNoSpawnProcess) + " quiet=" + std::to_string(args.bQuiet) +
                   " package=" + std::to_string(args.bPackagePath) + " logon=" + std::to_string(args.bLogonScript) +
                   " registry=" + std::to_string(args.bRegistryKey));
            return 3;
        }
        QvLumoLogInitNsW(nullptr, component.c_str(), L"parent", 6, 0);
        g_ProcessCreationCalls.pfnVerifyVersionInfoW = AlwaysTrue;
        g_CommandLineArgs.Parse(ownLine.c_str());
        CheckGUIState(TRUE);
        if (!g_bGUIProcessStarted)
            return 100;
        WaitForSingleObject(g_GUIProcessInfo.hProcess, 60000);
        DWORD code = 101;
        GetExitCodeProcess(g_GUIProcessInfo.hProcess, &code);
        CloseHandle(g_GUIProcessInfo.hProcess);
        CloseHandle(g_GUIProcessInfo.hThread);
        return static_cast<int>(code);
    }
    if (mode == "relaunch") {
        CommandLineArgs& args = g_CommandLineArgs;
        const bool relaunching = ownLine.find("/USER") != std::string::npos;
        QvLumoLogInitNsW(nullptr, component.c_str(), relaunching ? L"parent" : L"child", 6, 0);
        args.Parse(ownLine.c_str());
        if (!args.bUser || !args.bPassword) {
            Record("child " + ownLine);
            return 6;
        }
        g_ProcessCreationCalls.pfnCreateProcessWithLogonW = RecordingLogon;
        DWORD code = 0;
        const bool started = CreateProcessUnderNewUserAccount(args.szUser, args.szPassword, &code);
        Record(std::string("started=") + (started ? "1" : "0") + " exit=" + std::to_string(code));
        return static_cast<int>(code);
    }
    return 200;
}
