// Shared helpers of the logging tests: a private log root, registry values
// that are restored afterwards, files read back, child processes.
#pragma once

#include <qvlogging/FileContext.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logtest {

inline std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

inline std::wstring uniqueName(const wchar_t* base) {
    // Process id and start time keep names apart across runs in one prefix.
    static const std::wstring run = std::to_wstring(GetCurrentProcessId()) + L"_" +
                                    std::to_wstring(GetTickCount64() % 1000000);
    static int counter = 0;
    return std::wstring(base) + L"_" + run + L"_" + std::to_wstring(++counter);
}

// A registry value set for the life of the object and restored afterwards.
class RegistryValue {
public:
    RegistryValue(HKEY hive, std::wstring key, std::wstring name, REGSAM view = KEY_WOW64_32KEY)
        : hive_(hive), key_(std::move(key)), name_(std::move(name)), view_(view) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(hive_, key_.c_str(), 0, KEY_QUERY_VALUE | view_, &h) == ERROR_SUCCESS) {
            DWORD size = 0;
            if (RegQueryValueExW(h, name_.c_str(), nullptr, &type_, nullptr, &size) ==
                ERROR_SUCCESS) {
                old_.resize(size);
                RegQueryValueExW(h, name_.c_str(), nullptr, &type_, old_.data(), &size);
                had_ = true;
            }
            RegCloseKey(h);
        }
    }
    ~RegistryValue() {
        if (had_)
            set(type_, old_.data(), static_cast<DWORD>(old_.size()));
        else
            remove();
    }
    RegistryValue(const RegistryValue&) = delete;
    RegistryValue& operator=(const RegistryValue&) = delete;

    void setDword(DWORD value) { set(REG_DWORD, &value, sizeof value); }
    void setText(const std::wstring& text, DWORD type = REG_SZ) {
        set(type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void set(DWORD type, const void* data, DWORD size) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(hive_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view_,
                                  nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(h, name_.c_str(), 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(h);
    }
    void remove() {
        HKEY h = nullptr;
        if (RegOpenKeyExW(hive_, key_.c_str(), 0, KEY_SET_VALUE | view_, &h) == ERROR_SUCCESS) {
            RegDeleteValueW(h, name_.c_str());
            RegCloseKey(h);
        }
    }

private:
    HKEY hive_;
    std::wstring key_, name_;
    REGSAM view_;
    bool had_ = false;
    DWORD type_ = 0;
    std::vector<BYTE> old_;
};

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

inline std::string readFile(const std::wstring& path) {
    std::string data;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return data;
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
        data.append(buffer, n);
    CloseHandle(h);
    return data;
}

inline void writeFile(const std::wstring& path, const std::string& data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    CloseHandle(h);
}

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

// Starts a program of the test folder; environment entries are added to ours.
inline HANDLE startProcess(const std::wstring& program, const std::wstring& args,
                           const std::vector<std::wstring>& extraEnv = {}) {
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
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT, env.empty() ? nullptr : env.data(),
                        nullptr, &si, &pi))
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

}  // namespace logtest
