// Setup programs and the handshake: real fake_setup.exe processes started
// from an unpack folder, answering through the registry and exit codes.
#include "PackageTestSupport.h"

#include <fakes/fake_recorder.h>

#include <string>
#include <thread>
#include <vector>

#include "SetupPrograms.h"

using namespace packagetest;

namespace {

const std::string kQvSetup = SETUP_REG_BRANCH_EXT;
const std::string kSetup = SETUP_REG_BRANCH;

class SetupPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        resetLauncherState();
        deleteKey(kSetup);
        deleteKey(kQvSetup);
        unpackDir_ = scratch_ / "unpack dir";
        CreateDirectoryA(unpackDir_.c_str(), nullptr);
        CreateDirectoryA((unpackDir_ + "\\setup").c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (unpackDir_ + "\\setup\\fake_setup.exe").c_str(),
                              FALSE));
        strcpy(g_CommandLineArgs.szUnpackDir, unpackDir_.c_str());
        recordPath_ = scratch_ / "records.txt";
        SetEnvironmentVariableA("QV_FAKE_LOG", recordPath_.c_str());
        g_hExitWindowsEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        if (g_hSpyRegistryThread) {
            SetEvent(g_hStopSpyRegistryEvent);
            WaitForSingleObject(g_hSpyRegistryThread, 5000);
            CloseHandle(g_hSpyRegistryThread);
        }
        for (HANDLE* handle : {&g_hSpyRegistryThread, &g_hStopSpyRegistryEvent, &g_hExitWindowsEvent}) {
            if (*handle) CloseHandle(*handle);
            *handle = nullptr;
        }
        SetEnvironmentVariableA("QV_FAKE_LOG", nullptr);
        // Programs left running by a test end before the folder goes.
        Sleep(lingering_);
        deleteKey(kSetup);
        deleteKey(kQvSetup);
        resetLauncherState();
    }

    void writeIni(const std::string& text) { writeFile(unpackDir_ + "\\package.ini", text); }

    // The install thread's part: the registry watch, then the install phase.
    int run() {
        EXPECT_EQ(CreateSpyRegistryThread(), 0);
        int result = 0;
        InstallPhase((unpackDir_ + "\\PACKAGE.INI").c_str(), &result, &rebootExt_, &rebootTime_, message_,
                     sizeof message_);
        return result;
    }

    std::vector<std::string> records() {
        return qv::fake::readRecords(std::wstring(recordPath_.begin(), recordPath_.end()));
    }
    std::string startRecord(const char* label) {
        for (const std::string& line : records())
            if (line.rfind(std::string("fake_setup start ") + label + " ", 0) == 0) return line;
        return std::string();
    }

    launchertest::LogCapture log_;
    ScratchFolder scratch_;
    std::string unpackDir_;
    std::string recordPath_;
    int rebootExt_ = -1;
    int rebootTime_ = -1;
    char message_[6000] = {};
    DWORD lingering_ = 0;
};

const char kProgram[] = "setup\\fake_setup.exe";

TEST_F(SetupPrograms, NoFirstProgramIsNothingToDo) {
    writeIni("[Run]\r\nProgram2=setup\\fake_setup.exe\r\n");
    EXPECT_EQ(run(), 302);
    EXPECT_TRUE(contains(log_.messages("InstallPrograms"), "Nothing to do"));
    EXPECT_TRUE(records().empty());
}

TEST_F(SetupPrograms, ProgramSeesTheHandshakeVersionAndAQuotedPath) {
    // A program of the unpack folder's first word must never be started.
    ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (scratch_ / "unpack.exe").c_str(), FALSE));
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1\r\n");
    EXPECT_EQ(run(), 0);
    const std::string start = startRecord("p1");
    ASSERT_FALSE(start.empty());
    EXPECT_NE(start.find("version=430 "), std::string::npos) << start;
    EXPECT_NE(start.find("exe=" + unpackDir_ + "\\setup\\fake_setup.exe "), std::string::npos) << start;
    EXPECT_NE(start.find("cmdline=\"" + unpackDir_ + "\\setup\\fake_setup.exe\" /name:p1"), std::string::npos)
        << start;
    DWORD reboot = 9;
    EXPECT_TRUE(readDword(kQvSetup, "TOVRIN_REQUEST_REBOOT", reboot));
    EXPECT_EQ(reboot, 0u);
    auto lines = log_.messages("InstallPrograms");
    EXPECT_TRUE(contains(lines, "Number of the program == 1. Name of the program == setup\\fake_setup.exe /name:p1."));
    EXPECT_TRUE(contains(lines, "Number of the program == 2. Name of the program == NOTDEFINED."));
}

TEST_F(SetupPrograms, QuotedProgramPathMayHoldBlanks) {
    ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (unpackDir_ + "\\setup\\my setup.exe").c_str(),
                          FALSE));
    writeIni("[Run]\r\nProgram1=\"setup\\my setup.exe\" /name:p1 /exit:0\r\n");
    EXPECT_EQ(run(), 0);
    const std::string start = startRecord("p1");
    EXPECT_NE(start.find("cmdline=\"" + unpackDir_ + "\\setup\\my setup.exe\" /name:p1 /exit:0"), std::string::npos)
        << start;
}

struct ResultCase {
    const char* label;
    const char* args;
    int expected;
    bool passThrough;
};

class SetupResults : public SetupPrograms, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SetupResults, ComeFromTheRegistryOrTheExitCode) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 " + GetParam().args + "\r\n");
    EXPECT_EQ(run(), GetParam().expected);
    EXPECT_EQ(g_bPassSetupResult, GetParam().passThrough);
    EXPECT_EQ(launVal.nProgramNumb, 1);
}

INSTANTIATE_TEST_SUITE_P(Precedence, SetupResults, ::testing::Values(
    ResultCase{"RegistryZeroBeatsExitCode", "/result:0 /exit:5", 0, false},
    ResultCase{"ExitCodeWithoutRegistry", "/exit:5", 5, true},
    ResultCase{"RegistryCode", "/result:1603 /exit:0", 1603, true},
    ResultCase{"SetupAnswerBeatsExit", "/result:4 /resultsetup:7 /exit:3", 7, true},
    ResultCase{"SetupAnswerZero", "/resultsetup:0 /exit:3", 0, false}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.label); });

TEST_F(SetupPrograms, SetupAnswerIsRepliedAndTheProgramNotAwaited) {
    lingering_ = 3500;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /desc:why /uid:u-7 /resultsetup:0 /after:3000\r\n");
    DWORD start = GetTickCount();
    EXPECT_EQ(run(), 0);
    EXPECT_LT(GetTickCount() - start, 2900u);
    Sleep(500);
    EXPECT_TRUE(contains(records(), "fake_setup reply p1 1"));
    EXPECT_STREQ(launVal.pszUID, "u-7");
    EXPECT_STREQ(launVal.pszDescription, "why");
    EXPECT_TRUE(contains(log_.messages("SpyRegistry"), "Got registry setup value [0]"));
}

TEST_F(SetupPrograms, LaterProgramsAreStillAwaitedAfterASetupAnswer) {
    lingering_ = 1000;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /resultsetup:0 /after:500\r\n" +
             "Program2=" + kProgram + " /name:p2 /sleep:1500 /exit:4\r\n");
    EXPECT_EQ(run(), 4);
    EXPECT_TRUE(contains(records(), "fake_setup end p2 4"));
}

TEST_F(SetupPrograms, AnswerOfAnEndedProgramIsNotTakenForTheNext) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /answer:9 /exit:0\r\n" +
             "Program2=" + kProgram + " /name:p2 /sleep:1500 /exit:0\r\n");
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(contains(records(), "fake_setup end p2 0"));
}

TEST_F(SetupPrograms, EarlierAnswersAreNotTakenForALaterProgram) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /result:0 /uid:first\r\n" +
             "Program2=" + kProgram + " /name:p2 /exit:6\r\n");
    EXPECT_EQ(run(), 6);
    EXPECT_STREQ(launVal.pszUID, "");
    EXPECT_EQ(launVal.nProgramNumb, 2);
}

TEST_F(SetupPrograms, NonZeroResultStopsTheRun) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /exit:3\r\n" + "Program2=" + kProgram +
             " /name:p2\r\n");
    EXPECT_EQ(run(), 3);
    EXPECT_TRUE(startRecord("p2").empty());
    EXPECT_TRUE(contains(log_.messages("InstallPrograms"), "Error: Setup error code: 3"));
}

TEST_F(SetupPrograms, LauncherFailureAfterASetupIsNotPassedThrough) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /exit:0\r\n" +
             "Program2=setup\\missing.exe\r\n");
    EXPECT_EQ(run(), 303);
    EXPECT_FALSE(g_bPassSetupResult);
    EXPECT_EQ(TranslateExitCode(303), 12);
    EXPECT_TRUE(containsPart(log_.messages("InstallPrograms"), "Error: Can't create a process for \""));
}

TEST_F(SetupPrograms, VerboseRunsInteractiveEntriesWhereGiven) {
    g_CommandLineArgs.bVerbose = 1;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:plain1\r\nInteractiveProgram1=" + kProgram +
             " /name:inter1\r\nProgram2=" + kProgram + " /name:plain2\r\n");
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(startRecord("inter1").empty());
    EXPECT_TRUE(startRecord("plain1").empty());
    EXPECT_FALSE(startRecord("plain2").empty());
}

TEST_F(SetupPrograms, LanguageParameterIsAppended) {
    g_CommandLineArgs.bLanguage = 1;
    strcpy(g_CommandLineArgs.szLanguage, "de");
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1\r\nProgram1LanguageParameter=-lang=%LANGUAGE%\r\n" +
             "Program2=" + kProgram + " /name:p2\r\nProgram2LanguageParameter=-nolang\r\n");
    EXPECT_EQ(run(), 0);
    const std::string first = startRecord("p1");
    const std::string second = startRecord("p2");
    EXPECT_EQ(first.substr(first.size() - 17), "/name:p1 -lang=de") << first;
    EXPECT_EQ(second.substr(second.size() - 9), "/name:p2 ") << second;
    EXPECT_TRUE(contains(log_.messages("InstallPrograms"), "Name of the language code == -lang=%LANGUAGE%"));
}

struct TimeoutCase {
    const char* label;
    INT32 seconds;
    int expected;
};

class SetupTimeouts : public SetupPrograms, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SetupTimeouts, LimitEachProgramOnlyWhenPositive) {
    lingering_ = GetParam().expected == 303 ? 1500 : 0;
    g_CommandLineArgs.bTimeout = 1;
    g_CommandLineArgs.nTimeout = GetParam().seconds;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /sleep:1500 /exit:0\r\n");
    EXPECT_EQ(run(), GetParam().expected);
    if (GetParam().expected == 303) {
        EXPECT_TRUE(contains(log_.messages("InstallPrograms"), "Error: Error occured in time of waiting results: 258"));
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, SetupTimeouts, ::testing::Values(
    TimeoutCase{"OneSecond", 1, 303},
    TimeoutCase{"Zero", 0, 0},
    TimeoutCase{"Negative", -30, 0},
    TimeoutCase{"Longer", 10, 0}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.label); });

TEST_F(SetupPrograms, SessionEndDuringAProgram) {
    lingering_ = 2500;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /sleep:2000\r\n");
    std::thread ender([] {
        Sleep(300);
        SetEvent(g_hExitWindowsEvent);
    });
    EXPECT_EQ(run(), 303);
    ender.join();
    EXPECT_TRUE(g_bSessionEnding);
    EXPECT_TRUE(contains(log_.messages("InstallPrograms"), "Get WINDOWS session shutdown message"));
}

TEST_F(SetupPrograms, RestartSettingsComeFromTheProductSettingsFile) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1\r\n");
    writeFile(unpackDir_ + "\\package.hdr", "[QVMA]\r\nprodsettFile=settings/prod sett.ini\r\n");
    CreateDirectoryA((unpackDir_ + "\\settings").c_str(), nullptr);
    writeFile(unpackDir_ + "\\settings\\prod sett.ini",
              "[Silent Setup]\r\nRebootExt=2\r\nRebootTime=120\r\nRebootMessageUTF8=Neustart n\xC3\xB6tig\r\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(rebootExt_, 2);
    EXPECT_EQ(rebootTime_, 120);
    char expected[64] = {};
    WideCharToMultiByte(CP_ACP, 0, L"Neustart n\x00F6tig", -1, expected, sizeof expected, nullptr, nullptr);
    EXPECT_STREQ(message_, expected);
}

TEST_F(SetupPrograms, MissingSettingsGiveNoRestart) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1\r\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(rebootExt_, 0);
    EXPECT_EQ(rebootTime_, 0);
    EXPECT_STREQ(message_, "");
}

TEST_F(SetupPrograms, NoRebootPromptForcesTheRestartSettings) {
    g_CommandLineArgs.bNoRebootPrompt = 1;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1\r\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(rebootExt_, 3);
    EXPECT_EQ(rebootTime_, 30);
}

}  // namespace
