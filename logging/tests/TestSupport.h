// Shared helpers of the logging tests: a private log root, log lines, child
// processes.
#pragma once

#include <qvlogging/FileContext.h>
#include <qvtest/support.h>

#include <windows.h>

#include <cstring>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace logtest {

using qvtest::readFile;
using qvtest::RegistryValue;
using qvtest::widen;
using qvtest::writeFile;

inline std::wstring uniqueName(const wchar_t* base) {
    // Process id and start time keep names apart across runs in one prefix.
    static const std::wstring run = std::to_wstring(GetCurrentProcessId()) + L"_" +
                                    std::to_wstring(GetTickCount64() % 1000000);
    static int counter = 0;
    return std::wstring(base) + L"_" + run + L"_" + std::to_wstring(++counter);
}

inline std::wstring settingsKey(const std::wstring& sub = std::wstring()) {
    std::wstring key = QvLumoLogging::kSettingsKey;
    return sub.empty() ? key : key + L"\\" + sub;
}

// A fresh folder that becomes the administrator's log root (HKLM RootPath)
// for the whole test program.
class LogRootEnvironment : public ::testing::Environment {
public:
    static std::wstring root() { return root_(); }

    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        root_() = std::wstring(temp) + uniqueName(L"qvlog");
        CreateDirectoryW(root_().c_str(), nullptr);
        value_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, settingsKey(), L"RootPath"));
        value_->setText(root_());
    }
    void TearDown() override { value_.reset(); }

private:
    static std::wstring& root_() {
        static std::wstring r;
        return r;
    }
    std::unique_ptr<RegistryValue> value_;
};

inline bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Lines without their CR LF.
inline std::vector<std::string> splitLines(const std::string& data) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The folder of this test program.
inline std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/"));
}

// The process token with the Administrators group for deny only: a process
// started with it is no administrator. Null on failure.
inline HANDLE tokenWithoutAdministrators() {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY, &own))
        return nullptr;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    HANDLE restricted = nullptr;
    SID_AND_ATTRIBUTES disabled = {sid, 0};
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) ||
        !CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted))
        restricted = nullptr;
    CloseHandle(own);
    return restricted;
}

// Starts a program of the test folder; environment entries are added to ours.
// With a token the program runs under it. A start that the system fails with
// ERROR_INTERNAL_ERROR is tried again, up to tries starts in all.
inline HANDLE startProcess(const std::wstring& program, const std::wstring& args,
                           const std::vector<std::wstring>& extraEnv = {}, HANDLE token = nullptr, int tries = 5) {
    std::wstring cmd = L"\"" + programFolder() + L"\\" + program + L"\" " + args;
    std::vector<wchar_t> env;
    if (!extraEnv.empty()) {
        for (const auto& e : extraEnv)
            env.insert(env.end(), e.c_str(), e.c_str() + e.size() + 1);
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry(p);
            bool replaced = false;
            for (const auto& e : extraEnv)
                if (_wcsnicmp(entry.c_str(), e.c_str(), e.find(L'=') + 1) == 0)
                    replaced = true;
            if (!replaced)
                env.insert(env.end(), p, p + entry.size() + 1);
        }
        FreeEnvironmentStringsW(block);
        env.push_back(L'\0');
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(L'\0');
    const DWORD creation = env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT;
    void* block = env.empty() ? nullptr : env.data();
    // Wine now and then fails a start with ERROR_INTERNAL_ERROR: its new
    // process ended before the loader had set it up, before any code of the
    // program ran (the program's own failures end it with their exit code).
    // Only such a start is tried again.
    BOOL started = FALSE;
    for (int tried = 0; !started && tried < tries; ++tried) {
        if (tried > 0) {
            if (GetLastError() != ERROR_INTERNAL_ERROR)
                break;
            Sleep(100);
        }
        started = token ? CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, creation,
                                               block, nullptr, &si, &pi)
                        : CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, creation, block, nullptr,
                                         &si, &pi);
    }
    if (!started)
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Runs a program to its end and returns its exit code (or -1).
inline int runProcess(const std::wstring& program, const std::wstring& args,
                      const std::vector<std::wstring>& extraEnv = {}) {
    HANDLE process = startProcess(program, args, extraEnv);
    if (!process)
        return -1;
    WaitForSingleObject(process, 60000);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

const wchar_t* const kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The files below folder whose deletion waits for the next restart, once per entry.
inline std::vector<std::wstring> deletionsAtRestart(const std::wstring& folder) {
    std::vector<std::wstring> found;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return found;
    std::vector<wchar_t> data(1 << 20);
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        size = 0;
    RegCloseKey(key);
    const std::size_t count = size / sizeof(wchar_t);
    for (std::size_t at = 0; at < count;) {
        const std::wstring source(data.data() + at);
        at += source.size() + 1;
        if (source.empty() || at >= count)
            break;
        const std::wstring target(data.data() + at);
        at += target.size() + 1;
        const std::wstring prefix = L"\\??\\" + folder + L"\\";
        if (target.empty() && _wcsnicmp(source.c_str(), prefix.c_str(), prefix.size()) == 0)
            found.push_back(source.substr(4));
    }
    return found;
}

// Runs a command in the host's shell and waits until it has made the file
// done (a Windows path); false when it did not within 20 s.
inline bool hostShell(const std::wstring& command, const std::wstring& done) {
    std::wstring line = L"Z:\\bin\\sh -c \"" + command + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int i = 0; i < 2000 && GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(10);
    return DeleteFileW(done.c_str()) != FALSE;
}

// The host's name of a Windows path; empty outside Wine.
inline std::wstring unixName(const std::wstring& path) {
    typedef char*(__cdecl * UnixName)(const wchar_t*);
    const UnixName convert = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* name = convert ? convert(path.c_str()) : nullptr;
    if (!name)
        return std::wstring();
    const std::wstring result(name, name + std::strlen(name));
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Makes path a symbolic link to a name where nothing is: with the system's
// call, else (under Wine, whose call makes none) with the host's "ln".
inline bool makeLinkToNothing(const std::wstring& path) {
    const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
    WIN32_FIND_DATAW data;
    auto listed = [&] {
        const HANDLE find = FindFirstFileW(path.c_str(), &data);
        if (find != INVALID_HANDLE_VALUE)
            FindClose(find);
        return find != INVALID_HANDLE_VALUE;
    };
    if (CreateSymbolicLinkW(path.c_str(), (folder + L"\\gone").c_str(), 0) && listed())
        return true;
    const std::wstring unixPath = unixName(path);
    if (unixPath.empty())
        return false;
    // The host's shell makes the link, then a file that says it is done.
    // Wine lists no link that leads nowhere: the name has no attributes.
    return hostShell(L"ln -s gone '" + unixPath + L"' && : > '" + unixPath + L".made'", path + L".made") &&
           GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace logtest
