// The GUI child driven through the named events and the reboot-information
// pipe, as the installing launcher drives it: the progress dialog through
// the phases, the restart windows, the user's decision in the exit code, and
// the restart handling of the installing side.
#include "GuiTestSupport.h"

#include <ProgressDialogs.h>
#include <RebootHandling.h>
#include <resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace guitest;
using launchertest::LogCapture;

namespace {

LogCapture* g_log = nullptr;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_log = new LogCapture(L"guichild");
        setWineVersion(L"tovrin_gui_probe.exe", L"win10");
    }
    void TearDown() override {
        delete g_log;
        g_log = nullptr;
    }
};
const ::testing::Environment* const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

const DWORD kWindowWait = 15000;

std::string narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// A GUI child of this process with a log of its own.
class Child {
public:
    explicit Child(const std::wstring& arguments = L"child") {
        component_ = launchertest::uniqueName(L"probe");
        process_.reset(new Process(probePath(), arguments, {{L"QV_PROBE_LOG", component_}}));
    }
    Process& process() { return *process_; }
    DWORD id() const { return process_->id(); }
    std::string log(const wchar_t* file = L"child") const {
        return launchertest::readFile(g_log->root() + L"\\Quovex\\Log\\" + component_ + L"\\" + file + L".log");
    }
    // Hands the child to the restart handling as the started GUI child.
    void adopt() {
        g_bGUIProcessStarted = true;
        g_GUIProcessInfo.hProcess = process_->handle();
    }

private:
    std::wstring component_;
    std::unique_ptr<Process> process_;
};

// The log lines written since the last call, one text.
std::string freshLog() {
    std::string text;
    for (const launchertest::LogLine& line : g_log->take())
        text += line.text + "\n";
    return text;
}

void writeRebootRequest(int request) {
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrand\\Quovex\\QVSetup", 0, NULL, 0,
                                             KEY_SET_VALUE | KEY_WOW64_32KEY, NULL, &key, NULL));
    const DWORD value = static_cast<DWORD>(request);
    RegSetValueExA(key, "TOVRIN_REQUEST_REBOOT", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
}

// Texts of the progress dialog and the countdown in the system's language,
// step by step through the phases, then Minimize and Restart now.
TEST(GuiChild, DialogTextsThroughPhasesAndRestartNow) {
    SharedObjects shared;
    Child child;
    ASSERT_TRUE(child.process().started());

    SetEvent(g_hPhaseUnpackEvent);
    HWND progress = findDialog(child.id(), IDC_PROGRESS_MARK1, kWindowWait);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(resourceText(IDS_PROGRESS_TITLE), text(progress));
    EXPECT_EQ(resourceText(IDS_PROGRESS_HEADLINE), itemText(progress, IDC_PROGRESS_HEADLINE));
    EXPECT_EQ(resourceText(IDS_PROGRESS_STEP1), itemText(progress, IDC_PROGRESS_STEP1));
    EXPECT_EQ(resourceText(IDS_PROGRESS_STEP2), itemText(progress, IDC_PROGRESS_STEP2));
    EXPECT_EQ(resourceText(IDS_PROGRESS_STEP3), itemText(progress, IDC_PROGRESS_STEP3));
    EXPECT_TRUE(itemEnabled(progress, IDC_PROGRESS_STEP1));
    EXPECT_FALSE(itemEnabled(progress, IDC_PROGRESS_STEP2));
    EXPECT_FALSE(itemEnabled(progress, IDC_PROGRESS_STEP3));
    screenshot((std::string("progress_") + std::to_string(GetSystemDefaultLCID() & 0xFFFF)).c_str());

    SetEvent(g_hPhaseInstallEvent);
    EXPECT_TRUE(waitUntil([&] {
        return itemEnabled(progress, IDC_PROGRESS_STEP2) && !itemEnabled(progress, IDC_PROGRESS_STEP1);
    }, kWindowWait));
    SetEvent(g_hPhaseCleanupEvent);
    EXPECT_TRUE(waitUntil([&] {
        return itemEnabled(progress, IDC_PROGRESS_STEP3) && !itemEnabled(progress, IDC_PROGRESS_STEP2);
    }, kWindowWait));
    SetEvent(g_hPhaseInstallOkEvent);
    EXPECT_TRUE(waitUntil([&] { return !IsWindow(progress); }, kWindowWait));

    ASSERT_TRUE(shared.writeMessage(REBOOT_EXT_COUNTDOWN, 3700, 0, "Restart planned by the test"));
    SetEvent(g_hRebootCountdownEvent);
    HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(resourceText(IDS_COUNTDOWN_TITLE), text(countdown));
    EXPECT_EQ(resourceText(IDS_COUNTDOWN_TEXT), itemText(countdown, IDC_COUNTDOWN_TEXT));
    EXPECT_EQ(resourceText(IDS_NOTICE_NORMAL), itemText(countdown, IDC_COUNTDOWN_NOTICE));
    EXPECT_EQ(resourceText(IDS_COUNTDOWN_MESSAGE_FRAME), itemText(countdown, IDC_COUNTDOWN_FRAME));
    EXPECT_EQ(L"Restart planned by the test", itemText(countdown, IDC_COUNTDOWN_MESSAGE));
    EXPECT_EQ(resourceText(IDS_COUNTDOWN_TIME_CAPTION), itemText(countdown, IDC_COUNTDOWN_TIME_CAPTION));
    EXPECT_EQ(resourceText(IDS_COUNTDOWN_MINIMIZE), itemText(countdown, IDC_COUNTDOWN_MINIMIZE));
    EXPECT_EQ(resourceText(IDS_COUNTDOWN_RESTART_NOW), itemText(countdown, IDC_COUNTDOWN_RESTART_NOW));
    if (GetLocalizedResourceId(0) != 0) {
        // A translated system shows translated texts.
        EXPECT_NE(L"Restart now", itemText(countdown, IDC_COUNTDOWN_RESTART_NOW));
        EXPECT_NE(L"Minimize", itemText(countdown, IDC_COUNTDOWN_MINIMIZE));
    } else {
        EXPECT_EQ(L"Restart now", itemText(countdown, IDC_COUNTDOWN_RESTART_NOW));
        EXPECT_EQ(L"Quovex Setup", text(countdown));
    }
    // 3700 s is 01:01:40 at the start.
    EXPECT_EQ(0u, itemText(countdown, IDC_TIMELABEL).rfind(L"01:01:", 0)) << narrow(itemText(countdown, IDC_TIMELABEL));
    screenshot((std::string("countdown_") + std::to_string(GetSystemDefaultLCID() & 0xFFFF)).c_str());

    click(countdown, IDC_COUNTDOWN_MINIMIZE);
    EXPECT_TRUE(waitUntil([&] { return IsIconic(countdown) != FALSE; }, kWindowWait));
    // The next tick writes the time and the suffix into the caption.
    EXPECT_TRUE(waitUntil([&] {
        const std::wstring caption = text(countdown);
        const std::wstring suffix = resourceText(IDS_TO_SHUTDOWN);
        return caption.size() == 8 + suffix.size() && caption.rfind(L"01:01:", 0) == 0 &&
               caption.compare(8, std::wstring::npos, suffix) == 0;
    }, kWindowWait)) << narrow(text(countdown));
    screenshot((std::string("countdown_minimized_") + std::to_string(GetSystemDefaultLCID() & 0xFFFF)).c_str());

    click(countdown, IDC_COUNTDOWN_RESTART_NOW);
    EXPECT_EQ(COUNTDOWN_RESTART_NOW, child.process().wait(kWindowWait));
    const std::string log = child.log();
    EXPECT_TRUE(logHas(log, "Reboot info read from the pipe, bytes = 6013")) << log;
    EXPECT_TRUE(logHas(log, "Reboot info: RebootExt=2, RebootTime=3700, result=0, message=Restart planned by the test"));
    EXPECT_TRUE(logHas(log, "CountDownDialog: WM_COMMAND: user selected reboot"));
}

// The old-style countdown for a result of 173: the texts say that the
// installation goes on; Escape, WM_CLOSE and a cancelled end of the session
// leave it open; the end of the session ends it with 52.
TEST(GuiChild, OldCountdownStaysOpenUntilTheSessionEnds) {
    SharedObjects shared;
    Child child;
    SetEvent(g_hPhaseInstallOkEvent);
    ASSERT_TRUE(shared.writeMessage(0, 0, SETUP_RESULT_CONTINUE_AFTER_REBOOT, ""));
    SetEvent(g_hRebootCountdownOldEvent);
    HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(resourceText(IDS_COUNTDOWN_TEXT_CONTINUE), itemText(countdown, IDC_COUNTDOWN_TEXT));
    EXPECT_EQ(resourceText(IDS_NOTICE_FORCED), itemText(countdown, IDC_COUNTDOWN_NOTICE));
    EXPECT_EQ(resourceText(IDS_DEFAULT_MESSAGE), itemText(countdown, IDC_COUNTDOWN_MESSAGE));
    EXPECT_EQ(0u, itemText(countdown, IDC_TIMELABEL).rfind(L"00:0", 0));

    PostMessageW(countdown, WM_COMMAND, IDCANCEL, 0);
    PostMessageW(countdown, WM_CLOSE, 0, 0);
    PostMessageW(countdown, WM_ENDSESSION, FALSE, 0);
    Sleep(1500);
    EXPECT_TRUE(IsWindow(countdown));
    EXPECT_TRUE(child.process().running());

    PostMessageW(countdown, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(COUNTDOWN_SESSION_ENDING, child.process().wait(kWindowWait));
    const std::string log = child.log();
    EXPECT_TRUE(logHas(log, "CountDownDialog: WM_CLOSE received"));
    EXPECT_TRUE(logHas(log, "CountDownDialog: WM_ENDSESSION message - session goes on"));
    EXPECT_TRUE(logHas(log, "CountDownDialog: WM_ENDSESSION message - accepting shutdown"));
}

// A quiet child shows no progress, but the restart box when asked.
TEST(GuiChild, QuietChildShowsOnlyTheRestartBox) {
    SharedObjects shared;
    Child child(L"child /Q");
    SetEvent(g_hPhaseUnpackEvent);
    SetEvent(g_hPhaseInstallEvent);
    Sleep(1500);
    EXPECT_EQ(nullptr, findDialog(child.id(), IDC_PROGRESS_MARK1, 0));
    SetEvent(g_hPhaseInstallOkEvent);
    ASSERT_TRUE(shared.writeMessage(0, 0, 0, ""));
    SetEvent(g_hQueryRebootEvent);
    HWND box = findDialog(child.id(), 0, kWindowWait, resourceText(IDS_REBOOT_BOX_CAPTION).c_str());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(resourceText(IDS_REBOOT_BOX_TEXT), itemText(box, 0xFFFF));
    screenshot("reboot_box");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(0, child.process().wait(kWindowWait));
}

// Without the installing instance's events the child ends at once with 0.
TEST(GuiChild, NoEventsNoWindows) {
    Child child;
    EXPECT_EQ(0, child.process().wait(kWindowWait));
    const std::string log = child.log();
    EXPECT_TRUE(logHas(log, "Error create event 'Global\\TOVRIN_GUI_CLOSE', error = 2")) << log;
    EXPECT_TRUE(logHas(log, "Events error"));
    EXPECT_FALSE(logHas(log, "Reboot info"));
}

// The child takes the restart settings before it opens the restart events:
// when those cannot be opened it still reads the message (the installing
// side's write succeeds) and then ends with 0.
TEST(GuiChild, ReadsTheMessageBeforeItOpensTheRestartEvents) {
    SharedObjects shared;
    CloseHandle(g_hQueryRebootEvent);  // the only one missing
    g_hQueryRebootEvent = NULL;
    Child child(L"child /Q");
    child.adopt();
    SetEvent(g_hPhaseInstallOkEvent);
    writeRebootRequest(REBOOT_REQUEST_NONE);
    freshLog();
    int result = 0;
    processRebootRequest(0, 0, "", &result, "Logon mode", true);
    EXPECT_EQ(0, child.process().wait(kWindowWait));
    const std::string log = freshLog();
    EXPECT_TRUE(logHas(log, "WriteFile (pipe)  ok, bytes written = 6013")) << log;
    EXPECT_TRUE(logHas(child.log(), "Reboot info read from the pipe, bytes = 6013")) << child.log();
    EXPECT_TRUE(logHas(child.log(), "Error create event 'Global\\TOVRIN_QUERY_REBOOT', error = 2"));
}

// Phases set before the child looks: it goes straight to the latest.
TEST(GuiChild, PhasesFasterThanTheChildReacts) {
    SharedObjects shared;
    SetEvent(g_hPhaseUnpackEvent);
    SetEvent(g_hPhaseInstallEvent);
    Child child(L"child /Q");
    ASSERT_TRUE(waitUntil([&] { return logHas(child.log(), "Handled phase change: 2"); }, kWindowWait));
    SetEvent(g_hGUICloseEvent);
    ASSERT_TRUE(waitUntil([&] { return logHas(child.log(), "Handled phase change: 4"); }, kWindowWait));
    shared.dropClient();
    EXPECT_EQ(0, child.process().wait(kWindowWait));
    EXPECT_FALSE(logHas(child.log(), "Handled phase change: 1"));
}

// TOVRIN_GUI_CLOSE during the progress: the dialog closes and the child goes
// on to the pipe read, which waits for the installing side; once that lets
// go of the pipe without a message, the child ends with 0.
TEST(GuiChild, CloseDuringProgressEndsWithoutMessage) {
    SharedObjects shared;
    Child child;
    SetEvent(g_hPhaseUnpackEvent);
    HWND progress = findDialog(child.id(), IDC_PROGRESS_MARK1, kWindowWait);
    ASSERT_NE(progress, nullptr);
    SetEvent(g_hGUICloseEvent);
    EXPECT_TRUE(waitUntil([&] { return !IsWindow(progress); }, kWindowWait));
    Sleep(1000);
    EXPECT_TRUE(child.process().running());
    shared.dropClient();
    EXPECT_EQ(0, child.process().wait(kWindowWait));
    const std::string log = child.log();
    EXPECT_TRUE(logHas(log, "Handled phase change: 4"));
    EXPECT_TRUE(logHas(log, "No reboot info: the pipe is closed")) << log;
}

// No message in the pipe (the installing side let go of it without one):
// the countdown event still brings the window, with zero settings.
TEST(GuiChild, CountdownWithoutMessageUsesDefaults) {
    SharedObjects shared;
    Child child;
    SetEvent(g_hPhaseInstallOkEvent);
    SetEvent(g_hRebootCountdownEvent);
    ASSERT_TRUE(waitUntil([&] { return logHas(child.log(), "Handled phase change: 4"); }, kWindowWait));
    shared.dropClient();
    HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(resourceText(IDS_NOTICE_NO_COUNTDOWN), itemText(countdown, IDC_COUNTDOWN_NOTICE));
    EXPECT_FALSE(itemEnabled(countdown, IDC_TIMELABEL));
    EXPECT_FALSE(itemEnabled(countdown, IDC_COUNTDOWN_TIME_CAPTION));
    click(countdown, IDC_COUNTDOWN_RESTART_NOW);
    EXPECT_EQ(COUNTDOWN_RESTART_NOW, child.process().wait(kWindowWait));
}

// A message whose text fills all 6001 bytes: the child keeps 5999 of them
// and ends the text itself.
TEST(GuiChild, UnterminatedMessageTextIsCut) {
    SharedObjects shared;
    Child child;
    SetEvent(g_hPhaseInstallOkEvent);
    RebootPipeMessage message;
    message.nRebootExt = REBOOT_EXT_NO_COUNTDOWN;
    message.nRebootTime = 0;
    message.nResultCode = 0;
    memset(message.szUserMsg, 'y', sizeof message.szUserMsg);
    ConnectNamedPipe(g_hRebootInfoPipe, NULL);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(g_hRebootInfoPipe, &message, sizeof message, &written, NULL));
    SetEvent(g_hRebootCountdownEvent);
    HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(std::wstring(REBOOT_MESSAGE_SIZE - 1, L'y'), itemText(countdown, IDC_COUNTDOWN_MESSAGE));
    click(countdown, IDC_COUNTDOWN_RESTART_NOW);
    EXPECT_EQ(COUNTDOWN_RESTART_NOW, child.process().wait(kWindowWait));
    EXPECT_TRUE(logHas(child.log(), "message=" + std::string(REBOOT_MESSAGE_SIZE - 1, 'y') + "\r\n"));
}

// A pipe whose server is not the child's parent is not trusted: the message
// is not read and the window comes with zero settings.
TEST(GuiChild, PipeOfAnotherProcessIsNotTrusted) {
    SharedObjects shared;
    Child spawner(L"spawn child");
    SetEvent(g_hPhaseInstallOkEvent);
    SetEvent(g_hRebootCountdownEvent);
    // The grandchild shows the window; the message waits unread in the pipe.
    HWND countdown = findDialog(0, IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(resourceText(IDS_NOTICE_NO_COUNTDOWN), itemText(countdown, IDC_COUNTDOWN_NOTICE));
    click(countdown, IDC_COUNTDOWN_RESTART_NOW);
    EXPECT_EQ(COUNTDOWN_RESTART_NOW, spawner.process().wait(kWindowWait));
    EXPECT_TRUE(logHas(spawner.log(), "The reboot info pipe does not belong to the parent process; not read"))
        << spawner.log();
}

// The installing side: the message as the child receives it (its text up to
// the last byte), the user's choice in the exit code, the restart mode.
TEST(RestartWithChild, UserNotifiedMessageReachesTheChild) {
    SharedObjects shared;
    Child child;
    child.adopt();
    SetEvent(g_hPhaseInstallOkEvent);
    writeRebootRequest(REBOOT_REQUEST_USER_NOTIFIED);
    const std::string message = std::string(REBOOT_MESSAGE_SIZE - 4, 'x') + "END";  // 5999 bytes
    freshLog();

    std::thread user([&] {
        HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, 30000);
        if (countdown == NULL)
            return;
        EXPECT_EQ(std::wstring(message.begin(), message.end()), itemText(countdown, IDC_COUNTDOWN_MESSAGE));
        EXPECT_EQ(resourceText(IDS_NOTICE_NORMAL), itemText(countdown, IDC_COUNTDOWN_NOTICE));
        click(countdown, IDC_COUNTDOWN_RESTART_NOW);
    });
    int result = 0;
    processRebootRequest(REBOOT_EXT_COUNTDOWN, 40, message.c_str(), &result, "Logon mode", true);
    user.join();
    EXPECT_EQ(0, result);
    const std::string log = freshLog();
    EXPECT_TRUE(logHas(log, "WriteFile (pipe)  ok, bytes written = 6013"));
    EXPECT_TRUE(logHas(log, "GUI process returned boot state 54"));
    EXPECT_TRUE(logHas(log, "InitiateSystemShutdown: restart, force applications closed = 0"));
    EXPECT_TRUE(logHas(child.log(), "Reboot info read from the pipe, bytes = 6013"));
    EXPECT_TRUE(logHas(child.log(), "xxxEND\r\n"));
}

// A child that comes to its pipe read late (still busy with its phases when
// the installing side writes) gets the settings all the same and shows the
// window the request asks for; the user's choice decides the restart.
TEST(RestartWithChild, ChildThatReadsLateStillShowsItsWindow) {
    SharedObjects shared;
    Child child;
    child.adopt();
    writeRebootRequest(REBOOT_REQUEST_USER_NOTIFIED);
    freshLog();
    std::thread phases([&] {
        Sleep(12000);
        SetEvent(g_hPhaseInstallOkEvent);
    });
    std::thread user([&] {
        HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, 60000);
        if (countdown != NULL)
            click(countdown, IDC_COUNTDOWN_RESTART_NOW);
    });
    int result = 0;
    processRebootRequest(REBOOT_EXT_COUNTDOWN, 40, "late", &result, "Logon mode", true);
    phases.join();
    user.join();
    const std::string log = freshLog();
    EXPECT_TRUE(logHas(log, "WriteFile (pipe)  ok, bytes written = 6013")) << log;
    EXPECT_TRUE(logHas(log, "GUI process returned boot state 54")) << log;
    EXPECT_FALSE(logHas(log, "using alternative behaviour")) << log;
    EXPECT_TRUE(logHas(log, "InitiateSystemShutdown: restart, force applications closed = 0"));
    EXPECT_TRUE(logHas(child.log(), "Reboot wait ended: TOVRIN_REBOOT_COUNTDOWN")) << child.log();
}

// The slow paths, once: a forced request whose countdown the user answers
// (restart in mode 2 twenty seconds later), then a user-notified request with
// RebootExt 3 and RebootTime 10 (a forced countdown of 30 seconds that runs
// out).
TEST(RestartWithChild, SlowForcedRestartsAndTheThirtySecondFloor) {
    {
        SharedObjects shared;
        Child child;
        child.adopt();
        SetEvent(g_hPhaseInstallOkEvent);
        writeRebootRequest(REBOOT_REQUEST_FORCED);
        freshLog();
        std::thread user([&] {
            HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, 30000);
            if (countdown == NULL)
                return;
            EXPECT_EQ(resourceText(IDS_NOTICE_FORCED), itemText(countdown, IDC_COUNTDOWN_NOTICE));
            click(countdown, IDC_COUNTDOWN_RESTART_NOW);
        });
        int result = 0;
        const DWORD start = GetTickCount();
        processRebootRequest(0, 0, "", &result, "Logon mode", true);
        user.join();
        EXPECT_GE(GetTickCount() - start, 20000u);
        const std::string log = freshLog();
        EXPECT_TRUE(logHas(log, "HandleShutdownIssues - Signal reboot countdown, old"));
        EXPECT_TRUE(logHas(log, "GUI process returned boot state 54"));
        EXPECT_TRUE(logHas(log, "InitiateSystemShutdown: restart, force applications closed = 1"));
    }
    {
        SharedObjects shared;
        Child child;
        child.adopt();
        SetEvent(g_hPhaseInstallOkEvent);
        writeRebootRequest(REBOOT_REQUEST_USER_NOTIFIED);
        std::wstring firstTime;
        std::thread watcher([&] {
            HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, 30000);
            if (countdown != NULL)
                firstTime = itemText(countdown, IDC_TIMELABEL);
        });
        int result = 0;
        processRebootRequest(REBOOT_EXT_COUNTDOWN_FORCED, 10, "", &result, "Logon mode", true);
        watcher.join();
        EXPECT_TRUE(firstTime == L"00:00:30" || firstTime == L"00:00:29") << narrow(firstTime);
        const std::string log = freshLog();
        EXPECT_TRUE(logHas(log, "GUI process returned boot state 53"));
        EXPECT_TRUE(logHas(log, "InitiateSystemShutdown: restart, force applications closed = 1"));
        EXPECT_FALSE(logHas(log, "InitiateSystemShutdown: restart, force applications closed = 0"));
        EXPECT_TRUE(logHas(child.log(), "CountDownDialog: WM_TIMER: timeout occured"));
    }
}

// A child that ends without a decision (0): the launcher falls back to the
// restart query and restarts in mode 1.
TEST(RestartWithChild, NoDecisionFallsBackToTheQuery) {
    SharedObjects shared;
    Child child;
    child.adopt();
    SetEvent(g_hGUICloseEvent);  // the child ends with 0 once the pipe is let go
    ASSERT_TRUE(waitUntil([&] { return logHas(child.log(), "Handled phase change: 4"); }, kWindowWait));
    shared.dropClient();
    ASSERT_EQ(0, child.process().wait(kWindowWait));
    writeRebootRequest(REBOOT_REQUEST_USER_NOTIFIED);
    freshLog();
    int result = 0;
    processRebootRequest(REBOOT_EXT_NO_COUNTDOWN, 0, "", &result, "Logon mode", true);
    const std::string log = freshLog();
    EXPECT_TRUE(logHas(log, "WriteFile (pipe) failed")) << log;
    EXPECT_TRUE(logHas(log, "Handling shutdown dialog box thing failed, using alternative behaviour"));
    EXPECT_TRUE(logHas(log, "Displaying service msgbox"));
    EXPECT_TRUE(logHas(log, "GUI process returned 0"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_hQueryRebootEvent, 0));
    EXPECT_TRUE(logHas(log, "InitiateSystemShutdown: restart, force applications closed = 0"));
}

// RebootExt 0: a restart window without countdown; the end of the session
// answers it (52) and the launcher does not restart.
TEST(RestartWithChild, SessionEndAnswersTheWindowWithoutRestart) {
    SharedObjects shared;
    Child child;
    child.adopt();
    SetEvent(g_hPhaseInstallOkEvent);
    writeRebootRequest(REBOOT_REQUEST_USER_NOTIFIED);
    freshLog();
    std::thread session([&] {
        HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, 30000);
        if (countdown != NULL)
            PostMessageW(countdown, WM_ENDSESSION, TRUE, 0);
    });
    int result = 0;
    processRebootRequest(REBOOT_EXT_NO_COUNTDOWN, 0, "", &result, "Logon mode", true);
    session.join();
    const std::string log = freshLog();
    EXPECT_TRUE(logHas(log, "GUI process returned boot state 52"));
    EXPECT_FALSE(logHas(log, "InitiateSystemShutdown"));
}

// How long the launcher waits for the child's restart window: the countdown
// and two minutes (at most the longest finite wait), or a day for a window
// without countdown.
struct WaitLimitCase {
    const char* name;
    int seconds;
    DWORD limitMs;
};

std::ostream& operator<<(std::ostream& out, const WaitLimitCase& c) {
    return out << c.name;
}

class GuiChildWaitLimit : public ::testing::TestWithParam<WaitLimitCase> {};

TEST_P(GuiChildWaitLimit, IsTheWindowsTimeAndAGracePeriod) {
    EXPECT_EQ(GetParam().limitMs, GuiChildWaitLimitMs(GetParam().seconds));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, GuiChildWaitLimit,
    ::testing::Values(WaitLimitCase{"NoCountdown", 0, 86400000u}, WaitLimitCase{"Negative", -5, 86400000u},
                      WaitLimitCase{"OldCountdown", 60, 180000u}, WaitLimitCase{"ThirtySeconds", 30, 150000u},
                      WaitLimitCase{"AnHour", 3600, 3720000u}, WaitLimitCase{"Largest", 0x7FFFFFFF, 4294967000u}),
    [](const ::testing::TestParamInfo<WaitLimitCase>& info) { return std::string(info.param.name); });

// A GUI child that never ends (hung, or held by someone in its session) is
// not waited for without end: at the limit it is ended and gives no
// decision (-1).
TEST(RestartWithChild, ChildThatNeverEndsIsEndedAtTheLimit) {
    Child child(L"hang");
    ASSERT_TRUE(child.process().started());
    freshLog();
    volatile bool done = false;
    int state = 0;
    const DWORD start = GetTickCount();
    std::thread launcher([&] {
        state = WaitForGuiChild(child.process().handle(), 2000);
        done = true;
    });
    const bool ended = waitUntil([&] { return done; }, 20000);
    if (!ended)
        TerminateProcess(child.process().handle(), 7);  // lets the wait end
    launcher.join();
    ASSERT_TRUE(ended) << "the wait for the GUI child did not end";
    EXPECT_GE(GetTickCount() - start, 1900u);
    EXPECT_EQ(-1, state);
    EXPECT_FALSE(child.process().running());
    EXPECT_TRUE(logHas(freshLog(), "GUI process has not ended within 2 s; terminating it"));
}

// A child that ends in time gives its exit code.
TEST(RestartWithChild, ChildThatEndsInTimeGivesItsDecision) {
    SharedObjects shared;
    Child child(L"child /Q");
    SetEvent(g_hGUICloseEvent);
    ASSERT_TRUE(waitUntil([&] { return logHas(child.log(), "Handled phase change: 4"); }, kWindowWait));
    shared.dropClient();
    EXPECT_EQ(0, WaitForGuiChild(child.process().handle(), kWindowWait));
    EXPECT_FALSE(logHas(freshLog(), "terminating it"));
}

}  // namespace
