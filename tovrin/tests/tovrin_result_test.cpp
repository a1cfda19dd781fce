// Result codes and their exit codes, and the log lines of the translation
// and of text lookups that find nothing.
#include "LauncherResult.h"
#include "Localization.h"

#include "LauncherTestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// The log of the whole program, in a folder of its own.
std::unique_ptr<launchertest::LogCapture> g_log;

// Holds the log capture for the whole run. googletest calls SetUp before the first test and
// TearDown after the last, so g_log is valid inside tests but still null during static
// initialisation.
class Log : public testing::Environment
{
public:
    void SetUp() override
    {
        g_log.reset(new launchertest::LogCapture(L"tovrin_result_test"));
        g_hInstance = GetModuleHandleA(nullptr);
    }
    void TearDown() override { g_log.reset(); }
};
// Runs before main, as the initialiser of a namespace-scope constant. googletest takes ownership
// of the Log object and deletes it itself, so it must not be deleted here.
const testing::Environment* const kLog = testing::AddGlobalTestEnvironment(new Log());

// "tag: Function: message" of the lines written since the last call.
std::vector<std::string> newLines()
{
    std::vector<std::string> lines;
    // take() hands over the lines gathered so far, so a second call in a row yields an empty list.
    // A tag keeps its own leading blank, which is why expected lines start with " I".
    for (const launchertest::LogLine& line : g_log->take())
        lines.push_back(line.tag + ": " + line.function + ": " + line.message);
    return lines;
}

struct Translation
{
    int nResultCode;
    int nExitCode;
};

class ExitCode : public testing::TestWithParam<Translation>
{
protected:
    // With the flag set, codes pass through untranslated, so a value left on by another test would
    // break the table cases.
    void SetUp() override { g_bPassSetupResult = false; }
};

TEST_P(ExitCode, FromTable)
{
    EXPECT_EQ(GetParam().nExitCode, TranslateExitCode(GetParam().nResultCode));
}

// The expected exit codes run from 0 to 15 without a gap; 1007 stands apart.
INSTANTIATE_TEST_SUITE_P(LauncherCodes, ExitCode, testing::Values(
    Translation{RESULT_OK, 0}, Translation{RESULT_AGENT_INSTALLED, 1}, Translation{RESULT_NO_ADMIN_RIGHTS, 2},
    Translation{RESULT_JAR_NOT_FOUND, 3}, Translation{RESULT_JAR_CORRUPTED, 4},
    Translation{RESULT_UNPACK_LIBRARY_FAILED, 5}, Translation{RESULT_UNPACK_FAILED, 6},
    Translation{RESULT_DISK_FULL, 7}, Translation{RESULT_NO_PACKAGE_INI, 8},
    Translation{RESULT_NO_WORK_INSTRUCTIONS, 9}, Translation{RESULT_WRONG_PARAMETERS, 10},
    Translation{RESULT_INIT_PROCESS_FAILED, 11}, Translation{RESULT_SETUP_PROCESS_FAILED, 12},
    Translation{RESULT_TEMP_DIR_FAILED, 13}, Translation{RESULT_UNDEFINED_ERROR, 14},
    Translation{RESULT_REBOOT_SUPPRESSED, 15}, Translation{RESULT_CRYPTO_DLL_MISSING, 1007}));

// Codes the table does not hold stay as they are, also a setup's own.
INSTANTIATE_TEST_SUITE_P(OtherCodes, ExitCode, testing::Values(
    Translation{SETUP_RESULT_CONTINUE_AFTER_REBOOT, 173}, Translation{1603, 1603},
    Translation{-1, -1}, Translation{1, 1}, Translation{15, 15}));

// The input 4 is used with both flag values: it stays 4 while the flag is set and becomes 8 once
// it is cleared, so the flag alone makes the difference.
TEST(PassedSetupResult, StaysUnchanged)
{
    g_bPassSetupResult = true;
    EXPECT_EQ(4, TranslateExitCode(4));
    EXPECT_EQ(1004, TranslateExitCode(1004));
    EXPECT_EQ(SETUP_RESULT_CONTINUE_AFTER_REBOOT, TranslateExitCode(SETUP_RESULT_CONTINUE_AFTER_REBOOT));
    g_bPassSetupResult = false;
    EXPECT_EQ(8, TranslateExitCode(4));
}

TEST(TranslationLog, Lines)
{
    g_bPassSetupResult = false;
    // Drops what earlier tests logged, so that the comparison below sees this call's lines alone.
    newLines();
    EXPECT_EQ(1, TranslateExitCode(1004));
    // The extra parentheses keep the commas of the brace list from being taken as separators of
    // macro arguments.
    EXPECT_EQ((std::vector<std::string>{" I: TranslateExitCode: Exit code == 1004",
                                        " I: TranslateExitCode: Try to translate exit code: 1004",
                                        " I: TranslateExitCode: Translated exit code == 1"}),
              newLines());

    g_bPassSetupResult = true;
    EXPECT_EQ(1603, TranslateExitCode(1603));
    g_bPassSetupResult = false;
    // The "Try to translate" line is absent here, which shows that the passed-through code skipped
    // the table.
    EXPECT_EQ((std::vector<std::string>{" I: TranslateExitCode: Exit code == 1603",
                                        " I: TranslateExitCode: Translated exit code == 1603"}),
              newLines());
}

TEST(LookupLog, TextInNoLanguage)
{
    // The offset depends on the system's language, so the first expected id is computed; the
    // second message names the plain id 1006.
    const UINT uOffset = GetLanguageOffset(GetSystemDefaultLCID());
    char szText[100];
    // Filled with a visible character, so that zeros found afterwards must have been written by
    // localize.
    memset(szText, 'x', sizeof(szText));
    newLines();
    EXPECT_FALSE(localize(RESULT_REBOOT_SUPPRESSED, szText, sizeof(szText)));
    // Compares all 100 bytes by explicit length; a C string comparison would stop at the first
    // zero.
    EXPECT_EQ(std::string(sizeof(szText), '\0'), std::string(szText, sizeof(szText)));
    EXPECT_EQ((std::vector<std::string>{
                  " I: localize: Not found string for localized resource id: " + std::to_string(1006 + uOffset),
                  ".W: localize: Not found string for resource id: 1006"}),
              newLines());
}

TEST(LookupLog, InvalidParameters)
{
    char szText[10];
    newLines();
    EXPECT_FALSE(localize(103, nullptr, 10));
    EXPECT_FALSE(localize(103, szText, 0));
    // The log shows the buffer pointer as a decimal number, hence 0 for the null buffer in the
    // first line.
    const std::string address = std::to_string(reinterpret_cast<UINT_PTR>(szText));
    EXPECT_EQ((std::vector<std::string>{"*E: localize: localize: invalid parameters (103, 0, 10)",
                                        "*E: localize: localize: invalid parameters (103, " + address + ", 0)"}),
              newLines());
}
} // namespace
