// Package installer double. A run whose last argument is "--check", after
// "--namespace" and the namespace (none for the default namespace), is the
// check run, any other the installation. Records, at its start, its
// arguments, its working folder and the plugin state, and at its end that it
// ended. Scripted by the environment:
//   QV_INSTALL_CHECK_EXIT   exit code of the check run (default 1: install needed)
//   QV_INSTALL_CHECK_SLEEP_MS how long the check run takes (default 0)
//   QV_INSTALL_EXIT         exit code of the installation (default 0)
//   QV_INSTALL_SLEEP_MS     how long the installation takes (default 0)
//   QV_VANTOR_STATE         file in which the plugin-host double keeps the plugin state
#include <windows.h>

#include <string>

#include "fakes/fake_recorder.h"

using qv::fake::record;
using qv::fake::setting;
using qv::fake::settingInt;
using qv::fake::utf8;

namespace {

std::string pluginState()
{
    const std::string path = setting("QV_VANTOR_STATE");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "unknown";
    char buffer[64] = {};
    DWORD read = 0;
    ReadFile(file, buffer, sizeof(buffer) - 1, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const bool check = (argc == 4 || argc == 3) && std::wstring(argv[argc - 1]) == L"--check";
    std::string arguments;
    for (int i = 1; i < argc; ++i)
        arguments += "[" + utf8(argv[i]) + "]";
    wchar_t folder[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, folder);
    const char* run = check ? "check" : "install";
    record("install.exe run=%s args=%s cwd=%s plugin=%s", run, arguments.c_str(), utf8(folder).c_str(),
           pluginState().c_str());
    record("install.exe cmdline=%s", utf8(GetCommandLineW()).c_str());
    if (check) {
        Sleep(static_cast<DWORD>(settingInt("QV_INSTALL_CHECK_SLEEP_MS", 0)));
        record("install.exe end %s", run);
        return settingInt("QV_INSTALL_CHECK_EXIT", 1);
    }
    Sleep(static_cast<DWORD>(settingInt("QV_INSTALL_SLEEP_MS", 0)));
    record("install.exe end %s", run);
    return settingInt("QV_INSTALL_EXIT", 0);
}
