// The channel handler as the plugin host runs it, against the settings-store,
// verifier and plugin-host doubles and a scripted install.exe; and its
// commands in-process where the installer's wait is replaced.
#include "application.h"

#include "fakes/fake_recorder.h"

#include <qvtest/support.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using qvtest::readFile;
using qvtest::windowsPath;
using qvtest::writeFile;
using Records = std::vector<std::string>;
using Settings = std::vector<std::pair<const char*, const char*>>;

const wchar_t kNs[] = L"brelt";
// Ends in the name held by kNs; the fixture builds this namespace's keys below it and deletes the
// whole tree.
const wchar_t kNsKey[] = L"SOFTWARE\\Quovex\\NS\\brelt";
const wchar_t kLoggingKey[] = L"SOFTWARE\\Quovex\\LUMO\\Logging";
// One level above the key the handler reads, so deleting this tree removes everything a test put
// there.
const wchar_t kDebugKey[] = L"SOFTWARE\\Quovex_Debug";

// The variables that script the doubles. The list is cleared before and after each test, because
// child processes inherit the environment; a variable left out of it would carry its script into
// the next test.
const char* const kScriptVariables[] = {
    "QV_HALDEN_OPEN_ERROR",   "QV_HALDEN_HANDLE",          "QV_HALDEN_BOOL",           "QV_HALDEN_GET_ERROR",
    "QV_MEREX2_CREATE_ERROR", "QV_MEREX2_NAMESPACE_ERROR", "QV_MEREX2_MANIFEST_ERROR", "QV_MEREX2_ACL_ERROR",
    "QV_MEREX2_VERIFY_RESULT", "QV_MEREX2_LOG_MESSAGE",   "QV_VANTOR_STOP_RESULT",    "QV_VANTOR_START_RESULT",
    "QV_INSTALL_CHECK_EXIT",  "QV_INSTALL_EXIT",           "QV_INSTALL_SLEEP_MS", "QV_INSTALL_CHECK_SLEEP_MS",
};

// Keeps only the low byte of each character, which is enough for the ASCII paths and names used
// here.
std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += static_cast<char>(c);
    return out;
}

// Creates the key with its parents if needed, in the 32-bit view. The assertion returns from this
// helper only; the calling test goes on.
void setText(HKEY hive, const std::wstring& key, const wchar_t* name, const std::wstring& value)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating NUL: "brelt" is stored as (5 + 1) * 2 = 12
    // bytes.
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
}

// Works like setText but always under the local machine hive.
void setDword(const std::wstring& key, const wchar_t* name, DWORD value)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(h);
}

// A key that cannot be opened is passed over, so the call does not fail when there is nothing to
// delete.
void deleteValue(const std::wstring& key, const wchar_t* name)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &h) == ERROR_SUCCESS) {
        RegDeleteValueW(h, name);
        RegCloseKey(h);
    }
}

// A key with everything below it, in the 32-bit view.
void deleteTree(const std::wstring& key)
{
    qvtest::deleteKeyTree(key);
}

// Position of the first record that starts with the prefix, or -1. Records are in call order, so
// tests compare two positions to prove which call came first.
int indexOf(const Records& records, const std::string& prefix)
{
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

// Counts by the same prefix rule as indexOf, for calls that must happen an exact number of times.
int countOf(const Records& records, const std::string& prefix)
{
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const std::string& r) {
        return r.compare(0, prefix.size(), prefix) == 0;
    }));
}

// What the plugin host sees of one run: the exit code, and the output with carriage returns
// removed.
struct HostRun {
    DWORD exitCode;
    std::string output;
};

// A handler copy in a folder that is the install path of the namespace
// "brelt", whose delay-load keys name the doubles; a package folder with the
// scripted installer; a private log root with every level enabled.
class Handler : public testing::Test {
protected:
    void SetUp() override
    {
        // The counter and the process id together give each test its own folder, also when several
        // test programs run at once.
        static int counter = 0;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        root_ = std::wstring(temp) + L"qvbrel_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                std::to_wstring(++counter);
        bin_ = root_ + L"\\bin";
        pkg_ = root_ + L"\\pkg";
        logs_ = root_ + L"\\logs";
        // The root comes first, since CreateDirectoryW makes only the last part of a path.
        for (const std::wstring& folder : {root_, bin_, pkg_, logs_})
            CreateDirectoryW(folder.c_str(), nullptr);
        exe_ = bin_ + L"\\qv_brel_channel_handler" QV_PROGRAM_SUFFIX ".exe";
        ASSERT_TRUE(CopyFileW(windowsPath(QV_HANDLER_EXE).c_str(), exe_.c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(windowsPath(QV_INSTALLER_EXE).c_str(), (pkg_ + L"\\install.exe").c_str(), FALSE));

        // Clears what an aborted earlier run may have left behind.
        deleteTree(kNsKey);
        // The handler's folder is registered as this namespace's install path, which is how the
        // copied program comes to run as "brelt".
        setText(HKEY_LOCAL_MACHINE, std::wstring(kNsKey) + L"\\Tellwyn", L"InstallPath", bin_ + L"\\");
        const std::wstring delayLoad = std::wstring(kNsKey) + L"\\LUMO\\DelayLoad";
        // These three values lead the handler's delay loading to the doubles. Tests delete one of
        // them to make that DLL fail to load.
        setText(HKEY_LOCAL_MACHINE, delayLoad, L"qv_lumo_halden_32.dll", windowsPath(QV_HALDEN_DLL));
        setText(HKEY_LOCAL_MACHINE, delayLoad, L"merex2ns32.dll", windowsPath(QV_MEREX2_DLL));
        setText(HKEY_LOCAL_MACHINE, delayLoad, L"qv_vantor_api_32.dll", windowsPath(QV_VANTOR_DLL));

        rootPath_.reset(new qvtest::RegistryValue(HKEY_LOCAL_MACHINE, kLoggingKey, L"RootPath"));
        rootPath_->setText(logs_);
        setDword(std::wstring(kLoggingKey) + L"\\brel", L"LogLevel", 6);

        for (const char* name : kScriptVariables)
            SetEnvironmentVariableA(name, nullptr);
        calls_ = root_ + L"\\calls.log";
        state_ = root_ + L"\\plugin.state";
        // The plugin starts out as running; installer records then show the state found during
        // each run.
        writeFile(state_, "running");
        // Handler, doubles and scripted installer inherit this path, so their calls end up in one
        // ordered record.
        SetEnvironmentVariableW(L"QV_FAKE_LOG", calls_.c_str());
        SetEnvironmentVariableW(L"QV_VANTOR_STATE", state_.c_str());
    }

    void TearDown() override
    {
        for (const char* name : kScriptVariables)
            SetEnvironmentVariableA(name, nullptr);
        SetEnvironmentVariableW(L"QV_FAKE_LOG", nullptr);
        SetEnvironmentVariableW(L"QV_VANTOR_STATE", nullptr);
        deleteTree(kNsKey);
        deleteTree(kDebugKey);
        deleteTree(std::wstring(kLoggingKey) + L"\\brel");
        rootPath_.reset();
        // With an error code, remove_all does not throw when a file cannot be deleted, such as a
        // program that is still running.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(root_), ignored);
    }

    void set(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }
    void set(const Settings& settings)
    {
        for (const auto& s : settings)
            set(s.first, s.second);
    }

    // Plays the plugin host: takes the exit code, then what the handler
    // printed, without waiting for the end of the output (an installer left
    // running keeps the pipe open).
    HostRun run(const std::wstring& arguments)
    {
        // The program path is quoted because the temporary folder may hold blanks. Empty arguments
        // add nothing, not even a blank.
        std::wstring line = L"\"" + exe_ + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        // The handler itself returns 0 or 1, so this value cannot pass for its answer when the
        // start fails.
        HostRun result = {0xDEAD, std::string()};
        const qvtest::PipedProcess handler = qvtest::startPiped(line);
        if (!handler.started) {
            ADD_FAILURE() << "handler not started: " << GetLastError();
            return result;
        }
        // Waiting before reading works because the handler prints at most one short line, which
        // does not fill the pipe.
        EXPECT_EQ(WaitForSingleObject(handler.info.hProcess, 60000), WAIT_OBJECT_0);
        GetExitCodeProcess(handler.info.hProcess, &result.exitCode);
        CloseHandle(handler.info.hProcess);
        CloseHandle(handler.info.hThread);
        DWORD available = 0;
        // Takes only what is already there. The handler has ended by now, so its own output is
        // complete, and a read without the peek could block while another process holds the pipe.
        while (PeekNamedPipe(handler.output, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::string chunk(available, '\0');
            DWORD read = 0;
            ReadFile(handler.output, &chunk[0], available, &read, nullptr);
            result.output.append(chunk.data(), read);
        }
        CloseHandle(handler.output);
        // Drops the carriage returns of Windows line ends, so expectations can be written with
        // "\n" alone.
        result.output.erase(std::remove(result.output.begin(), result.output.end(), '\r'), result.output.end());
        return result;
    }

    HostRun install(const std::wstring& folder, const std::wstring& version = L"7.0.1")
    {
        // Quoting matters for a folder that ends in a backslash: without the doubling, that
        // backslash would escape the closing quote.
        return run(L"install brel-win " + version + L" " + quoteArgument(folder));
    }

    Records records() const { return qv::fake::readRecords(calls_); }
    // The folder and file name follow from the names that wmain gives to the logger, below the
    // private root path.
    std::string log() const { return readFile(logs_ + L"\\Quovex\\NS\\brelt\\Log\\brel\\channel_handler.log"); }

    // Waits until a scripted installer left running has ended.
    void awaitRecord(const std::string& prefix)
    {
        // Tries for about 10 seconds, 200 times 50 ms, and then returns without a failure; the
        // expectations after it notice a record that never came.
        for (int i = 0; i < 200 && indexOf(records(), prefix) < 0; ++i)
            Sleep(50);
    }

    std::wstring root_, bin_, pkg_, logs_, exe_, calls_, state_;
    std::unique_ptr<qvtest::RegistryValue> rootPath_;
};

// --- command lines ----------------------------------------------------------

class CommandLines : public Handler, public testing::WithParamInterface<const wchar_t*> {};

// Such a command line must do nothing but log the version: no output, and no call into any of the
// doubles.
TEST_P(CommandLines, AnyOtherCommandLineExitsOneSilently)
{
    std::wstring arguments = GetParam();
    // The package path is known only at run time, so the parameters carry a placeholder of five
    // characters that is replaced here.
    const size_t at = arguments.find(L"<pkg>");
    if (at != std::wstring::npos)
        arguments.replace(at, 5, pkg_);
    const HostRun r = run(arguments);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(records().empty());
    const std::string text = log();
    EXPECT_NE(text.find(" I: Binary version: " QV_BREL_VERSION ", compilation time: "), std::string::npos) << text;
    // The version line carries no function name, so the absence of these words shows that neither
    // command was entered.
    EXPECT_EQ(text.find("wmain"), std::string::npos) << text;
    EXPECT_EQ(text.find("handle"), std::string::npos) << text;
}

// Covers wrong letter case, too few and too many arguments, another channel and an unknown word.
// The lines with a package folder would install if their one mistake were overlooked.
INSTANTIATE_TEST_SUITE_P(Lines, CommandLines, testing::Values(
    L"", L"init extra", L"INIT", L"Init", L"install", L"install brel-win 1.0", L"install brel-mac 1.0 <pkg>",
    L"install brel-win 1.0 <pkg> extra", L"Install brel-win 1.0 <pkg>", L"init brel-win", L"status"));

// --- init -------------------------------------------------------------------

struct InitCase {
    const char* label;
    // The byte and the error code that the store double gives back for the flag.
    const char* value;
    const char* error;
    const char* output;
    const char* logged;     // a fragment of the log
    // An empty text switches this check off.
    const char* notLogged;  // must not appear
};

class Init : public Handler, public testing::WithParamInterface<InitCase> {};

// Compares the complete list of store calls, so an extra or missing call fails as well as a wrong
// answer.
TEST_P(Init, AnswersFromTheActivationFlag)
{
    const InitCase& c = GetParam();
    set("QV_HALDEN_BOOL", c.value);
    set("QV_HALDEN_GET_ERROR", c.error);
    const HostRun r = run(L"init");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.output, c.output);
    Records expected = {"LumoHalden_DelayLoadInitialize",
                        "LumoHalden_OpenHandle ns=brelt user=S-1-5-18 client=brel-channel-handler",
                        "LumoHalden_GetBool handle=4660 key=windows.brelwick.activated default=0"};
    // The handler asks for an error text only when the code is neither success (0) nor value not
    // found (10).
    if (std::string(c.error) != "0" && std::string(c.error) != "10")
        expected.push_back(std::string("LumoHalden_ErrorAsString ") + c.error);
    // The handle is closed however the read went.
    expected.push_back("LumoHalden_CloseHandle handle=4660");
    EXPECT_EQ(records(), expected);
    const std::string text = log();
    EXPECT_NE(text.find(" I: handleInitCall: Subscribing to channel"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    if (*c.notLogged) {
        EXPECT_EQ(text.find(c.notLogged), std::string::npos) << text;
    }
}

// OtherByte shows that only 1 counts as true. NotFound and Unreadable return a 1 together with an
// error, so they fail if the handler trusts the value without looking at the error.
INSTANTIATE_TEST_SUITE_P(Flags, Init, testing::Values(
    InitCase{"Set", "1", "0", "subscribe brel-win\n", "Subscribing to channel", "activated, subscribing"},
    InitCase{"Cleared", "0", "0", "", " I: handleInitCall: Plugin isn't activated, subscribing will be skipped.", ""},
    InitCase{"OtherByte", "2", "0", "", "Plugin isn't activated", ""},
    InitCase{"NotFound", "1", "10", "", " D: ::GetHaldenValue: Value 'windows.brelwick.activated' not found", "*E"},
    InitCase{"Unreadable", "1", "5", "",
             "*E: ::GetHaldenValue: Failed to read value 'windows.brelwick.activated': halden error 5", ""}),
    [](const testing::TestParamInfo<InitCase>& info) { return std::string(info.param.label); });

// The expected list ends without a close, because a failed open gives handle 0.
TEST_F(Handler, InitWithAStoreThatDoesNotOpen)
{
    set("QV_HALDEN_OPEN_ERROR", "7");
    const HostRun r = run(L"init");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(records(), (Records{"LumoHalden_DelayLoadInitialize",
                                  "LumoHalden_OpenHandle ns=brelt user=S-1-5-18 client=brel-channel-handler",
                                  "LumoHalden_ErrorAsString 7"}));
    const std::string text = log();
    // This message is logged without a function name, so the text follows the level directly.
    EXPECT_NE(text.find("] *E: Failed to open halden handle. Error: halden error 7\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("*E: handleInitCall: Halden is unreachable, subscribing will be skipped."), std::string::npos);
}

// With its delay-load value gone the DLL cannot load. The run must end like an unopened store,
// with no call recorded.
TEST_F(Handler, InitWithoutTheStoreDll)
{
    deleteValue(std::wstring(kNsKey) + L"\\LUMO\\DelayLoad", L"qv_lumo_halden_32.dll");
    const HostRun r = run(L"init");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(records().empty());
    const std::string text = log();
    EXPECT_NE(text.find("*E: ::CreateHalden: Failed to delay load qv_lumo_halden_32.dll 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Halden is unreachable"), std::string::npos);
}

// --- install ----------------------------------------------------------------

struct InstallCase {
    const char* label;
    // Variables to set for this case; an empty list leaves the doubles at their defaults.
    Settings settings;
    int status;
    bool checked;       // the check run happened
    bool stopped;       // a stop was asked for
    bool installed;     // the installation ran
    // The plugin state that the installer must find while it runs; unused when it does not run.
    const char* pluginDuringInstall;
    bool started;       // a start was asked for
    const char* logged;
};

class Install : public Handler, public testing::WithParamInterface<InstallCase> {};

// Checks the status line and then the order of calls: check, stop, installation, start. The exit
// code is 0 for each outcome, so only the output tells them apart.
TEST_P(Install, StatusFollowsTheOutcome)
{
    const InstallCase& c = GetParam();
    set(c.settings);
    const HostRun r = install(pkg_);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.output, "status " + std::to_string(c.status) + "\n");
    if (c.installed)
        awaitRecord("install.exe end install");
    const Records calls = records();
    const int check = indexOf(calls, "install.exe run=check");
    const int stop = indexOf(calls, "QvVantorApi_StopPlugin");
    const int runStart = indexOf(calls, "install.exe run=install");
    const int runEnd = indexOf(calls, "install.exe end install");
    const int start = indexOf(calls, "QvVantorApi_StartPlugin");
    EXPECT_EQ(check >= 0, c.checked);
    EXPECT_EQ(stop >= 0, c.stopped);
    EXPECT_EQ(runStart >= 0, c.installed);
    EXPECT_EQ(start >= 0, c.started);
    // Positions are compared only where the calls are expected, since a missing call has position
    // -1 and would make the comparison meaningless.
    if (c.stopped) {
        EXPECT_LT(check, stop);
    }
    if (c.installed) {
        EXPECT_LT(stop, runStart);
        // The plugin may start only after the installer has ended.
        EXPECT_LT(runEnd, start);
        EXPECT_NE(calls[runStart].find(std::string("plugin=") + c.pluginDuringInstall), std::string::npos)
            << calls[runStart];
    }
    // A failed installation is not tried again within the same run.
    EXPECT_LE(countOf(calls, "install.exe run=install"), 1);
    const std::string text = log();
    EXPECT_NE(text.find(" I: wmain: Installing version 7.0.1 from " + narrow(pkg_)), std::string::npos) << text;
    EXPECT_NE(text.find(" I: handleInstallCall: Checking integrity..."), std::string::npos);
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
}

const char kStopped[] = "stopped";
const char kRunning[] = "running";

// Exit codes 3, 7 and 20 come back as they are, while 5 and -1 become 2. PluginAbsent installs
// with the plugin state still "running" and nevertheless asks for a start. StopRefused must not
// ask for one, and in the StartFails cases the installer's status stays.
INSTANTIATE_TEST_SUITE_P(Outcomes, Install, testing::Values(
    InstallCase{"Succeeded", {}, 1, true, true, true, kStopped, true, " I: executeInstaller: Installation succeeded."},
    InstallCase{"Exit3", {{"QV_INSTALL_EXIT", "3"}}, 3, true, true, true, kStopped, true,
                "*E: executeInstaller: Installation failed. Error code: 3\r\n"},
    InstallCase{"Exit7", {{"QV_INSTALL_EXIT", "7"}}, 7, true, true, true, kStopped, true, "Error code: 7\r\n"},
    InstallCase{"Exit20", {{"QV_INSTALL_EXIT", "20"}}, 20, true, true, true, kStopped, true, "Error code: 20\r\n"},
    InstallCase{"Exit5", {{"QV_INSTALL_EXIT", "5"}}, 2, true, true, true, kStopped, true, "Error code: 5\r\n"},
    InstallCase{"ExitMinus1", {{"QV_INSTALL_EXIT", "-1"}}, 2, true, true, true, kStopped, true,
                "Error code: 4294967295\r\n"},
    InstallCase{"NothingToInstall", {{"QV_INSTALL_CHECK_EXIT", "0"}}, 1, true, false, false, "", false,
                " I: handleInstallCall: There is no need to install"},
    InstallCase{"CheckSaysNeeded", {{"QV_INSTALL_CHECK_EXIT", "-5"}}, 1, true, true, true, kStopped, true,
                "Installation succeeded."},
    InstallCase{"VerificationFails", {{"QV_MEREX2_VERIFY_RESULT", "4"}}, 10, false, false, false, "", false,
                "*E: checkIntegrity: Merex2 verification failed. Result: merex2 error 4"},
    InstallCase{"VerifierNotCreated", {{"QV_MEREX2_CREATE_ERROR", "9"}}, 2, false, false, false, "", false,
                "*E: handleInstallCall: Type: qv::BaseException, Reason: Failed to init merex2. Error: 'merex2 "
                "error 9, Function: checkIntegrity, File: "},
    InstallCase{"NamespaceRefused", {{"QV_MEREX2_NAMESPACE_ERROR", "8"}}, 2, false, false, false, "", false,
                "Reason: Failed to set merex2 namespace. Error: 'merex2 error 8, Function: checkIntegrity"},
    InstallCase{"ManifestNotCreated", {{"QV_MEREX2_MANIFEST_ERROR", "6"}}, 2, false, false, false, "", false,
                "Reason: Failed to create merex2 manifest. Error: 'merex2 error 6, Function: checkIntegrity"},
    InstallCase{"StopRefused", {{"QV_VANTOR_STOP_RESULT", "5"}}, 2, true, true, false, "", false,
                "Reason: Unable to stop the brel plugin. Error code: 5, Function: PluginStopGuard::PluginStopGuard"},
    InstallCase{"PluginAbsent", {{"QV_VANTOR_STOP_RESULT", "3"}}, 1, true, true, true, kRunning, true,
                ".W: PluginStopGuard::PluginStopGuard: The brel plugin isn't present, skip"},
    InstallCase{"StartFails", {{"QV_VANTOR_START_RESULT", "7"}}, 1, true, true, true, kStopped, true,
                ".W: PluginStopGuard::~PluginStopGuard: Unable to start the brel plugin. Error code:7\r\n"},
    InstallCase{"StartFailsAfterFailedRun", {{"QV_VANTOR_START_RESULT", "7"}, {"QV_INSTALL_EXIT", "20"}}, 20, true,
                true, true, kStopped, true, "Unable to start the brel plugin. Error code:7"}),
    [](const testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.label); });

// The folder is tested before the verifier DLL is loaded, so not even its loading call is
// recorded.
TEST_F(Handler, MissingFolderFailsTheIntegrityCheckWithoutTheVerifier)
{
    const std::wstring missing = root_ + L"\\nothing-here";
    const HostRun r = install(missing);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.output, "status 10\n");
    EXPECT_TRUE(records().empty());
    const std::string text = log();
    EXPECT_NE(text.find("*E: checkIntegrity: Package path: " + narrow(missing) + " doesn't exist."), std::string::npos)
        << text;
    EXPECT_NE(text.find("*E: handleInstallCall: Integrity check failed"), std::string::npos);
}

// The package still passes verification first, since the installer is looked for only afterwards.
// The plugin host is left alone.
TEST_F(Handler, PackageWithoutInstallerIsSkipped)
{
    DeleteFileW((pkg_ + L"\\install.exe").c_str());
    const HostRun r = install(pkg_);
    EXPECT_EQ(r.output, "status 3\n");
    const Records calls = records();
    EXPECT_GE(indexOf(calls, "merex2_verify_manifest"), 0);
    EXPECT_EQ(indexOf(calls, "QvVantorApi"), -1);
    EXPECT_NE(log().find("*E: handleInstallCall: Expected installation file doesn't exist, skip that version."),
              std::string::npos);
}

// A verifier that does not load gives status 2, not the 10 of a failed verification.
TEST_F(Handler, VerifierDllMissing)
{
    deleteValue(std::wstring(kNsKey) + L"\\LUMO\\DelayLoad", L"merex2ns32.dll");
    const HostRun r = install(pkg_);
    EXPECT_EQ(r.output, "status 2\n");
    EXPECT_TRUE(records().empty());
    EXPECT_NE(log().find("Reason: Failed to delay load 'merex2ns32.dll' from namespace 'brelt'. Error code:1, "
                         "Function: checkIntegrity"),
              std::string::npos)
        << log();
}

// The API is loaded by the stop guard, after the check run. Its exception must therefore prevent
// the installation but not the check.
TEST_F(Handler, PluginHostApiMissing)
{
    deleteValue(std::wstring(kNsKey) + L"\\LUMO\\DelayLoad", L"qv_vantor_api_32.dll");
    const HostRun r = install(pkg_);
    EXPECT_EQ(r.output, "status 2\n");
    EXPECT_EQ(indexOf(records(), "install.exe run=install"), -1);
    EXPECT_NE(log().find("Reason: Failed to delay load 'qv_vantor_api_32.dll' from namespace 'brelt'. Error code:1, "
                         "Function: DelayLoadVantorApi"),
              std::string::npos)
        << log();
}

TEST_F(Handler, VerifierCallsAndPluginCallsInOrder)
{
    const HostRun r = install(pkg_);
    EXPECT_EQ(r.output, "status 1\n");
    awaitRecord("install.exe end install");
    Records verifier, host;
    // Sorts the calls by double using the lengths of the two prefixes, 6 and 11, so that each
    // sequence can be compared as a whole.
    for (const std::string& call : records()) {
        if (call.compare(0, 6, "merex2") == 0)
            verifier.push_back(call);
        if (call.compare(0, 11, "QvVantorApi") == 0)
            host.push_back(call);
    }
    const std::string folder = narrow(pkg_);
    // Also fixes the clean-up order: the manifest context is destroyed before the verifier
    // context.
    EXPECT_EQ(verifier, (Records{"merex2_dll_donothing", "merex2_create", "merex2_set_namespace_wchar ns=brelt",
                                 "merex2_set_log_callback_wchar callback=set user=0",
                                 "merex2_manifest_context_create_wchar folder=" + folder + " manifest=" + folder +
                                     "\\brel-win.mf publisher=qvc services publisher brelwick windows",
                                 "merex2_ignore_filename_wchar name=brel-win.mf", "merex2_verify_manifest 0 0 0 0",
                                 "merex2_manifest_context_destroy", "merex2_destroy"}));
    EXPECT_EQ(host, (Records{"QvVantorApi_Initialize",
                             "QvVantorApi_StopPlugin ns=brelt reserved=0 plugin=BrelHandlerPlugin wait=1",
                             "QvVantorApi_StartPlugin ns=brelt reserved=0 plugin=BrelHandlerPlugin wait=1"}));
    const std::string text = log();
    EXPECT_NE(text.find(" I: PluginStopGuard::PluginStopGuard: Stopping brel plugin 'BrelHandlerPlugin' ..."),
              std::string::npos);
    EXPECT_NE(text.find(" I: PluginStopGuard::~PluginStopGuard: Starting brel plugin 'BrelHandlerPlugin' ..."),
              std::string::npos);
}

TEST_F(Handler, FailedVerificationDestroysBothContextsManifestFirst)
{
    set("QV_MEREX2_VERIFY_RESULT", "4");
    install(pkg_);
    const Records calls = records();
    // With fewer than two records the index is out of range and at() throws, which fails the test
    // without reading past the list.
    EXPECT_EQ(calls.at(calls.size() - 2), "merex2_manifest_context_destroy");
    EXPECT_EQ(calls.back(), "merex2_destroy");
}

// The guard for the manifest context is set up only after its creation succeeds, so a failure
// leaves just the verifier context to destroy.
TEST_F(Handler, ManifestFailureDestroysOnlyTheVerifier)
{
    set("QV_MEREX2_MANIFEST_ERROR", "6");
    install(pkg_);
    const Records calls = records();
    EXPECT_EQ(countOf(calls, "merex2_destroy"), 1);
    EXPECT_EQ(countOf(calls, "merex2_manifest_context_destroy"), 0);
    EXPECT_EQ(countOf(calls, "merex2_set_extra_acl_directory_wchar"), 0);
}

// The exception leaves checkIntegrity before a manifest context is made, yet the verifier context
// must still be destroyed last.
TEST_F(Handler, NamespaceRefusalDestroysTheVerifier)
{
    set("QV_MEREX2_NAMESPACE_ERROR", "8");
    install(pkg_);
    const Records calls = records();
    EXPECT_EQ(calls.back(), "merex2_destroy");
    EXPECT_EQ(countOf(calls, "merex2_manifest_context_create_wchar"), 0);
}

// The extra folder is refused here as well, which must cost only a warning: verification and
// installation go on to status 1.
TEST_F(Handler, DebugFolderAddsItsAccessLists)
{
    // The value ends in a backslash; the expected path "dbg\Acl" shows that joining adds no second
    // one.
    setText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quovex_Debug\\Tellwyn", L"Merex2Root", root_ + L"\\dbg\\");
    set("QV_MEREX2_ACL_ERROR", "12");
    const HostRun r = install(pkg_);
    EXPECT_EQ(r.output, "status 1\n");
    awaitRecord("install.exe end install");
    const Records calls = records();
    const int acl = indexOf(calls, "merex2_set_extra_acl_directory_wchar folder=" + narrow(root_) + "\\dbg\\Acl");
    EXPECT_GE(acl, 0);
    EXPECT_EQ(acl + 2, indexOf(calls, "merex2_ignore_filename_wchar name=brel-win.mf"));  // after the error text
    const std::string text = log();
    EXPECT_NE(text.find(" D: checkIntegrity: Using extra ACL path: " + narrow(root_) + "\\dbg\\Acl\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(".W: checkIntegrity: Merex2 set extra acl directory failed. Error: merex2 error 12"),
              std::string::npos);
}

// A number in place of a text makes the registry read fail, which must look the same as no debug
// folder.
TEST_F(Handler, DebugFolderThatIsNoTextIsIgnored)
{
    setDword(L"SOFTWARE\\Quovex_Debug\\Tellwyn", L"Merex2Root", 1);
    install(pkg_);
    EXPECT_EQ(indexOf(records(), "merex2_set_extra_acl_directory_wchar"), -1);
    EXPECT_EQ(log().find("Using extra ACL path"), std::string::npos);
}

// Proves that the callback is registered and passes on level, message, file and line in the right
// places.
TEST_F(Handler, VerifierMessagesGoToTheLog)
{
    set("QV_MEREX2_LOG_MESSAGE", "checked 3 files");
    install(pkg_);
    EXPECT_NE(log().find("]  V: Merex2: 3:checked 3 files, filename: verify.cpp, line: 42\r\n"), std::string::npos)
        << log();
}

TEST_F(Handler, InstallerCommandLinesAndFolder)
{
    // The trailing backslash must survive the command line and reach the verifier as given, while
    // the manifest path gets no doubled separator.
    install(pkg_ + L"\\");
    awaitRecord("install.exe end install");
    const Records calls = records();
    const std::string folder = narrow(pkg_);
    EXPECT_GE(indexOf(calls, "install.exe run=check args=[--namespace][brelt][--check] cwd=" + folder +
                                 " plugin=running"),
              0);
    EXPECT_GE(indexOf(calls, "install.exe cmdline=install.exe --namespace brelt --check"), 0);
    EXPECT_GE(indexOf(calls, "install.exe run=install args=[--namespace][brelt] cwd=" + folder + " plugin=stopped"), 0);
    EXPECT_GE(indexOf(calls, "install.exe cmdline=install.exe --namespace brelt"), 0);
    EXPECT_GE(indexOf(calls, "merex2_manifest_context_create_wchar folder=" + folder + "\\ manifest=" + folder +
                                 "\\brel-win.mf "),
              0);
}

// --- the namespace from namespace.txt, as the installed handler finds it -----

struct FileNamespaceCase {
    const char* label;
    std::wstring text;  // namespace.txt after its byte-order mark
    // Differs from the text when that holds a NUL, where the name ends; also used to build the
    // registry key.
    std::wstring ns;    // the namespace the handler takes from it
    const char* args;   // the installer's arguments before "--check"; null: no installer runs
};

// A handler copy in a product folder under Program Files whose namespace.txt
// names its namespace; that namespace's delay-load keys name the doubles.
class NamespaceFromFile : public Handler, public testing::WithParamInterface<FileNamespaceCase> {
protected:
    void SetUp() override
    {
        // The base comes first because this setup then replaces exe_ with the copy in the product
        // folder.
        Handler::SetUp();
        wchar_t programFiles[MAX_PATH] = {};
        ASSERT_NE(GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH), 0u);
        product_ = std::wstring(programFiles) + L"\\QvBrelTest" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(product_.c_str(), nullptr);
        CreateDirectoryW((product_ + L"\\bin").c_str(), nullptr);
        exe_ = product_ + L"\\bin\\qv_brel_channel_handler" QV_PROGRAM_SUFFIX ".exe";
        ASSERT_TRUE(CopyFileW(windowsPath(QV_HANDLER_EXE).c_str(), exe_.c_str(), FALSE));
        // The file is UTF-16 with the low byte first: the mark FF FE, then for example 78 00 for
        // the letter x.
        std::string bytes("\xFF\xFE", 2);
        for (wchar_t c : GetParam().text) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
        writeFile(product_ + L"\\bin\\namespace.txt", bytes);
        // The DLLs are registered only under the expected namespace, so a handler that took
        // another name could not load the doubles from here.
        nsKey_ = L"SOFTWARE\\Quovex\\NS\\" + GetParam().ns;
        const std::wstring delayLoad = nsKey_ + L"\\LUMO\\DelayLoad";
        setText(HKEY_LOCAL_MACHINE, delayLoad, L"qv_lumo_halden_32.dll", windowsPath(QV_HALDEN_DLL));
        setText(HKEY_LOCAL_MACHINE, delayLoad, L"merex2ns32.dll", windowsPath(QV_MEREX2_DLL));
        setText(HKEY_LOCAL_MACHINE, delayLoad, L"qv_vantor_api_32.dll", windowsPath(QV_VANTOR_DLL));
    }
    void TearDown() override
    {
        // Removes what this class added before the base clears the environment and its own
        // folders.
        deleteTree(nsKey_);
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(product_), ignored);
        Handler::TearDown();
    }
    std::wstring product_, nsKey_;
};

// Whatever namespace.txt holds, the installer gets "--namespace", the
// namespace as one argument and, for the check, "--check": no more, no less.
TEST_P(NamespaceFromFile, InstallerGetsExactlyItsArguments)
{
    const FileNamespaceCase& c = GetParam();
    const HostRun run = install(pkg_);
    EXPECT_EQ(run.exitCode, 0u);
    if (c.args)
        awaitRecord("install.exe end install");
    const Records calls = records();
    // The handler took the namespace from the file.
    EXPECT_GE(indexOf(calls, "merex2_set_namespace_wchar ns=" + narrow(c.ns)), 0) << calls.size();
    // An option-like name still passes verification, as the record above shows; the refusal comes
    // when the installer's arguments are built, and gives status 2.
    if (!c.args) {
        EXPECT_EQ(run.output, "status 2\n");
        EXPECT_EQ(indexOf(calls, "install.exe"), -1);
        return;
    }
    EXPECT_EQ(run.output, "status 1\n");
    EXPECT_GE(indexOf(calls, std::string("install.exe run=check args=") + c.args + "[--check] "), 0);
    EXPECT_GE(indexOf(calls, std::string("install.exe run=install args=") + c.args + " "), 0);
    // One check and one installation, and no further run caused by the text of the namespace.
    EXPECT_EQ(countOf(calls, "install.exe run="), 2);
}

// The explicit lengths 3 and 6 keep the NUL inside the text, which a plain literal would cut off.
// QuoteAndOption would add an argument --x if the quotation mark were not escaped.
INSTANTIATE_TEST_SUITE_P(Texts, NamespaceFromFile, testing::Values(
    FileNamespaceCase{"NulInside", std::wstring(L"x\0y", 3), L"x", "[--namespace][x]"},
    FileNamespaceCase{"WrittenWithItsTerminator", std::wstring(L"brel2\0", 6), L"brel2", "[--namespace][brel2]"},
    FileNamespaceCase{"Blank", L"a b", L"a b", "[--namespace][a b]"},
    FileNamespaceCase{"QuoteAndOption", L"a\" --x", L"a\" --x", "[--namespace][a\" --x]"},
    FileNamespaceCase{"OptionLike", L"--check", L"--check", nullptr}),
    [](const testing::TestParamInfo<FileNamespaceCase>& info) { return std::string(info.param.label); });

// --- in-process: the installer's wait, its arguments ------------------------

std::vector<DWORD>& waits()
{
    static std::vector<DWORD> w;
    return w;
}

// False stands for a wait that times out.
bool answer = false;
// Answers of the first waits, in order; later waits take answer.
std::vector<bool> firstAnswers;

// Records the time-out; "ended" waits for the real end.
bool recordWait(const qv::SharedKernelHandle& handle, DWORD milliseconds)
{
    waits().push_back(milliseconds);
    bool ends = answer;
    if (!firstAnswers.empty()) {
        ends = firstAnswers.front();
        firstAnswers.erase(firstAnswers.begin());
    }
    // A false answer returns at once, so a 30-minute limit can be tested without waiting. A true
    // one waits up to 20 seconds for the real end, so that the exit code read afterwards is final.
    return ends && qv::sync::details::waitForSingleObject(handle, 20000);
}

// Calls the handler's functions inside the test program with the scripted wait in place. The
// script is shared by the whole process, so it is reset before each test.
class InProcess : public Handler {
protected:
    void SetUp() override
    {
        Handler::SetUp();
        waits().clear();
        answer = false;
        firstAnswers.clear();
        brel::detail::waitForObject = &recordWait;
    }
    void TearDown() override
    {
        // Puts the real wait back so that later tests in this process do not use the script.
        brel::detail::waitForObject = &qv::sync::details::waitForSingleObject;
        Handler::TearDown();
    }

    // The split of the waits does not depend on what runs; any process with a handle will do.
    std::shared_ptr<qv::process::Process> anyProcess()
    {
        return std::make_shared<qv::process::Process>(pkg_ + L"\\install.exe", L"--check", L"", CREATE_NO_WINDOW, 0,
                                                      qv::users::Credentials());
    }

    // handleInstallCall's status line.
    std::string installInProcess()
    {
        std::wstringstream captured;
        // The status goes to std::wcout, so its buffer is swapped for the call. It must be put
        // back before captured ends, or the stream would keep a pointer to a dead buffer.
        std::wstreambuf* previous = std::wcout.rdbuf(captured.rdbuf());
        EXPECT_EQ(handleInstallCall(pkg_, kNs), 0);
        std::wcout.rdbuf(previous);
        return narrow(captured.str());
    }
};

// The limit, the scripted answer, and the time-outs that must result from them.
struct WaitCase {
    int minutes;
    bool ends;
    std::vector<DWORD> expected;
};

class WaitSplit : public InProcess, public testing::WithParamInterface<WaitCase> {};

TEST_P(WaitSplit, MinutesBecomeWaitsShorterThanInfinite)
{
    answer = GetParam().ends;
    EXPECT_EQ(waitForProcess(anyProcess(), GetParam().minutes), GetParam().ends);
    EXPECT_EQ(waits(), GetParam().expected);
}

// 71583 minutes are 4294980000 ms: one longest wait of 4294967294, then 12706. When the first wait
// succeeds, the second is not made. 143166 minutes take two longest waits and leave 25412. Zero
// and negative minutes give a single poll.
INSTANTIATE_TEST_SUITE_P(Minutes, WaitSplit, testing::Values(
    WaitCase{30, false, {1800000}}, WaitCase{0, false, {0}}, WaitCase{-3, true, {0}}, WaitCase{1, true, {60000}},
    WaitCase{71583, false, {0xFFFFFFFEu, 12706}}, WaitCase{71583, true, {0xFFFFFFFEu}},
    WaitCase{143166, false, {0xFFFFFFFEu, 0xFFFFFFFEu, 25412}}));

// The installer really sleeps for 3 seconds, but its wait is answered with a time-out at once, so
// the handler finishes while the installer is still running.
TEST_F(InProcess, InstallerPastTheTimeLimit)
{
    set("QV_INSTALL_SLEEP_MS", "3000");
    firstAnswers = {true};  // the check ends
    EXPECT_EQ(installInProcess(), "status 2\n");
    EXPECT_EQ(waits(), (std::vector<DWORD>{1800000, 1800000}));
    // The plugin was started again while the installer still ran.
    EXPECT_GE(indexOf(records(), "QvVantorApi_StartPlugin"), 0);
    // Without this, the test could pass with an installer that had already ended before the plugin
    // was started.
    EXPECT_EQ(indexOf(records(), "install.exe end install"), -1);
    // Lets the installer finish, which also frees its files before the folder is removed.
    awaitRecord("install.exe end install");
    const Records calls = records();
    EXPECT_LT(indexOf(calls, "QvVantorApi_StartPlugin"), indexOf(calls, "install.exe end install"));
    EXPECT_LT(indexOf(calls, "QvVantorApi_StopPlugin"), indexOf(calls, "install.exe run=install"));
}

// The check would sleep for 20 seconds, so returning within 15 shows that the handler did not wait
// for its end.
TEST_F(InProcess, CheckPastTheTimeLimitIsEndedAndFails)
{
    set("QV_INSTALL_CHECK_SLEEP_MS", "20000");
    const ULONGLONG begin = GetTickCount64();
    EXPECT_EQ(installInProcess(), "status 2\n");
    EXPECT_LT(GetTickCount64() - begin, 15000u);
    EXPECT_EQ(waits(), (std::vector<DWORD>{1800000}));
    Sleep(500);
    const Records calls = records();
    // A check that was only abandoned would write this record later; a terminated one cannot.
    EXPECT_EQ(indexOf(calls, "install.exe end check"), -1);  // ended, not finished
    EXPECT_EQ(indexOf(calls, "install.exe run=install"), -1);
}

TEST_F(InProcess, InstallerWithinTheTimeLimit)
{
    // Applies to both waits, the check's and the installation's.
    answer = true;
    EXPECT_EQ(installInProcess(), "status 1\n");
}

// The installer gets "--namespace " and the namespace as it stands: the
// default (empty) one is followed by nothing. A namespace that the child would
// split or unquote is quoted, so that it stays one argument.
struct NamespaceCase {
    std::wstring ns;
    const char* line;   // the namespace's part of the command line
    const char* args;   // the arguments the installer reads, before "--check"
};

// Found by GoogleTest when it prints a parameter; shows the command-line text in place of the raw
// bytes of the struct.
void PrintTo(const NamespaceCase& c, std::ostream* os)
{
    *os << c.line;
}

class NamespaceArgument : public InProcess, public testing::WithParamInterface<NamespaceCase> {};

TEST_P(NamespaceArgument, ReachesTheInstallerAsItStands)
{
    const std::wstring ns = GetParam().ns;
    const std::string expected = GetParam().args;
    // Used up by the check; the installation takes the standing answer set below.
    firstAnswers = {true};
    EXPECT_TRUE(isInstallNeeded(pkg_ + L"\\install.exe", ns));
    answer = true;
    EXPECT_EQ(executeInstaller(pkg_ + L"\\install.exe", ns), 1);
    awaitRecord("install.exe end install");
    const Records calls = records();
    // The arguments come from the installer's own reading of its command line, so this tests the
    // quoting from end to end.
    EXPECT_GE(indexOf(calls, "install.exe run=check args=" + expected + "[--check] "), 0) << calls.at(0);
    EXPECT_GE(indexOf(calls, "install.exe run=install args=" + expected + " "), 0);
    EXPECT_GE(indexOf(calls, "install.exe cmdline=install.exe --namespace " + std::string(GetParam().line) +
                                 " --check"),
              0);
}

INSTANTIATE_TEST_SUITE_P(Names, NamespaceArgument, testing::Values(
    NamespaceCase{L"", "", "[--namespace]"},
    NamespaceCase{L"brelt", "brelt", "[--namespace][brelt]"},
    NamespaceCase{L"tail\\", "tail\\", "[--namespace][tail\\]"},
    NamespaceCase{L"two words", "\"two words\"", "[--namespace][two words]"},
    NamespaceCase{L"quo\"te", "\"quo\\\"te\"", "[--namespace][quo\"te]"},
    NamespaceCase{L"a\\\"b", "\"a\\\\\\\"b\"", "[--namespace][a\\\"b]"},
    NamespaceCase{L"x --check", "\"x --check\"", "[--namespace][x --check]"},
    NamespaceCase{L"a\" --x", "\"a\\\" --x\"", "[--namespace][a\" --x]"},
    NamespaceCase{L"a\\", "a\\", "[--namespace][a\\]"},
    // The name ends at its first NUL; the arguments after it stay.
    NamespaceCase{std::wstring(L"x\0y", 3), "x", "[--namespace][x]"},
    NamespaceCase{std::wstring(L"a b\0 --x", 8), "\"a b\"", "[--namespace][a b]"}));

// A namespace that begins like an option cannot be told from one: neither
// the check nor the installation runs with it.
class OptionLikeNamespace : public InProcess, public testing::WithParamInterface<const wchar_t*> {};

// Both functions build the argument before they start a process, so the exception comes first.
TEST_P(OptionLikeNamespace, StartsNoInstaller)
{
    EXPECT_THROW(isInstallNeeded(pkg_ + L"\\install.exe", GetParam()), std::exception);
    EXPECT_THROW(executeInstaller(pkg_ + L"\\install.exe", GetParam()), std::exception);
    // Gives an installer started by mistake the time to leave a record.
    Sleep(200);
    EXPECT_EQ(indexOf(records(), "install.exe"), -1);
}

INSTANTIATE_TEST_SUITE_P(Names, OptionLikeNamespace, testing::Values(L"--check", L"-x", L"--namespace"));

// The results are always quoted, also for the empty text. The last two cases differ in one point:
// a backslash before a letter stays single, one before the closing quote is doubled.
TEST(QuoteArgument, AsTheChildReadsIt)
{
    EXPECT_EQ(quoteArgument(L""), L"\"\"");
    EXPECT_EQ(quoteArgument(L"ns"), L"\"ns\"");
    EXPECT_EQ(quoteArgument(L"a\"b"), L"\"a\\\"b\"");
    EXPECT_EQ(quoteArgument(L"a\\b"), L"\"a\\b\"");
    EXPECT_EQ(quoteArgument(L"a\\"), L"\"a\\\\\"");
}

}  // namespace
