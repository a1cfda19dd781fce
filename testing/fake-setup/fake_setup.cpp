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
//   /version:<text>      version of what /install installs (default "1.0")
//   /install:<folder>    installs: copies the files beside the program (its
//                        own folder in the unpacked package, itself left out)
//                        to <Program Files>\<folder>, the program-files folder
//                        as this program sees it, and writes the product's
//                        entry HKLM\SOFTWARE\Quovex\Demo\Installed (32-bit
//                        view): DisplayName, DisplayVersion, InstallLocation,
//                        FileCount. A copy that fails ends it with 1603.
// Records: "fake_setup start <label> pid=<pid> version=<TOVRIN_VERSION or
// none> exe=<its path> cmdline=<command line>", "fake_setup reply <label> <value or
// timeout>", "fake_setup installed <label> <n> files to <folder>" (or
// "fake_setup install failed <label> <what> error=<n>"), "fake_setup end
// <label> <exit code>".
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

#include "fakes/fake_recorder.h"

using qv::fake::record;
using qv::fake::utf8;

namespace {

// The launcher's handshake keys, in the 32-bit view as a 32-bit setup sees them.
const wchar_t kQvSetupKey[] = L"SOFTWARE\\Ostrand\\Quovex\\QVSetup";
const wchar_t kSetupKey[] = L"SOFTWARE\\Ostrand\\Quovex\\Setup";
// What /install writes: the installed product's entry, and its exit code
// when something could not be installed.
const wchar_t kInstalledKey[] = L"SOFTWARE\\Quovex\\Demo\\Installed";
const int kInstallFailed = 1603;

void writeDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &h,
                        nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(h);
    }
}

void writeText(const wchar_t* key, const wchar_t* name, const std::string& text) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &h,
                        nullptr) == ERROR_SUCCESS) {
        RegSetValueExA(h, utf8(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
        RegCloseKey(h);
    }
}

bool readDword(const wchar_t* key, const wchar_t* name, DWORD& value) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS)
        return false;
    DWORD size = sizeof value;
    const LONG result = RegGetValueW(h, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    RegCloseKey(h);
    return result == ERROR_SUCCESS;
}

// The value of "/name:value" when the argument is that option.
bool option(const wchar_t* arg, const wchar_t* name, std::wstring& value) {
    size_t length = wcslen(name);
    if (arg[0] != L'/' || _wcsnicmp(arg + 1, name, length) != 0 || arg[1 + length] != L':') return false;
    value = arg + length + 2;
    return true;
}

// Writes one value unless an earlier one failed; the status of the first failure.
void setInstalledValue(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t size, LONG& status) {
    if (status == ERROR_SUCCESS)
        status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
}

void setInstalledText(HKEY key, const wchar_t* name, const std::wstring& text, LONG& status) {
    setInstalledValue(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t), status);
}

// What /install does: the files of the program's own folder (not the program)
// copied to <Program Files>\<product>, then the product's registry entry.
// The exit code: 0, or kInstallFailed after a record of what failed.
int install(const std::string& label, const std::wstring& product, const std::wstring& version) {
    wchar_t programFiles[MAX_PATH] = {};
    HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles);
    if (FAILED(hr)) {
        record("fake_setup install failed %s program files error=%ld", label.c_str(), static_cast<long>(hr));
        return kInstallFailed;
    }
    if (product.empty() || product.find_first_of(L"\\/:") != std::wstring::npos) {
        record("fake_setup install failed %s folder name \"%s\" error=%ld", label.c_str(),
               utf8(product.c_str()).c_str(), ERROR_INVALID_NAME);
        return kInstallFailed;
    }
    const std::wstring target = std::wstring(programFiles) + L"\\" + product;
    if (!CreateDirectoryW(target.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        record("fake_setup install failed %s folder %s error=%lu", label.c_str(), utf8(target.c_str()).c_str(),
               GetLastError());
        return kInstallFailed;
    }

    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring source = self;
    const std::wstring selfName = source.substr(source.find_last_of(L'\\') + 1);
    source.erase(source.find_last_of(L'\\'));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((source + L"\\*").c_str(), &found);
    DWORD files = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                _wcsicmp(found.cFileName, selfName.c_str()) == 0)
                continue;
            const std::wstring to = target + L"\\" + found.cFileName;
            if (!CopyFileW((source + L"\\" + found.cFileName).c_str(), to.c_str(), FALSE)) {
                const DWORD error = GetLastError();
                FindClose(search);
                record("fake_setup install failed %s copy %s error=%lu", label.c_str(), utf8(to.c_str()).c_str(),
                       error);
                return kInstallFailed;
            }
            ++files;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }

    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstalledKey, 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        setInstalledText(key, L"DisplayName", product, status);
        setInstalledText(key, L"DisplayVersion", version, status);
        setInstalledText(key, L"InstallLocation", target, status);
        setInstalledValue(key, L"FileCount", REG_DWORD, &files, sizeof files, status);
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        record("fake_setup install failed %s registry entry error=%ld", label.c_str(), status);
        return kInstallFailed;
    }
    record("fake_setup installed %s %lu files to %s", label.c_str(), files, utf8(target.c_str()).c_str());
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string label = "setup";
    std::wstring installVersion = L"1.0";
    std::wstring value;
    for (int i = 1; i < argc; ++i) {
        if (option(argv[i], L"name", value)) label = utf8(value.c_str());
        if (option(argv[i], L"version", value)) installVersion = value;
    }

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
        } else if (option(arg, L"install", value)) {
            const int installed = install(label, value, installVersion);
            if (installed != 0) exitCode = installed;
        }
    }
    record("fake_setup end %s %d", label.c_str(), exitCode);
    LocalFree(argv);
    return exitCode;
}
