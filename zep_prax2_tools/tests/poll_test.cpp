// qvzep-poll_32.exe (qvzep-poll_64.exe in an x64 build) run under Wine against the API double.
#include "tool_fixture.h"

namespace zeptest {
namespace {

// Written out in full, so a change to the tool's usage text has to be repeated here.
const char kPollUsage[] =
    "This tool will force Quovex Zepmoor to poll the server for new updates. \n"
    "\n"
    "qvzep-poll [-options]\n"
    " [options]\n"
    "   -w       wait for the result before exiting\n"
    "   -t <sec> time to wait if -w specified (default is infinite)\n"
    "   -v       verbose mode\n";

const char kSuccess[] = "Successfully forced zep update\n";
const char kFailed[] = "ERROR: ZEP update check failed\n";
const char kTimeout[] = "ERROR: Timeout\n";

// One run of the tool: its arguments and environment, then the output, exit code and API calls
// expected from it.
struct PollCase {
    const char* label;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    DWORD exitCode;
    std::string output;  // after the banner
    bool registers;      // the progress registration was made
    bool checks;         // QVZEP_ForceCheckNow was called
};

class PollRun : public ToolTest, public testing::WithParamInterface<PollCase> {};

TEST_P(PollRun, PrintsAndExits)
{
    const PollCase& c = GetParam();
    // Set in the test process, from which the started tool inherits them.
    for (const auto& entry : c.environment)
        m_environment.set(entry.first, entry.second);
    const RunResult run = runProgram(pollProgram(), c.arguments);
    // Stops here if the tool hung, since its output and exit code would mean nothing.
    ASSERT_TRUE(run.finished);
    // Compares the whole output, so an extra line fails the test as much as a missing one.
    EXPECT_EQ(run.output, banner("Poll") + c.output);
    EXPECT_EQ(run.exitCode, c.exitCode);
    const std::vector<std::string> calls = records();
    // The record shows that the call was made, not that it succeeded: RegistrationFails expects
    // true here although the registration is refused. That is why exit code 1 expects no
    // unregistration below.
    EXPECT_EQ(hasRecord(calls, "QVZEP_RegisterForProgressNotification 4660"), c.registers);
    EXPECT_EQ(hasRecord(calls, "QVZEP_ForceCheckNow 4660"), c.checks);
    // What was registered is unregistered again; what was initialised is
    // uninitialised, after the unregistration.
    EXPECT_EQ(countRecords(calls, "QVZEP_UnRegisterProgressNotification"), c.registers && c.exitCode != 1 ? 1u : 0u);
    // A forced initialisation result leaves the same record without an initialised API, so those
    // cases are left out: they have nothing to uninitialise.
    if (hasRecord(calls, "QVZEP_InitializeNS ZEP Poll|default") && c.environment.count("QVZEP_FAKE_INIT_RESULT") == 0) {
        EXPECT_EQ(calls.back(), "QVZEP_Uninitialize 4660");
    }
}

using Env = std::map<std::string, std::string>;
const char kScript[] = "QVZEP_FAKE_SCRIPT";

// The limits are told apart by time. "soon" parses as 0 and so waits without limit; the three
// large or negative limits must outlast the 1500 ms sleep, which a wrapped value of 704 or 296 ms
// would not. The 20000 ms sleeps work the other way round, far beyond a limit of one second. In
// NoWait the script reports a failure, yet the exit code is 0 because nobody waits for it.
INSTANTIATE_TEST_SUITE_P(Outcomes, PollRun, testing::Values(
    PollCase{"NoWait", {}, {{kScript, "notify:2"}}, 0, kSuccess, false, true},
    PollCase{"WaitCheckEnded", {"-w"}, {{kScript, "sleep:100;notify:0"}}, 0, kSuccess, true, true},
    PollCase{"WaitNoUpdates", {"-w"}, {{kScript, "status:5;status:11"}}, 0, kSuccess, true, true},
    PollCase{"WaitUpdatesDownloaded", {"-w"}, {{kScript, "status:12"}}, 0, kSuccess, true, true},
    PollCase{"WaitReady", {"-w"}, {{kScript, "status:14"}}, 0, kSuccess, true, true},
    PollCase{"WaitFailed", {"-w"}, {{kScript, "notify:2"}}, 4, kFailed, true, true},
    PollCase{"WaitCheckFailedCode", {"-w"}, {{kScript, "status:13::7"}}, 4, kFailed, true, true},
    PollCase{"WaitCheckFailedCodeOne", {"-w"}, {{kScript, "status:13::1"}}, 5, kTimeout, true, true},
    PollCase{"OtherStatesDoNotEnd", {"-w", "-t", "2"},
             {{kScript, "status:0;status:3;status:6:x;status:7;status:9;status:10;notify:3;notify:4"}},
             5, kTimeout, true, true},
    PollCase{"ShortLimit", {"-w", "-t", "1"}, {{kScript, "sleep:20000;notify:0"}}, 5, kTimeout, true, true},
    PollCase{"ShortLimitAttached", {"-wt1"}, {{kScript, "sleep:20000;notify:0"}}, 5, kTimeout, true, true},
    PollCase{"NoLimitZero", {"-w", "-t", "0"}, {{kScript, "sleep:1500;notify:0"}}, 0, kSuccess, true, true},
    PollCase{"NoLimitWithoutDigits", {"-w", "-t", "soon"}, {{kScript, "sleep:1500;notify:0"}}, 0, kSuccess, true, true},
    // 4294968 s and -4294967 s are 704 ms and 296 ms when cut to 32 bits.
    PollCase{"LargeLimitDoesNotWrap", {"-w", "-t", "4294968"}, {{kScript, "sleep:1500;notify:0"}}, 0, kSuccess, true, true},
    PollCase{"HugeLimitDoesNotWrap", {"-w", "-t", "99999999999999999999"}, {{kScript, "sleep:1500;notify:0"}}, 0, kSuccess, true, true},
    PollCase{"NegativeLimitDoesNotWrap", {"-w", "-t", "-4294967"}, {{kScript, "sleep:1500;notify:0"}}, 0, kSuccess, true, true},
    PollCase{"CheckRefused", {}, {{"QVZEP_FAKE_CHECK_RESULT", "3"}}, 4, "ERROR: Could not force check\n", false, true},
    PollCase{"CheckRefusedWhileWaiting", {"-w"}, {{"QVZEP_FAKE_CHECK_RESULT", "3"}}, 4, "ERROR: Could not force check\n", true, true},
    PollCase{"RegistrationFails", {"-w"}, {{"QVZEP_FAKE_REGISTER_RESULT", "9"}}, 1, "ERROR: Could not register callback\n", true, false},
    PollCase{"InitializationFails", {"-w"}, {{"QVZEP_FAKE_INIT_RESULT", "1"}}, 2, "ERROR: Failed to initialize ZEP API\n", false, false},
    // An agent that writes a handle and then fails has not been initialised.
    PollCase{"InitializationFailsAfterWritingAHandle", {}, {{"QVZEP_FAKE_INIT_RESULT", "7"}, {"QVZEP_FAKE_INIT_WRITES_HANDLE", "1"}}, 2, "ERROR: Failed to initialize ZEP API\n", false, false},
    PollCase{"InitializationFailsAfterWritingAHandleWhileWaiting", {"-w"}, {{"QVZEP_FAKE_INIT_RESULT", "7"}, {"QVZEP_FAKE_INIT_WRITES_HANDLE", "1"}}, 2, "ERROR: Failed to initialize ZEP API\n", false, false},
    PollCase{"Usage", {"-?"}, {}, 0, kPollUsage, false, false},
    PollCase{"UnknownOptionShowsUsage", {"-w", "-x"}, {}, 0, kPollUsage, false, false},
    PollCase{"LimitWithoutValueShowsUsage", {"-w", "-t"}, {}, 0, kPollUsage, false, false},
    PollCase{"OptionsAfterOperands", {"now", "-w", "later"}, {{kScript, "notify:2"}}, 4, kFailed, true, true},
    PollCase{"PosixlyCorrectStopsAtOperand", {"now", "-w"}, {{kScript, "notify:2"}, {"POSIXLY_CORRECT", "1"}}, 0, kSuccess, false, true},
    PollCase{"DoubleDashEndsOptions", {"--", "-w"}, {{kScript, "notify:2"}}, 0, kSuccess, false, true}),
    [](const testing::TestParamInfo<PollCase>& info) { return std::string(info.param.label); });

// With no product key there is no DLL to load, so the tool must report the failure itself, and no
// call reaches the log.
TEST_F(ToolTest, PollWithoutApiDllFailsToInitialize)
{
    clearProductKeys();
    const RunResult run = runProgram(pollProgram(), {"-w"});
    EXPECT_EQ(run.output, banner("Poll") + "ERROR: Failed to initialize ZEP API\n");
    EXPECT_EQ(run.exitCode, 2u);
    EXPECT_TRUE(records().empty());
}

// Covers the silent cases of print_status: states 4, 8 and 10 have no line, and 15 and -1 lie
// outside the table. The names a, a, b, a, empty, a give the lines a, b, a, a: only a direct
// repeat is dropped, and the empty name prints nothing but makes the next a.cab count as new.
// State 13 with code 0 then ends the wait as a failed check.
TEST_F(ToolTest, PollVerbosePrintsProgressAndEachDownloadNameOnce)
{
    m_environment.set(kScript,
                      "status:0;status:1;status:2;status:3;status:4;status:5;status:8;status:9;status:10;"
                      "status:15;status:-1;notify:4;"
                      "status:6:a.cab;status:6:a.cab;status:6:b.cab;status:6:a.cab;status:6:;status:6:a.cab;"
                      "status:7;status:13::0");
    const RunResult run = runProgram(pollProgram(), {"-v", "-w"});
    EXPECT_EQ(run.output, banner("Poll") +
                              "Comm: Unknown\n"
                              "Comm: Suspended\n"
                              "Comm: Suspended by scheduler\n"
                              "Comm: No network connection\n"
                              "Comm: Connecting\n"
                              "Comm: Waiting\n"
                              "Comm: Downloading a.cab\n"
                              "Comm: Downloading b.cab\n"
                              "Comm: Downloading a.cab\n"
                              "Comm: Downloading a.cab\n"
                              "Comm: Download completed\n"
                              "Comm: Check failed\n" +
                              kFailed);
    EXPECT_EQ(run.exitCode, 4u);
}

TEST_F(ToolTest, PollVerbosePrintsTheOutcomeState)
{
    // The progress line of the outcome must come before the final message, as the registration
    // ends before main prints its result.
    const struct {
        const char* script;
        std::string output;
        DWORD exitCode;
    } outcomes[] = {
        {"status:11", std::string("Comm: Checked, no new updates available\n") + kSuccess, 0},
        {"status:12", std::string("Comm: Checked, new updates downloaded\n") + kSuccess, 0},
        {"status:14", std::string("Comm: Ready\n") + kSuccess, 0},
        {"status:13::1", std::string("Comm: Check failed\n") + kTimeout, 5},
    };
    for (const auto& outcome : outcomes) {
        // Replaces the script of the previous round; each round starts a new process of the tool.
        m_environment.set(kScript, outcome.script);
        const RunResult run = runProgram(pollProgram(), {"-v", "-w"});
        EXPECT_EQ(run.output, banner("Poll") + outcome.output) << outcome.script;
        EXPECT_EQ(run.exitCode, outcome.exitCode) << outcome.script;
    }
}

TEST_F(ToolTest, PollVerboseEndsOnTheFirstOutcome)
{
    // The 200 ms sleep puts state 14 well after the first outcome, when the tool should already
    // have unregistered. State 12 follows at once, so its line may or may not appear.
    m_environment.set(kScript, "status:5;status:11;status:12;sleep:200;status:14");
    const RunResult run = runProgram(pollProgram(), {"-w", "-v"});
    // The middle of the output depends on timing, so the start and the end are compared separately
    // instead of the whole.
    EXPECT_EQ(run.output.substr(0, banner("Poll").size()), banner("Poll"));
    // The event is set by the first outcome; the lines that follow it may
    // still arrive before the registration ends, never after.
    const std::string tail = run.output.substr(banner("Poll").size());
    // 57 is the length of both lines together: 17 for the first and 40 for the second, newlines
    // included.
    EXPECT_EQ(tail.substr(0, 57), "Comm: Connecting\nComm: Checked, no new updates available\n");
    // sizeof counts the terminating null, so adding 1 makes the compared tail exactly as long as
    // the message.
    EXPECT_EQ(tail.substr(tail.size() - sizeof(kSuccess) + 1), kSuccess);
    EXPECT_EQ(tail.find("Comm: Ready"), std::string::npos);
    EXPECT_EQ(run.exitCode, 0u);
}

TEST_F(ToolTest, PollReadsTheDownloadNameOnlyWithinTheRecord)
{
    // The item here runs to the end of the record without a terminator. The 100 characters
    // expected below are the room between the item's offset and the record's end, where strnlen
    // has to stop.
    m_environment.set(kScript, "unbounded:6;status:12");
    const RunResult run = runProgram(pollProgram(), {"-w", "-v"});
    EXPECT_EQ(run.output, banner("Poll") + "Comm: Downloading " + std::string(100, 'X') + "\n" +
                              "Comm: Checked, new updates downloaded\n" + kSuccess);
    EXPECT_EQ(run.exitCode, 0u);
}

// Progress lines come through the registration, which is made only with -w, so -v alone adds
// nothing to them.
TEST_F(ToolTest, PollVerboseWithoutWaitPrintsNoProgress)
{
    m_environment.set(kScript, "status:5;status:12");
    const RunResult run = runProgram(pollProgram(), {"-v"});
    EXPECT_EQ(run.output, banner("Poll") + kSuccess);
    EXPECT_EQ(run.exitCode, 0u);
}

TEST_F(ToolTest, PollPassesItsNamespace)
{
    // Ties the tool's own folder to the namespace alpha and makes the DLL available there, so the
    // tool has to derive the name from where it runs.
    placeNamespace(L"alpha", folderOf(pollProgram()), apiDll());
    m_environment.set(kScript, "notify:0");
    const RunResult run = runProgram(pollProgram(), {"-w", "-v"});
    EXPECT_EQ(run.output, banner("Poll") + "Application namespace: alpha\n" + kSuccess);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(hasRecord(records(), "QVZEP_InitializeNS ZEP Poll|alpha"));

    // Without -v the namespace is used but not shown.
    const RunResult quiet = runProgram(pollProgram(), {"-w"});
    EXPECT_EQ(quiet.output, banner("Poll") + kSuccess);
}

}  // namespace
}  // namespace zeptest
