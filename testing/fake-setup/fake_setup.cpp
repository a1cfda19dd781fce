// A setup program for tests, driven by its arguments (as package.ini gives
// them) and recording what it saw to QV_FAKE_LOG:
//   /name:<label>        label of its records (default "setup")
//   /sleep:<ms>          wait before answering
//   /reboot:<n>          writes TOVRIN_REQUEST_REBOOT = n
//   /desc:<text>         writes DESCRIPTION_RESULT_SETUP
//   /uid:<text>          writes UID
//   /result:<n>          writes RESULT_CODE = n
//   /resultsetup:<n>     writes RESULT_SETUP = n, then waits up to 30 s for
//                        RESULT_TOVRIN = 1
//   /answer:<n>          writes RESULT_SETUP = n and goes on at once
//   /after:<ms>          wait after the answer before ending
//   /exit:<n>            exit code (default 0)
// Records: "fake_setup start <label> pid=<pid> version=<TOVRIN_VERSION or
// none> exe=<its path> cmdline=<command line>", "fake_setup reply <label> <value or
// timeout>", "fake_setup end <label> <exit code>".
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

#include "fakes/fake_recorder.h"

using qv::fake::record;
using qv::fake::utf8;

namespace {

const wchar_t kQvSetupKey[] = L"SOFTWARE\\Ostrand\\Quovex\\QVSetup";
const wchar_t kSetupKey[] = L"SOFTWARE\\Ostrand\\Quovex\\Setup";

void writeDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) ==
        ERROR_SUCCESS) {
        RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(h);
    }
}

void writeText(const wchar_t* key, const wchar_t* name, const std::string& text) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) ==
        ERROR_SUCCESS) {
        RegSetValueExA(h, utf8(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
        RegCloseKey(h);
    }
}

bool readDword(const wchar_t* key, const wchar_t* name, DWORD& value) {
    DWORD size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
           ERROR_SUCCESS;
}

// The value of "/name:value" when the argument is that option.
bool option(const wchar_t* arg, const wchar_t* name, std::wstring& value) {
    size_t length = wcslen(name);
    if (arg[0] != L'/' || _wcsnicmp(arg + 1, name, length) != 0 || arg[1 + length] != L':') return false;
    value = arg + length + 2;
    return true;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string label = "setup";
    std::wstring value;
    for (int i = 1; i < argc; ++i)
        if (option(argv[i], L"name", value)) label = utf8(value.c_str());

    DWORD version = 0;
    std::string versionText = readDword(kQvSetupKey, L"TOVRIN_VERSION", version)
                                  ? std::to_string(version)
                                  : std::string("none");
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    record("fake_setup start %s pid=%lu version=%s exe=%s cmdline=%s", label.c_str(), GetCurrentProcessId(),
           versionText.c_str(), utf8(exe).c_str(), utf8(GetCommandLineW()).c_str());

    int exitCode = 0;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        if (option(arg, L"sleep", value) || option(arg, L"after", value)) {
            Sleep(static_cast<DWORD>(_wtoi(value.c_str())));
        } else if (option(arg, L"reboot", value)) {
            writeDword(kQvSetupKey, L"TOVRIN_REQUEST_REBOOT", static_cast<DWORD>(_wtoi(value.c_str())));
        } else if (option(arg, L"desc", value)) {
            writeText(kQvSetupKey, L"DESCRIPTION_RESULT_SETUP", utf8(value.c_str()));
        } else if (option(arg, L"uid", value)) {
            writeText(kQvSetupKey, L"UID", utf8(value.c_str()));
        } else if (option(arg, L"result", value)) {
            writeDword(kQvSetupKey, L"RESULT_CODE", static_cast<DWORD>(_wtoi(value.c_str())));
        } else if (option(arg, L"resultsetup", value)) {
            writeDword(kSetupKey, L"RESULT_SETUP", static_cast<DWORD>(_wtoi(value.c_str())));
            DWORD reply = 0;
            bool got = false;
            for (int tries = 0; tries < 300 && !got; ++tries) {
                got = readDword(kSetupKey, L"RESULT_TOVRIN", reply);
                if (!got) Sleep(100);
            }
            if (got)
                record("fake_setup reply %s %lu", label.c_str(), reply);
            else
                record("fake_setup reply %s timeout", label.c_str());
        } else if (option(arg, L"answer", value)) {
            writeDword(kSetupKey, L"RESULT_SETUP", static_cast<DWORD>(_wtoi(value.c_str())));
        } else if (option(arg, L"exit", value)) {
            exitCode = _wtoi(value.c_str());
        }
    }
    record("fake_setup end %s %d", label.c_str(), exitCode);
    LocalFree(argv);
    return exitCode;
}
