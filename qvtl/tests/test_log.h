// The process log of a test program in a private folder, read back by the
// tests. The folder becomes the administrator's log root (HKLM RootPath) for
// the run; the old value comes back at the end.
#pragma once

#include <qvlogging/QvLumoLog.h>
#include <qvtest/support.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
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

// Everything logged so far.
inline std::string text()
{
    QvLumoLogFlush();
    return qvtest::readFile(file());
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
        rootPath_.reset(
            new qvtest::RegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quovex\\LUMO\\Logging", L"RootPath"));
        rootPath_->setText(root());
        QvLumoLogInitW(L"qvtltest", m_fileName.c_str(), 6, 0);
        file() = root() + L"\\Quovex\\Log\\qvtltest\\" + m_fileName + L".log";
    }

    void TearDown() override { rootPath_.reset(); }

private:
    std::wstring m_fileName;
    std::unique_ptr<qvtest::RegistryValue> rootPath_;
};

}  // namespace testlog
