// Restart toasts beside the countdown dialog, with the toast library and the
// start-menu program doubles in the product GUI folder: the toast cycle
// (failure and dismissal bring it back, a click stops it), the shortcut
// search, and no toast where the folder is unknown or Windows is older.
#include "GuiTestSupport.h"

#include <ProgressDialogs.h>
#include <RebootHandling.h>
#include <resource.h>

#include <fakes/fake_recorder.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace guitest;
using launchertest::RegistryValue;

namespace {

launchertest::LogCapture* g_log = nullptr;

const DWORD kWindowWait = 15000;
const wchar_t* const kGuiKey = L"Software\\Ostrand\\Quovex\\Quovex GUI";

std::wstring userPrograms() {
    wchar_t path[MAX_PATH] = {};
    SHGetFolderPathW(NULL, CSIDL_PROGRAMS, NULL, 0, path);
    return path;
}

void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

void makeShortcut(const std::wstring& path, const char* description) {
    IShellLinkA* link = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                           reinterpret_cast<void**>(&link))));
    link->SetPath("C:\\windows\\notepad.exe");
    link->SetDescription(description);
    IPersistFile* file = nullptr;
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
    EXPECT_TRUE(SUCCEEDED(file->Save(path.c_str(), TRUE)));
    file->Release();
    link->Release();
}

int count(const std::vector<std::string>& records, const std::string& prefix) {
    return static_cast<int>(std::count_if(records.begin(), records.end(),
                                          [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
}

class Toast : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitialize(NULL);
        folder_ = launchertest::tempFolder() + launchertest::uniqueName(L"qvgui");
        CreateDirectoryW(folder_.c_str(), NULL);
        CopyFileW(binaryPath("testing/qvtn/qvtn.dll").c_str(), (folder_ + L"\\qvtn.dll").c_str(), FALSE);
        CopyFileW(binaryPath("testing/qvstm/qvstm.exe").c_str(), (folder_ + L"\\qvstm.exe").c_str(), FALSE);
        records_ = folder_ + L"\\records.txt";
        guiFolder_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, kGuiKey, L"InstallationDirectory"));
        guiFolder_->setText(folder_);
        product_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, L"Software\\Ostrand\\Quovex\\XRB",
                                         L"LastInstalledProduct"));
        product_->setDword(5);
        productName_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, L"Software\\Ostrand\\Quovex\\XRB\\Products\\5",
                                             L"ProductName"));
        productName_->setText(L"Quovex Test Suite");
        removeTree(userPrograms() + L"\\Quovex");
    }
    void TearDown() override {
        // A start-menu program that does not end by itself.
        for (const std::string& r : records())
            if (r.rfind("qvstm pid ", 0) == 0) {
                HANDLE program = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(r.substr(10)));
                if (program) {
                    TerminateProcess(program, 0);
                    WaitForSingleObject(program, 5000);
                    CloseHandle(program);
                }
            }
        removeTree(userPrograms() + L"\\Quovex");
        removeTree(folder_);
        CoUninitialize();
    }

    // The countdown dialog (without countdown unless seconds are given) in a
    // probe of its own.
    std::unique_ptr<Process> start(const std::wstring& outcomes, const wchar_t* probe = nullptr,
                                   const std::wstring& metro = L"0", const std::wstring& seconds = L"0",
                                   const std::wstring& menuProgramSleep = L"0") {
        return std::unique_ptr<Process>(new Process(
            probe ? binaryPath("tovrin/tests").append(L"\\").append(probe) : probePath(),
            L"countdown " + seconds + L" 0 0 toast",
            {{L"QV_FAKE_LOG", records_}, {L"QVTN_FAKE_OUTCOMES", outcomes}, {L"QVTN_FAKE_METRO", metro},
             {L"QVSTM_FAKE_SLEEP_MS", menuProgramSleep}}));
    }

    std::vector<std::string> records() { return qv::fake::readRecords(records_); }

    bool waitForRecord(const std::string& prefix, int n, DWORD timeoutMs) {
        return waitUntil([&] { return count(records(), prefix) >= n; }, timeoutMs);
    }

    void restartNow(Process& probe) {
        HWND countdown = findDialog(probe.id(), IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
        ASSERT_NE(countdown, nullptr);
        click(countdown, IDC_COUNTDOWN_RESTART_NOW);
        EXPECT_EQ(COUNTDOWN_RESTART_NOW, probe.wait(kWindowWait));
    }

    std::wstring folder_;
    std::wstring records_;
    std::unique_ptr<RegistryValue> guiFolder_, product_, productName_;
};

// A failed toast and a toast the user cancelled come back after five
// seconds; a clicked toast stops the cycle. The start-menu program makes the
// missing shortcut once.
TEST_F(Toast, FailureAndDismissalBringItBackUntilClicked) {
    auto probe = start(L"fail:0x80004005,dismiss:0,activate");
    ASSERT_TRUE(waitForRecord("invoke activated", 1, 30000));
    Sleep(6000);  // no toast after the click
    screenshot("countdown_toast");
    restartNow(*probe);

    const std::vector<std::string> r = records();
    EXPECT_EQ(1, count(r, "qvtn attach"));
    EXPECT_EQ(3, count(r, "ShowToastNotification Quovex.Corvane|Quovex Test Suite|You need to restart your "
                          "computer|Click here to restart now|3"));
    EXPECT_EQ(1, count(r, "invoke failed 0x80004005"));
    EXPECT_EQ(1, count(r, "invoke dismissed 0"));
    // No shortcut at first: the start-menu program made it, then it was found.
    EXPECT_EQ(1, count(r, "qvstm \"" + std::string(folder_.begin(), folder_.end()) + "\\qvstm.exe\" /recreatemenu"));
    EXPECT_EQ(1, count(r, "qvstm shortcut made"));
    EXPECT_GE(count(r, "GetShortcutApplicationId"), 2);
    EXPECT_EQ(1, count(r, "qvtn detach"));
}

// A toast the application hid does not come back by itself; a product
// shortcut with a capital extension counts, one with another id does not.
TEST_F(Toast, HiddenToastStaysAwayAndCapitalLnkCounts) {
    const std::wstring programs = userPrograms() + L"\\Quovex";
    CreateDirectoryW(programs.c_str(), NULL);
    CreateDirectoryW((programs + L"\\Sub").c_str(), NULL);
    makeShortcut(programs + L"\\Other.lnk", "Other.Application");
    makeShortcut(programs + L"\\Sub\\Product.LNK", "Quovex.Corvane");
    auto probe = start(L"dismiss:1");
    ASSERT_TRUE(waitForRecord("invoke dismissed 1", 1, kWindowWait));
    Sleep(6500);
    restartNow(*probe);
    const std::vector<std::string> r = records();
    EXPECT_EQ(1, count(r, "ShowToastNotification"));
    EXPECT_EQ(0, count(r, "qvstm"));
    EXPECT_EQ(1, count(r, "GetShortcutApplicationId C:\\windows\\notepad.exe Quovex.Corvane"));
}

// Without the modern interface no toast is shown; the dialog works alone.
TEST_F(Toast, NoToastWhileTheModernInterfaceIsOff) {
    auto probe = start(L"activate", nullptr, L"1");
    ASSERT_TRUE(waitForRecord("IsMetroUIActive 0x00000001", 1, kWindowWait));
    restartNow(*probe);
    EXPECT_EQ(0, count(records(), "ShowToastNotification"));
}

// The toast library is loaded only from the folder the registry names: with
// the folder unknown or relative there is no toast, even with a qvtn.dll
// beside the program.
TEST_F(Toast, NoLibraryWithoutAnAbsoluteGuiFolder) {
    const std::wstring besideProbe = binaryPath("tovrin/tests") + L"\\qvtn.dll";
    ASSERT_TRUE(CopyFileW(binaryPath("testing/qvtn/qvtn.dll").c_str(), besideProbe.c_str(), FALSE));
    for (const wchar_t* value : {L"", L"relative\\folder"}) {
        if (*value)
            guiFolder_->setText(value);
        else
            guiFolder_->remove();
        auto probe = start(L"activate");
        HWND countdown = findDialog(probe->id(), IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
        ASSERT_NE(countdown, nullptr);
        Sleep(1000);
        restartNow(*probe);
    }
    DeleteFileW(besideProbe.c_str());
    EXPECT_EQ(0, count(records(), "qvtn attach"));
    EXPECT_EQ(0, count(records(), "qvstm"));
}

// Windows 7: the library is not loaded at all.
TEST_F(Toast, NoLibraryBeforeWindows8) {
    const std::wstring probe7 = binaryPath("tovrin/tests") + L"\\tovrin_gui_probe7.exe";
    ASSERT_TRUE(CopyFileW(probePath().c_str(), probe7.c_str(), FALSE));
    setWineVersion(L"tovrin_gui_probe7.exe", L"win7");
    auto probe = start(L"activate", L"tovrin_gui_probe7.exe");
    HWND countdown = findDialog(probe->id(), IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
    ASSERT_NE(countdown, nullptr);
    Sleep(1000);
    restartNow(*probe);
    EXPECT_EQ(0, count(records(), "qvtn attach"));
}

// A toast library that never reports back holds neither the dialog nor the
// end of the session: WM_CLOSE leaves the dialog open and answering, and an
// end of the session the user accepted ends it with 52 within seconds.
TEST_F(Toast, ToastThatNeverReportsBackHoldsNeitherCloseNorSessionEnd) {
    auto probe = start(L"none", nullptr, L"0", L"600");
    ASSERT_TRUE(waitForRecord("ShowToastNotification", 1, 30000));
    HWND countdown = findDialog(probe->id(), IDC_COUNTDOWN_RESTART_NOW, kWindowWait);
    ASSERT_NE(countdown, nullptr);
    DWORD_PTR answer = 0;
    const DWORD start = GetTickCount();
    EXPECT_NE(SendMessageTimeoutW(countdown, WM_CLOSE, 0, 0, SMTO_NORMAL, 10000, &answer), 0)
        << "WM_CLOSE is answered after the bounded wait";
    EXPECT_TRUE(IsWindow(countdown)) << "WM_CLOSE leaves the dialog open";
    PostMessageW(countdown, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(COUNTDOWN_SESSION_ENDING, probe->wait(10000));
    EXPECT_LT(GetTickCount() - start, 10000u);
}

// A start-menu program that never ends does not keep the countdown from
// showing: the dialog shows at once and counts down, and the toast follows
// once the program has had its 30 seconds.
TEST_F(Toast, MenuProgramThatNeverEndsHoldsNoCountdown) {
    auto probe = start(L"none", nullptr, L"0", L"120", L"-1");
    HWND countdown = findDialog(probe->id(), IDC_COUNTDOWN_RESTART_NOW, 5000);
    ASSERT_NE(countdown, nullptr) << "the countdown shows while the start-menu program runs";
    const std::wstring first = itemText(countdown, IDC_TIMELABEL);
    Sleep(2500);
    const std::wstring later = itemText(countdown, IDC_TIMELABEL);
    EXPECT_TRUE(first >= L"00:01:50" && first <= L"00:02:00") << std::string(first.begin(), first.end());
    EXPECT_LT(later, first) << "it counts down";
    EXPECT_EQ(0, count(records(), "ShowToastNotification"));
    EXPECT_TRUE(waitForRecord("ShowToastNotification", 1, 45000)) << "the toast follows";
    restartNow(*probe);
}

// End to end with the GUI child: with a toast library that never reports
// back and a start-menu program that never ends, the child's countdown shows
// at once, and an end of the session the user accepted is answered with 52,
// so the launcher restarts nothing of its own.
TEST_F(Toast, AcceptedSessionEndInTheChildIsNoRestartOfTheLaunchers) {
    SharedObjects shared;
    Process child(probePath(), L"child",
                  {{L"QV_FAKE_LOG", records_}, {L"QVTN_FAKE_OUTCOMES", L"none"}, {L"QVSTM_FAKE_SLEEP_MS", L"-1"}});
    g_bGUIProcessStarted = true;
    g_GUIProcessInfo.hProcess = child.handle();
    SetEvent(g_hPhaseInstallOkEvent);
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrand\\Quovex\\QVSetup", 0, NULL, 0,
                                             KEY_SET_VALUE | KEY_WOW64_32KEY, NULL, &key, NULL));
    const DWORD request = REBOOT_REQUEST_USER_NOTIFIED;
    RegSetValueExA(key, "TOVRIN_REQUEST_REBOOT", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&request), 4);
    RegCloseKey(key);
    g_log->take();
    DWORD shownAfter = 0;
    std::thread session([&] {
        const DWORD start = GetTickCount();
        HWND countdown = findDialog(child.id(), IDC_COUNTDOWN_RESTART_NOW, 20000);
        if (countdown == NULL)
            return;
        shownAfter = GetTickCount() - start;
        PostMessageW(countdown, WM_ENDSESSION, TRUE, 0);
    });
    int result = 0;
    const DWORD start = GetTickCount();
    processRebootRequest(REBOOT_EXT_COUNTDOWN, 30, "", &result, "Logon mode", true);
    const DWORD tookMs = GetTickCount() - start;
    session.join();
    std::string log;
    for (const launchertest::LogLine& line : g_log->take())
        log += line.text + "\n";
    EXPECT_NE(shownAfter, 0u) << "the countdown showed";
    EXPECT_LT(shownAfter, 10000u);
    EXPECT_TRUE(logHas(log, "GUI process returned boot state 52")) << log;
    EXPECT_FALSE(logHas(log, "InitiateSystemShutdown")) << log;
    EXPECT_LT(tookMs, 30000u);
    g_bGUIProcessStarted = false;
    g_GUIProcessInfo = PROCESS_INFORMATION();
}

class ToastEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setWineVersion(L"tovrin_gui_probe.exe", L"win10");
        g_log = new launchertest::LogCapture(L"guitoast");
    }
    void TearDown() override {
        delete g_log;
        g_log = nullptr;
    }
};
const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ToastEnvironment);

}  // namespace
