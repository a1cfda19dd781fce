// qvzep-reset_32.exe (or its x64 build) run under Wine against the API double (the keyboard
// question is answered in the console test; here stdin is no console).
#include "tool_fixture.h"

namespace zeptest {
namespace {

using qvtest::readFile;

// The runs compare this text byte for byte, including the space before the first line break. It is
// what the tool prints after the banner, with exit code 0, both for -? and for an option it does
// not know.
const char kResetUsage[] =
    "This tool will re-initialize Quovex Zepmoor and Server versions 6.00 and later. \n"
    "\n"
    "qvzep-reset [-options]\n"
    " [options]\n"
    "   -s       silent, do not ask to confirm\n"
    "   -v       verbose mode\n";

const char kScheduled[] = "PRAX2 reset operation was successfully scheduled\n";
const char kQuestion[] = "Are you sure you want to reset Zepmoor? (Y/N)\n";
const char kInterrupted[] = "ERROR: Interrupted by the user\n";

// One run of the tool and what must come of it. The label becomes the last part of the test name,
// so it has to be unique and made of letters and digits.
struct ResetCase {
    const char* label;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    DWORD exitCode;
    std::string output;  // after the banner
    bool resets;         // QVZEP_Reset was called
};

// Each case goes through the SetUp and TearDown of ToolTest, so it starts with clean product keys,
// the API double in place and a record folder of its own.
class ResetRun : public ToolTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(ResetRun, PrintsAndExits)
{
    const ResetCase& c = GetParam();
    // Set in the test process itself, because the program inherits its environment. The fixture's
    // member restores the old values when the case ends.
    for (const auto& entry : c.environment)
        m_environment.set(entry.first, entry.second);
    const RunResult run = runProgram(resetProgram(), c.arguments);
    // After a run that did not start or was ended at the time limit, the output and exit code say
    // nothing about the tool, so the case stops here.
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.output, banner("Reset") + c.output);
    EXPECT_EQ(run.exitCode, c.exitCode);
    const std::vector<std::string> calls = records();
    EXPECT_EQ(hasRecord(calls, "QVZEP_Reset 4660"), c.resets);
    // A refused reset still counts as a call, so those cases also require the API to be released,
    // and as the very last call. Both records carry the same number.
    if (c.resets) {
        EXPECT_EQ(calls.back(), "QVZEP_Uninitialize 4660");
    }
}

// Exit code 0 stands for a scheduled reset or for usage, 1 for an API failure and 6 for a question
// without an answer. In the case Refused, the double gets 1062 through the environment, and that
// number must return in the error line while the reset call is still recorded. The operand cases
// differ in one variable only: "now -s" is silent by default, but with POSIXLY_CORRECT parsing
// ends at "now", -s is not seen and the question appears.
INSTANTIATE_TEST_SUITE_P(Outcomes, ResetRun, testing::Values(
    ResetCase{"Silent", {"-s"}, {}, 0, kScheduled, true},
    ResetCase{"SilentVerboseDefaultNamespace", {"-sv"}, {}, 0, kScheduled, true},
    ResetCase{"Refused", {"-s"}, {{"QVZEP_FAKE_RESET_RESULT", "1062"}}, 1,
              "ERROR: PRAX2 reset failed, error = 1062\n", true},
    ResetCase{"RefusedNegative", {"-s"}, {{"QVZEP_FAKE_RESET_RESULT", "-3"}}, 1,
              "ERROR: PRAX2 reset failed, error = -3\n", true},
    ResetCase{"InitializationFails", {"-s"}, {{"QVZEP_FAKE_INIT_RESULT", "4"}}, 1,
              "ERROR: Failed to initialize ZEP API\n", false},
    // An agent that writes a handle and then fails has not been initialised.
    ResetCase{"InitializationFailsAfterWritingAHandle", {"-s"},
              {{"QVZEP_FAKE_INIT_RESULT", "7"}, {"QVZEP_FAKE_INIT_WRITES_HANDLE", "1"}}, 1,
              "ERROR: Failed to initialize ZEP API\n", false},
    // No console to answer from: the question goes unanswered.
    ResetCase{"UnansweredQuestion", {}, {}, 6, std::string(kQuestion) + kInterrupted, false},
    ResetCase{"IgnoredOption", {"-i"}, {}, 6, std::string(kQuestion) + kInterrupted, false},
    ResetCase{"Usage", {"-?"}, {}, 0, kResetUsage, false},
    ResetCase{"UnknownOptionShowsUsage", {"-s", "-q"}, {}, 0, kResetUsage, false},
    ResetCase{"OptionsAfterOperands", {"now", "-s"}, {}, 0, kScheduled, true},
    ResetCase{"PosixlyCorrectStopsAtOperand", {"now", "-s"}, {{"POSIXLY_CORRECT", "1"}}, 6,
              std::string(kQuestion) + kInterrupted, false},
    ResetCase{"DoubleDashEndsOptions", {"--", "-s"}, {}, 6, std::string(kQuestion) + kInterrupted, false}),
    [](const testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.label); });

TEST_F(ToolTest, ResetWithoutApiDllFailsToInitialize)
{
    // Takes back the DLL placement made by SetUp, which leaves the resolver without an entry for
    // the API.
    clearProductKeys();
    const RunResult run = runProgram(resetProgram(), {"-s"});
    EXPECT_EQ(run.output, banner("Reset") + "ERROR: Failed to initialize ZEP API\n");
    EXPECT_EQ(run.exitCode, 1u);
}

TEST_F(ToolTest, ResetPrintsItsNamespaceWhenVerbose)
{
    // The namespace is tied to the folder that holds the program, which is how the tool comes to
    // report alpha without being given the name.
    placeNamespace(L"alpha", folderOf(resetProgram()), apiDll());
    const RunResult run = runProgram(resetProgram(), {"-v", "-s"});
    EXPECT_EQ(run.output, banner("Reset") + "Application namespace: alpha\n" + kScheduled);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(hasRecord(records(), "QVZEP_InitializeNS ZEP Reset|alpha"));
}

// The process token with the Administrators group disabled.
HANDLE tokenWithoutAdministrators()
{
    HANDLE own = nullptr;
    // CreateRestrictedToken needs the duplicate right. The query and assign-primary rights are
    // those CreateProcessAsUserW asks of a token it starts a program with.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY, &own))
        return nullptr;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                             0, &administrators);
    // A disabled group stays in the token for deny entries only, so membership no longer grants
    // anything. The attributes field is ignored for this list and stays 0.
    SID_AND_ATTRIBUTES disabled = {administrators, 0};
    HANDLE restricted = nullptr;
    // A null result reaches the caller after the clean-up below, and the test's assertion stops on
    // it. Otherwise the caller owns the handle and closes it.
    if (!CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted))
        restricted = nullptr;
    FreeSid(administrators);
    CloseHandle(own);
    return restricted;
}

TEST_F(ToolTest, ResetRefusesWithoutAdministratorRights)
{
    HANDLE token = tokenWithoutAdministrators();
    ASSERT_NE(token, nullptr);
    const std::string refusal = "ERROR: Running this tool requires administrator privilidges\n";
    // Without -s the output is still the refusal and the code 5, not the question and 6, so the
    // check for rights must come before the question.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-s"}, std::vector<std::string>{}}) {
        const RunResult run = runProgram(resetProgram(), arguments, token);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.output, banner("Reset") + refusal);
        EXPECT_EQ(run.exitCode, 5u);
    }
    // Usage needs no rights.
    const RunResult usage = runProgram(resetProgram(), {"-?"}, token);
    EXPECT_EQ(usage.output, banner("Reset") + kResetUsage);
    EXPECT_EQ(usage.exitCode, 0u);
    CloseHandle(token);
    // Neither the two refused runs nor the usage run may have reached the API double.
    EXPECT_TRUE(records().empty());
}

// Positions of `parts` in `text`, each after the one before; npos when missing.
std::vector<size_t> positions(const std::string& text, const std::vector<std::string>& parts)
{
    // For the text "a b a", the parts a, b, a give 0, 2, 4.
    std::vector<size_t> found;
    size_t from = 0;
    for (const std::string& part : parts) {
        const size_t at = text.find(part, from);
        found.push_back(at);
        // A missing part leaves the start where it was, so the parts after it are still looked for
        // and a failure shows exactly which ones are absent.
        if (at != std::string::npos)
            from = at + part.size();
    }
    return found;
}

TEST_F(ToolTest, ResetLogsAroundTheResetOnly)
{
    TempFolder root(L"zep-log");
    // The folder's path ends in a backslash, which is cut off for the registry value. The log path
    // below is built from the full form.
    writeText(L"SOFTWARE\\Quovex\\LUMO\\Logging", L"RootPath", root.path().substr(0, root.path().size() - 1));
    const std::wstring log = root.path() + L"Quovex\\Log\\ZEP\\ZEP.log";

    // Ended before the reset operation: nothing is logged.
    EXPECT_EQ(runProgram(resetProgram(), {}).exitCode, 6u);
    // The file itself must be absent, not merely empty.
    EXPECT_EQ(GetFileAttributesW(log.c_str()), INVALID_FILE_ATTRIBUTES);

    EXPECT_EQ(runProgram(resetProgram(), {"-s"}).exitCode, 0u);
    m_environment.set("QVZEP_FAKE_RESET_RESULT", "5");
    EXPECT_EQ(runProgram(resetProgram(), {"-s"}).exitCode, 1u);
    // The reset result set above is still 5, but the failing initialization ends this run first,
    // so the log shows only the initialization error.
    m_environment.set("QVZEP_FAKE_INIT_RESULT", "2");
    EXPECT_EQ(runProgram(resetProgram(), {"-s"}).exitCode, 1u);

    const std::string text = readFile(log);
    // Stops before the time, which differs from run to run.
    const std::string started = "***  LOGGING STARTED  *** (UTC";
    const std::string run = " I: reset_prax2: Quovex ZEP/PRAX2 Reset Tool (4.1.73) was run\r\n";
    const std::string ended = " I: ***  LOGGING ENDED  ***\r\n";
    // The three runs write to one log, four parts each. Since every search starts behind the
    // previous hit, this also proves the order and that later runs append.
    const std::vector<size_t> found = positions(text, {
        started, run, " I: reset_prax2: PRAX2 reset operation was successfully scheduled\r\n", ended,
        started, run, "*E: reset_prax2: PRAX2 reset failed, error = 5\r\n", ended,
        started, run, "*E: reset_prax2: Failed to initialize ZEP API\r\n", ended});
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_NE(found[i], std::string::npos) << "part " << i << " in:\n" << text;
    EXPECT_EQ(text.find("AUTO-CLOSED"), std::string::npos);
}

}  // namespace
}  // namespace zeptest
