// Setup programs and the handshake: real fake_setup.exe processes started
// from an unpack folder, answering through the registry and exit codes.
#include "PackageTestSupport.h"

#include <fakes/fake_recorder.h>

#include <string>
#include <thread>
#include <vector>

#include "RebootHandling.h"
#include "SetupPrograms.h"

using namespace packagetest;

namespace {

// The handshake uses two branches. The tests find the version, the reboot request, the UID, the
// description and RESULT_CODE below this one, and RESULT_SETUP with the reply RESULT_TOVRIN below
// kSetup.
const std::string kQvSetup = SETUP_REG_BRANCH_EXT;
const std::string kSetup = SETUP_REG_BRANCH;

// A test writes package.ini, calls run(), and compares the result with what the fake setups noted
// in the record file. Whether a program started, and with which command line, is read from those
// records and not from the launcher's log.
class SetupPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        resetLauncherState();
        // Answers left by an earlier run would otherwise be taken for those of this run's
        // programs.
        deleteKey(kSetup);
        deleteKey(kQvSetup);
        // The blank is deliberate: a path passed to Windows without quotes would be cut at it,
        // which the tests of quoting rely on.
        unpackDir_ = scratch_ / "unpack dir";
        CreateDirectoryA(unpackDir_.c_str(), nullptr);
        CreateDirectoryA((unpackDir_ + "\\setup").c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (unpackDir_ + "\\setup\\fake_setup.exe").c_str(),
                              FALSE));
        strcpy(g_CommandLineArgs.szUnpackDir, unpackDir_.c_str());
        recordPath_ = scratch_ / "records.txt";
        // Set in the test's own environment before any start, because the fake setups inherit it
        // and learn from it where to write.
        SetEnvironmentVariableA("QV_FAKE_LOG", recordPath_.c_str());
        // Auto-reset and not signaled. SessionEndDuringAProgram sets it to play the end of the
        // Windows session.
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
        // After the pause above, because a program still running could write its answer again
        // behind the deletion.
        deleteKey(kSetup);
        deleteKey(kQvSetup);
        resetLauncherState();
    }

    void writeIni(const std::string& text) { writeFile(unpackDir_ + "\\package.ini", text); }

    // The install thread's part: the registry watch, then the install phase.
    int run() {
        // The watch is started before the install phase so that an answer given by the first
        // program is already noticed. A test that needs a run without it calls InstallPhase
        // directly.
        EXPECT_EQ(CreateSpyRegistryThread(), 0);
        int result = 0;
        InstallPhase((unpackDir_ + "\\PACKAGE.INI").c_str(), &result, &rebootExt_, &rebootTime_, message_,
                     sizeof message_);
        return result;
    }

    std::vector<std::string> records() {
        return qv::fake::readRecords(std::wstring(recordPath_.begin(), recordPath_.end()));
    }
    // Returns the first start record of that label, or an empty string if the program never
    // started; many tests use the empty result as proof that it did not run. The blank after the
    // label keeps p1 from matching p10.
    std::string startRecord(const char* label) {
        for (const std::string& line : records())
            if (line.rfind(std::string("fake_setup start ") + label + " ", 0) == 0) return line;
        return std::string();
    }

    launchertest::LogCapture log_;
    ScratchFolder scratch_;
    std::string unpackDir_;
    std::string recordPath_;
    // The reboot settings start at -1 so that a 0 found after the run is known to have been
    // written by it.
    int rebootExt_ = -1;
    int rebootTime_ = -1;
    char message_[6000] = {};
    // Milliseconds to wait in TearDown. Tests in which run() returns before the program has ended
    // must set it longer than the program's remaining life, because Windows does not delete the
    // file of a running program.
    DWORD lingering_ = 0;
};

const char kProgram[] = "setup\\fake_setup.exe";

TEST_F(SetupPrograms, NoFirstProgramIsNothingToDo) {
    // Programs are numbered from 1 and the first gap ends the list, so a Program2 on its own is
    // never reached and the result is 302.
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
    // Two separate proofs: exe= shows which file really ran, cmdline= shows that its full path was
    // passed in quotes with the arguments after them.
    EXPECT_NE(start.find("exe=" + unpackDir_ + "\\setup\\fake_setup.exe "), std::string::npos) << start;
    EXPECT_NE(start.find("cmdline=\"" + unpackDir_ + "\\setup\\fake_setup.exe\" /name:p1"), std::string::npos)
        << start;
    // Preset to a value other than 0, so the 0 below must come from the registry.
    DWORD reboot = 9;
    EXPECT_TRUE(readDword(kQvSetup, "TOVRIN_REQUEST_REBOOT", reboot));
    EXPECT_EQ(reboot, 0u);
    auto lines = log_.messages("InstallPrograms");
    EXPECT_TRUE(contains(lines, "Number of the program == 1. Name of the program == setup\\fake_setup.exe /name:p1."));
    // The launcher logs the lookup that ends the list as well: there is no Program2, and its name
    // is reported as NOTDEFINED.
    EXPECT_TRUE(contains(lines, "Number of the program == 2. Name of the program == NOTDEFINED."));
}

// The install-only run goes on when its registry watch cannot be started:
// each program is still awaited and gives its own result.
TEST_F(SetupPrograms, WithoutARegistryWatchEachProgramIsAwaited) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /exit:0\r\nProgram2=" + kProgram +
             " /name:p2 /exit:5\r\n");
    // Calls InstallPhase without run(), so no watch thread exists. The first program's 0 lets the
    // run go on, and the 5 of the second can be known only if its end was awaited.
    int result = 0;
    InstallPhase((unpackDir_ + "\\PACKAGE.INI").c_str(), &result, &rebootExt_, &rebootTime_, message_,
                 sizeof message_);
    EXPECT_EQ(result, 5);
    EXPECT_FALSE(startRecord("p2").empty());
    const std::vector<std::string> lines = log_.messages("InstallPrograms");
    EXPECT_FALSE(containsPart(lines, "Error: Error occured in time of waiting results"));
    EXPECT_TRUE(contains(lines, "Error: Setup error code: 5"));
}

TEST_F(SetupPrograms, QuotedProgramPathMayHoldBlanks) {
    ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (unpackDir_ + "\\setup\\my setup.exe").c_str(),
                          FALSE));
    // The quotes enclose a path relative to the unpack folder. They have to be taken off, the
    // folder put in front, and the quotes set again around the full path, with the arguments left
    // unchanged.
    writeIni("[Run]\r\nProgram1=\"setup\\my setup.exe\" /name:p1 /exit:0\r\n");
    EXPECT_EQ(run(), 0);
    const std::string start = startRecord("p1");
    EXPECT_NE(start.find("cmdline=\"" + unpackDir_ + "\\setup\\my setup.exe\" /name:p1 /exit:0"), std::string::npos)
        << start;
}

// A program in a folder whose name holds a blank, written as the unquoted
// value Windows itself would find it by, or quoted; a name without an
// extension is the program with ".exe".
struct PathCase {
    const char* label;
    const char* file;   // below the unpack folder
    const char* value;  // of Program1
};

class ProgramPaths : public SetupPrograms, public ::testing::WithParamInterface<PathCase> {};

// The expected command line is the same for each form: the full path in quotes, then the arguments
// as written. The argument "/x:a b" holds a blank inside quotes of its own, so splitting or
// requoting the whole line would damage it.
TEST_P(ProgramPaths, StartTheProgramWithItsArguments) {
    CreateDirectoryA((unpackDir_ + "\\My Setup").c_str(), nullptr);
    ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (unpackDir_ + "\\" + GetParam().file).c_str(),
                          FALSE));
    writeIni(std::string("[Run]\r\nProgram1=") + GetParam().value + "\r\n");
    EXPECT_EQ(run(), 0);
    const std::string start = startRecord("p1");
    ASSERT_FALSE(start.empty()) << log_.all();
    EXPECT_NE(start.find("exe=" + unpackDir_ + "\\" + GetParam().file + " "), std::string::npos) << start;
    EXPECT_NE(start.find("cmdline=\"" + unpackDir_ + "\\" + GetParam().file + "\" \"/x:a b\" /name:p1"),
              std::string::npos)
        << start;
}

// An unquoted value can be cut at any blank. For "My Setup\my setup.exe" the candidates "My" and
// "My Setup\my" name no program, so the search has to go on to the longer one. In the last row the
// file is found only once ".exe" is added.
INSTANTIATE_TEST_SUITE_P(Forms, ProgramPaths, ::testing::Values(
    PathCase{"FolderWithABlank", "My Setup\\fake_setup.exe", "My Setup\\fake_setup.exe \"/x:a b\" /name:p1"},
    PathCase{"QuotedFolderWithABlank", "My Setup\\fake_setup.exe",
             "\"My Setup\\fake_setup.exe\" \"/x:a b\" /name:p1"},
    PathCase{"BlankInTheProgramName", "My Setup\\my setup.exe", "My Setup\\my setup.exe \"/x:a b\" /name:p1"},
    PathCase{"WithoutExtension", "setup\\fake_setup.exe", "setup\\fake_setup \"/x:a b\" /name:p1"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

// A program line that leaves the unpack folder is refused as a program that
// is not there (303), and what it names outside never runs.
struct EscapeCase {
    const char* label;
    const char* value;
};

class ProgramOutside : public SetupPrograms, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(ProgramOutside, IsRefused) {
    CreateDirectoryA((scratch_ / "planted").c_str(), nullptr);
    // The file outside exists and is a working program, so a 303 here cannot come from a file that
    // is simply missing.
    ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (scratch_ / "planted\\x.exe").c_str(), FALSE));
    writeIni(std::string("[Run]\r\nProgram1=") + GetParam().value + "\r\n");
    EXPECT_EQ(run(), 303);
    // The 303 is the launcher's own and must not be passed on as a setup's code.
    EXPECT_FALSE(g_bPassSetupResult);
    // Gives a program started by mistake the time to write its record; without the pause the next
    // check could pass too early.
    Sleep(500);
    EXPECT_TRUE(startRecord("out").empty()) << startRecord("out");
    const std::vector<launchertest::LogLine> lines = log_.take();
    // Both lines are required, each with the error tag: the refusal, then the failed start with
    // error 2, file not found. Both name the resolved path, so the value was judged after its ".."
    // parts were worked out and a missing extension added.
    bool refused = false, failed = false;
    for (const launchertest::LogLine& line : lines) {
        if (line.message.rfind("Error: The program [" + (scratch_ / "planted\\x.exe") + "] lies outside", 0) == 0)
            refused = line.tag == "*E";
        if (line.message.rfind("Error: Can't create a process for \"" + (scratch_ / "planted\\x.exe") + "\"", 0) == 0)
            failed = line.tag == "*E" && line.message.find(", error = 2") != std::string::npos;
    }
    EXPECT_TRUE(refused && failed) << log_.all();
}

// All rows lead to the same planted file. "setup\..\..\planted" begins like a path inside the
// folder, so a comparison of the unresolved text would let it through; the last row does the same
// with forward slashes.
INSTANTIATE_TEST_SUITE_P(Forms, ProgramOutside, ::testing::Values(
    EscapeCase{"Parent", "..\\planted\\x.exe /name:out"},
    EscapeCase{"ParentWithoutExtension", "..\\planted\\x /name:out"},
    EscapeCase{"Quoted", "\"..\\planted\\x.exe\" /name:out"},
    EscapeCase{"ThroughAFolder", "setup\\..\\..\\planted\\x.exe /name:out"},
    EscapeCase{"Slashes", "setup/../../planted/x.exe /name:out"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.label); });

// After the manifest check (/S) a program must also be a file the manifest
// lists (names compared without regard to the case of A to Z).
struct ListedCase {
    const char* label;
    const char* value;
    bool checked;  // /S
    int expected;
};

class ProgramInTheManifest : public SetupPrograms, public ::testing::WithParamInterface<ListedCase> {};

TEST_P(ProgramInTheManifest, IsRequiredAfterTheCheck) {
    // The unlisted program lies in the unpack folder and can run, so the manifest is the only
    // thing that can keep it from starting.
    ASSERT_TRUE(CopyFileA(windowsPath(QV_FAKE_SETUP_EXE).c_str(), (unpackDir_ + "\\setup\\unlisted.exe").c_str(),
                          FALSE));
    CreateDirectoryA((unpackDir_ + "\\META-INF").c_str(), nullptr);
    // Names in the manifest use forward slashes while package.ini uses backslashes, so they have
    // to be brought to one form before comparing. InstallPhase looks at the names alone: the
    // listed rows succeed with the digest text AAAA.
    writeFile(unpackDir_ + "\\META-INF\\MANIFEST.MF",
              "Manifest-Version: 1.0\r\n\r\nName: setup/fake_setup.exe\r\nSHA1-Digest: AAAA\r\n\r\n");
    g_CommandLineArgs.bCheckSignature = GetParam().checked;
    writeIni(std::string("[Run]\r\nProgram1=") + GetParam().value + "\r\n");
    EXPECT_EQ(run(), GetParam().expected);
    // A refused program leaves no record and gets the manifest line in the log; an accepted one
    // has a record and no such line. Both follow from the expected code, so a case needs no
    // further fields.
    EXPECT_EQ(startRecord("p1").empty(), GetParam().expected != 0);
    EXPECT_EQ(containsPart(log_.messages("InstallPrograms"), "] is not a file of the manifest"),
              GetParam().expected != 0);
}

INSTANTIATE_TEST_SUITE_P(Files, ProgramInTheManifest, ::testing::Values(
    ListedCase{"Listed", "setup\\fake_setup.exe /name:p1", true, 0},
    ListedCase{"ListedOtherCase", "SETUP\\Fake_Setup.EXE /name:p1", true, 0},
    ListedCase{"Unlisted", "setup\\unlisted.exe /name:p1", true, 303},
    ListedCase{"UnlistedWithoutTheCheck", "setup\\unlisted.exe /name:p1", false, 0}),
    [](const ::testing::TestParamInfo<ListedCase>& info) { return std::string(info.param.label); });

struct ResultCase {
    const char* label;
    const char* args;
    int expected;
    bool passThrough;     // the result is the setup's own non-zero code, passed through as the exit code
    bool setupErrorLine;  // "SetupError = TRUE" is logged
};

class SetupResults : public SetupPrograms, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SetupResults, ComeFromTheRegistryOrTheExitCode) {
    // When the result comes from the registry, the launcher may return before the program has
    // ended, so each case gives it half a second.
    lingering_ = 500;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 " + GetParam().args + "\r\n");
    EXPECT_EQ(run(), GetParam().expected);
    EXPECT_EQ(g_bPassSetupResult, GetParam().passThrough);
    // The number of the program that gave the result is kept, because the trap keys of package.ini
    // are looked up by it.
    EXPECT_EQ(launVal.nProgramNumb, 1);
    EXPECT_EQ(contains(log_.messages("InstallPrograms"), "SetupError = TRUE"), GetParam().setupErrorLine);
    // A setup's own code is its exit code as it stands, 303 too.
    if (GetParam().passThrough) {
        // Compare LauncherFailureAfterASetupIsNotPassedThrough, where the launcher's own 303 is
        // translated to 12.
        EXPECT_EQ(TranslateExitCode(GetParam().expected), GetParam().expected);
    }
}

// The rows fix the precedence: the setup answer beats the registry code, which beats the exit
// code. With /result:4, /resultsetup:7 and /exit:3 the result is 7. A 0 counts as an answer too:
// /result:0 wins over /exit:5. The SetupError line does not signal failure: it appears for a plain
// exit code of 0 and is missing for the answer 7.
INSTANTIATE_TEST_SUITE_P(Precedence, SetupResults, ::testing::Values(
    ResultCase{"RegistryZeroBeatsExitCode", "/result:0 /exit:5", 0, false, false},
    ResultCase{"ExitCodeWithoutRegistry", "/exit:5", 5, true, true},
    ResultCase{"ExitCodeZero", "/exit:0", 0, false, true},
    ResultCase{"RegistryCode", "/result:1603 /exit:0", 1603, true, true},
    ResultCase{"SetupAnswerBeatsExit", "/result:4 /resultsetup:7 /exit:3", 7, true, false},
    ResultCase{"SetupAnswerZero", "/resultsetup:0 /exit:3", 0, false, false},
    ResultCase{"OwnExitCode303", "/exit:303", 303, true, true},
    ResultCase{"OwnRegistryCode303", "/result:303 /exit:0", 303, true, true},
    ResultCase{"OwnSetupAnswer303", "/resultsetup:303 /exit:0", 303, true, false}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.label); });

TEST_F(SetupPrograms, SetupAnswerIsRepliedAndTheProgramNotAwaited) {
    // The program stays for about 3 seconds after its answer, so the cleanup has to wait longer
    // than that.
    lingering_ = 3500;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /desc:why /uid:u-7 /resultsetup:0 /after:3000\r\n");
    DWORD start = GetTickCount();
    EXPECT_EQ(run(), 0);
    // Less than the 3000 ms the program still has to live, which proves that the answer ended the
    // wait and not the end of the process. The unsigned subtraction stays right even if the tick
    // count wraps.
    EXPECT_LT(GetTickCount() - start, 2900u);
    // The program needs a moment to notice the reply and write its record.
    Sleep(500);
    EXPECT_TRUE(contains(records(), "fake_setup reply p1 1"));
    EXPECT_STREQ(launVal.pszUID, "u-7");
    EXPECT_STREQ(launVal.pszDescription, "why");
    EXPECT_TRUE(contains(log_.messages("SpyRegistry"), "Got registry setup value [0]"));
}

TEST_F(SetupPrograms, LaterProgramsAreStillAwaitedAfterASetupAnswer) {
    lingering_ = 1000;
    // The first answer ends the wait for its own program alone. The second sleeps for 1500 ms and
    // then returns 4, a result that is available only if the launcher waited for it.
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /resultsetup:0 /after:500\r\n" +
             "Program2=" + kProgram + " /name:p2 /sleep:1500 /exit:4\r\n");
    EXPECT_EQ(run(), 4);
    EXPECT_TRUE(contains(records(), "fake_setup end p2 4"));
}

TEST_F(SetupPrograms, AnswerOfAnEndedProgramIsNotTakenForTheNext) {
    // The first program leaves the answer 9 but has already ended with 0. If that answer were
    // still pending when the second starts, the run would stop waiting for it, and its end record
    // would not be there yet.
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /answer:9 /exit:0\r\n" +
             "Program2=" + kProgram + " /name:p2 /sleep:1500 /exit:0\r\n");
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(contains(records(), "fake_setup end p2 0"));
}

TEST_F(SetupPrograms, EarlierAnswersAreNotTakenForALaterProgram) {
    // The second program writes nothing to the registry, so a leftover result of 0 would hide its
    // exit code 6. The UID "first" has to be gone too: it is an empty text afterwards, not a null
    // pointer, as the comparison requires.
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
    // An empty record shows that the second program was not started at all; its result could not
    // have told.
    EXPECT_TRUE(startRecord("p2").empty());
    EXPECT_TRUE(contains(log_.messages("InstallPrograms"), "Error: Setup error code: 3"));
}

TEST_F(SetupPrograms, LauncherFailureAfterASetupIsNotPassedThrough) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /exit:0\r\n" +
             "Program2=setup\\missing.exe\r\n");
    // The first program has run and succeeded, so a setup result existed before. The failed start
    // of the second must still be marked as the launcher's own, and 303 is then translated to 12.
    EXPECT_EQ(run(), 303);
    EXPECT_FALSE(g_bPassSetupResult);
    EXPECT_EQ(TranslateExitCode(303), 12);
    EXPECT_TRUE(containsPart(log_.messages("InstallPrograms"), "Error: Can't create a process for \""));
}

TEST_F(SetupPrograms, VerboseRunsInteractiveEntriesWhereGiven) {
    g_CommandLineArgs.bVerbose = 1;
    // Number 1 has both entries and number 2 only the plain one. In verbose mode the interactive
    // entry replaces the plain one of the same number, and a number without one falls back to its
    // plain entry.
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
    // The command line stands at the end of the record, so its last characters are compared:
    // "/name:p1 -lang=de" has 17. The second parameter lacks %LANGUAGE% and is dropped, which
    // leaves "/name:p2" and one trailing blank, 9 characters.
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

// The program sleeps for 1500 ms, so a limit of 1 second ends the wait and one of 10 seconds does
// not. On a timeout the program is still running, hence the longer pause before cleanup. The 258
// in the log is WAIT_TIMEOUT.
TEST_P(SetupTimeouts, LimitEachProgram) {
    lingering_ = GetParam().expected == 303 ? 1500 : 0;
    g_CommandLineArgs.bTimeout = 1;
    g_CommandLineArgs.nTimeout = GetParam().seconds;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /sleep:1500 /exit:0\r\n");
    EXPECT_EQ(run(), GetParam().expected);
    if (GetParam().expected == 303) {
        EXPECT_TRUE(contains(log_.messages("InstallPrograms"), "Error: Error occured in time of waiting results: 258"));
    }
}

// Zero and negative limits also run out and do not mean "no limit". Converted straight to unsigned
// milliseconds, -30 seconds would become a wait of about 49 days.
INSTANTIATE_TEST_SUITE_P(Limits, SetupTimeouts, ::testing::Values(
    TimeoutCase{"OneSecond", 1, 303},
    TimeoutCase{"Zero", 0, 303},
    TimeoutCase{"Negative", -30, 303},
    TimeoutCase{"Longer", 10, 0}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.label); });

TEST_F(SetupPrograms, SessionEndDuringAProgram) {
    lingering_ = 2500;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1 /sleep:2000\r\n");
    // Signals the end of the session 300 ms into the run, while the program still sleeps, so the
    // wait is broken off by the event and not by the program. The thread is joined before the test
    // ends, because TearDown closes the event.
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
    // The settings are reached in two steps: package.hdr names the file, and the [Silent Setup]
    // section of that file holds the values. The name has a forward slash and a blank, and both
    // must work.
    writeFile(unpackDir_ + "\\package.hdr", "[QVMA]\r\nprodsettFile=settings/prod sett.ini\r\n");
    CreateDirectoryA((unpackDir_ + "\\settings").c_str(), nullptr);
    writeFile(unpackDir_ + "\\settings\\prod sett.ini",
              "[Silent Setup]\r\nRebootExt=2\r\nRebootTime=120\r\nRebootMessageUTF8=Neustart n\xC3\xB6tig\r\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(rebootExt_, 2);
    EXPECT_EQ(rebootTime_, 120);
    char expected[64] = {};
    // The message is stored as UTF-8 but handed on in the ANSI code page, so the expected text is
    // converted with that same page.
    WideCharToMultiByte(CP_ACP, 0, L"Neustart n\x00F6tig", -1, expected, sizeof expected, nullptr, nullptr);
    EXPECT_STREQ(message_, expected);
}

// The product settings file, too, must lie inside the unpack folder (and,
// after the manifest check, be listed); else it counts as missing.
struct SettingsCase {
    const char* label;
    const char* name;  // prodsettFile
    bool checked;      // /S
    int rebootExt;
};

class SettingsFilePlace : public SetupPrograms, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsFilePlace, DecidesWhetherItIsRead) {
    const std::string settings = "[Silent Setup]\r\nRebootExt=2\r\nRebootTime=120\r\nRebootMessageUTF8=m\r\n";
    // The files inside and outside hold the same readable settings, so the values found after the
    // run depend only on whether the place was accepted.
    writeFile(scratch_ / "outside.ini", settings);
    CreateDirectoryA((unpackDir_ + "\\settings").c_str(), nullptr);
    writeFile(unpackDir_ + "\\settings\\prodsett.ini", settings);
    writeFile(unpackDir_ + "\\settings\\unlisted.ini", settings);
    CreateDirectoryA((unpackDir_ + "\\META-INF").c_str(), nullptr);
    // The program itself has to be listed as well; otherwise the checked rows would already fail
    // with 303 before the settings mattered.
    writeFile(unpackDir_ + "\\META-INF\\MANIFEST.MF",
              "Manifest-Version: 1.0\r\n\r\nName: setup/fake_setup.exe\r\nSHA1-Digest: AAAA\r\n\r\n"
              "Name: settings/prodsett.ini\r\nSHA1-Digest: AAAA\r\n\r\n");
    g_CommandLineArgs.bCheckSignature = GetParam().checked;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1\r\n");
    writeFile(unpackDir_ + "\\package.hdr", std::string("[QVMA]\r\nprodsettFile=") + GetParam().name + "\r\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(rebootExt_, GetParam().rebootExt);
    // A refused file leaves no partial settings: extent and time are 0 and the message is empty,
    // just as in MissingSettingsGiveNoRestart. The run itself still succeeds.
    EXPECT_EQ(rebootTime_, GetParam().rebootExt ? 120 : 0);
    EXPECT_STREQ(message_, GetParam().rebootExt ? "m" : "");
    EXPECT_EQ(containsPart(log_.messages("GetInfoFromSetupFiles"), "Error: The product settings file ["),
              GetParam().rebootExt == 0);
}

// The unlisted file is read without the manifest check and refused with it, while the two paths
// leading outside are refused even without it.
INSTANTIATE_TEST_SUITE_P(Places, SettingsFilePlace, ::testing::Values(
    SettingsCase{"Inside", "settings/prodsett.ini", true, 2},
    SettingsCase{"Parent", "../outside.ini", false, 0},
    SettingsCase{"ThroughAFolder", "settings\\..\\..\\outside.ini", false, 0},
    SettingsCase{"Unlisted", "settings/unlisted.ini", true, 0},
    SettingsCase{"UnlistedWithoutTheCheck", "settings/unlisted.ini", false, 2}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.label); });

TEST_F(SetupPrograms, MissingSettingsGiveNoRestart) {
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1\r\n");
    EXPECT_EQ(run(), 0);
    // There is no package.hdr here. The zeros replace the -1 set by the fixture, so the launcher
    // wrote them and did not leave the values untouched.
    EXPECT_EQ(rebootExt_, 0);
    EXPECT_EQ(rebootTime_, 0);
    EXPECT_STREQ(message_, "");
}

TEST_F(SetupPrograms, NoRebootPromptForcesTheRestartSettings) {
    g_CommandLineArgs.bNoRebootPrompt = 1;
    writeIni(std::string("[Run]\r\nProgram1=") + kProgram + " /name:p1\r\n");
    EXPECT_EQ(run(), 0);
    // No settings file exists, so 3 and 30 come from the option alone.
    EXPECT_EQ(rebootExt_, 3);
    EXPECT_EQ(rebootTime_, 30);
}

// ---- the registry handshake, value by value --------------------------------

// A value as a setup may leave it: any type, any size. The launcher reads it
// as the ANSI registry calls give it (texts in the ANSI code page), in the
// 32-bit view only.
struct StoredValue {
    // The data string is written with its full length, so the bytes in it, terminators included,
    // are exactly what the launcher finds.
    const char* what;
    DWORD type;
    std::string data;   // as stored, for texts the ANSI text with its terminator
    REGSAM view;        // where the value is written
};

// The sizes lie around the limit of 4 bytes: 2, 4, 5 and 8. Texts count with their terminator, so
// three characters just fit and four do not.
const StoredValue kDword7 = {"dword 7", REG_DWORD, std::string("\x07\0\0\0", 4), KEY_WOW64_32KEY};
const StoredValue kTwoBytes = {"binary of 2 bytes", REG_BINARY, std::string("\x07\x01", 2), KEY_WOW64_32KEY};
const StoredValue kFiveBytes = {"binary of 5 bytes", REG_BINARY, std::string("\x07\0\0\0\0", 5), KEY_WOW64_32KEY};
const StoredValue kQword = {"qword", REG_QWORD, std::string("\x07\0\0\0\0\0\0\0", 8), KEY_WOW64_32KEY};
// A text is not parsed as a number: the characters 1, 2 and 3 with the terminator are the bytes 31
// 32 33 00, which read as a little-endian DWORD give 0x00333231.
const StoredValue kText3 = {"text of 3 characters", REG_SZ, std::string("123", 4), KEY_WOW64_32KEY};
const StoredValue kText1 = {"text of 1 character", REG_SZ, std::string("1", 2), KEY_WOW64_32KEY};
const StoredValue kText4 = {"text of 4 characters", REG_SZ, std::string("1234", 5), KEY_WOW64_32KEY};
const StoredValue kOnly64 = {"dword in the 64-bit view", REG_DWORD, std::string("\x07\0\0\0", 4), KEY_WOW64_64KEY};

// An ASSERT leaves only this helper, not the calling test, and needs a function that returns void.
// The view is part of the value, so the same code can plant a key on the side the launcher must
// not read.
void store(const std::string& key, const char* name, const StoredValue& value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | value.view, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, name, 0, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                             static_cast<DWORD>(value.data.size())),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

// The 64-bit key is deleted through a handle on its parent, opened in that view, so the key name
// must hold a backslash to split at. A parent that cannot be opened is passed over, as there is
// nothing to delete then.
void deleteBothViews(const std::string& key) {
    deleteKey(key);
    const size_t slash = key.find_last_of('\\');
    HKEY parent = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.substr(0, slash).c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                      &parent) == ERROR_SUCCESS) {
        RegDeleteTreeA(parent, key.substr(slash + 1).c_str());
        RegCloseKey(parent);
    }
}

// No programs run here: each test plants values by hand and calls one of the launcher's registry
// functions directly, so sizes and types that fake_setup.exe would not write can be tried too.
class SetupRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        resetLauncherState();
        deleteBothViews(kSetup);
        deleteBothViews(kQvSetup);
        // Some tests compare complete lists or the last line, so lines logged during setup must
        // not remain.
        log_.take();
    }
    void TearDown() override {
        deleteBothViews(kSetup);
        deleteBothViews(kQvSetup);
        resetLauncherState();
    }
    launchertest::LogCapture log_;
};

struct ValueCase {
    StoredValue value;
    int found;       // the read's result
    DWORD expected;  // the value read, when found
};

class ResultSetupValue : public SetupRegistry, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ResultSetupValue, IsReadAsTheAnsiCallGivesIt) {
    store(kSetup, "RESULT_SETUP", GetParam().value);
    // All bits are set beforehand, so a value shorter than 4 bytes shows whether the rest is
    // cleared: two bytes must give 0x107 and not 0xFFFF0107.
    DWORD value = 0xFFFFFFFF;
    EXPECT_EQ(ReadResultSetup(&value), GetParam().found) << GetParam().value.what;
    if (GetParam().found) {
        EXPECT_EQ(value, GetParam().expected) << GetParam().value.what;
    }
}

// Up to 4 bytes of any type; a text counts in ANSI bytes with its terminator.
INSTANTIATE_TEST_SUITE_P(Forms, ResultSetupValue, ::testing::Values(
    ValueCase{kDword7, 1, 7}, ValueCase{kTwoBytes, 1, 0x107}, ValueCase{kFiveBytes, 0, 0}, ValueCase{kQword, 0, 0},
    ValueCase{kText3, 1, 0x00333231}, ValueCase{kText1, 1, 0x31}, ValueCase{kText4, 0, 0},
    ValueCase{kOnly64, 0, 0}));

class RebootRequestValue : public SetupRegistry, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RebootRequestValue, NeedsExactlyFourBytes) {
    store(kQvSetup, "TOVRIN_REQUEST_REBOOT", GetParam().value);
    // Stricter than ReadResultSetup: the 2-byte binary and the text "1" are accepted there but
    // count as failed here. A text of three characters passes both, being exactly 4 bytes with its
    // terminator.
    EXPECT_EQ(GetRebootRequest(), GetParam().found ? static_cast<int>(GetParam().expected) : REBOOT_REQUEST_FAILED)
        << GetParam().value.what;
}

INSTANTIATE_TEST_SUITE_P(Forms, RebootRequestValue, ::testing::Values(
    ValueCase{kDword7, 1, 7}, ValueCase{kTwoBytes, 0, 0}, ValueCase{kFiveBytes, 0, 0}, ValueCase{kQword, 0, 0},
    ValueCase{kText3, 1, 0x00333231}, ValueCase{kText1, 0, 0}, ValueCase{kText4, 0, 0}));

TEST_F(SetupRegistry, RebootRequestWithoutTheKeyLogsTheOpenError) {
    // The value exists in the 64-bit view alone, so opening the key in the 32-bit view fails with
    // 2, file not found. The open error is logged and not a missing value.
    store(kQvSetup, "TOVRIN_REQUEST_REBOOT", kOnly64);
    EXPECT_EQ(GetRebootRequest(), REBOOT_REQUEST_FAILED);
    const std::vector<launchertest::LogLine> lines = log_.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().function, "GetRebootRequest");
    EXPECT_EQ(lines.back().tag, "*E");
    EXPECT_EQ(lines.back().message, "RegOpenKeyEx() return retCode == 2");
}

TEST_F(SetupRegistry, SetupAnswerTextsAndCode) {
    store(kQvSetup, "UID", StoredValue{"uid", REG_SZ, std::string("u-7", 4), KEY_WOW64_32KEY});
    // Together with the second round below this pins the limit: 2048 bytes including the
    // terminator are accepted, one more is not. A text that is too long is dropped whole and not
    // cut off.
    store(kQvSetup, "DESCRIPTION_RESULT_SETUP",
          StoredValue{"long", REG_EXPAND_SZ, std::string(2048, 'd') + '\0', KEY_WOW64_32KEY});
    store(kQvSetup, "RESULT_CODE", kTwoBytes);
    // Preset to a value that no case expects, so both the code and the 0 of the failing call must
    // have been written by the function.
    int code = -5;
    EXPECT_EQ(GetRegistrySetupEx(&code), 0);
    EXPECT_EQ(code, 0x107);
    EXPECT_STREQ(launVal.pszUID, "u-7");
    EXPECT_STREQ(launVal.pszDescription, "");  // 2049 bytes with the terminator: too long
    EXPECT_EQ(log_.messages("GetRegistrySetupEx"),
              (std::vector<std::string>{"GetRegistrySetupEx()", "UID string: u-7",
                                        "Description of the error is not available"}));

    store(kQvSetup, "DESCRIPTION_RESULT_SETUP",
          StoredValue{"fits", REG_SZ, std::string(2047, 'd') + '\0', KEY_WOW64_32KEY});
    // Five bytes are too many for a code: the call returns -1 and sets the code to 0. The texts
    // are still read and kept, so a caller can use them even without a code.
    store(kQvSetup, "RESULT_CODE", kFiveBytes);
    EXPECT_EQ(GetRegistrySetupEx(&code), -1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(launVal.pszDescription, std::string(2047, 'd'));
    // Holds the lines of the second call alone, because reading the messages above has already
    // removed those of the first.
    EXPECT_EQ(log_.messages("GetRegistrySetupEx"),
              (std::vector<std::string>{"GetRegistrySetupEx()", "UID string: u-7",
                                        "Description of the error: " + std::string(2047, 'd'),
                                        "Couldn't get the result code from setup. Maybe the old setup"}));
}

TEST_F(SetupRegistry, SetupAnswerWithoutTheKey) {
    store(kQvSetup, "RESULT_CODE", kOnly64);
    int code = -5;
    // Without the key the function gives up at once: -1, the code set to 0, and no lines about the
    // single values.
    EXPECT_EQ(GetRegistrySetupEx(&code), -1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(log_.messages("GetRegistrySetupEx"),
              (std::vector<std::string>{"GetRegistrySetupEx()",
                                        "GetRegistrySetupEx: Couldn't open 'QVSetup' registry key. Maybe the old setup"}));
}

// The launcher's own values go to the 32-bit view only, their keys made first.
TEST_F(SetupRegistry, RepliesAndVersionAreWrittenInThe32BitView) {
    // SetUp has deleted both keys, so these calls must create them. Together they leave three
    // values: the reply, the version, and the reboot request set to 0 although no call here names
    // it.
    ReplyToSetup();
    SetTNversionToRegistry(0x30002);
    DWORD value = 0;
    EXPECT_TRUE(readDword(kSetup, "RESULT_TOVRIN", value));
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(readDword(kQvSetup, "TOVRIN_VERSION", value));
    EXPECT_EQ(value, 0x30002u);
    EXPECT_TRUE(readDword(kQvSetup, "TOVRIN_REQUEST_REBOOT", value));
    EXPECT_EQ(value, 0u);
    HKEY h = nullptr;
    // The keys must not open in the 64-bit view, which shows that creating them did not touch that
    // side either.
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetup.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h), ERROR_SUCCESS);
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kQvSetup.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h), ERROR_SUCCESS);
    EXPECT_EQ(log_.messages("ReplyToSetup"),
              (std::vector<std::string>{"Written reply 1 to: " + kSetup + " | RESULT_TOVRIN"}));
}

}  // namespace
