// tovrin_seam_32: the launcher with a fault on its install thread at the step
// named by QV_TOVRIN_FAULT_AT (a machine fault, of the kind QV_TOVRIN_FAULT_KIND
// names: "write" through a bad pointer in this program's code, the default;
// "runtime", the C runtime's strlen of a bad pointer; "archive", the archive
// library's path of the package written into a bad buffer) or
// QV_TOVRIN_THROW_AT (a C++ exception); with QV_TOVRIN_PLANT_FROM and QV_TOVRIN_PLANT_AS it makes a
// link (with the Unix ln, as Wine cannot) in the unpack folder right before
// the unpack step, or the step QV_TOVRIN_PLANT_AT names, as a local user
// would plant one between two steps; otherwise the same program as
// tovrin_32.
#include "CommandLineArgs.h"
#include "InstallThread.h"
#include "LauncherEntry.h"

#include <windows.h>

#include <qvarchive/vfs.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

char g_faultStep[64];
char g_faultKind[64];
char* volatile g_badBuffer = reinterpret_cast<char*>(0x10);
// The C runtime's own strlen, never expanded inline.
size_t (*volatile g_runtimeLength)(const char*) = &strlen;
volatile size_t g_sink;
char g_throwStep[64];
char g_plantFrom[MAX_PATH];
char g_plantAs[MAX_PATH];
char g_plantAt[64];

// The Unix name of a Windows path (Wine's own export), empty elsewhere.
std::string unixName(const std::string& path) {
    typedef char*(CDECL * UnixNameFn)(LPCWSTR);
    UnixNameFn fn = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    std::wstring wide(path.begin(), path.end());
    char* name = fn ? fn(wide.c_str()) : nullptr;
    std::string result = name ? name : "";
    if (name) HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Links cannot be made from inside Wine: the Unix ln makes one in the unpack
// folder.
void plantLink() {
    const std::string from = unixName(g_plantFrom);
    const std::string to = unixName(std::string(g_CommandLineArgs.szUnpackDir) + "\\" + g_plantAs);
    if (from.empty() || to.empty()) return;
    std::string commandLine = "/bin/ln -s \"" + from + "\" \"" + to + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA("Z:\\bin\\ln", &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
}

void faultAt(const char* step) {
    if (g_plantFrom[0] && strcmp(step, g_plantAt[0] ? g_plantAt : "unpack") == 0) plantLink();
    if (strcmp(step, g_faultStep) == 0) {
        if (strcmp(g_faultKind, "runtime") == 0) {
            g_sink = g_runtimeLength(g_badBuffer);
        } else if (strcmp(g_faultKind, "archive") == 0) {
            VfsHandle handle = 0;
            VfsOpenInfo info = {};
            if (VfsOpenA(&handle, 0, g_CommandLineArgs.szPackagePath, 0, 0, 0, 0, 0, &info))
                g_sink = static_cast<size_t>(VfsGetFullPath(handle, g_badBuffer));
        } else {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
    }
    if (strcmp(step, g_throwStep) == 0) throw std::runtime_error("thrown on the install thread");
}

}  // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
    GetEnvironmentVariableA("QV_TOVRIN_FAULT_AT", g_faultStep, sizeof g_faultStep);
    GetEnvironmentVariableA("QV_TOVRIN_FAULT_KIND", g_faultKind, sizeof g_faultKind);
    GetEnvironmentVariableA("QV_TOVRIN_THROW_AT", g_throwStep, sizeof g_throwStep);
    GetEnvironmentVariableA("QV_TOVRIN_PLANT_FROM", g_plantFrom, sizeof g_plantFrom);
    GetEnvironmentVariableA("QV_TOVRIN_PLANT_AS", g_plantAs, sizeof g_plantAs);
    GetEnvironmentVariableA("QV_TOVRIN_PLANT_AT", g_plantAt, sizeof g_plantAt);
    if (g_faultStep[0] || g_throwStep[0] || g_plantFrom[0]) g_pfnInstallStepProbe = faultAt;
    return LauncherWinMain(hInstance);
}
