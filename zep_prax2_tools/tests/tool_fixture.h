// Fixture of the program tests: a clean product key, the API double placed
// for the default installation, its calls recorded in a file of the test's own.
#pragma once

#include "zep_test_support.h"

namespace zeptest {

inline std::wstring resetProgram() { return windowsPath(QV_RESET_EXE); }
inline std::wstring pollProgram() { return windowsPath(QV_POLL_EXE); }
inline std::wstring apiDll() { return windowsPath(QV_FAKE_API_NS_DLL); }

inline std::string banner(const char* tool)
{
    return std::string("\nQuovex ZEP/PRAX2 ") + tool +
           " Tool (4.1.73)\nCopyright (C) Quovex. All rights reserved.\n\n-? for help\n\n";
}

class ToolTest : public testing::Test {
protected:
    void SetUp() override
    {
        clearProductKeys();
        placeApiDll(apiDll());
        m_environment.set("QV_FAKE_LOG", std::string(m_folder.path().begin(), m_folder.path().end()) + "calls.log");
    }

    void TearDown() override { clearProductKeys(); }

    std::vector<std::string> records() const { return qv::fake::readRecords(m_folder.path() + L"calls.log"); }

    TempFolder m_folder{L"zep-tools"};
    ScopedEnvironment m_environment;
};

}  // namespace zeptest
