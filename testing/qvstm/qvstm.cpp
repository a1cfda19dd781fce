// Double of the product's start-menu program. Records its command line; with
// "/recreatemenu" it makes the shortcut "Quovex\Quovex.lnk" in the user's
// Start-menu programs folder, carrying the application id as its description
// (the toast library double reads it from there).
//   QVSTM_FAKE_APPID    the id written (default "Quovex.Corvane"); "-" makes no shortcut
//   QVSTM_FAKE_SLEEP_MS wait before ending (default 0; -1: never ends by
//                       itself; its process id is recorded so a test can end it)
//   QVSTM_FAKE_EXIT     exit code (default 0)
#include <fakes/fake_recorder.h>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

namespace {

bool makeShortcut(const std::string& appId) {
    char programs[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_PROGRAMS, nullptr, 0, programs)))
        return false;
    const std::string folder = std::string(programs) + "\\Quovex";
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string target = std::string(programs) + "\\Quovex\\Quovex.lnk";
    IShellLinkA* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                reinterpret_cast<void**>(&link))))
        return false;
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    link->SetPath(self);
    link->SetDescription(appId.c_str());
    IPersistFile* file = nullptr;
    bool ok = false;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        wchar_t wide[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, target.c_str(), -1, wide, MAX_PATH);
        ok = SUCCEEDED(file->Save(wide, TRUE));
        file->Release();
    }
    link->Release();
    return ok;
}

}  // namespace

int main() {
    const char* commandLine = GetCommandLineA();
    qv::fake::record("qvstm %s", commandLine);
    if (strstr(commandLine, "/recreatemenu") != nullptr) {
        const std::string appId = qv::fake::setting("QVSTM_FAKE_APPID", "Quovex.Corvane");
        if (appId != "-") {
            CoInitialize(nullptr);
            qv::fake::record("qvstm shortcut %s", makeShortcut(appId) ? "made" : "failed");
            CoUninitialize();
        }
    }
    const int sleepMs = qv::fake::settingInt("QVSTM_FAKE_SLEEP_MS", 0);
    if (sleepMs < 0)
        qv::fake::record("qvstm pid %lu", static_cast<unsigned long>(GetCurrentProcessId()));
    Sleep(sleepMs < 0 ? INFINITE : static_cast<DWORD>(sleepMs));
    qv::fake::record("qvstm end");
    return qv::fake::settingInt("QVSTM_FAKE_EXIT", 0);
}
