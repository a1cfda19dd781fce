// The launcher program end to end under Wine: real signed packages with the
// fake setup program, every run mode, the failures with their exit codes,
// result values and log lines, hostile packages, the end of the session,
// an exception on the install thread and two launchers at once.
#include "LauncherRun.h"

#include <ProtectingSemaphore.h>
#include <Results.h>
#include <resource.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

using namespace launchrun;
using launchertest::RegistryValue;

namespace {

const std::string kRoot = "C:\\qvlaunch";
const std::string kBin = kRoot + "\\bin";
const std::string kIn = kRoot + "\\in";
const std::string kLogRoot = kRoot + "\\log";
const std::string kRecords = kRoot + "\\records.txt";
const std::string kKeyFile = kRoot + "\\admin.pub";

std::string packagesDir() { return windowsPath(QV_LAUNCHER_PACKAGES_DIR); }

std::string tempFolder() { return narrow(launchertest::tempFolder()); }
std::string unpackDir() { return tempFolder() + "IHTEMP"; }

// The launcher installed in a folder of its own namespace; the crypto DLL
// double named by the namespace's delay-load key.
class LauncherEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        CreateDirectoryA(kRoot.c_str(), nullptr);
        CreateDirectoryA(kBin.c_str(), nullptr);
        CreateDirectoryA(kIn.c_str(), nullptr);
        CreateDirectoryA(kLogRoot.c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(windowsPath(QV_TOVRIN_EXE).c_str(), (kBin + "\\tovrin" QV_PROGRAM_SUFFIX ".exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA(windowsPath(QV_SEAM_EXE).c_str(), (kBin + "\\tovrin_seam" QV_PROGRAM_SUFFIX ".exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_QVMA_EXE).c_str(), (kBin + "\\fake_qvma.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA((packagesDir() + "\\admin.pub").c_str(), kKeyFile.c_str(), FALSE));
        writeTextValue(kNamespaceKey + "\\Tellwyn", "InstallPath", kBin + "\\");
        writeTextValue(kNamespaceKey + "\\LUMO\\DelayLoad", "qvclm.dll", windowsPath(QV_QVCLM_DLL));
        logRoot_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, QvLumoLogging::kSettingsKey, L"RootPath"));
        logRoot_->setText(std::wstring(kLogRoot.begin(), kLogRoot.end()));
    }
    void TearDown() override {
        logRoot_.reset();
        deleteKey(kNamespaceKey);
        packagetest::removeTree(kRoot);
    }

private:
    std::unique_ptr<RegistryValue> logRoot_;
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LauncherEnvironment);

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> logs;
        findFiles(kLogRoot, "tovrin_", logs);
        for (const std::string& log : logs) DeleteFileA(log.c_str());
        DeleteFileA(kRecords.c_str());
        for (const std::string& key : {kResultKey, kQvSetupKey, kSetupKey}) deleteKey(key);
        packagetest::removeTree(unpackDir());
    }
    void TearDown() override {
        endSetups();
        for (const std::string& key : {kResultKey, kQvSetupKey, kSetupKey}) deleteKey(key);
        packagetest::removeTree(unpackDir());
    }

    // Setup programs that outlive their launcher (timed out, session ended)
    // are ended, so that the next case finds the unpack folder free.
    static void endSetups() {
        for (const std::string& r : qv::fake::readRecords(std::wstring(kRecords.begin(), kRecords.end()))) {
            size_t at = r.find("pid=");
            if (r.find("fake_setup start") == std::string::npos || at == std::string::npos) continue;
            HANDLE setup = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(r.substr(at + 4)));
            if (setup) {
                TerminateProcess(setup, 0);
                WaitForSingleObject(setup, 5000);
                CloseHandle(setup);
            }
        }
    }

    // A fresh copy of a test package, as the caller's input.
    std::string package(const std::string& name, const std::string& as = "") {
        const std::string to = kIn + "\\" + (as.empty() ? name : as) + ".jar";
        SetFileAttributesA(to.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_TRUE(CopyFileA((packagesDir() + "\\" + name + ".jar").c_str(), to.c_str(), FALSE)) << name;
        return to;
    }

    bool start(Launcher& launcher, const std::string& args, std::vector<std::string> env = {},
               const char* exe = "tovrin" QV_PROGRAM_SUFFIX ".exe") {
        env.push_back("QV_FAKE_LOG=" + kRecords);
        return launcher.start(kBin + "\\" + exe, args, env);
    }

    Outcome collect(int exitCode, std::vector<std::string> boxes) {
        Outcome o;
        o.exitCode = exitCode;
        o.boxes = std::move(boxes);
        std::vector<std::string> logs;
        findFiles(kLogRoot, "tovrin_", logs);
        std::sort(logs.begin(), logs.end());
        for (const std::string& log : logs) {
            auto lines = launchertest::parseLog(packagetest::readFile(log));
            o.log.insert(o.log.end(), lines.begin(), lines.end());
        }
        o.records = qv::fake::readRecords(std::wstring(kRecords.begin(), kRecords.end()));
        return o;
    }

    // Bounds only catch a launcher that hangs: generous, for a busy machine.
    Outcome run(const std::string& args, std::vector<std::string> env = {}, DWORD timeoutMs = 600000,
                const char* exe = "tovrin" QV_PROGRAM_SUFFIX ".exe") {
        Launcher launcher;
        EXPECT_TRUE(start(launcher, args, env, exe));
        std::vector<std::string> boxes;
        int code = launcher.finish(timeoutMs, &boxes);
        return collect(code, boxes);
    }

    // Waits until the fake setup has recorded the text.
    bool waitForRecord(const std::string& text, DWORD timeoutMs = 300000) {
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        while (GetTickCount64() < end) {
            for (const std::string& r : qv::fake::readRecords(std::wstring(kRecords.begin(), kRecords.end())))
                if (r.find(text) != std::string::npos) return true;
            Sleep(100);
        }
        return false;
    }

    // Waits until a launcher has written ResultReady under the /R key.
    static bool waitForResultReady(DWORD timeoutMs = 300000) {
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        while (!keyExists(kResultKey + "\\ResultReady")) {
            if (GetTickCount64() >= end) return false;
            Sleep(20);
        }
        return true;
    }

    // The values under /R stand as given, with ResultReady, for 3 s by the
    // clock (however slowly each read comes back): within the 5 s that a
    // launcher holds them.
    static void expectValuesStand(const std::vector<std::pair<const char*, long long>>& values) {
        for (const ULONGLONG seen = GetTickCount64(); GetTickCount64() - seen < 3000;) {
            ASSERT_TRUE(keyExists(kResultKey + "\\ResultReady"));
            for (const auto& value : values) ASSERT_EQ(dwordOr(kResultKey, value.first), value.second) << value.first;
            Sleep(50);
        }
    }

    static std::string resultArgs() { return "/R:" + kResultKey; }
    static std::string keyArgs() { return "/K:" + kKeyFile; }
};

// --- Happy paths -------------------------------------------------------------

TEST_F(LauncherTest, OptionFormInstallsSignedPackageAndReports) {
    const std::string pkg = package("ok");
    Outcome o = run("/J:" + pkg + " " + resultArgs() + " /S " + keyArgs() + " /Q /C /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded("fake_setup start ok")) << o.logText();
    EXPECT_TRUE(o.recorded("version=430"));
    EXPECT_TRUE(o.logHas("Signature of the package is checked successfully"));
    EXPECT_TRUE(o.logHas("Exit code from RunInstall() thread == 0"));
    EXPECT_TRUE(o.logHas("Temporary directory cleaned"));
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 0);
    EXPECT_EQ(dwordOr(kResultKey, "OPERATION"), 9);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    EXPECT_FALSE(exists(pkg)) << "the option form deletes the source package";
    EXPECT_FALSE(exists(unpackDir()));
    EXPECT_TRUE(o.boxes.empty());
    // The log begins with the version line and ends in WinMain.
    EXPECT_GE(o.logIndex("Binary version: 4.30.1.0, compilation time: "), 0);
    EXPECT_GT(o.logIndex("Exit from WinMain()..."), o.logIndex("Global resources is cleaned"));
}

// The program lies in a folder whose name holds a blank; package.ini names
// it unquoted, followed by its arguments.
TEST_F(LauncherTest, SetupInAFolderWithABlankStarts) {
    Outcome o = run("/J:" + package("blank_folder") + " " + resultArgs() + " /S " + keyArgs() +
                    " /Q /C /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded("fake_setup end blank 0")) << o.logText();
    EXPECT_TRUE(o.recorded("\\IHTEMP\\My Setup\\fake_setup.exe\" /name:blank \"/x:a b\"")) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
    EXPECT_FALSE(exists(unpackDir()));
}

// Files named in the ANSI code page (1252, or UTF-8 bytes under 65001), listed in the manifest in one
// letter case and stored in the other: setup/\xe9t\xe9.txt (e acute) stored as
// setup/\xc9T\xc9.txt (E acute) is the listed file, so the signed package
// passes both checks of its names; its setup program, listed as
// setup/s\xe9tup.exe and named in package.ini as it is stored,
// setup\S\xc9TUP.EXE, is a file of the manifest and runs.
struct LetterCaseCase {
    const char* package;
    unsigned codePage;        // the ANSI code page its names are written in
    const char* setupName;    // the /name: of its setup program
    const char* listedKey;    // a manifest name as the file check keys it
};

std::ostream& operator<<(std::ostream& os, const LetterCaseCase& c) { return os << c.package; }

class NameInOtherLetterCase : public LauncherTest, public ::testing::WithParamInterface<LetterCaseCase> {};

TEST_P(NameInOtherLetterCase, Installs) {
    const LetterCaseCase& c = GetParam();
    if (GetACP() != c.codePage) GTEST_SKIP() << "names in code page " << c.codePage;
    Outcome o = run("/J:" + package(c.package) + " " + resultArgs() + " /S " + keyArgs() +
                    " /Q /C /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded(std::string("fake_setup end ") + c.setupName + " 0")) << o.logText();
    EXPECT_FALSE(o.logHas("] is not listed in the manifest")) << o.logText();
    EXPECT_FALSE(o.logHas("Failed to convert string")) << o.logText();
    EXPECT_TRUE(o.logHas(std::string("Manifest file entry: [") + c.listedKey + "]")) << o.logText();
    EXPECT_TRUE(o.logHas("Files verfied according to manifest file"));
    EXPECT_TRUE(o.logHas("Signature of the package is checked successfully"));
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 0);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
}

// The ctest entries tovrin_launcher_test_cp1252, _cp932 and _cp65001 run
// the rows under their code pages.
INSTANTIATE_TEST_SUITE_P(
    CodePages, NameInOtherLetterCase,
    ::testing::Values(LetterCaseCase{"latin_case", 1252, "latin_case", "SETUP/\xc9T\xc9.TXT"},
                      // Also a name stored as listed (n tilde), which folds
                      // without a conversion failure.
                      LetterCaseCase{"utf8_case", 65001, "utf8_case", "SETUP/\xc3\x89T\xc3\x89.TXT"},
                      // Full-width letters, and a trail byte that is a backslash.
                      LetterCaseCase{"sjis_case", 932, "sjis_case", "SETUP/\x82\x60.TXT"}),
    [](const ::testing::TestParamInfo<LetterCaseCase>& info) { return std::string(info.param.package); });

// Signed lines that leave the unpack folder: the program there is refused
// like a missing one and never runs; the settings file there is not read.
class LauncherPlanted : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        packagetest::removeTree(planted_);
        CreateDirectoryA(planted_.c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (planted_ + "\\x.exe").c_str(), FALSE));
        packagetest::writeFile(planted_ + "\\prodsett.ini", "[Silent Setup]\r\nRebootExt=2\r\nRebootTime=77\r\n");
    }
    void TearDown() override {
        LauncherTest::TearDown();
        packagetest::removeTree(planted_);
    }
    const std::string planted_ = tempFolder() + "planted";
};

TEST_F(LauncherPlanted, ProgramOutsideTheUnpackFolderNeverRuns) {
    Outcome o = run("/J:" + package("escape_program") + " " + resultArgs() + " /S " + keyArgs() + " /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 12) << o.logText();
    EXPECT_FALSE(o.recorded("fake_setup start")) << o.logText();
    EXPECT_TRUE(o.logHas("Error: The program [" + planted_ + "\\x.exe] lies outside the unpack directory"))
        << o.logText();
    EXPECT_TRUE(o.logHas("Error: Can't create a process for \"" + planted_ + "\\x.exe\" /name:planted, error = 2"));
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 12);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 303);
}

TEST_F(LauncherPlanted, SettingsFileOutsideTheUnpackFolderIsNotRead) {
    Outcome o = run("/J:" + package("escape_settings") + " /S " + keyArgs() + " /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded("fake_setup end settings 0"));
    EXPECT_TRUE(o.logHas("Error: The product settings file [..\\planted\\prodsett.ini] is not a file of the package"))
        << o.logText();
    EXPECT_TRUE(o.logHas("RebootTime: 0"));
    EXPECT_FALSE(o.logHas("RebootTime: 77"));
}

TEST_F(LauncherTest, LogonScriptModeKeepsThePackage) {
    const std::string pkg = package("two");
    Outcome o = run(pkg + " /U /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.logHas("CheckQVMAPresenceAndAdminRights()"));
    EXPECT_TRUE(o.recorded("fake_setup end first 0"));
    EXPECT_TRUE(o.recorded("fake_setup end second 0"));
    EXPECT_TRUE(exists(pkg));
    EXPECT_FALSE(exists(unpackDir())) << "logon-script mode cleans the unpack folder";
    EXPECT_TRUE(o.boxes.empty());
}

TEST_F(LauncherTest, ReadOnlyPackageAndLeftoverFolderAreHandled) {
    // A leftover of an earlier run: files, a read-only copy of the package
    // and a nested folder.
    CreateDirectoryA(unpackDir().c_str(), nullptr);
    CreateDirectoryA((unpackDir() + "\\old").c_str(), nullptr);
    packagetest::writeFile(unpackDir() + "\\old\\stale.txt", "stale");
    packagetest::writeFile(unpackDir() + "\\leftover.exe", "stale");
    const std::string pkg = package("ok");
    CopyFileA(pkg.c_str(), (unpackDir() + "\\ok.jar").c_str(), FALSE);
    SetFileAttributesA((unpackDir() + "\\ok.jar").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesA(pkg.c_str(), FILE_ATTRIBUTE_READONLY);

    Outcome o = run("/J:" + pkg + " /S " + keyArgs() + " /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.logHas("Emptying the unpack directory left over"));
    EXPECT_FALSE(exists(unpackDir() + "\\leftover.exe"));
    EXPECT_FALSE(exists(unpackDir() + "\\old"));
    EXPECT_TRUE(exists(unpackDir() + "\\package.ini")) << "the folder is reused without /C";
    EXPECT_FALSE(exists(unpackDir() + "\\ok.jar"));
    EXPECT_FALSE(exists(pkg)) << "a read-only source package is deleted too";
}

class ServiceTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        deleteKey(kFakeQvmaKey);
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr);
        SC_HANDLE service = CreateServiceA(scm, "QVMA", "QVMA", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                           (kBin + "\\fake_qvma.exe").c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
    }
    void TearDown() override {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = scm ? OpenServiceA(scm, "QVMA", SERVICE_ALL_ACCESS) : nullptr;
        if (service) {
            SERVICE_STATUS status{};
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            for (int i = 0; i < 50 && QueryServiceStatus(service, &status) &&
                            status.dwCurrentState != SERVICE_STOPPED;
                 ++i)
                Sleep(100);
            DeleteService(service);
            CloseServiceHandle(service);
        }
        if (scm) CloseServiceHandle(scm);
        deleteKey(kFakeQvmaKey);
        LauncherTest::TearDown();
    }

    static DWORD serviceState() {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(scm, "QVMA", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        QueryServiceStatus(service, &status);
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        return status.dwCurrentState;
    }
};

TEST_F(ServiceTest, AgentStartedAfterInstallation) {
    Outcome o = run("/J:" + package("ok") + " /I /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.logHas("StartQVMA() timeOut: 60000"));
    EXPECT_FALSE(o.logHas("Failed to restart QVMA")) << o.logText();
    EXPECT_EQ(dwordOr(kFakeQvmaKey, "Starts"), 1);
    EXPECT_EQ(serviceState(), static_cast<DWORD>(SERVICE_RUNNING));

    // Already running: nothing to start.
    o = run("/J:" + package("ok") + " /I /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_TRUE(o.logHas("QVMA service already run"));
    EXPECT_EQ(dwordOr(kFakeQvmaKey, "Starts"), 1);
}

TEST_F(ServiceTest, AgentPresentRefusesLogonScriptRunUnlessForced) {
    Outcome o = run(package("ok") + " /U /Q " + resultArgs() + " /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 1) << o.logText();
    EXPECT_TRUE(o.logHas("Error: QVMA installed already"));
    EXPECT_FALSE(o.recorded("fake_setup start"));
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 1);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 1);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 300);

    o = run(package("ok") + " /U /F /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded("fake_setup end ok 0"));
}

// The slow wait: a service that never runs is polled for 60.5 seconds.
TEST_F(ServiceTest, AgentThatDoesNotStartIsGivenUpAfterAMinute) {
    writeTextValue(kFakeQvmaKey, "Mode", "fail");
    const ULONGLONG begin = GetTickCount64();
    Outcome o = run("/J:" + package("ok") + " /I /Q /NoSpawnProcess", {}, 600000);
    const ULONGLONG took = GetTickCount64() - begin;
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.logHas("Failed to restart QVMA in 60 secs."));
    EXPECT_GE(dwordOr(kFakeQvmaKey, "Starts"), 1);
    EXPECT_GE(took, 60000u);
}

// Windows 10 as Wine reports it to the program: terminal services on Vista
// or later, so the launcher starts its GUI child and uses "Global\" names.
class GuiChildTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        for (const wchar_t* exe : {L"tovrin" QV_PROGRAM_SUFFIX ".exe", L"tovrin_seam" QV_PROGRAM_SUFFIX ".exe"}) {
            versions_.emplace_back(new RegistryValue(
                HKEY_CURRENT_USER, std::wstring(L"Software\\Wine\\AppDefaults\\") + exe, L"Version"));
            versions_.back()->setText(L"win10");
        }
    }
    void TearDown() override {
        versions_.clear();
        LauncherTest::TearDown();
    }

private:
    std::vector<std::unique_ptr<RegistryValue>> versions_;
};

// The GUI child was started, followed the phases to the end, and ended by
// itself with 0 on the close signal.
void expectChildEndedByItself(const Outcome& o) {
    EXPECT_TRUE(o.logHas("GUI process created"));
    EXPECT_TRUE(o.logHas("GUI's WinMain()"));
    EXPECT_TRUE(o.logHas("Handled phase change: 4"));
    EXPECT_TRUE(o.logHas("GUI process exiting, return value = 0"));
    EXPECT_TRUE(o.logHas("GUI process returned 0"));
    EXPECT_FALSE(o.logHas("Terminating GUI process by force")) << o.logText();
}

TEST_F(GuiChildTest, ChildFollowsThePhasesAndIsClosed) {
    Outcome o = run("/J:" + package("ok") + " " + resultArgs());
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    // The names carry this run's suffix, which the child is given.
    EXPECT_TRUE(o.logHas("Success create event 'Global\\TOVRIN_PHASE_UNPACK_"));
    EXPECT_TRUE(o.logHas(" /GUIProcess /NoSpawnProcess /GUIObjects:_"));
    expectChildEndedByItself(o);
    // The child's own line names no run mode; that is no error of its parse.
    EXPECT_FALSE(o.logHas("Error: Bad parameters")) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
    EXPECT_TRUE(o.boxes.empty());
}

// The countdown dialog of any process, answered with Restart now; false
// when none came before the flag was set.
BOOL CALLBACK findCountdown(HWND w, LPARAM p) {
    char cls[32] = {};
    GetClassNameA(w, cls, sizeof cls);
    if (strcmp(cls, "#32770") == 0 && IsWindowVisible(w) && GetDlgItem(w, IDC_COUNTDOWN_RESTART_NOW)) {
        *reinterpret_cast<HWND*>(p) = w;
        return FALSE;
    }
    return TRUE;
}

bool restartNowWhenAsked(const std::atomic<bool>& over) {
    while (!over) {
        HWND countdown = nullptr;
        EnumWindows(findCountdown, reinterpret_cast<LPARAM>(&countdown));
        if (countdown) {
            PostMessageA(countdown, WM_COMMAND, MAKEWPARAM(IDC_COUNTDOWN_RESTART_NOW, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(countdown, IDC_COUNTDOWN_RESTART_NOW)));
            return true;
        }
        Sleep(100);
    }
    return false;
}

// Another local process that made the events and the pipe under their names
// first: open to all (and setting every event all the time), or closed to
// everyone. Neither stalls nor steers the installation: the setup's forced
// restart reaches the GUI child's countdown through this run's own pipe, and
// the user's Restart now reaches the launcher.
struct PlantCase {
    const char* name;
    const char* sddl;
    bool set;
};

std::ostream& operator<<(std::ostream& out, const PlantCase& c) { return out << c.name; }

class PlantedObjects : public GuiChildTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedObjects, NeitherStallNorSteerTheInstallation) {
    const PlantCase& c = GetParam();
    std::string cmd = "\"" + windowsPath(QV_GUI_PROBE_EXE) + "\" plant " + c.sddl + (c.set ? " 1" : " 0");
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION planter{};
    ASSERT_TRUE(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &planter));
    // Ready once its last event exists.
    bool planted = false;
    for (int i = 0; i < 200 && !planted; ++i) {
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, "Global\\TOVRIN_GUI_CLOSE");
        planted = e != nullptr || GetLastError() == ERROR_ACCESS_DENIED;
        if (e) CloseHandle(e);
        if (!planted) Sleep(50);
    }
    EXPECT_TRUE(planted);

    Launcher launcher;
    ASSERT_TRUE(start(launcher, "/J:" + package("reboot1") + " " + resultArgs()));
    std::atomic<bool> over(false);
    bool asked = false;
    std::thread user([&] { asked = restartNowWhenAsked(over); });
    std::vector<std::string> boxes;
    const int code = launcher.finish(600000, &boxes);
    over = true;
    user.join();
    TerminateProcess(planter.hProcess, 0);
    WaitForSingleObject(planter.hProcess, 5000);
    CloseHandle(planter.hThread);
    CloseHandle(planter.hProcess);

    Outcome o = collect(code, boxes);
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_FALSE(o.logHas("Error create")) << o.logText();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(o.logHas("WriteFile (pipe)  ok, bytes written = 6013"));
    EXPECT_TRUE(o.logHas("Reboot info read from the pipe, bytes = 6013"));
    EXPECT_TRUE(o.logHas("Reboot wait ended: TOVRIN_REBOOT_COUNTDOWN_OLD"));
    EXPECT_TRUE(o.logHas("GUI process returned boot state 54"));
    EXPECT_TRUE(o.logHas("InitiateSystemShutdown: restart, force applications closed = 1"));
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    OtherProcess, PlantedObjects,
    ::testing::Values(PlantCase{"OpenAndSet", "D:(A;;GA;;;WD)", true},
                      PlantCase{"ClosedToEveryone", "D:(D;;GA;;;WD)(D;;GA;;;SY)(D;;GA;;;BA)", false}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// A package refused before any setup ran, installed with the progress
// dialog: the child still gets its restart settings (no restart: nothing
// was installed), closes its dialog and ends by itself on the close signal.
struct RefusedCase {
    const char* package;
    const char* extraArgs;
    int exitCode;
    const char* refusal;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.package; }

class RefusedWithChild : public GuiChildTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedWithChild, ChildEndsByItself) {
    const RefusedCase& c = GetParam();
    // An earlier run's restart request is still in the registry.
    const DWORD forced = 1;
    packagetest::writeValue(kQvSetupKey, "TOVRIN_REQUEST_REBOOT", REG_DWORD, &forced, sizeof forced);
    Outcome o = run("/J:" + package(c.package) + " " + resultArgs() + " " + c.extraArgs);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.logText();
    EXPECT_TRUE(o.logHas(c.refusal)) << c.refusal;
    EXPECT_FALSE(o.recorded("fake_setup start"));
    EXPECT_TRUE(o.logHas("Reboot info read from the pipe, bytes = 6013")) << o.logText();
    EXPECT_TRUE(o.logHas("Reboot wait ended: TOVRIN_GUI_CLOSE"));
    expectChildEndedByItself(o);
    // The earlier request restarts nothing.
    EXPECT_FALSE(o.logHas("InitiateSystemShutdown"));
    EXPECT_FALSE(o.logHas("Signal reboot countdown"));
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    BeforeAnySetup, RefusedWithChild,
    ::testing::Values(RefusedCase{"changed", "/S /K:C:\\qvlaunch\\admin.pub", 4,
                                  "Error: Can't check hash in manifest file."},
                      RefusedCase{"notzip", "", 6, "Type of the package is not a ZIP archive"},
                      RefusedCase{"noini", "", 8, "Error: Can't find file package.ini in the package"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.package); });

TEST_F(GuiChildTest, ExceptionClosesTheChildToo) {
    Outcome o = run("/J:" + package("ok") + " /Q", {"QV_TOVRIN_FAULT_AT=unpack"}, 600000, "tovrin_seam" QV_PROGRAM_SUFFIX ".exe");
    EXPECT_EQ(o.exitCode, 14) << o.logText();
    EXPECT_TRUE(o.logHas("GUI process created"));
    EXPECT_TRUE(o.logHas("RunInstall() Failed down with SE_Exception"));
    EXPECT_TRUE(o.logHas("Signaling for GUI process to close"));
    // The child waits in its pipe read for restart settings that never
    // come; five seconds after the close signal it is ended.
    EXPECT_TRUE(o.logHas("Handled phase change: 4"));
    EXPECT_TRUE(o.logHas("Terminating GUI process by force"));
    EXPECT_TRUE(o.logHas("Exit from WinMain()..."));
}

// A second fault, in the first write of the fault's values: the child is
// still closed, and the caller still gets the values and ResultReady.
TEST_F(GuiChildTest, SecondFaultClosesTheChildToo) {
    Outcome o = run("/J:" + package("ok") + " /Q " + resultArgs(),
                    {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_AGAIN=registry"}, 600000,
                    "tovrin_seam" QV_PROGRAM_SUFFIX ".exe");
    EXPECT_EQ(o.exitCode, 14) << o.logText();
    EXPECT_TRUE(o.logHas("GUI process created"));
    EXPECT_TRUE(o.logHas("Signaling for GUI process to close"));
    EXPECT_TRUE(o.logHas("Terminating GUI process by force") || o.logHas("GUI process returned")) << o.logText();
    EXPECT_TRUE(o.logHas("Exit from WinMain()..."));
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 99);
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
}

// --- Hot-fix flows ------------------------------------------------------------

TEST_F(LauncherTest, HotFixExtractCheckAndInstall) {
    const std::string dir = kRoot + "\\hotfix";
    packagetest::removeTree(dir);

    Outcome o = run("/J:" + package("ok") + " /D:" + dir + " /E /Q");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.logHas("Hot-fix installation mode"));
    EXPECT_TRUE(o.logHas("Unpack package operation is success"));
    EXPECT_TRUE(exists(dir + "\\setup\\fake_setup.exe"));
    EXPECT_FALSE(exists(dir + "\\ok.jar"));
    EXPECT_FALSE(o.recorded("fake_setup start"));

    o = run("/P:" + dir + " " + keyArgs() + " /S /Q");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.logHas("Signature of the package is checked successfully"));
    EXPECT_FALSE(o.recorded("fake_setup start"));

    o = run("/P:" + dir + " /O /Q " + resultArgs());
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded("fake_setup end ok 0"));
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
    EXPECT_TRUE(exists(dir)) << "/O empties the folder but keeps it";
    EXPECT_FALSE(exists(dir + "\\package.ini"));
    packagetest::removeTree(dir);
}

TEST_F(LauncherTest, HotFixCheckOfAChangedFolderFails) {
    const std::string dir = kRoot + "\\hotfix2";
    packagetest::removeTree(dir);
    ASSERT_EQ(run("/J:" + package("ok") + " /D:" + dir + " /E /Q").exitCode, 0);
    packagetest::writeFile(dir + "\\data\\text.txt", "changed afterwards");
    Outcome o = run("/P:" + dir + " " + keyArgs() + " /S /Q");
    EXPECT_EQ(o.exitCode, 4) << o.logText();
    EXPECT_TRUE(o.logHas("Failed CheckSignatureAtFile [ PacketName:"));
    packagetest::removeTree(dir);
}

// --- Failures: exit code, result values, log line --------------------------------

struct FailureCase {
    const char* name;
    const char* package;      // test package, or null for a missing one
    const char* extraArgs;
    int exitCode;
    long long status;
    long long trapNum;
    const char* logLine;
    bool setupRuns;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class LauncherFailure : public LauncherTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LauncherFailure, ReportsItsCode) {
    const FailureCase& c = GetParam();
    const std::string pkg = c.package ? package(c.package) : kIn + "\\missing.jar";
    Outcome o = run("/J:" + pkg + " " + resultArgs() + " /Q /NoSpawnProcess " + c.extraArgs);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), c.status);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), c.exitCode);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), c.trapNum);
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    EXPECT_TRUE(o.logHas(c.logLine)) << c.logLine << "\n" << o.logText();
    EXPECT_EQ(o.recorded("fake_setup start"), c.setupRuns);
    EXPECT_TRUE(o.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LauncherFailure,
    ::testing::Values(
        FailureCase{"missing_package", nullptr, "", 3, 1, 300, "Error: Can't copy the package to unpack dir (2)", false},
        FailureCase{"not_zip", "notzip", "", 6, 1, 301, "Type of the package is not a ZIP archive", false},
        // A folder below a file cannot be made: WinMain's error path.
        FailureCase{"no_unpack_folder", "ok", "/E /D:C:\\qvlaunch\\bin\\tovrin" QV_PROGRAM_SUFFIX ".exe\\sub", 13, 1, 300,
                    "Error: Can't create  unpack directory 3", false},
        FailureCase{"no_package_ini", "noini", "", 8, 1, 4, "Error: Can't find file package.ini in the package",
                    false},
        FailureCase{"file_check", "changed", "/S /K:C:\\qvlaunch\\admin.pub", 4, 1, 103,
                    "Error: Can't check hash in manifest file.", false},
        FailureCase{"setup_fails", "fail1603", "", 1603, 1, 10, "Error: Setup error code: 1603", true},
        FailureCase{"setup_times_out", "slow", "/T:2", 12, 1, 303,
                    "Error: Error occured in time of waiting results: 258", true},
        FailureCase{"continue_after_restart", "result173", "", 173, 173, 10, "Error: Setup error code: 173", true},
        // A setup's own 303 is its code, not the launcher's failure to start it.
        FailureCase{"setup_own_303", "own303", "", 303, 1, 10, "Error: Setup error code: 303", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, SetupFailureValuesAndKeptPackage) {
    Outcome o = run("/J:" + package("fail1603") + " " + resultArgs() + " /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 1603);
    EXPECT_EQ(textOr(kResultKey, "DESCRIPTION_ERROR"), "broken");
    EXPECT_EQ(textOr(kResultKey, "UID"), "U-1");
    EXPECT_EQ(dwordOr(kResultKey, "TRAPPARAMNUM"), 0);

    const std::string kept = package("result173");
    o = run("/J:" + kept + " /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 173);
    EXPECT_TRUE(exists(kept)) << "173 keeps the source package";
}

TEST_F(LauncherTest, TrapParameterNamesThePackage) {
    const std::string pkg = package("otherkey");
    Outcome o = run("/J:" + pkg + " " + resultArgs() + " /S " + keyArgs() + " /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 4) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "TRAPPARAMNUM"), 1);
    EXPECT_EQ(textOr(kResultKey, "TRAPPARAM0"), pkg);
    EXPECT_TRUE(o.logHas("Error: Can't check digest signature in QVA file."));
}

TEST_F(LauncherTest, CryptoDllMissing) {
    writeTextValue(kNamespaceKey + "\\LUMO\\DelayLoad", "qvclm.dll", kRoot + "\\absent\\qvclm.dll");
    Outcome o = run("/J:" + package("ok") + " " + resultArgs() + " /S " + keyArgs() + " /Q /NoSpawnProcess");
    writeTextValue(kNamespaceKey + "\\LUMO\\DelayLoad", "qvclm.dll", windowsPath(QV_QVCLM_DLL));
    EXPECT_EQ(o.exitCode, 1007) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 1007);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 300);
    EXPECT_TRUE(o.logHas("Failed to load qvclm.dll"));
    EXPECT_FALSE(o.recorded("fake_setup start"));
}

TEST_F(LauncherTest, InvalidCommandLineShowsUsage) {
    Outcome o = run("/Q " + resultArgs());
    EXPECT_EQ(o.exitCode, 10);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_NE(o.boxes[0].find("Quovex Installation Launcher|Standard Usage:"), std::string::npos) << o.boxes[0];
    EXPECT_TRUE(o.logHas("Error: Bad parameters"));
    EXPECT_FALSE(keyExists(kResultKey)) << "no result values for an invalid command line";
    EXPECT_FALSE(o.logHas("Start Windows Pump..."));

    o = run("/J:x.jar /USER:someone");
    EXPECT_EQ(o.exitCode, 10);
    EXPECT_EQ(o.boxes.size(), 1u);
}

TEST_F(LauncherTest, RelaunchUnderAnotherAccountReportsItsOutcome) {
    // Wine cannot log on with credentials: the relaunch fails to start.
    Outcome o = run("/J:" + package("ok") + " /Q /USER:someone /PASSWORD:secret");
    EXPECT_EQ(o.exitCode, 11) << o.logText();
    EXPECT_TRUE(o.logHas("Exit code: 11"));
    EXPECT_FALSE(o.logHas("Start Windows Pump..."));
    EXPECT_EQ(o.logText().find("secret"), std::string::npos) << "the password never reaches the log";
}

TEST_F(LauncherTest, AttendedLogonScriptFailureShowsTheBox) {
    Outcome o = run(package("fail1603") + " /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 1603);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0], "Quovex Installation Launcher|Setup error: 1603");
}

TEST_F(LauncherTest, FullDiskGives503) {
    if (GetFileAttributesA("Q:\\") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no small drive Q: (mounting needs root)";
    packagetest::removeTree("Q:\\IHTEMP");
    Outcome o = run("/J:" + package("big_stored") + " " + resultArgs() + " /Q /NoSpawnProcess",
                    {"TEMP=Q:\\", "TMP=Q:\\"});
    EXPECT_EQ(o.exitCode, 7) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 7);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 503);
    EXPECT_TRUE(o.logHas("Failed with error: 112"));
    EXPECT_FALSE(o.recorded("fake_setup start"));
    packagetest::removeTree("Q:\\IHTEMP");
}

// --- Links (reparse points) in the unpack folder -----------------------------------

bool isLink(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(LauncherTest, UnpackFolderThatIsALinkIsNeverUsedThroughIt) {
    const std::string links = "C:\\qvlinks";
    if (!isLink(links + "\\t1\\IHTEMP")) GTEST_SKIP() << "no linked unpack folder made by launcher_fixture.sh";
    Outcome o = run("/J:" + package("ok") + " " + resultArgs() + " /Q /NoSpawnProcess",
                    {"TEMP=" + links + "\\t1\\", "TMP=" + links + "\\t1\\"});
    EXPECT_TRUE(o.logHas("is a link; replacing it")) << o.logText();
    EXPECT_TRUE(exists(links + "\\target\\keep.txt")) << "the link's target is never emptied";
    EXPECT_FALSE(exists(links + "\\target\\package.ini")) << "nothing is unpacked through the link";
    if (isLink(links + "\\t1\\IHTEMP")) {
        // The link could not be replaced (Wine removes no links): refused.
        EXPECT_EQ(o.exitCode, 13);
        EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 13);
        EXPECT_TRUE(o.logHas("could not be replaced"));
        EXPECT_FALSE(o.recorded("fake_setup start"));
    } else {
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_TRUE(exists(links + "\\t1\\IHTEMP\\package.ini"));
    }
}

TEST_F(LauncherTest, LinkInsideTheUnpackFolderIsNotFollowed) {
    const std::string links = "C:\\qvlinks";
    if (!isLink(links + "\\t2\\IHTEMP\\linked")) GTEST_SKIP() << "no link made by launcher_fixture.sh";
    Outcome o = run("/J:" + package("ok") + " /Q /NoSpawnProcess",
                    {"TEMP=" + links + "\\t2\\", "TMP=" + links + "\\t2\\"});
    EXPECT_TRUE(o.logHas("Emptying the unpack directory left over")) << o.logText();
    EXPECT_TRUE(exists(links + "\\target\\keep.txt")) << "the link's target is never emptied";
    EXPECT_TRUE(o.recorded("fake_setup end ok 0"));
}

TEST_F(LauncherTest, FolderOthersMayWriteIsReplaced) {
    const std::string t3 = "C:\\qvlinks\\t3\\";
    if (!exists(t3 + "IHTEMP\\setup\\version.dll")) GTEST_SKIP() << "no writable folder made by launcher_fixture.sh";
    Outcome o = run("/J:" + package("ok") + " " + resultArgs() + " /S " + keyArgs() + " /Q /NoSpawnProcess",
                    {"TEMP=" + t3, "TMP=" + t3});
    EXPECT_TRUE(o.logHas("may be written by others; replacing it")) << o.logText();
    EXPECT_FALSE(exists(t3 + "IHTEMP\\setup\\version.dll")) << "the planted file is gone with its folder";
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_TRUE(o.recorded("fake_setup end ok 0"));
}

// A link that a local user plants in the unpack folder between the copy and
// the extraction ("setup" to a folder elsewhere). Wine shows a link to a file
// as a plain file, so links to files cannot be planted here.
struct PlantedLinkCase {
    const char* link;
    const char* target;  // below C:\\qvlinks\\target
};

std::ostream& operator<<(std::ostream& os, const PlantedLinkCase& c) { return os << c.link; }

class PlantedLink : public LauncherTest, public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(PlantedLink, EndsWithTheRefusal) {
    const std::string links = "C:\\qvlinks";
    const std::string to = links + "\\target" + GetParam().target;
    if (!exists(to)) GTEST_SKIP() << "no link target made by launcher_fixture.sh";
    // A temporary folder of its own: Wine removes no folder links, and the
    // fixture's clean-up removes this one without following it.
    const std::string temp = links + "\\plant_" + GetParam().link + "\\";
    CreateDirectoryA(temp.c_str(), nullptr);
    Outcome o = run("/J:" + package("ok") + " " + resultArgs() + " /S " + keyArgs() + " /Q /NoSpawnProcess",
                    {"QV_TOVRIN_PLANT_FROM=" + to, std::string("QV_TOVRIN_PLANT_AS=") + GetParam().link,
                     "TEMP=" + temp, "TMP=" + temp},
                    600000, "tovrin_seam" QV_PROGRAM_SUFFIX ".exe");
    const std::string planted = temp + "IHTEMP\\" + GetParam().link;
    const bool bPlanted = exists(planted);
    ASSERT_TRUE(bPlanted) << "the link was not moved into the unpack folder\n" << o.logText();
    EXPECT_EQ(o.exitCode, 6) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 6);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 301);
    EXPECT_TRUE(o.logHas("Couldn't unpack the package"));
    EXPECT_FALSE(o.recorded("fake_setup start")) << "no setup program runs";
    EXPECT_TRUE(exists(links + "\\target\\keep.txt"));
    EXPECT_FALSE(exists(links + "\\target\\fake_setup.exe")) << "nothing is written through the link";
    EXPECT_EQ(packagetest::readFile(links + "\\target\\keep.txt"), "keep\n");
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLink,
                         ::testing::Values(PlantedLinkCase{"setup", ""}));

// --- Hostile packages ------------------------------------------------------------

struct HostileCase {
    const char* package;
    int exitCode;
    const char* logLine;
    int trapNum = 103;        // TRAPNUM of the /R values
    bool plantKey = false;    // the package's key planted beside the unpack folder, no /K
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.package; }

class HostilePackage : public LauncherTest, public ::testing::WithParamInterface<HostileCase> {};

// Each package ends with its refusal: exit code and /R values, no setup
// program started, nothing written outside the unpack folder, and no value
// of an earlier run left to be read as this run's.
TEST_P(HostilePackage, IsRefusedWithoutEffects) {
    const HostileCase& c = GetParam();
    // Where a member that leaves the unpack folder would land.
    const std::vector<std::string> outside = {tempFolder() + "escape.txt", tempFolder() + "..\\escape.txt",
                                              "C:\\escape.txt", kBin + "\\escape.txt", tempFolder() + "version.dll"};
    for (const std::string& p : outside) DeleteFileA(p.c_str());
    writeTextValue(kResultKey, "DESCRIPTION_ERROR", "earlier run");
    writeTextValue(kResultKey, "TRAPPARAM3", "earlier run");
    const std::string plantedKey = tempFolder() + "admin.pub";
    const std::string certificates = kNamespaceKey + "\\Certificates";
    if (c.plantKey) {
        ASSERT_TRUE(CopyFileA((packagesDir() + "\\other.pub").c_str(), plantedKey.c_str(), FALSE));
        packagetest::writeBinaryValue(certificates, "Admin.pub", packagetest::readFile(kKeyFile));
    }
    Outcome o = run("/J:" + package(c.package) + " " + resultArgs() + " /S " + (c.plantKey ? "" : keyArgs()) +
                    " /Q /NoSpawnProcess");
    if (c.plantKey) {
        DeleteFileA(plantedKey.c_str());
        deleteKey(certificates);
    }
    EXPECT_EQ(o.exitCode, c.exitCode) << o.logText();
    EXPECT_TRUE(o.logHas(c.logLine)) << c.logLine;
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 1);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), c.exitCode);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), c.trapNum);
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    EXPECT_EQ(textOr(kResultKey, "DESCRIPTION_ERROR"), "Internal Tovrn error");
    EXPECT_EQ(textOr(kResultKey, "TRAPPARAM3"), "<absent>") << "a value of an earlier run";
    EXPECT_FALSE(o.recorded("fake_setup start")) << "no setup program runs";
    for (const std::string& p : outside) EXPECT_FALSE(exists(p)) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Packages, HostilePackage,
    ::testing::Values(HostileCase{"escape_parent", 6, "Couldn't unpack the package", 301},
                      HostileCase{"escape_inner", 6, "Couldn't unpack the package", 301},
                      HostileCase{"escape_rooted", 6, "Couldn't unpack the package", 301},
                      HostileCase{"escape_backslash", 6, "Couldn't unpack the package", 301},
                      HostileCase{"escape_drive", 6, "Couldn't unpack the package", 301},
                      HostileCase{"escape_deep", 6, "Couldn't unpack the package", 301},
                      HostileCase{"added", 4, "Error: Can't check hash in QVA signature file."},
                      HostileCase{"changed", 4, "Error: Can't check hash in manifest file."},
                      HostileCase{"otherkey", 4, "Error: Can't check digest signature in QVA file."},
                      HostileCase{"truncated", 6, "Couldn't unpack the package", 301},
                      // Signed, with a member whose deflated data is damaged.
                      HostileCase{"damaged_member", 6, "Couldn't unpack the package", 301},
                      HostileCase{"bomb", 4, "File [BOMB.BIN] is not listed in the manifest"},
                      HostileCase{"bomb_lying", 4, "File [BOMB.BIN] is not listed in the manifest"},
                      HostileCase{"second_entry", 4, "Manifest file refused: it lists the name [setup/fake_setup.exe] twice"},
                      HostileCase{"nul_main", 4, "Manifest file refused: it holds a NUL byte"},
                      HostileCase{"two_names", 4,
                                  "Manifest file refused: it has a second name in the section of [setup/version.dll]"},
                      HostileCase{"listed_twice", 4, "Manifest file refused: it lists the name [DATA/Text.txt] twice"},
                      HostileCase{"nul_sf", 4, "Error: Can't check hash in QVA signature file."},
                      HostileCase{"extra_file", 4, "File [SETUP/VERSION.DLL] is not listed in the manifest"},
                      HostileCase{"main_changed", 4, "Error: Can't check hash in QVA signature file."},
                      HostileCase{"section_changed", 4, "Error: Can't check hash in QVA signature file."},
                      HostileCase{"sf_changed", 4, "Error: Can't check digest signature in QVA file."},
                      HostileCase{"planted_key", 4, "Error: Can't check digest signature in QVA file.", 103, true},
                      // Refused as damaged before anything is written: members
                      // whose data overlaps, two members that come to one
                      // file, device names.
                      HostileCase{"overlap", 6, "Couldn't unpack the package", 301},
                      HostileCase{"duplicate_signed_last", 6, "Couldn't unpack the package", 301},
                      HostileCase{"device_conout", 6, "Refused member name [CONOUT$]", 301},
                      HostileCase{"device_com_sup1", 6, "Couldn't unpack the package", 301},
                      HostileCase{"device_clock", 6, "Refused member name [setup/clock$ .dll]", 301},
                      // Refused by the file check: a folder on the way to no
                      // listed file, a continued name line.
                      HostileCase{"folder_entry", 4, "Folder [SETUP/VERSION.DLL] holds no file listed in the manifest"},
                      HostileCase{"name_continued_long", 4,
                                  "Manifest file refused: it continues a name or digest line with "
                                  "[ nnnnnnnnnnnnnnnnnnnnnnnnnnnnn.txt]"},
                      HostileCase{"name_continued_other", 4,
                                  "Manifest file refused: it continues a name or digest line with [ l]"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.package); });

// Unsigned members with honest sizes, in no manifest entry: one of 64 MiB of
// zeros (deflated to about 64 KB), and 2,000 of one byte. With /S the
// package is refused as the file check refuses it, before any member is
// written: the unpack folder never holds more than the package's own size.
struct UnsignedCase {
    const char* package;
    const char* firstMember;  // the first member of the listing in no manifest entry
};

std::ostream& operator<<(std::ostream& os, const UnsignedCase& c) { return os << c.package; }

// A run with /S whose unpack folder is looked at every 20 ms while the
// launcher runs: the most bytes and files it held at once.
struct WatchedRun {
    Outcome outcome;
    uint64_t packageSize = 0;
    uint64_t largest = 0;
    size_t mostFiles = 0;
    std::set<std::string> seen;  // every file seen there, as listed below the folder
};

class WatchedLauncherTest : public LauncherTest {
protected:
    WatchedRun runWatched(const std::string& pkg, std::vector<std::string> env = {},
                          const char* exe = "tovrin" QV_PROGRAM_SUFFIX ".exe") {
        WatchedRun w;
        w.packageSize = packagetest::fileSize(pkg);
        EXPECT_GT(w.packageSize, 0u);
        std::atomic<bool> running(true);
        std::thread sampler([&] {
            while (running) {
                std::vector<std::string> files;
                w.largest = std::max(w.largest, packagetest::filesBelow(unpackDir(), files));
                w.mostFiles = std::max(w.mostFiles, files.size());
                w.seen.insert(files.begin(), files.end());
                Sleep(20);
            }
        });
        Launcher launcher;
        EXPECT_TRUE(start(launcher, "/J:" + pkg + " " + resultArgs() + " /S " + keyArgs() + " /Q /NoSpawnProcess",
                          std::move(env), exe));
        std::vector<std::string> boxes;
        const int code = launcher.finish(600000, &boxes);
        running = false;
        sampler.join();
        w.outcome = collect(code, boxes);
        return w;
    }

    // Nothing but the package copy was ever in the unpack folder, and
    // nothing is left there.
    void expectNothingWritten(const WatchedRun& w) {
        EXPECT_FALSE(w.outcome.recorded("fake_setup start")) << "no setup program runs";
        EXPECT_FALSE(w.outcome.logHas("UnpackPackage()")) << "nothing is unpacked";
        EXPECT_LE(w.largest, w.packageSize) << "the unpack folder grew past the package's size";
        EXPECT_LE(w.mostFiles, 1u) << "nothing but the package copy";
        std::vector<std::string> left;
        packagetest::filesBelow(unpackDir(), left);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
};

class UnsignedMembers : public WatchedLauncherTest, public ::testing::WithParamInterface<UnsignedCase> {};

TEST_P(UnsignedMembers, AreRefusedBeforeAnythingIsWritten) {
    const UnsignedCase& c = GetParam();
    const std::string pkg = package(c.package);
    const WatchedRun w = runWatched(pkg);
    const Outcome& o = w.outcome;

    EXPECT_EQ(o.exitCode, 4) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 4);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 103);
    EXPECT_TRUE(o.logHas(std::string("File [") + c.firstMember + "] in not listed in the manifest"));
    EXPECT_TRUE(o.logHas(std::string("File [") + c.firstMember + "] is not listed in the manifest"));
    EXPECT_TRUE(o.logHas("VerifyFilesInManifest [ PacketName:'" + pkg + "', UnpackDir:'"));
    expectNothingWritten(w);
}

INSTANTIATE_TEST_SUITE_P(Packages, UnsignedMembers,
                         ::testing::Values(UnsignedCase{"bomb", "BOMB.BIN"},
                                           UnsignedCase{"many_tiny", "TINY00000.BIN"}),
                         [](const ::testing::TestParamInfo<UnsignedCase>& info) {
                             return std::string(info.param.package);
                         });

// Manifests that no signature holds, and manifests or signature files that
// cannot be read, each with a member of 256 MiB (or 3,000 small ones) that
// they would let be written: with /S the package is refused before any
// member is written, the manifest's signature with the signature check's
// result and lines (exit 4, TRAPNUM 103), a file that cannot be read with
// the extraction's (exit 6, TRAPNUM 301).
struct ForgedCase {
    const char* package;
    int exitCode;
    int trapNum;
    const char* logLine;
    const char* detail;  // a further line, or ""
};

std::ostream& operator<<(std::ostream& os, const ForgedCase& c) { return os << c.package; }

class ForgedManifest : public WatchedLauncherTest, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedManifest, IsRefusedBeforeAnythingIsWritten) {
    const ForgedCase& c = GetParam();
    const std::string pkg = package(c.package);
    const WatchedRun w = runWatched(pkg);
    const Outcome& o = w.outcome;

    EXPECT_EQ(o.exitCode, c.exitCode) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 1);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), c.exitCode);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), c.trapNum);
    EXPECT_TRUE(o.logHas(c.logLine)) << c.logLine;
    if (*c.detail) {
        EXPECT_TRUE(o.logHas(c.detail)) << c.detail;
    }
    if (c.trapNum == 103) {
        EXPECT_TRUE(o.logHas("The package didn't pass signature checking"));
        EXPECT_TRUE(o.logHas("CheckSignatureAtFile [ PacketName:'" + pkg + "', UnpackDir:'"));
    } else {
        EXPECT_TRUE(o.logHas("Couldn't unpack the package"));
        EXPECT_TRUE(o.logHas("UnpackPackage [ PacketName:'" + pkg + "', UnpackDir:'"));
        EXPECT_TRUE(o.logHas("' ] Failed with error: 0"));
    }
    expectNothingWritten(w);
}

const char kSignatureFileStep[] = "Error: Can't check hash in QVA signature file.";

INSTANTIATE_TEST_SUITE_P(
    Packages, ForgedManifest,
    ::testing::Values(
        ForgedCase{"forged_section", 4, 103, kSignatureFileStep, ") does not match the manifest"},
        ForgedCase{"forged_unsigned", 4, 103, kSignatureFileStep, "Error: 5 Can't open file ("},
        ForgedCase{"forged_tiny", 4, 103, kSignatureFileStep, ") does not match the manifest"},
        ForgedCase{"otherkey_big", 4, 103, "Error: Can't check digest signature in QVA file.", ""},
        ForgedCase{"manifest_encrypted", 6, 301, "Couldn't open member [META-INF/MANIFEST.MF], error 23", ""},
        ForgedCase{"manifest_method99", 6, 301, "Couldn't open member [META-INF/MANIFEST.MF], error 20", ""},
        ForgedCase{"sf_encrypted", 6, 301, "Couldn't open member [META-INF/admin.sf], error 23", ""}),
    [](const ::testing::TestParamInfo<ForgedCase>& info) { return std::string(info.param.package); });

// Genuinely signed packages with members changed after signing: a listed
// member whose data is a deflate bomb (95 MiB of zeros) recorded as its
// signed 18 bytes or as 0, three and twelve such members, a changed setup
// program behind an unlisted file under META-INF that decodes to 95 MiB
// (recorded as 10 bytes), a listed member missing behind the same, and
// changed members of the largest size held in memory and one byte more, and
// a genuine 20 MB member before a changed setup program or a changed member
// larger than all that is held in memory. With /S the package is refused
// with the digest check's result and lines (exit 4, TRAPNUM 103), and no
// member is written before every member has matched its digest: the changed
// member, the file under META-INF and the genuine member before a changed
// one are never in the unpack folder, which never holds more than the
// package copy and 2 MiB.
struct TamperedCase {
    const char* package;
    const char* logLine;       // the check's line for the member that fails
    const char* neverWritten;  // a member's file that never appears, as listed below the folder
};

std::ostream& operator<<(std::ostream& os, const TamperedCase& c) { return os << c.package; }

class TamperedMember : public WatchedLauncherTest, public ::testing::WithParamInterface<TamperedCase> {};

TEST_P(TamperedMember, IsRefusedBeforeItIsWritten) {
    const TamperedCase& c = GetParam();
    const std::string pkg = package(c.package);
    const WatchedRun w = runWatched(pkg);
    const Outcome& o = w.outcome;

    EXPECT_EQ(o.exitCode, 4) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 1);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 4);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 103);
    EXPECT_TRUE(o.logHas(c.logLine)) << c.logLine;
    EXPECT_TRUE(o.logHas("Error: Can't check hash in manifest file."));
    EXPECT_TRUE(o.logHas("The package didn't pass signature checking"));
    EXPECT_TRUE(o.logHas("CheckSignatureAtFile [ PacketName:'" + pkg + "', UnpackDir:'" + unpackDir() + "' ] Failed"));
    EXPECT_FALSE(o.logHas("Couldn't unpack the package"));
    EXPECT_FALSE(o.recorded("fake_setup start")) << "no setup program runs";
    EXPECT_LE(w.largest, w.packageSize + 2 * 1024 * 1024) << "the unpack folder grew past the package and 2 MiB";
    EXPECT_EQ(w.seen.count(c.neverWritten), 0u) << c.neverWritten << " was written";
}

INSTANTIATE_TEST_SUITE_P(
    Packages, TamperedMember,
    ::testing::Values(
        TamperedCase{"bomb_listed", "Error: file setup/data.txt failed hash check", "setup/data.txt"},
        TamperedCase{"bomb_listed_zero", "Error: file setup/data.txt failed hash check", "setup/data.txt"},
        TamperedCase{"bomb_listed_three", "Error: file setup/data.txt failed hash check", "setup/data.txt"},
        TamperedCase{"bomb_listed_twelve", "Error: file setup/data.txt failed hash check", "setup/data.txt"},
        TamperedCase{"bomb_metainf", "Error: file setup/fake_setup.exe failed hash check", "META-INF/junk.bin"},
        TamperedCase{"bomb_missing", "Error: 6 Can't open file (data/text.txt)", "META-INF/junk.bin"},
        TamperedCase{"edge_held_changed", "Error: file data/held.bin failed hash check", "data/held.bin"},
        TamperedCase{"edge_streamed_changed", "Error: file data/streamed.bin failed hash check",
                     "data/streamed.bin"},
        TamperedCase{"genuine_before_changed", "Error: file setup/fake_setup.exe failed hash check",
                     "data/genuine.bin"},
        TamperedCase{"genuine_before_changed_large", "Error: file data/large.bin failed hash check",
                     "data/genuine.bin"}),
    [](const ::testing::TestParamInfo<TamperedCase>& info) { return std::string(info.param.package); });

// Genuinely signed packages changed after signing in ways that make them
// fail other than by a digest: member names changed (a blank or dots at the
// end of a folder of the name, before '/' or '\\'; three members so renamed),
// which Windows would not write to the file the name says; an unlisted,
// damaged member under META-INF last, alone or behind 95 MiB of zeros or
// behind 300 MiB of zeros recorded as 0xFFFFFFF0. With /S each is refused
// before anything is written: no setup program runs and the unpack folder
// never holds more than the package copy.
struct UnwrittenCase {
    const char* package;
    const char* logLine;
};

std::ostream& operator<<(std::ostream& os, const UnwrittenCase& c) { return os << c.package; }

class RefusedUnwritten : public WatchedLauncherTest, public ::testing::WithParamInterface<UnwrittenCase> {};

TEST_P(RefusedUnwritten, NothingIsWritten) {
    const UnwrittenCase& c = GetParam();
    const std::string pkg = package(c.package);
    const WatchedRun w = runWatched(pkg);
    const Outcome& o = w.outcome;

    EXPECT_EQ(o.exitCode, 6) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 1);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 6);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 301);
    EXPECT_TRUE(o.logHas(c.logLine)) << c.logLine;
    EXPECT_TRUE(o.logHas("Couldn't unpack the package"));
    EXPECT_FALSE(o.logHas("Signature of the package is checked successfully"));
    EXPECT_FALSE(o.recorded("fake_setup start")) << "no setup program runs";
    EXPECT_LE(w.largest, w.packageSize) << "the unpack folder grew past the package's size";
    EXPECT_LE(w.mostFiles, 1u) << "nothing but the package copy: " << ::testing::PrintToString(w.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RefusedUnwritten,
    ::testing::Values(UnwrittenCase{"renamed_blank", "Refused member name [data /text.txt]"},
                      UnwrittenCase{"renamed_blank_backslash", "Refused member name [data \\text.txt]"},
                      UnwrittenCase{"renamed_dots", "Refused member name [data../text.txt]"},
                      UnwrittenCase{"renamed_three", "Refused member name ["},
                      UnwrittenCase{"damaged_unlisted_last", " member [META-INF/zz.bin]"},
                      UnwrittenCase{"junk_then_damaged", " member [META-INF/zz.bin]"},
                      UnwrittenCase{"huge_recorded_then_damaged", "Couldn't read member [META-INF/huge.bin]"}),
    [](const ::testing::TestParamInfo<UnwrittenCase>& info) { return std::string(info.param.package); });

// Another writer of the package copy (the seam program's, as a process
// that may write the unpack folder would be): with /S the copy cannot be
// written from before it is listed until every member is written, so the
// bytes written are the bytes checked. A writer that tries to open the copy
// for writing between the check and the writing is refused, its bytes never
// reach the copy, and the genuine package installs whole. A writer that
// holds the copy open for writing from before the launcher holds it (and
// writes between the check and the writing) makes the package refused
// (exit 6, TRAPNUM 301) before anything is written: the unpack folder never
// holds more than the copy.
const char kSeamExe[] = "tovrin_seam" QV_PROGRAM_SUFFIX ".exe";

TEST_F(WatchedLauncherTest, WriterBetweenTheWalksCannotChangeTheCopy) {
    const std::string pkg = package("edge_sizes");
    const WatchedRun w = runWatched(pkg, {"QV_TOVRIN_WRITER_WRITE_AT=write members"}, kSeamExe);
    const Outcome& o = w.outcome;
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
    EXPECT_TRUE(o.logHas("Writer at [write members]: open for writing failed, error 32")) << o.logText();
    EXPECT_TRUE(o.logHas("Signature of the package is checked successfully"));
    EXPECT_TRUE(o.recorded("fake_setup end edge_sizes 0")) << o.logText();
    const std::string streamed = packagetest::readFile(unpackDir() + "\\data\\streamed.bin");
    EXPECT_EQ(streamed.size(), 32u * 1024 * 1024 + 1);
    EXPECT_EQ(streamed.find_first_not_of('\0'), std::string::npos);
}

// A file written whole and checked, then changed, removed or replaced by
// another process before the setup program starts: the folder itself is
// hashed again before the setup, so the package is refused with the digest
// check's result (exit 4, TRAPNUM 103) and no setup program runs.
struct AlteredCase {
    const char* name;
    const char* file;  // below the unpack folder
    const char* how;   // QV_TOVRIN_ALTER_HOW
    const char* logLine;
};

class AlteredAfterWriting : public WatchedLauncherTest, public ::testing::WithParamInterface<AlteredCase> {};

TEST_P(AlteredAfterWriting, IsRefusedBeforeTheSetup) {
    const AlteredCase& c = GetParam();
    const WatchedRun w = runWatched(
        package("ok"),
        {"QV_TOVRIN_ALTER_AT=written", std::string("QV_TOVRIN_ALTER=") + c.file, std::string("QV_TOVRIN_ALTER_HOW=") + c.how},
        kSeamExe);
    const Outcome& o = w.outcome;
    EXPECT_TRUE(o.logHas(std::string("Altered at [written]: ") + c.how + " " + c.file + " done")) << o.logText();
    EXPECT_EQ(o.exitCode, 4) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 103);
    EXPECT_TRUE(o.logHas(c.logLine)) << c.logLine;
    EXPECT_FALSE(o.recorded("fake_setup start")) << "no setup program runs";
}

INSTANTIATE_TEST_SUITE_P(
    Files, AlteredAfterWriting,
    ::testing::Values(AlteredCase{"changed", "data\\text.txt", "change", "Error: file data/text.txt failed hash check"},
                      AlteredCase{"removed", "data\\text.txt", "remove", "Error: 6 Can't open file (data/text.txt)"},
                      AlteredCase{"setup_replaced", "setup\\fake_setup.exe", "replace",
                                  "Error: file setup/fake_setup.exe failed hash check"}),
    [](const ::testing::TestParamInfo<AlteredCase>& info) { return std::string(info.param.name); });

// The unpack folder moved away and an empty one put at its name, between
// the check and the writing, after the writing or before the setup program:
// the move is refused while the copy is read, the written files are checked
// and the setup programs run, and the package installs with its files where
// they were checked.
class FolderMovedAway : public WatchedLauncherTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FolderMovedAway, CannotMoveTheFilesFromUnderTheCheck) {
    const std::string step = GetParam();
    const WatchedRun w = runWatched(package("ok"), {"QV_TOVRIN_ALTER_AT=" + step, "QV_TOVRIN_ALTER=.", "QV_TOVRIN_ALTER_HOW=move"},
                                    kSeamExe);
    const Outcome& o = w.outcome;
    EXPECT_TRUE(o.logHas("Altered at [" + step + "]: move . failed")) << o.logText();
    EXPECT_TRUE(o.logHas("Moving the unpack folder: error 32")) << o.logText();
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
    EXPECT_TRUE(o.logHas("Signature of the package is checked successfully"));
    EXPECT_TRUE(o.recorded("fake_setup end")) << "the setup program runs";
    EXPECT_EQ(packagetest::readFile(unpackDir() + "\\data\\text.txt").empty(), false);
}

INSTANTIATE_TEST_SUITE_P(Steps, FolderMovedAway, ::testing::Values("write members", "written", "install"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string step = info.param;
                             return step == "write members" ? "between_walks"
                                    : step == "written"     ? "after_writing"
                                                            : "before_setup";
                         });

// The unpack folder emptied after the writing and filled with the files of
// another genuine package (the same signer): the package is refused before
// any setup program runs, as the files are not those checked before.
TEST_F(WatchedLauncherTest, FolderFilledFromAnotherPackageIsRefused) {
    const std::string other = kRoot + "\\other_package";
    packagetest::removeTree(other);
    ASSERT_EQ(run("/J:" + package("two") + " /D:" + other + " /E /Q").exitCode, 0);
    const WatchedRun w = runWatched(package("ok"), {"QV_TOVRIN_ALTER_AT=written", "QV_TOVRIN_ALTER=" + other, "QV_TOVRIN_ALTER_HOW=fill"},
                                    kSeamExe);
    const Outcome& o = w.outcome;
    EXPECT_TRUE(o.logHas("Altered at [written]: fill " + other + " done")) << o.logText();
    EXPECT_EQ(o.exitCode, 4);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 103);
    EXPECT_TRUE(o.logHas("Error: the unpack folder's manifest is not the one of the package checked before the writing"));
    EXPECT_FALSE(o.recorded("fake_setup start")) << "no setup program runs";
    packagetest::removeTree(other);
}

// One that opened the unpack folder to move it before the launcher could
// hold it: the package is refused before anything is read or written.
TEST_F(WatchedLauncherTest, FolderOpenToMoveRefusesThePackageBeforeWriting) {
    const WatchedRun w = runWatched(package("ok"), {"QV_TOVRIN_ALTER_AT=hold folders", "QV_TOVRIN_ALTER=.", "QV_TOVRIN_ALTER_HOW=open_folder"},
                                    kSeamExe);
    const Outcome& o = w.outcome;
    EXPECT_TRUE(o.logHas("Altered at [hold folders]: open_folder . done")) << o.logText();
    EXPECT_EQ(o.exitCode, 6);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 301);
    EXPECT_TRUE(o.logHas("Error: Can't hold the folders of the package copy against renaming, error code: 32"));
    EXPECT_FALSE(o.recorded("fake_setup start")) << "no setup program runs";
    EXPECT_EQ(w.mostFiles, 0u) << "not even the package copy: " << ::testing::PrintToString(w.seen);
}

TEST_F(WatchedLauncherTest, WriterHoldingTheCopyRefusesItBeforeWriting) {
    const std::string pkg = package("edge_sizes");
    const WatchedRun w = runWatched(
        pkg, {"QV_TOVRIN_WRITER_OPEN_AT=hold copy", "QV_TOVRIN_WRITER_WRITE_AT=write members"}, kSeamExe);
    const Outcome& o = w.outcome;
    EXPECT_EQ(o.exitCode, 6) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 6);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 301);
    EXPECT_TRUE(o.logHas("Writer at [hold copy]: open for writing succeeded")) << o.logText();
    EXPECT_TRUE(o.logHas("Error: Can't hold the package copy against writing, error code: 32"));
    EXPECT_FALSE(o.logHas("Signature of the package is checked successfully"));
    EXPECT_FALSE(o.recorded("fake_setup start")) << "no setup program runs";
    EXPECT_LE(w.largest, w.packageSize) << "the unpack folder grew past the package's size";
    EXPECT_LE(w.mostFiles, 1u) << "nothing but the package copy: " << ::testing::PrintToString(w.seen);
}

// Signed packages laid out as other tools write them, and members at the
// edges of what the check before writing holds in memory (one member, all
// members together): with /S each installs, the setup program runs, and
// every file is written whole.
struct WrittenFile {
    const char* name;  // below the unpack folder
    uint32_t size;
    char byte;  // every byte of it
};

struct LayoutCase {
    const char* package;
    const char* setupName;  // the /name: of its setup program
    std::vector<WrittenFile> files;
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) { return os << c.package; }

class PackageLayout : public LauncherTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(PackageLayout, InstallsWithTheSignatureChecked) {
    const LayoutCase& c = GetParam();
    Outcome o = run("/J:" + package(c.package) + " " + resultArgs() + " /S " + keyArgs() + " /Q /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded(std::string("fake_setup end ") + c.setupName + " 0")) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
    EXPECT_TRUE(o.logHas("Signature of the package is checked successfully"));
    // Without /C the unpack folder stays: each file as the package holds it.
    for (const WrittenFile& f : c.files) {
        std::string path = unpackDir() + "\\" + f.name;
        std::replace(path.begin(), path.end(), '/', '\\');
        const std::string bytes = packagetest::readFile(path);
        EXPECT_EQ(bytes.size(), f.size) << f.name;
        EXPECT_EQ(bytes.find_first_not_of(f.byte), std::string::npos) << f.name;
    }
}

const uint32_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(Packages, PackageLayout,
                         ::testing::Values(LayoutCase{"metainf_subfolder", "metainf_subfolder", {}},
                                           LayoutCase{"renamed_backslash", "renamed_backslash", {}},
                                           LayoutCase{"descriptors", "descriptors", {}},
                                           LayoutCase{"zip64_end", "zip64_end", {}},
                                           LayoutCase{"prefixed", "prefixed", {}},
                                           LayoutCase{"second_signer", "second_signer", {}},
                                           LayoutCase{"recorded_small", "recorded_small", {}},
                                           LayoutCase{"edge_sizes",
                                                      "edge_sizes",
                                                      {{"data/first.bin", 32 * kMiB, 0},
                                                       {"data/held.bin", 32 * kMiB, 0},
                                                       {"data/streamed.bin", 32 * kMiB + 1, 0}}},
                                           // Five listed members behind a million empty
                                           // deflate blocks each, which spend the archive's
                                           // decoding budget, before a listed 40 MiB member
                                           // recorded so that decodes to 60 MiB: read as
                                           // recorded when checked and when written alike.
                                           LayoutCase{"budget_spent", "budget_spent", {{"data/big.bin", 40 * kMiB, 0}}},
                                           LayoutCase{"edge_budget",
                                                      "edge_budget",
                                                      {{"data/part0.bin", 24 * kMiB, 0},
                                                       {"data/part1.bin", 24 * kMiB, 0},
                                                       {"data/part2.bin", 24 * kMiB, 0},
                                                       {"data/small.bin", 1024, 's'}}}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::string(info.param.package);
                         });

// Files under META-INF that no manifest entry names (a second signer's
// signature file and block, any other file there) pass the file check, each
// after the line that it is not listed: the signed package installs, with
// /S and without.
struct MetaInfCase {
    const char* package;
    bool checked;             // with /S
    const char* metaInfFile;  // a file of the package under META-INF in no manifest entry
    const char* setupName;    // the /name: of its setup program
};

std::ostream& operator<<(std::ostream& os, const MetaInfCase& c) {
    return os << c.package << (c.checked ? " /S" : "");
}

class MetaInfFiles : public LauncherTest, public ::testing::WithParamInterface<MetaInfCase> {};

TEST_P(MetaInfFiles, PassAndThePackageInstalls) {
    const MetaInfCase& c = GetParam();
    Outcome o = run("/J:" + package(c.package) + " " + resultArgs() + (c.checked ? " /S " + keyArgs() : "") +
                    " /Q /C /NoSpawnProcess");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded(std::string("fake_setup end ") + c.setupName + " 0")) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
    if (c.checked) {
        EXPECT_TRUE(o.logHas(std::string("File [") + c.metaInfFile + "] in not listed in the manifest"));
        EXPECT_FALSE(o.logHas("] is not listed in the manifest"));
        EXPECT_TRUE(o.logHas("Files verfied according to manifest file"));
        EXPECT_TRUE(o.logHas("Signature of the package is checked successfully"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, MetaInfFiles,
    ::testing::Values(MetaInfCase{"second_signer", true, "META-INF/VENDOR.SF", "second_signer"},
                      MetaInfCase{"second_signer", true, "META-INF/VENDOR.RSA", "second_signer"},
                      MetaInfCase{"second_signer", false, "META-INF/VENDOR.SF", "second_signer"},
                      MetaInfCase{"extra_metainf", true, "META-INF/VERSION.DLL", "extra_metainf"}),
    [](const ::testing::TestParamInfo<MetaInfCase>& info) {
        return std::string(info.param.package) + (info.param.checked ? "_S" : "") + "_" +
               std::to_string(info.index);
    });

// Members whose central directory records a smaller size than they decode
// to (the manifest, a signature file, package.ini, the setup program) are
// read and written whole: the package installs, with /S and without.
TEST_F(LauncherTest, SizesRecordedSmallerInstall) {
    for (bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "/S" : "without /S");
        Outcome o = run("/J:" + package("recorded_small") + " " + resultArgs() + (checked ? " /S " + keyArgs() : "") +
                        " /Q /C /NoSpawnProcess");
        EXPECT_EQ(o.exitCode, 0) << o.logText();
        EXPECT_TRUE(o.recorded("fake_setup end recorded_small 0")) << o.logText();
        EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
        if (checked) {
            EXPECT_TRUE(o.logHas("Signature of the package is checked successfully")) << o.logText();
        }
    }
}

// A program under META-INF that package.ini names passes the file check
// like every file there, but with /S a setup program must be a file of the
// manifest: it never runs.
TEST_F(LauncherTest, ProgramUnderMetaInfNeverRuns) {
    Outcome o = run("/J:" + package("metainf_program") + " " + resultArgs() + " /S " + keyArgs() +
                    " /Q /NoSpawnProcess");
    EXPECT_TRUE(o.logHas("Files verfied according to manifest file")) << o.logText();
    EXPECT_TRUE(o.logHas("Signature of the package is checked successfully"));
    EXPECT_TRUE(o.logHas("\\META-INF\\run.exe] is not a file of the manifest"));
    EXPECT_FALSE(o.recorded("fake_setup start")) << "the program under META-INF never runs";
    EXPECT_EQ(o.exitCode, 12) << "refused like a missing program";
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 1);
}

// --- End of session, exceptions, two launchers -----------------------------------

TEST_F(LauncherTest, EndOfSessionDuringASetup) {
    Launcher launcher;
    ASSERT_TRUE(start(launcher, "/J:" + package("slow") + " " + resultArgs() + " /Q /C /NoSpawnProcess"));
    ASSERT_TRUE(waitForRecord("fake_setup start slow"));
    HWND window = launcher.hiddenWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, WM_QUERYENDSESSION, 0, 0) & 0xFFFF, 1);
    SendMessageA(window, WM_ENDSESSION, TRUE, 0);
    // Windows ends the process once the handler has returned.
    launcher.finish(0, nullptr);
    Outcome o = collect(0, {});
    EXPECT_TRUE(o.logHas("Get WINDOWS session shutdown message")) << o.logText();
    EXPECT_TRUE(o.logHas("The current Windows session is being ended"));
    EXPECT_TRUE(o.logHas("Exit from EndSession handler..."));
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 12);
    EXPECT_FALSE(o.logHas("Cleanup [")) << "no cleaning while the session ends";
}

TEST_F(LauncherTest, CancelledEndOfSessionKeepsInstalling) {
    Launcher launcher;
    ASSERT_TRUE(start(launcher, "/J:" + package("pause") + " /Q /NoSpawnProcess"));
    ASSERT_TRUE(waitForRecord("fake_setup start pause"));
    HWND window = launcher.hiddenWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, WM_QUERYENDSESSION, 0, 0) & 0xFFFF, 1);
    SendMessageA(window, WM_ENDSESSION, FALSE, 0);
    int code = launcher.finish(600000, nullptr);
    Outcome o = collect(code, {});
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.logHas("Got WM_QUERYENDSESSION message"));
    EXPECT_FALSE(o.logHas("Get WINDOWS session shutdown message"));
    EXPECT_FALSE(o.logHas("The current Windows session is being ended"));
    EXPECT_TRUE(o.recorded("fake_setup end pause 0")) << "the setup was awaited to its end";
    EXPECT_TRUE(o.logHas("Exit code from RunInstall() thread == 0"));
}

struct SeamCase {
    const char* name;
    const char* package;
    std::vector<std::string> env;
    const char* logLine;
    const char* extraArgs = "";
    DWORD miniDumpType = 0;     // a dump asked for under the debug key
    bool valuesWritten = true;  // false: every registry write faults, only ResultReady comes
    const char* dumpWriter = nullptr;  // the stand-in dump writer's mode, in the launcher's folder
};
// logLine null: the end that needs nothing of the process (its heap locked
// at the fault), which promises the values and the exit code, no log line.

class InstallThreadException : public LauncherTest, public ::testing::WithParamInterface<SeamCase> {};

// Whatever ends the install thread, in the launcher's own code, in the C
// runtime or in the archive library, in a log line's write (the logger's
// locks held), by a stack overflow in frames of any size (also with a dump
// asked for, also one whose writer never ends), by a fault with little stack
// left, also after a setup that failed, and a second fault in the report of
// the first, abort(), a fault with the process heap's lock held: result 99
// with its report in the log, exit code 14, and under /R the internal
// error's values (and no parameters of a set cut short) and ResultReady.
TEST_P(InstallThreadException, Ends99AndTheProcessEnds) {
    const SeamCase& c = GetParam();
    const std::string debugKey = "SOFTWARE\\Ostrand\\Quovex\\QVSetup\\Debug\\TOVRN";
    const std::string dumps = kRoot + "\\dumps";
    if (c.miniDumpType) {
        CreateDirectoryA(dumps.c_str(), nullptr);
        packagetest::writeValue(debugKey, "MiniDumpType", REG_DWORD, &c.miniDumpType, sizeof c.miniDumpType);
        writeTextValue(debugKey, "MiniDumpDirectory", dumps);
    }
    // The dump writer gets the time it needs (Wine's own takes up to 20 s
    // on a busy machine); the bound itself is the crash test's.
    std::vector<std::string> env = c.env;
    const std::string writer = kBin + "\\dbghelp.dll";
    if (c.dumpWriter) {
        // A writer that never ends within its bound of 1 s.
        ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_DBGHELP_DLL).c_str(), writer.c_str(), FALSE));
        char overrides[512] = "";
        GetEnvironmentVariableA("WINEDLLOVERRIDES", overrides, sizeof overrides);
        env.push_back(std::string("WINEDLLOVERRIDES=") + overrides + (overrides[0] ? ";" : "") + "dbghelp=n,b");
        env.push_back(std::string("QV_FAKE_DBGHELP=") + c.dumpWriter);
        env.push_back("QV_TOVRIN_DUMP_WAIT_MS=1000");
    } else if (c.miniDumpType) {
        env.push_back("QV_TOVRIN_DUMP_WAIT_MS=600000");
    }
    Outcome o = run("/J:" + package(c.package) + " " + resultArgs() + " /Q /NoSpawnProcess " + c.extraArgs, env,
                    900000, "tovrin_seam" QV_PROGRAM_SUFFIX ".exe");
    if (c.miniDumpType) deleteKey(debugKey);
    if (c.dumpWriter) DeleteFileA(writer.c_str());
    EXPECT_EQ(o.exitCode, 14) << o.logText();
    if (c.logLine) {
        EXPECT_TRUE(o.logHas(c.logLine)) << o.logText();
        // The thread's own result, or the main thread's note that the system
        // ended it (overflows, faults with almost no stack left).
        EXPECT_TRUE(o.logHas("Exit code from RunInstall() thread == 99") ||
                    o.logHas("The install thread ended without its result"));
        EXPECT_TRUE(o.logHas("Exit from WinMain()..."));
    }
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    if (c.miniDumpType) {
        // A dump that was written is named in the report and is one.
        std::vector<std::string> files;
        findFiles(dumps, "Mini", files);
        for (const std::string& file : files) {
            EXPECT_TRUE(o.logHas("MiniDump File: " + file)) << file;
            EXPECT_EQ(packagetest::readFile(file).substr(0, 4), "MDMP") << file;
        }
        // A dump given up leaves no file once the launcher has ended.
        if (c.dumpWriter) {
            EXPECT_TRUE(files.empty()) << files.front();
        }
        packagetest::removeTree(dumps);
    }
    if (!c.valuesWritten) return;
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 1);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 14);
    EXPECT_EQ(dwordOr(kResultKey, "OPERATION"), 9);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 99);
    EXPECT_EQ(textOr(kResultKey, "TRAPOID"), std::string(TrapEnterpriseOid) + ".11");
    EXPECT_EQ(textOr(kResultKey, "DESCRIPTION_ERROR"), "Internal Tovrn error");
    EXPECT_EQ(dwordOr(kResultKey, "TRAPPARAMNUM"), -1);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPPARAM0"), -1);
}

const char kFaultLine[] = "RunInstall() Failed down with SE_Exception, \nModule: tovrin_seam" QV_PROGRAM_SUFFIX ".exe\n"
                          "Exception Code:  ACCESS_VIOLATION (C0000005)";
const char kReportLine[] = "RunInstall() Failed down with SE_Exception, \nModule: tovrin_seam" QV_PROGRAM_SUFFIX ".exe\n";
const char kOverflowLine[] = "RunInstall() Failed down with SE_Exception, \nModule: tovrin_seam" QV_PROGRAM_SUFFIX ".exe\n"
                             "Exception Code:  STACK_OVERFLOW (C00000FD)";

INSTANTIATE_TEST_SUITE_P(
    Seams, InstallThreadException,
    ::testing::Values(SeamCase{"FAULT_AT", "ok", {"QV_TOVRIN_FAULT_AT=unpack"}, kFaultLine},
                      SeamCase{"FAULT_AT_install", "ok", {"QV_TOVRIN_FAULT_AT=install"}, kFaultLine},
                      SeamCase{"RuntimeFault", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=runtime"},
                               kFaultLine},
                      SeamCase{"ArchiveFault", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=archive"},
                               kFaultLine},
                      SeamCase{"THROW_AT", "ok", {"QV_TOVRIN_THROW_AT=report"}, "RunInstall() Failed down with Exception"},
                      // A setup's own code passes through; 99 after it does not.
                      SeamCase{"ThrowAfterFailedSetup", "fail1603", {"QV_TOVRIN_THROW_AT=report"},
                               "RunInstall() Failed down with Exception"},
                      // The logger's lock and the log file's mutex held at the fault.
                      SeamCase{"LogWriteFault", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=logwrite"},
                               kFaultLine},
                      SeamCase{"LogRuntimeFault", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=logruntime"}, kFaultLine},
                      SeamCase{"StackOverflow", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=overflow"},
                               kOverflowLine},
                      SeamCase{"StackOverflowWithDump", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=overflow"}, kReportLine, "", 1},
                      // The run's own set cut short after its parameter count.
                      SeamCase{"FaultInTheRunsValues", "otherkey",
                               {"QV_TOVRIN_FAULT_AT=report", "QV_TOVRIN_FAULT_KIND=registry:8"}, kFaultLine,
                               "/S /K:C:\\qvlaunch\\admin.pub"},
                      // A second fault: in the report's own code, in its first registry write, in every one.
                      SeamCase{"FaultAgainInTheReport", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_AGAIN=report"},
                               kFaultLine},
                      // The first log line after the fault faults again: that line is lost.
                      SeamCase{"FaultAgainInTheLog", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_AGAIN=logwrite"},
                               "Exit code from RunInstall() thread == 99"},
                      SeamCase{"FaultAgainInTheRegistry", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_AGAIN=registry"}, kFaultLine},
                      // Locks and second faults together.
                      SeamCase{"FaultUnderTheGuiLock", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=guilock"},
                               kReportLine},
                      SeamCase{"LogWriteFaultThenRegistryFault", "ok",
                               {"QV_TOVRIN_FAULT_AT=install", "QV_TOVRIN_FAULT_KIND=logwrite",
                                "QV_TOVRIN_FAULT_AGAIN=registry"},
                               kReportLine},
                      SeamCase{"OverflowThenFaultInTheReport", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=overflow", "QV_TOVRIN_FAULT_AGAIN=report"},
                               kOverflowLine},
                      SeamCase{"FaultInEveryRegistryWrite", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_AGAIN=registry-always"}, kFaultLine, "",
                               0, false},
                      // Overflows in frames of any size, also with a dump asked for; faults with
                      // little stack left: the report is made where there is stack for it.
                      SeamCase{"OverflowInSmallFrames", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=overflow:8"}, kOverflowLine},
                      SeamCase{"OverflowInMidFrames", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=overflow:3000"}, kOverflowLine},
                      SeamCase{"OverflowInSmallFramesWithDump", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=overflow:8"}, kReportLine, "",
                               1},
                      SeamCase{"FaultWith12KBOfStackLeft", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=lowstack:12"}, kFaultLine},
                      SeamCase{"FaultWith40KBOfStackLeft", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=lowstack:40"}, kFaultLine},
                      // A dump writer that never ends: given up after its bound, no file left.
                      SeamCase{"DumpGivenUp", "ok", {"QV_TOVRIN_FAULT_AT=unpack"}, kFaultLine, "", 1, true, "hang"},
                      SeamCase{"FaultWith3KBOfStackLeft", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=lowstack:3"}, kReportLine},
                      // abort() ends the run as an exception does.
                      SeamCase{"AbortOnTheInstallThread", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=abort"},
                               "RunInstall() Failed down with Exception"},
                      SeamCase{"PureCallOnTheInstallThread", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=purecall"},
                               "RunInstall() Failed down with Exception"},
                      // The process heap's lock held at the fault: no thread started after it runs.
                      SeamCase{"FaultWithTheHeapLocked", "ok",
                               {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_KIND=heaplock",
                                "QV_TOVRIN_CRASH_END_WAIT_MS=20000"},
                               nullptr}),
    [](const ::testing::TestParamInfo<SeamCase>& info) { return std::string(info.param.name); });

// A launcher ended from outside while its dump is being written (Wine's
// writer takes many seconds) leaves no dump file behind: an empty or
// partial one would pass for a dump.
TEST_F(LauncherTest, EndedDuringItsDumpLeavesNoFile) {
    const std::string debugKey = "SOFTWARE\\Ostrand\\Quovex\\QVSetup\\Debug\\TOVRN";
    const std::string dumps = kRoot + "\\dumps";
    CreateDirectoryA(dumps.c_str(), nullptr);
    const DWORD type = 1;
    packagetest::writeValue(debugKey, "MiniDumpType", REG_DWORD, &type, sizeof type);
    writeTextValue(debugKey, "MiniDumpDirectory", dumps);
    Launcher launcher;
    ASSERT_TRUE(start(launcher, "/J:" + package("ok") + " " + resultArgs() + " /Q /NoSpawnProcess",
                      {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_DUMP_WAIT_MS=600000"},
                      "tovrin_seam" QV_PROGRAM_SUFFIX ".exe"));
    // Ended as soon as the dump's file is there (bounded only against a hang).
    std::vector<std::string> during;
    for (const ULONGLONG end = GetTickCount64() + 300000; during.empty() && GetTickCount64() < end; Sleep(5))
        findFiles(dumps, "Mini", during);
    TerminateProcess(launcher.process(), 255);
    WaitForSingleObject(launcher.process(), 60000);
    std::vector<std::string> files;
    findFiles(dumps, "Mini", files);
    deleteKey(debugKey);
    packagetest::removeTree(dumps);
    ASSERT_EQ(during.size(), 1u) << "no dump was begun";
    EXPECT_TRUE(files.empty()) << files.front() << ", " << packagetest::readFile(files.front()).size() << " bytes";
}

// Holds a handle to the installation semaphore for a test, so that the
// object outlives the launchers: a unit a launcher takes and never gives
// back stays taken.
class SemaphoreWatch {
public:
    SemaphoreWatch() : handle_(CreateSemaphoreW(nullptr, 1, 1, kInstallSemaphoreName)) {}
    ~SemaphoreWatch() {
        if (handle_) CloseHandle(handle_);
    }
    // The unit is free (and stays so).
    bool isFree() const {
        if (!handle_ || WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return false;
        ReleaseSemaphore(handle_, 1, nullptr);
        return true;
    }

private:
    HANDLE handle_;
};

// The setup programs the fake recorded as started have all ended.
bool setupsEnded(const Outcome& o) {
    for (const std::string& r : o.records) {
        size_t at = r.find("pid=");
        if (r.find("fake_setup start") == std::string::npos || at == std::string::npos) continue;
        HANDLE setup = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(r.substr(at + 4)));
        if (!setup) continue;
        const bool bEnded = WaitForSingleObject(setup, 0) == WAIT_OBJECT_0;
        CloseHandle(setup);
        if (!bEnded) return false;
    }
    return true;
}

struct OtherThreadCase {
    const char* name;
    const char* package;
    std::vector<std::string> env;
    bool ownValues;  // the run's own values were complete before the fault
    // Shown as Windows older than Vista, without /Q: the progress dialog in
    // the launcher's own process.
    bool inProcessDialog = false;
    // The fault's report in the log (null: the end that needs nothing of the
    // process, the heap locked at the fault, promises no log line).
    const char* logLine = "Failed down with SE_Exception, \nModule: tovrin_seam" QV_PROGRAM_SUFFIX ".exe\n"
                          "Exception Code:  ACCESS_VIOLATION (C0000005)";
    // The fault came before the unpack: no file unpacked, no setup started.
    bool nothingStarts = false;
    DWORD miniDumpType = 0;  // a dump asked for under the debug key (Wine's writer)
};

const char kAbnormalEndLine[] = "Failed down with SE_Exception, \nModule: tovrin_seam" QV_PROGRAM_SUFFIX ".exe\n"
                                "Exception Code:  (unknown) (40000015)";
const char kDumpedFaultLine[] = "Failed down with SE_Exception, \nModule: tovrin_seam" QV_PROGRAM_SUFFIX ".exe\n"
                                "MiniDump File: ";

class OtherThreadFault : public LauncherTest, public ::testing::WithParamInterface<OtherThreadCase> {};

// A fault on any thread of the installing launcher but the install thread
// (the hidden window's procedure on the main thread, the registry-watch
// thread, any other), also while the run's values are held for the caller,
// also std::terminate, abort() and a pure virtual call there, also with the process heap's lock
// held: exit code 14, the fault's report in the log, under /R the internal
// error's values with ResultReady (the run's own when they were complete),
// the semaphore's unit given back, no setup program left running; once the
// fault is seen no step of the run starts (nothing unpacked, no setup, none
// of the run's own values), also while a dump is written.
TEST_P(OtherThreadFault, EndsTheLauncherWith99) {
    const OtherThreadCase& c = GetParam();
    SemaphoreWatch semaphore;
    const std::string debugKey = "SOFTWARE\\Ostrand\\Quovex\\QVSetup\\Debug\\TOVRN";
    const std::string dumps = kRoot + "\\dumps";
    std::vector<std::string> env = c.env;
    if (c.miniDumpType) {
        CreateDirectoryA(dumps.c_str(), nullptr);
        packagetest::writeValue(debugKey, "MiniDumpType", REG_DWORD, &c.miniDumpType, sizeof c.miniDumpType);
        writeTextValue(debugKey, "MiniDumpDirectory", dumps);
        env.push_back("QV_TOVRIN_DUMP_WAIT_MS=600000");
    }
    const std::string versionKey = "Software\\Wine\\AppDefaults\\tovrin_seam" QV_PROGRAM_SUFFIX ".exe";
    if (c.inProcessDialog) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, versionKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("winxp"), 6);
        RegCloseKey(key);
    }
    Outcome o = run("/J:" + package(c.package) + " " + resultArgs() + (c.inProcessDialog ? "" : " /Q") +
                        " /NoSpawnProcess",
                    env, 900000, "tovrin_seam" QV_PROGRAM_SUFFIX ".exe");
    if (c.inProcessDialog) RegDeleteTreeA(HKEY_CURRENT_USER, versionKey.c_str());
    if (c.miniDumpType) {
        deleteKey(debugKey);
        packagetest::removeTree(dumps);
    }
    EXPECT_EQ(o.exitCode, 14) << o.logText();
    if (c.logLine) {
        EXPECT_TRUE(o.logHas(c.logLine)) << o.logText();
        EXPECT_TRUE(o.logHas("Exit from WinMain()..."));
    }
    if (c.nothingStarts) {
        EXPECT_FALSE(packagetest::exists(unpackDir() + "\\PACKAGE.INI")) << "unpacked after the fault";
        for (const std::string& r : o.records) EXPECT_EQ(r.find("fake_setup start"), std::string::npos) << r;
    }
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), c.ownValues ? 0 : 1);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), c.ownValues ? 0 : 14);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), c.ownValues ? 0 : 99);
    if (!c.ownValues) {
        EXPECT_EQ(textOr(kResultKey, "TRAPOID"), std::string(TrapEnterpriseOid) + ".11");
        EXPECT_EQ(textOr(kResultKey, "DESCRIPTION_ERROR"), "Internal Tovrn error");
    }
    EXPECT_TRUE(semaphore.isFree()) << "the semaphore's unit was not given back";
    EXPECT_TRUE(setupsEnded(o)) << "a setup program still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Threads, OtherThreadFault,
    ::testing::Values(
        OtherThreadCase{"MainWindowProcedure", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=main"}, false},
        OtherThreadCase{"WatchThreadDuringTheSetup", "slow", {"QV_TOVRIN_FAULT_AT=watch"}, false},
        OtherThreadCase{"NewThreadDuringTheSetup", "slow", {"QV_TOVRIN_FAULT_AT=install", "QV_TOVRIN_FAULT_THREAD=thread"},
                        false},
        OtherThreadCase{"MainWindowProcedureDuringTheHold", "ok",
                        {"QV_TOVRIN_FAULT_AT=hold", "QV_TOVRIN_FAULT_THREAD=main"}, true},
        OtherThreadCase{"OtherThreadDuringTheHold", "ok", {"QV_TOVRIN_FAULT_AT=hold", "QV_TOVRIN_FAULT_THREAD=thread"},
                        true},
        // Two threads at once; the logger's locks held by the faulting thread; a second
        // fault in the report of the first.
        OtherThreadCase{"TwoThreadsAtOnce", "ok", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=both"}, false},
        OtherThreadCase{"MainThreadInALogWrite", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=main", "QV_TOVRIN_FAULT_KIND=logwrite"},
                        false},
        OtherThreadCase{"MainThreadThenFaultInTheReport", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=main", "QV_TOVRIN_FAULT_AGAIN=report"},
                        false},
        OtherThreadCase{"ProgressDialogProcedure", "slow", {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=dialog"},
                        false, true},
        // Seen before a step: that step and every later one never start, also when the
        // report waits for a dump.
        OtherThreadCase{"MainThreadBeforeTheUnpack", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=main", "QV_TOVRIN_FAULT_SEEN_FIRST=1"},
                        false, false, OtherThreadCase{}.logLine, true},
        OtherThreadCase{"NewThreadBeforeTheSemaphoreWait", "ok",
                        {"QV_TOVRIN_FAULT_AT=semaphore", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_SEEN_FIRST=1"},
                        false, false, OtherThreadCase{}.logLine, true},
        // Before the command line is parsed (the instance's kind not known yet), and so
        // before the install thread exists: it never takes the semaphore's unit.
        OtherThreadCase{"NewThreadDuringTheCommandLineParse", "ok",
                        {"QV_TOVRIN_FAULT_AT=parse", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_SEEN_FIRST=1"},
                        false, false, OtherThreadCase{}.logLine, true},
        OtherThreadCase{"MainThreadBeforeTheUnpackWithADump", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=main", "QV_TOVRIN_FAULT_SEEN_FIRST=1"},
                        false, false, kDumpedFaultLine, true, 1},
        // Ends without a fault: std::terminate (called, or by a throw out of a noexcept
        // function) and abort().
        OtherThreadCase{"TerminateOnANewThread", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_KIND=terminate"},
                        false, false, kAbnormalEndLine},
        OtherThreadCase{"ThrowOutOfNoexceptOnANewThread", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_KIND=noexcept"},
                        false, false, kAbnormalEndLine},
        OtherThreadCase{"AbortOnTheMainThread", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=main", "QV_TOVRIN_FAULT_KIND=abort"},
                        false, false, kAbnormalEndLine},
        OtherThreadCase{"AbortOnANewThreadDuringTheSetup", "slow",
                        {"QV_TOVRIN_FAULT_AT=install", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_KIND=abort"},
                        false, false, kAbnormalEndLine},
        // A pure virtual function called through the runtime.
        OtherThreadCase{"PureCallOnANewThread", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_KIND=purecall"},
                        false, false, kAbnormalEndLine},
        OtherThreadCase{"PureCallOnTheMainThread", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=main", "QV_TOVRIN_FAULT_KIND=purecall"},
                        false, false, kAbnormalEndLine},
        // A fault whose dispatch has begun (its filter not reached yet) while the run's
        // values are written: before the first value, before ResultReady. None of the
        // run's own stands; the internal error's do.
        OtherThreadCase{"NewThreadAsTheValuesBegin", "ok",
                        {"QV_TOVRIN_FAULT_AT=values", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_HELD=1"},
                        false},
        OtherThreadCase{"MainThreadAsTheValuesBegin", "ok",
                        {"QV_TOVRIN_FAULT_AT=values", "QV_TOVRIN_FAULT_THREAD=main", "QV_TOVRIN_FAULT_HELD=1"},
                        false},
        OtherThreadCase{"NewThreadBeforeResultReady", "ok",
                        {"QV_TOVRIN_FAULT_AT=ready", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_HELD=1"},
                        false},
        // The process heap's lock held at the fault.
        OtherThreadCase{"NewThreadWithTheHeapLocked", "ok",
                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_KIND=heaplock",
                         "QV_TOVRIN_CRASH_END_WAIT_MS=20000"},
                        false, false, nullptr}),
    [](const ::testing::TestParamInfo<OtherThreadCase>& info) { return std::string(info.param.name); });

// A machine fault that system code raises and handles itself on another
// thread (a probe of a pointer) is no crash: the installation goes on.
TEST_F(LauncherTest, FaultHandledBySystemCodeOnAnotherThreadIsNoCrash) {
    Outcome o = run("/J:" + package("ok") + " " + resultArgs() + " /Q /NoSpawnProcess",
                    {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=thread", "QV_TOVRIN_FAULT_KIND=handled"}, 900000,
                    "tovrin_seam" QV_PROGRAM_SUFFIX ".exe");
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded("fake_setup start ok")) << o.logText();
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
}

// The main thread ended without a fault (ExitThread in the hidden window's
// procedure, TerminateThread from another thread) while the install thread
// works: the installation ends as usual, its values stand their hold, and
// the process ends with the installation's exit code, the semaphore's unit
// given back.
struct MainThreadEndCase {
    const char* name;
    std::vector<std::string> env;
};

class MainThreadEnd : public LauncherTest, public ::testing::WithParamInterface<MainThreadEndCase> {};

TEST_P(MainThreadEnd, TheProcessEndsAfterTheInstallation) {
    SemaphoreWatch semaphore;
    Launcher launcher;
    ASSERT_TRUE(start(launcher, "/J:" + package("ok") + " " + resultArgs() + " /Q /NoSpawnProcess", GetParam().env,
                      "tovrin_seam" QV_PROGRAM_SUFFIX ".exe"));
    std::vector<std::string> boxes;
    // Bounded only against a hang.
    Outcome o = collect(launcher.finish(600000, &boxes), boxes);
    EXPECT_EQ(o.exitCode, 0) << o.logText();
    EXPECT_TRUE(o.recorded("fake_setup start ok")) << o.logText();
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    EXPECT_EQ(dwordOr(kResultKey, "STATUS"), 0);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 0);
    EXPECT_TRUE(semaphore.isFree()) << "the semaphore's unit was not given back";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MainThreadEnd,
    ::testing::Values(MainThreadEndCase{"ExitThreadInTheWindowProcedure",
                                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=main",
                                         "QV_TOVRIN_FAULT_KIND=exitthread"}},
                      MainThreadEndCase{"ExitThreadDuringTheHold",
                                        {"QV_TOVRIN_FAULT_AT=hold", "QV_TOVRIN_FAULT_THREAD=main",
                                         "QV_TOVRIN_FAULT_KIND=exitthread"}},
                      MainThreadEndCase{"TerminatedFromAnotherThread",
                                        {"QV_TOVRIN_FAULT_AT=unpack", "QV_TOVRIN_FAULT_THREAD=thread",
                                         "QV_TOVRIN_FAULT_KIND=terminatemain"}}),
    [](const ::testing::TestParamInfo<MainThreadEndCase>& info) { return std::string(info.param.name); });

// A crash's internal error after an earlier run's complete values: they are
// cleared first, none of them is mixed into the 99, and ResultReady is made
// anew (its time is the crash's), also when the values are written plainly.
class CrashAfterAnEarlierRun : public LauncherTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CrashAfterAnEarlierRun, MixesNothingIn) {
    ASSERT_EQ(run("/J:" + package("fail1603") + " " + resultArgs() + " /Q /NoSpawnProcess").exitCode, 1603);
    ASSERT_EQ(textOr(kResultKey, "UID"), "U-1");
    std::vector<std::string> env = {"QV_TOVRIN_FAULT_AT=semaphore", "QV_TOVRIN_FAULT_THREAD=thread"};
    if (std::string(GetParam()) == "plainly") env.push_back("QV_TOVRIN_FAULT_AGAIN=report");
    FILETIME started = {};
    GetSystemTimeAsFileTime(&started);
    Launcher launcher;
    ASSERT_TRUE(start(launcher, "/J:" + package("ok") + " " + resultArgs() + " /Q /NoSpawnProcess", env,
                      "tovrin_seam" QV_PROGRAM_SUFFIX ".exe"));
    std::vector<std::string> boxes;
    EXPECT_EQ(launcher.finish(600000, &boxes), 14);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 99);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 14);
    EXPECT_EQ(textOr(kResultKey, "UID"), "<absent>") << "the earlier run's UID was mixed in";
    HKEY ready = nullptr;
    FILETIME written = {};
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kResultKey + "\\ResultReady").c_str(), 0,
                            KEY_QUERY_VALUE | KEY_WOW64_32KEY, &ready),
              ERROR_SUCCESS);
    RegQueryInfoKeyA(ready, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     &written);
    RegCloseKey(ready);
    EXPECT_GE(CompareFileTime(&written, &started), 0) << "ResultReady is the earlier run's";
}

INSTANTIATE_TEST_SUITE_P(Crash, CrashAfterAnEarlierRun, ::testing::Values("reported", "plainly"));

// A fault on another thread of a launcher that still waits for the
// semaphore: its internal error's values come only once it holds it, after
// those of the launcher that held it have stood for their caller.
TEST_F(LauncherTest, CrashWhileWaitingLeavesTheFirstsResults) {
    Launcher first, second;
    ASSERT_TRUE(start(first, "/J:" + package("pause", "first") + " " + resultArgs() + " /Q /NoSpawnProcess"));
    ASSERT_TRUE(waitForRecord("fake_setup start pause"));
    ASSERT_TRUE(start(second, "/J:" + package("ok", "second") + " " + resultArgs() + " /Q /NoSpawnProcess",
                      {"QV_TOVRIN_FAULT_AT=semaphore", "QV_TOVRIN_FAULT_THREAD=thread"},
                      "tovrin_seam" QV_PROGRAM_SUFFIX ".exe"));
    ASSERT_TRUE(waitForResultReady());
    expectValuesStand({{"TRAPNUM", 0}});
    std::vector<std::string> boxes;
    EXPECT_EQ(first.finish(600000, &boxes), 0);
    EXPECT_EQ(second.finish(600000, &boxes), 14);
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), 99);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 14);
}

// A run's complete values stand their whole hold for the caller whatever
// happens during it (a fault on another thread, an exception on the install
// thread, an end by the system): a launcher waiting for the semaphore
// meanwhile, or started after the first's end, clears them only after.
struct HoldCase {
    const char* name;
    std::vector<std::string> env;
    int firstExit = 14;
    // The second launcher starts once the first has ended (no launcher
    // waited: it makes the semaphore anew and holds it at once).
    bool secondAfterTheFirst = false;
    // The second launcher's seam (none: the shipped launcher), exit code
    // and TRAPNUM at the end.
    std::vector<std::string> secondEnv = {};
    int secondExit = 0;
    long long lastTrapNum = 0;
};

class CrashDuringTheHold : public LauncherTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(CrashDuringTheHold, LeavesTheValuesTheirTime) {
    const HoldCase& c = GetParam();
    Launcher first, second;
    ASSERT_TRUE(start(first, "/J:" + package("pause", "first") + " " + resultArgs() + " /Q /NoSpawnProcess", c.env,
                      "tovrin_seam" QV_PROGRAM_SUFFIX ".exe"));
    ASSERT_TRUE(waitForRecord("fake_setup start pause"));
    std::vector<std::string> boxes;
    if (!c.secondAfterTheFirst) {
        ASSERT_TRUE(start(second, "/J:" + package("ok", "second") + " " + resultArgs() + " /Q /NoSpawnProcess"));
    }
    ASSERT_TRUE(waitForResultReady());
    if (c.secondAfterTheFirst) {
        EXPECT_EQ(first.finish(600000, &boxes), c.firstExit);
        ASSERT_TRUE(start(second, "/J:" + package("ok", "second") + " " + resultArgs() + " /Q /NoSpawnProcess",
                          c.secondEnv,
                          c.secondEnv.empty() ? "tovrin" QV_PROGRAM_SUFFIX ".exe"
                                              : "tovrin_seam" QV_PROGRAM_SUFFIX ".exe"));
    }
    expectValuesStand({{"STATUS", 0}, {"EXIT_CODE", 0}, {"OPERATION", 9}, {"TRAPNUM", 0}});
    if (!c.secondAfterTheFirst) {
        EXPECT_EQ(first.finish(600000, &boxes), c.firstExit);
    }
    EXPECT_EQ(second.finish(600000, &boxes), c.secondExit);
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), c.lastTrapNum);
}

INSTANTIATE_TEST_SUITE_P(
    Hold, CrashDuringTheHold,
    ::testing::Values(HoldCase{"MainThreadFault", {"QV_TOVRIN_FAULT_AT=hold", "QV_TOVRIN_FAULT_THREAD=main"}},
                      HoldCase{"InstallThreadThrow", {"QV_TOVRIN_THROW_AT=hold"}},
                      // Ended by the system at once (no handler of its own runs), holding the
                      // semaphore's unit: the next launcher makes the semaphore anew.
                      HoldCase{"FailFast",
                               {"QV_TOVRIN_FAULT_AT=hold", "QV_TOVRIN_FAULT_KIND=fastfail"},
                               static_cast<int>(0xC0000602),
                               true},
                      // The next launcher faults on another thread before its semaphore wait:
                      // the internal error's values come after the first's hold too.
                      HoldCase{"FailFastThenAFaultingLauncher",
                               {"QV_TOVRIN_FAULT_AT=hold", "QV_TOVRIN_FAULT_KIND=fastfail"},
                               static_cast<int>(0xC0000602),
                               true,
                               {"QV_TOVRIN_FAULT_AT=semaphore", "QV_TOVRIN_FAULT_THREAD=thread"},
                               14,
                               99},
                      // ... also when its report faults again (the values written plainly).
                      HoldCase{"FailFastThenALauncherWhoseReportFaults",
                               {"QV_TOVRIN_FAULT_AT=hold", "QV_TOVRIN_FAULT_KIND=fastfail"},
                               static_cast<int>(0xC0000602),
                               true,
                               {"QV_TOVRIN_FAULT_AT=semaphore", "QV_TOVRIN_FAULT_THREAD=thread",
                                "QV_TOVRIN_FAULT_AGAIN=report"},
                               14,
                               99}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// A launcher waiting for the semaphore while the first one crashes clears
// nothing before the crash's values have stood as long as a run's own.
TEST_F(LauncherTest, CrashResultsStandBeforeTheNextLauncher) {
    Launcher first, second;
    ASSERT_TRUE(start(first, "/J:" + package("pause", "first") + " " + resultArgs() + " /Q /NoSpawnProcess",
                      {"QV_TOVRIN_FAULT_AT=report"}, "tovrin_seam" QV_PROGRAM_SUFFIX ".exe"));
    ASSERT_TRUE(waitForRecord("fake_setup start pause"));
    ASSERT_TRUE(start(second, "/J:" + package("ok", "second") + " " + resultArgs() + " /Q /NoSpawnProcess"));
    ASSERT_TRUE(waitForResultReady());
    expectValuesStand({{"TRAPNUM", 99}, {"EXIT_CODE", 14}});
    std::vector<std::string> boxes;
    EXPECT_EQ(first.finish(600000, &boxes), 14);
    EXPECT_EQ(second.finish(600000, &boxes), 0);
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), 0);
}

// ResultReady tells a caller that its values are complete: a second launcher
// with the same /R key, started while the first holds them after writing,
// leaves them alone until it holds the semaphore itself (also one that fails
// before its install thread starts); then its own values come.
struct SecondLauncherCase {
    const char* name;
    const char* extraArgs;  // of the second launcher
    int exitCode;           // its exit code, and EXIT_CODE at the end
    long long trapNum;      // TRAPNUM at the end
    const char* logLine;    // a line of its log
    bool lineLogged;
};

class SecondLauncher : public LauncherTest, public ::testing::WithParamInterface<SecondLauncherCase> {};

TEST_P(SecondLauncher, LeavesTheFirstsResults) {
    const SecondLauncherCase& c = GetParam();
    Launcher first, second;
    ASSERT_TRUE(start(first, "/J:" + package("ok", "first") + " " + resultArgs() + " /Q /NoSpawnProcess"));
    ASSERT_TRUE(waitForResultReady());
    // The first waits five seconds after writing, with the semaphore held.
    ASSERT_TRUE(start(second, "/J:" + package("ok", "second") + " " + resultArgs() + " /Q /NoSpawnProcess" +
                                  c.extraArgs));
    expectValuesStand({{"STATUS", 0}, {"EXIT_CODE", 0}, {"OPERATION", 9}, {"TRAPNUM", 0}});
    std::vector<std::string> boxes;
    EXPECT_EQ(first.finish(600000, &boxes), 0);
    EXPECT_EQ(second.finish(600000, &boxes), c.exitCode);
    // The second's own values and ResultReady, written after its clearing.
    EXPECT_TRUE(keyExists(kResultKey + "\\ResultReady"));
    EXPECT_EQ(dwordOr(kResultKey, "EXIT_CODE"), c.exitCode);
    EXPECT_EQ(dwordOr(kResultKey, "TRAPNUM"), c.trapNum);
    Outcome o = collect(0, boxes);
    EXPECT_EQ(o.logHas(c.logLine), c.lineLogged) << c.logLine << "\n" << o.logText();
}

INSTANTIATE_TEST_SUITE_P(
    WhileTheFirstHoldsItsValues, SecondLauncher,
    ::testing::Values(
        SecondLauncherCase{"Installing", "", 0, 0, "The earlier results are not cleared", false},
        // A folder below a file cannot be made: WinMain's error path.
        SecondLauncherCase{"FailingEarly", " /E /D:C:\\qvlaunch\\bin\\tovrin" QV_PROGRAM_SUFFIX ".exe\\sub", 13, 300,
                           "Waiting for the queue semaphore before the results are written", true}),
    [](const ::testing::TestParamInfo<SecondLauncherCase>& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, TwoLaunchersTakeTurns) {
    // The first holds the semaphore while its setup runs for 3 s; the
    // second waits, then installs.
    Launcher first, second;
    ASSERT_TRUE(start(first, "/J:" + package("pause", "first") + " /Q /NoSpawnProcess"));
    ASSERT_TRUE(waitForRecord("fake_setup start pause"));
    ASSERT_TRUE(start(second, "/J:" + package("ok", "second") + " /Q /NoSpawnProcess"));
    std::vector<std::string> boxes;
    EXPECT_EQ(first.finish(600000, &boxes), 0);
    EXPECT_EQ(second.finish(600000, &boxes), 0);
    Outcome o = collect(0, boxes);
    // Records in time order: the second setup starts after the first ended.
    int firstReply = -1, secondStart = -1;
    for (size_t i = 0; i < o.records.size(); ++i) {
        if (o.records[i].find("fake_setup end pause 0") != std::string::npos) firstReply = static_cast<int>(i);
        if (o.records[i].find("fake_setup start ok") != std::string::npos) secondStart = static_cast<int>(i);
    }
    EXPECT_GE(firstReply, 0) << o.logText();
    EXPECT_GT(secondStart, firstReply);
    // The second found the first's folder and emptied it only once it held
    // the semaphore: after the first's setup had ended.
    std::string firstFinished, emptied;
    for (const auto& line : o.log) {
        const std::string at = line.text.substr(0, 23);
        if (line.message.find("finished") != std::string::npos && line.message.find("Process for ") == 0 &&
            (firstFinished.empty() || at < firstFinished))
            firstFinished = at;
        if (line.message.find("Emptying the unpack directory left over") != std::string::npos) emptied = at;
    }
    // Each has its own pipe and events.
    EXPECT_FALSE(o.logHas("Error create"));
    EXPECT_FALSE(firstFinished.empty()) << o.logText();
    EXPECT_FALSE(emptied.empty());
    EXPECT_GE(emptied, firstFinished);
}

}  // namespace
