// The process log of a test program in a private folder, read back by the
// tests. The folder becomes the administrator's log root (HKLM RootPath) for
// the run; the old value comes back at the end.
#pragma once

#include <qvlogging/QvLumoLog.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace testlog {

inline std::wstring& root()
{
    static std::wstring folder;
    return folder;
}

inline std::wstring& file()
{
    static std::wstring path;
    return path;
}

inline std::string readAll(const std::wstring& path)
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

// Everything logged so far.
inline std::string text()
{
    QvLumoLogFlush();
    return readAll(file());
}

// Marks where a test's own lines begin.
class Since {
public:
    Since() : m_start(testlog::text().size()) {}
    std::string text() const { return testlog::text().substr(m_start); }

private:
    size_t m_start;
};

class Environment : public ::testing::Environment {
public:
    explicit Environment(const wchar_t* fileName) : m_fileName(fileName) {}

    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        root() = std::wstring(temp) + L"qvtllog_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(root().c_str(), nullptr);
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quovex\\LUMO\\Logging", 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr);
        DWORD type = 0, size = sizeof(m_old);
        m_had = RegQueryValueExW(key, L"RootPath", nullptr, &type, reinterpret_cast<BYTE*>(m_old), &size) ==
                ERROR_SUCCESS;
        m_oldSize = size;
        RegSetValueExW(key, L"RootPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(root().c_str()),
                       static_cast<DWORD>((root().size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        QvLumoLogInitW(L"qvtltest", m_fileName.c_str(), 6, 0);
        file() = root() + L"\\Quovex\\Log\\qvtltest\\" + m_fileName + L".log";
    }

    void TearDown() override
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quovex\\LUMO\\Logging", 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                          &key) == ERROR_SUCCESS) {
            if (m_had)
                RegSetValueExW(key, L"RootPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(m_old), m_oldSize);
            else
                RegDeleteValueW(key, L"RootPath");
            RegCloseKey(key);
        }
    }

private:
    std::wstring m_fileName;
    bool m_had = false;
    wchar_t m_old[MAX_PATH] = {};
    DWORD m_oldSize = 0;
};

}  // namespace testlog
