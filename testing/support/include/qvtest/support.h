// Helpers shared by the test programs: build paths as Windows paths, files
// read back, registry values restored afterwards, programs started with
// their output on a pipe.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

inline std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A Linux path from the build as a Windows path.
inline std::wstring windowsPath(const char* path)
{
    std::wstring result = widen(path);
    std::replace(result.begin(), result.end(), L'/', L'\\');
    return result[0] == L'\\' ? L"Z:" + result : result;
}

// The whole file, shared with writers still holding it; empty when missing.
inline std::string readFile(const std::wstring& path)
{
    std::string data;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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

// The whole file as bytes; empty when missing.
inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::wstring& path, const std::string& data)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    CloseHandle(h);
}

// Deletes an HKLM key with everything below it in a registry view (the
// 32-bit one unless told): its parent is opened in that view.
inline void deleteKeyTree(const std::wstring& key, REGSAM view = KEY_WOW64_32KEY)
{
    const size_t slash = key.find_last_of(L'\\');
    HKEY parent = nullptr;
    if (slash == std::wstring::npos ||
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.substr(0, slash).c_str(), 0, KEY_ALL_ACCESS | view, &parent) !=
            ERROR_SUCCESS)
        return;
    RegDeleteTreeW(parent, key.substr(slash + 1).c_str());
    RegCloseKey(parent);
}

// A registry value set for the life of the object and restored afterwards
// (removed when it did not exist).
class RegistryValue {
public:
    RegistryValue(HKEY hive, std::wstring key, std::wstring name, REGSAM view = KEY_WOW64_32KEY)
        : hive_(hive), key_(std::move(key)), name_(std::move(name)), view_(view)
    {
        HKEY h = nullptr;
        if (RegOpenKeyExW(hive_, key_.c_str(), 0, KEY_QUERY_VALUE | view_, &h) == ERROR_SUCCESS) {
            DWORD size = 0;
            if (RegQueryValueExW(h, name_.c_str(), nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
                old_.resize(size);
                RegQueryValueExW(h, name_.c_str(), nullptr, &type_, old_.data(), &size);
                had_ = true;
            }
            RegCloseKey(h);
        }
    }
    ~RegistryValue()
    {
        if (had_)
            set(type_, old_.data(), static_cast<DWORD>(old_.size()));
        else
            remove();
    }
    RegistryValue(const RegistryValue&) = delete;
    RegistryValue& operator=(const RegistryValue&) = delete;

    void setDword(DWORD value) { set(REG_DWORD, &value, sizeof value); }
    void setText(const std::wstring& text, DWORD type = REG_SZ)
    {
        set(type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void set(DWORD type, const void* data, DWORD size)
    {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(hive_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view_, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(h, name_.c_str(), 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(h);
    }
    void remove()
    {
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

// A program started with its standard output and error on one pipe and no
// standard input. `output` is the read end (null when the start failed).
struct PipedProcess {
    PROCESS_INFORMATION info = {};
    HANDLE output = nullptr;
    bool started = false;
};

inline PipedProcess startPiped(std::wstring commandLine)
{
    PipedProcess p;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&p.output, &writeEnd, &inherit, 65536)) {
        ADD_FAILURE() << "no pipe: " << GetLastError();
        p.output = nullptr;
        return p;
    }
    SetHandleInformation(p.output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    p.started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &p.info) != FALSE;
    const DWORD error = GetLastError();
    CloseHandle(writeEnd);
    if (!p.started) {
        CloseHandle(p.output);
        p.output = nullptr;
        SetLastError(error);
    }
    return p;
}

}  // namespace qvtest
