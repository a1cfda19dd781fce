// Restart handling without a GUI child on Windows Vista or later (no window
// can be shown), for each request and setting, with the restart calls seen in
// the log; the in-process progress dialog; the reboot-information pipe.
#include "GuiTestSupport.h"

#include <CommandLineArgs.h>
#include <LauncherEntry.h>
#include <ProcessCreation.h>
#include <ProgressDialogs.h>
#include <RebootHandling.h>
#include <resource.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <string>

using namespace guitest;
using launchertest::LogCapture;
using launchertest::RegistryValue;

namespace {

// Shared by the tests below. Taking the lines also removes them, so a test takes once before it
// acts, to discard what earlier steps logged, and once afterwards to read its own lines.
LogCapture* g_log = nullptr;

// Opens the log before the first test runs and deletes it after the last one, so g_log is valid
// only while tests run, not during static initialisation.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_log = new LogCapture(L"restart"); }
    void TearDown() override {
        delete g_log;
        g_log = nullptr;
    }
};
// The initialiser registers the environment before main runs. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const ::testing::Environment* const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

const wchar_t* const kSetupKey = L"SOFTWARE\\Ostrand\\Quovex\\QVSetup";
// Lies outside the request values used here. It is not -1, because -1 is what GetRebootRequest
// returns when the value cannot be read.
const int kAbsent = INT_MIN;
// These two texts must match the log line exactly. They differ only in the last digit, so a forced
// restart is never counted as a normal one or the reverse.
const char* const kRestartNormal = "InitiateSystemShutdown: restart, force applications closed = 0";
const char* const kRestartForced = "InitiateSystemShutdown: restart, force applications closed = 1";

// One row of the restart table. The result field is the code passed in, and expectedResult is what
// the handler must leave in its place. expectedLine only has to occur somewhere in the log, while
// the two restart counts must match exactly.
struct RestartCase {
    const char* name;
    int request;  // kAbsent: no value
    int rebootExt;
    int rebootTime;
    int result;
    bool noReboot;
    bool installPhaseRan;
    int expectedResult;
    const char* expectedLine;
    int normalRestarts;
    int forcedRestarts;
};

// Lets GoogleTest print the row's name when a case fails, instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const RestartCase& c) {
    return out << c.name;
}

// The search goes on one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class RestartWithoutChild : public ::testing::TestWithParam<RestartCase> {};

// Sets up the registry, the events and the globals as an installing instance would find them,
// calls the handler in this process, and judges it by the result code, the log and the registry
// afterwards.
TEST_P(RestartWithoutChild, ActsOnTheRequest) {
    const RestartCase& c = GetParam();
    RegistryValue request(HKEY_LOCAL_MACHINE, kSetupKey, L"TOVRIN_REQUEST_REBOOT");
    RegistryValue version(HKEY_LOCAL_MACHINE, kSetupKey, L"TOVRIN_VERSION");
    if (c.request == kAbsent)
        request.remove();
    else
        request.setDword(static_cast<DWORD>(c.request));
    // Not zero, so that a zero read back at the end proves the handler reset it.
    version.setDword(430);
    // Unnamed stand-ins for the restart events; no child waits on them.
    g_hQueryRebootEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_hRebootCountdownOldEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_hRebootCountdownEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_CommandLineArgs.bNoReboot = c.noReboot;
    // Starts as true, so that the check for false below shows the handler cleared it when it
    // reported a suppressed restart.
    g_bPassSetupResult = true;
    g_log->take();

    int result = c.result;
    processRebootRequest(c.rebootExt, c.rebootTime, "message", &result, "Logon mode", c.installPhaseRan);

    std::string log;
    for (const launchertest::LogLine& line : g_log->take())
        log += line.text + "\n";
    EXPECT_EQ(c.expectedResult, result);
    EXPECT_NE(std::string::npos, log.find(c.expectedLine)) << log;
    EXPECT_EQ(c.normalRestarts, occurrences(log, kRestartNormal)) << log;
    EXPECT_EQ(c.forcedRestarts, occurrences(log, kRestartForced)) << log;
    // In the table only NoRebootUserNotified expects this code. There the handler replaces a
    // result of 0 and also clears the flag.
    if (result == RESULT_REBOOT_SUPPRESSED) {
        EXPECT_FALSE(g_bPassSetupResult);
    }
    // The handshake values are reset when the request is handled.
    DWORD value = 99;
    // The reset is checked only for rows where the install phase ran and restarts are allowed. The
    // value starts at 99, neither 0 nor 430, so a failed read cannot pass for a reset.
    const bool handled = c.installPhaseRan && !c.noReboot;
    if (handled) {
        HKEY key = NULL;
        // The 32-bit registry view has to be named, or a 64-bit build would look at a different
        // copy of the key.
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
        DWORD size = sizeof value;
        RegQueryValueExW(key, L"TOVRIN_VERSION", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        EXPECT_EQ(0u, value);
    }
    CloseHandle(g_hQueryRebootEvent);
    CloseHandle(g_hRebootCountdownOldEvent);
    CloseHandle(g_hRebootCountdownEvent);
    // The flag is global to the process, so it is put back for the tests that follow.
    g_CommandLineArgs.bNoReboot = 0;
}

// With restarts suppressed, request 2 turns a result of 0 into RESULT_REBOOT_SUPPRESSED but leaves
// 173 alone, and no restart call is made. With restarts allowed, request 2 depends on the second
// number: 1 makes no call, 0 makes one normal call, 2 makes two normal calls, and 3 makes one
// normal and one forced call. If the install phase did not run, nothing is handled, whatever the
// other values are.
INSTANTIATE_TEST_SUITE_P(
    Requests, RestartWithoutChild,
    ::testing::Values(
        RestartCase{"NoRebootUserNotified", 2, 2, 60, 0, true, true, RESULT_REBOOT_SUPPRESSED,
                    "Logon mode: User notified reboot", 0, 0},
        RestartCase{"NoRebootKeeps173", 2, 2, 60, 173, true, true, 173, "Got reboot request: 2", 0, 0},
        RestartCase{"NoRebootKeepsSetupFailure", 1, 0, 0, 303, true, true, 303, "Logon mode: Forced reboot", 0, 0},
        RestartCase{"NoRebootNone", 0, 0, 0, 0, true, true, 0, "Logon mode: Got reboot request: 0 = no boot", 0, 0},
        RestartCase{"NoRebootMissing", kAbsent, 0, 0, 0, true, true, 0,
                    "Logon mode: Got reboot request: -1 = Failed", 0, 0},
        RestartCase{"None", 0, 2, 60, 0, false, true, 0, "Getting reboot request responded 0 = no boot", 0, 0},
        RestartCase{"Missing", kAbsent, 2, 60, 0, false, true, 0, "Getting reboot request responded -1 = Failed", 0,
                    0},
        RestartCase{"UnknownRequest", 7, 2, 60, 0, false, true, 0, "Getting reboot request responded 7", 0, 0},
        RestartCase{"UserNotifiedExt1", 2, 1, 60, 0, false, true, 0,
                    "HandleShutdownIssues - User-notified reboot, RebootExt: 1", 0, 0},
        RestartCase{"UserNotifiedForced", 2, 3, 10, 0, false, true, 0, "Booting without user interface...", 1, 1},
        RestartCase{"UserNotifiedCountdown", 2, 2, 10, 0, false, true, 0, "Booting without user interface...", 2, 0},
        RestartCase{"UserNotifiedNoCountdown", 2, 0, 0, 0, false, true, 0, "Signal reboot countdown", 1, 0},
        RestartCase{"InstallPhaseNotRun", 2, 3, 10, 0, false, false, 0, "reboot request not handled", 0, 0},
        RestartCase{"InstallPhaseNotRunNoReboot", 2, 3, 10, 0, true, false, 0, "reboot request not handled", 0,
                    0}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// Both calls write the "Reboot()" line, hence the count of 2, but mode 3 is refused with -1. Only
// the forced call gets as far as the shutdown request, which is therefore logged once.
TEST(Reboot, ModesAndUnknownMode) {
    g_log->take();
    EXPECT_EQ(-1, Reboot(3));
    EXPECT_EQ(0, Reboot(REBOOT_MODE_FORCED));
    std::string log;
    for (const launchertest::LogLine& line : g_log->take())
        log += line.text + "\n";
    EXPECT_EQ(2, occurrences(log, "Reboot()"));
    EXPECT_EQ(1, occurrences(log, kRestartForced));
}

// The result -1 covers a missing value as well as one of the wrong type, so a caller cannot tell
// the two apart. The table above sees the same -1 as "Failed" in the log.
TEST(RebootRequest, ReadFromTheHandshakeKey) {
    RegistryValue request(HKEY_LOCAL_MACHINE, kSetupKey, L"TOVRIN_REQUEST_REBOOT");
    request.setDword(2);
    EXPECT_EQ(2, GetRebootRequest());
    request.setText(L"2");  // wrong type and size
    EXPECT_EQ(-1, GetRebootRequest());
    request.remove();
    EXPECT_EQ(-1, GetRebootRequest());
}

// The log lines written since the last call, one text.
std::string freshLog() {
    std::string text;
    for (const launchertest::LogLine& line : g_log->take())
        text += line.text + "\n";
    return text;
}

// Returns the pipe's access list as SDDL text. On failure it returns a word that holds neither
// "D:P" nor an entry, so the checks for required entries fail and print that word.
std::string pipeSddl(HANDLE pipe) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL, &sd) !=
        ERROR_SUCCESS)
        return "unreadable";
    LPSTR text = nullptr;
    std::string sddl = "unconvertible";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             NULL)) {
        sddl = text;
        LocalFree(text);
    }
    // The list pointer refers to memory inside the descriptor, so freeing the descriptor releases
    // both.
    LocalFree(sd);
    return sddl;
}

// Returns the account of this process as a SID string, or an empty string on failure, which the
// caller must check. The SID lies in the same buffer behind the TOKEN_USER header, so the buffer
// has to live until the conversion is done.
std::string ownSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[256];
    DWORD size = sizeof buffer;
    std::string sid;
    LPSTR text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

// The pipe: first instance only; SYSTEM, and reading for the account the GUI
// child runs as (the launcher's own until a session user is named), nobody
// else.
TEST(RebootInfoPipe, AccessListAndFirstInstance) {
    const HANDLE pipe = CreateRebootInfoPipe();
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    // The first handle is still open here, so a second pipe of the same name must be refused.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateRebootInfoPipe());

    const std::string sddl = pipeSddl(pipe);
    const std::string own = ownSid();
    ASSERT_FALSE(own.empty());
    // Only the access list was requested, so the text starts with it. The P marks it as protected,
    // which keeps inherited entries out. Each entry ends with its account, which is why the checks
    // search for ";;;" plus the account and the closing bracket.
    EXPECT_EQ(0u, sddl.find("D:P")) << sddl;
    EXPECT_NE(std::string::npos, sddl.find(";;;SY)")) << sddl;
    EXPECT_NE(std::string::npos, sddl.find(";;;" + own + ")")) << sddl;
    // In SDDL these are Everyone, the built-in Administrators, the built-in Users, Authenticated
    // Users and Anonymous.
    for (const char* other : {";;;WD)", ";;;BA)", ";;;BU)", ";;;AU)", ";;;AN)"})
        EXPECT_EQ(std::string::npos, sddl.find(other)) << sddl;

    // The session user the child is started as takes the reading entry.
    BYTE users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof users;
    // The built-in Users group plays the session user. The list was just shown not to contain it,
    // so its entry afterwards can only come from the call below.
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
    ASSERT_TRUE(AllowRebootInfoPipeReader(pipe, users));
    const std::string after = pipeSddl(pipe);
    EXPECT_NE(std::string::npos, after.find(";;;BU)")) << after;
    EXPECT_NE(std::string::npos, after.find(";;;SY)")) << after;
    // The new reader replaces the launcher's own account and is not added next to it, while the
    // SYSTEM entry stays.
    EXPECT_EQ(std::string::npos, after.find(";;;" + own + ")")) << after;
    EXPECT_EQ(std::string::npos, after.find(";;;WD)")) << after;
    CloseHandle(pipe);
}

// The struct is zeroed first because it is sent whole, at its fixed size, including the part of
// the text field behind the message.
RebootPipeMessage testMessage() {
    RebootPipeMessage message = {};
    message.nRebootExt = REBOOT_EXT_COUNTDOWN;
    message.nRebootTime = 45;
    message.nResultCode = 0;
    strcpy(message.szUserMsg, "restart soon");
    return message;
}

// A client can open a pipe as soon as the instance exists, before the server waits for a
// connection. The tests rely on this and open the client first, then call SendRebootPipeMessage on
// the same thread.
HANDLE openClient() {
    return CreateFileA(TOVRIN_PIPE_REBOOT_INFO, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
}

// A process that connects first is not the child: it is dropped and reads
// nothing; the launcher does not hang on it.
TEST(RebootInfoPipe, ClientThatIsNotTheChildIsDropped) {
    const HANDLE pipe = CreateRebootInfoPipe();
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    const HANDLE impostor = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, impostor);
    freshLog();
    const RebootPipeMessage message = testMessage();
    DWORD written = 0;
    // The child: a process id that is not this one (the impostor's).
    const DWORD child = GetCurrentProcessId() + 4;
    const DWORD start = GetTickCount();
    // The client was opened by this process, so its process id cannot equal the one expected. Both
    // limits are 600 ms, which leaves plenty of room below the 5000 ms that would count as
    // hanging.
    EXPECT_EQ(PipeSendResult::NoClient,
              SendRebootPipeMessage(pipe, message, GetCurrentProcess(), child, 600, 600, &written));
    EXPECT_LT(GetTickCount() - start, 5000u);
    EXPECT_EQ(0u, written);
    const std::string log = freshLog();
    EXPECT_TRUE(logHas(log, "is not the GUI process " + std::to_string(child) + "; dropped")) << log;
    char buffer[16];
    DWORD read = 0;
    // The dropped client sees a failed read with no bytes, so no part of the message reached it.
    EXPECT_FALSE(ReadFile(impostor, buffer, sizeof buffer, &read, NULL));
    EXPECT_EQ(0u, read);
    CloseHandle(impostor);
    CloseHandle(pipe);
}

// The child's own connection gets the whole message.
TEST(RebootInfoPipe, ChildReadsTheMessage) {
    const HANDLE pipe = CreateRebootInfoPipe();
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    const HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    RebootPipeMessage received = {};
    DWORD total = 0;
    // Reading needs a thread of its own because the send below runs on this one and may wait for
    // the reader. A pipe read can return less than was asked for, so the loop continues until the
    // struct is full, a read fails or nothing arrives.
    std::thread reader([&] {
        DWORD read = 0;
        char* at = reinterpret_cast<char*>(&received);
        while (total < sizeof received && ReadFile(client, at + total, sizeof received - total, &read, NULL) && read)
            total += read;
    });
    DWORD written = 0;
    EXPECT_EQ(PipeSendResult::Written, SendRebootPipeMessage(pipe, testMessage(), GetCurrentProcess(),
                                                             GetCurrentProcessId(), 2000, 5000, &written));
    // The thread writes to received and total, so they may be looked at only after the join.
    reader.join();
    EXPECT_EQ(sizeof(RebootPipeMessage), written);
    EXPECT_EQ(sizeof(RebootPipeMessage), total);
    EXPECT_EQ(45, received.nRebootTime);
    EXPECT_STREQ("restart soon", received.szUserMsg);
    CloseHandle(client);
    CloseHandle(pipe);
}

// A child that connects but never reads: the write ends at its limit.
TEST(RebootInfoPipe, WriteThatIsNotReadEndsAtItsLimit) {
    const HANDLE pipe = CreateRebootInfoPipe();
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    const HANDLE client = openClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    freshLog();
    DWORD written = 0;
    const DWORD start = GetTickCount();
    // The client belongs to the expected process and is already connected, so the 2000 ms for
    // connecting do not matter. The write then waits for a reader that never comes, until its own
    // limit of 500 ms.
    EXPECT_EQ(PipeSendResult::TimedOut, SendRebootPipeMessage(pipe, testMessage(), GetCurrentProcess(),
                                                              GetCurrentProcessId(), 2000, 500, &written));
    const DWORD elapsed = GetTickCount() - start;
    // The lower bound shows that the write really waited. It is 400 and not 500 because the tick
    // count advances in coarse steps.
    EXPECT_GE(elapsed, 400u);
    EXPECT_LT(elapsed, 5000u);
    EXPECT_TRUE(logHas(freshLog(), "WriteFile (pipe) failed, error = " + std::to_string(ERROR_TIMEOUT)));
    CloseHandle(client);
    CloseHandle(pipe);
}

// The suffix of a run's names as the GUI child takes it from its command
// line: only after a blank, only in the form the installing side makes.
struct SuffixCase {
    const char* name;
    std::string line;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const SuffixCase& c) {
    return out << c.name;
}

// The accepted form is an underscore, eight hex digits, another underscore and sixteen hex digits.
// The first group is a process id, here 0x12A or 298.
const std::string kSuffix = "_0000012A_0123456789ABCDEF";

class SharedObjectSuffix : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(SharedObjectSuffix, IsTakenFromTheChildsLine) {
    EXPECT_EQ(GetParam().expected, SharedObjectSuffixFromCommandLine(GetParam().line.c_str()));
}

// BeforeQuiet shows that the switch is matched in any case and that its value ends at the next
// blank. In InsideAValue the switch follows an x and not a blank, so it is part of another
// argument and ignored. A suffix of the wrong form gives an empty string and is not shortened or
// repaired.
INSTANTIATE_TEST_SUITE_P(
    Lines, SharedObjectSuffix,
    ::testing::Values(
        SuffixCase{"Given", "\"C:\\t.exe\" /GUIProcess /NoSpawnProcess /GUIObjects:" + kSuffix, kSuffix},
        SuffixCase{"BeforeQuiet", "t.exe /GUIProcess /guiobjects:" + kSuffix + " /Q", kSuffix},
        SuffixCase{"None", "t.exe /GUIProcess /NoSpawnProcess /Q", ""},
        SuffixCase{"InsideAValue", "t.exe /J:C:\\x/GUIObjects:" + kSuffix, ""},
        SuffixCase{"TooShort", "t.exe /GUIObjects:_0000012A_0123", ""},
        SuffixCase{"NotHex", "t.exe /GUIObjects:_0000012A_0123456789ABCDEG", ""},
        SuffixCase{"PathInIt", "t.exe /GUIObjects:_0000012A\\..\\..\\abcdefgh", ""}),
    [](const ::testing::TestParamInfo<SuffixCase>& info) { return std::string(info.param.name); });

TEST(SharedObjectSuffix, NewOnesDifferAndNameThisProcess) {
    const std::string first = NewSharedObjectSuffix();
    const std::string second = NewSharedObjectSuffix();
    EXPECT_TRUE(IsSharedObjectSuffix(first)) << first;
    EXPECT_NE(first, second);
    char pid[16];
    // Process id 298 would give "_0000012A_", ten characters, and the suffix must begin with
    // exactly that.
    snprintf(pid, sizeof pid, "_%08lX_", static_cast<unsigned long>(GetCurrentProcessId()));
    EXPECT_EQ(0u, first.find(pid)) << first;
}

// An event of the run's name that another process made first is never used
// (that process could set it): the creation counts as failed (300) and the
// other events are still created.
TEST(NamedEvents, OneMadeFirstByAnotherIsNotUsed) {
    g_sharedObjectSuffix = kSuffix;
    // The name has to be built just as CreateNamedEvents builds it, with the global prefix only on
    // an account switch. Otherwise the two events would not collide.
    const std::string prefix = IsAccountSwitch() ? TOVRIN_GLOBAL_PREFIX : "";
    const std::string taken = prefix + TOVRIN_GUI_CLOSE + kSuffix;
    // The handle must stay open until CreateNamedEvents has run, because a named event disappears
    // with its last handle.
    const HANDLE planted = CreateEventA(NULL, TRUE, FALSE, taken.c_str());
    ASSERT_NE(nullptr, planted);
    freshLog();
    int result = 0;
    CreateNamedEvents(&result);
    const std::string log = freshLog();
    EXPECT_EQ(RESULT_INIT_PROCESS_FAILED, result);
    EXPECT_EQ(nullptr, g_hGUICloseEvent);
    EXPECT_NE(nullptr, g_hPhaseUnpackEvent);
    EXPECT_TRUE(logHas(log, "Error create event '" + taken + "', error = " + std::to_string(ERROR_ALREADY_EXISTS)))
        << log;
    EXPECT_TRUE(logHas(log, "Success create event '" + prefix + TOVRIN_PHASE_UNPACK + kSuffix + "'")) << log;
    // The events are left in global handles, so they are closed and cleared for later tests. The
    // refused one is already null and is skipped.
    for (HANDLE* h : {&g_hPhaseUnpackEvent, &g_hPhaseInstallEvent, &g_hPhaseCleanupEvent, &g_hPhaseInstallOkEvent,
                      &g_hQueryRebootEvent, &g_hRebootCountdownOldEvent, &g_hRebootCountdownEvent, &g_hGUICloseEvent}) {
        if (*h)
            CloseHandle(*h);
        *h = NULL;
    }
    CloseHandle(planted);
    // Later tests use the names without a suffix again.
    g_sharedObjectSuffix.clear();
}

// The in-process progress dialog: markers and texts per step, one thread at
// a time, closed by state 4.
TEST(ProgressDialog, StepsMarkersAndEnd) {
    g_hInstance = GetModuleHandleW(NULL);
    // LoadIcon returns the same shared handle each time for the same resource of a module. The
    // dialog's markers can therefore be compared by handle, and these icons must not be destroyed.
    const HICON current = LoadIconA(g_hInstance, MAKEINTRESOURCEA(IDI_STEP_CURRENT));
    const HICON done = LoadIconA(g_hInstance, MAKEINTRESOURCEA(IDI_STEP_DONE));
    // Gives null while a step has no marker yet.
    auto icon = [](HWND dialog, int control) {
        return reinterpret_cast<HICON>(SendDlgItemMessageA(dialog, control, STM_GETICON, 0, 0));
    };

    EXPECT_EQ(0, TOVRIN_ShowProgressDialog(g_hInstance));
    EXPECT_EQ(0, TOVRIN_SetProgressDialogState(PROGRESS_STATE_UNPACK));
    HWND dialog = findDialog(GetCurrentProcessId(), IDC_PROGRESS_MARK1, 15000);
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(current, icon(dialog, IDC_PROGRESS_MARK1));
    EXPECT_EQ(nullptr, icon(dialog, IDC_PROGRESS_MARK2));
    EXPECT_EQ(L"Quovex Setup", text(dialog));
    EXPECT_EQ(L"Preparing installation...", itemText(dialog, IDC_PROGRESS_STEP1));

    // The thread handle is kept for two checks: that a second call starts no new dialog thread,
    // and that the thread ends after the last state.
    const HANDLE thread = GetProgressDialogThread();
    EXPECT_EQ(0, TOVRIN_ShowProgressDialog(g_hInstance));  // only to the front
    EXPECT_EQ(thread, GetProgressDialogThread());

    EXPECT_EQ(0, TOVRIN_SetProgressDialogState(PROGRESS_STATE_INSTALL));
    EXPECT_EQ(done, icon(dialog, IDC_PROGRESS_MARK1));
    EXPECT_EQ(current, icon(dialog, IDC_PROGRESS_MARK2));
    // A finished step is greyed, and the step in progress is enabled.
    EXPECT_FALSE(itemEnabled(dialog, IDC_PROGRESS_STEP1));
    EXPECT_TRUE(itemEnabled(dialog, IDC_PROGRESS_STEP2));
    EXPECT_EQ(0, TOVRIN_SetProgressDialogState(PROGRESS_STATE_CLEANUP));
    EXPECT_EQ(done, icon(dialog, IDC_PROGRESS_MARK2));
    EXPECT_EQ(current, icon(dialog, IDC_PROGRESS_MARK3));
    // Only an unknown state gives -2. The dialog stays open and can still be closed by the next
    // call.
    EXPECT_EQ(-2, TOVRIN_SetProgressDialogState(5));

    EXPECT_EQ(0, TOVRIN_SetProgressDialogState(PROGRESS_STATE_DONE));
    // The dialog closes on its own thread, so the window is checked only after that thread has
    // ended.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 15000));
    EXPECT_FALSE(IsWindow(dialog));
}

// Before Vista no GUI child runs: the installing process shows the countdown
// itself and acts on the user's answer.
class PreVistaRestart : public ::testing::Test {
protected:
    // Wine can set the Windows version per program name. The probe is therefore copied under a
    // name of its own, and the setting does not touch tests that run the original. An older copy
    // is overwritten.
    static void SetUpTestSuite() {
        probe_ = binaryPath("tovrin/tests") + L"\\tovrin_gui_probe_xp.exe";
        CopyFileW(probePath().c_str(), probe_.c_str(), FALSE);
        setWineVersion(L"tovrin_gui_probe_xp.exe", L"winxp");
    }

    // Runs the restart handling in the probe; the user answers the window.
    int run(const std::wstring& arguments, const std::function<void(HWND)>& user, std::string* log) {
        // A fresh log component for each run keeps the lines of different runs apart. The probe
        // names its log after its mode, hence reboot.log.
        const std::wstring component = launchertest::uniqueName(L"xp");
        Process probe(probe_, L"reboot " + arguments, {{L"QV_PROBE_LOG", component}});
        EXPECT_TRUE(probe.started());
        HWND countdown = findDialog(probe.id(), IDC_COUNTDOWN_RESTART_NOW, 30000);
        EXPECT_NE(nullptr, countdown);
        if (countdown != NULL)
            user(countdown);
        // The log is read only after the probe has ended, because the probe closes it just before
        // it exits.
        const int result = probe.wait(30000);
        *log = launchertest::readFile(g_log->root() + L"\\Quovex\\Log\\" + component + L"\\reboot.log");
        return result;
    }

    static std::wstring probe_;
};
std::wstring PreVistaRestart::probe_;

TEST_F(PreVistaRestart, UserNotifiedCountdownInProcess) {
    std::string log;
    // The numbers are request 2, extension 2, 40 seconds, starting result 0 and restarts allowed.
    // The label must begin with "00:00:" because 40 seconds is less than a minute; the seconds are
    // left out of the check because they keep running. One click gives one normal restart, where
    // the same extension without a window gave two.
    const int result = run(L"2 2 40 0 0 XpMessage", [](HWND countdown) {
        EXPECT_EQ(L"XpMessage", itemText(countdown, IDC_COUNTDOWN_MESSAGE));
        EXPECT_EQ(resourceText(IDS_NOTICE_NORMAL), itemText(countdown, IDC_COUNTDOWN_NOTICE));
        EXPECT_EQ(0u, itemText(countdown, IDC_TIMELABEL).rfind(L"00:00:", 0));
        click(countdown, IDC_COUNTDOWN_RESTART_NOW);
    }, &log);
    EXPECT_EQ(0, result);
    EXPECT_EQ(std::string::npos, log.find("Booting without user interface")) << log;
    EXPECT_EQ(1, occurrences(log, kRestartNormal)) << log;
    EXPECT_EQ(0, occurrences(log, kRestartForced)) << log;
}

TEST_F(PreVistaRestart, WindowWithoutCountdownAnsweredBySessionEnd) {
    std::string log;
    // With a time of 0 the window shows no running countdown and its time label is disabled. The
    // starting result 173 must come back unchanged.
    const int result = run(L"2 0 0 173 0", [](HWND countdown) {
        EXPECT_EQ(resourceText(IDS_COUNTDOWN_TEXT_CONTINUE), itemText(countdown, IDC_COUNTDOWN_TEXT));
        EXPECT_EQ(resourceText(IDS_NOTICE_NO_COUNTDOWN), itemText(countdown, IDC_COUNTDOWN_NOTICE));
        EXPECT_FALSE(itemEnabled(countdown, IDC_TIMELABEL));
        // TRUE says the Windows session really is ending, so the launcher must not request a
        // shutdown of its own.
        PostMessageW(countdown, WM_ENDSESSION, TRUE, 0);
    }, &log);
    EXPECT_EQ(173, result);
    EXPECT_EQ(0, occurrences(log, "InitiateSystemShutdown")) << log;
}

// Enter presses Minimize, the window menu's Close is greyed, and a minimised
// countdown comes back by itself with 60 seconds left.
TEST(CountdownDialog, EnterMinimizesAndSixtySecondsRestore) {
    g_hInstance = GetModuleHandleW(NULL);
    int result = 0;
    // The dialog call returns only when it is answered, so it runs on a second thread while this
    // one plays the user. 63 seconds starts just above the 60 at which the window restores itself,
    // which keeps the test short.
    std::thread dialogThread([&] { result = TOVRIN_ShowCountDownDialog(g_hInstance, 63, true, false, ""); });
    HWND countdown = findDialog(GetCurrentProcessId(), IDC_COUNTDOWN_RESTART_NOW, 15000);
    ASSERT_NE(nullptr, countdown);

    HMENU menu = GetSystemMenu(countdown, FALSE);
    // Windows sends this message when a menu is about to open. The 1 in the high word marks it as
    // the window menu.
    SendMessageW(countdown, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(0, 1));
    EXPECT_TRUE(GetMenuState(menu, 1, MF_BYPOSITION) & MF_GRAYED);

    // Posted and not sent, so that it passes through the dialog's message loop, which turns Enter
    // into a press of the default button.
    PostMessageW(countdown, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_TRUE(waitUntil([&] { return IsIconic(countdown) != FALSE; }, 5000));
    EXPECT_TRUE(waitUntil([&] { return text(countdown).find(L" to shutdown") != std::wstring::npos; }, 5000))
        << std::string(text(countdown).begin(), text(countdown).end());
    // Back at 60 seconds left, caption reset.
    EXPECT_TRUE(waitUntil([&] { return IsIconic(countdown) == FALSE; }, 8000));
    EXPECT_TRUE(waitUntil([&] { return text(countdown) == L"Quovex Setup"; }, 3000));
    click(countdown, IDC_COUNTDOWN_RESTART_NOW);
    dialogThread.join();
    EXPECT_EQ(COUNTDOWN_RESTART_NOW, result);
}

// The in-process countdown runs out: 53.
TEST(CountdownDialog, RunsOutInProcess) {
    g_hInstance = GetModuleHandleW(NULL);
    const DWORD start = GetTickCount();
    EXPECT_EQ(COUNTDOWN_TIME_UP, TOVRIN_ShowCountDownDialog(g_hInstance, 2, false, false, ""));
    // The bound is below the full 2 seconds to leave room for timer steps, but it still shows that
    // the dialog did not return at once.
    EXPECT_GE(GetTickCount() - start, 1000u);
}

}  // namespace
