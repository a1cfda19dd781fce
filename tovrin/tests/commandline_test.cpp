// The launcher's command line: run modes, option forms and values, limits,
// and the log lines, which never show a password.
#include "LauncherTestSupport.h"

#include <CommandLineArgs.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace launchertest;

namespace {

// Feeds whole command lines to CommandLineArgs::Parse and checks the return value, the record it
// fills and the log lines it writes. Tables of cases drive most checks, with Dump turning a record
// into one comparable string. The tests share one log, opened before the first test and closed
// after the last. Tests that compare log lines therefore call take() first to skip older ones,
// while the password checks search the whole file. A hook called when the parser frees its copy
// lets ParseCopy look at those bytes.
LogCapture* g_log = nullptr;

// Holds the shared log for the whole run. The capture is created in SetUp rather than as a static
// object, because its constructor changes the registry and starts the logger, which should not
// happen during static initialization. Deleting it in TearDown closes the log and lets go of the
// registry value it holds.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_log = new LogCapture(L"cmdline"); }
    void TearDown() override {
        delete g_log;
        g_log = nullptr;
    }
};
// Registration happens during static initialization, before the tests are run. GoogleTest takes
// ownership of the environment object, so nothing here deletes it.
const ::testing::Environment* const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Every text field that is not empty and every flag that is set, in the
// record's order, e.g. "J=C:\pkg bPackagePath bQuiet".
std::string Dump(const CommandLineArgs& a) {
    // The order is fixed: texts, then T, then the flags, with SF between bGUIProcess and
    // bAllowExtraFiles. Expected strings in the tables must follow it, whatever the order of
    // options on the command line. For example, /LANG:de before /Q still gives bQuiet before
    // bLanguage.
    std::string out;
    auto text = [&out](const char* name, const char* value) {
        if (*value)
            out += std::string(out.empty() ? "" : " ") + name + "=" + value;
    };
    // A set flag must be exactly 1. A flag holding 2 would come out as "bQuiet=?" and fail the
    // comparison instead of passing as true.
    auto flag = [&out](const char* name, UINT32 value) {
        if (value)
            out += std::string(out.empty() ? "" : " ") + name + (value == 1 ? "" : "=?");
    };
    text("J", a.szPackagePath);
    text("R", a.szRegistryKey);
    text("D", a.szDestinationDir);
    text("P", a.szUnpackedPackageDir);
    text("K", a.szPublicKeyDir);
    text("LANG", a.szLanguage);
    text("PASSWORD", a.szPassword);
    text("USER", a.szUser);
    // Printed apart from bTimeout, so a limit of zero shows up as the flag alone: /TIMEOUT:30
    // gives bTimeout without a T, as the number is not read from that form.
    if (a.nTimeout)
        out += (out.empty() ? "T=" : " T=") + std::to_string(a.nTimeout);
    flag("bPackagePath", a.bPackagePath);
    flag("bRegistryKey", a.bRegistryKey);
    flag("bLogonScript", a.bLogonScript);
    flag("bUnattended", a.bUnattended);
    flag("bQuiet", a.bQuiet);
    flag("bForced", a.bForced);
    flag("bCheckSignature", a.bCheckSignature);
    flag("bCleanDir", a.bCleanDir);
    flag("bStartQVMA", a.bStartQVMA);
    flag("bTimeout", a.bTimeout);
    flag("bDestinationDir", a.bDestinationDir);
    flag("bUnpackedPackageDir", a.bUnpackedPackageDir);
    flag("bPublicKeyDir", a.bPublicKeyDir);
    flag("bExtractOnly", a.bExtractOnly);
    flag("bInstallOnly", a.bInstallOnly);
    flag("bVerbose", a.bVerbose);
    flag("bNoReboot", a.bNoReboot);
    flag("bNoRebootPrompt", a.bNoRebootPrompt);
    flag("bNoSpawnProcess", a.bNoSpawnProcess);
    flag("bHotFix", a.bHotFix);
    flag("bLanguage", a.bLanguage);
    flag("bPassword", a.bPassword);
    flag("bUser", a.bUser);
    flag("bGUIProcess", a.bGUIProcess);
    // A pointer, unlike the text arrays above, so it is tested for null before it is printed.
    if (a.pszSignatureFileSpec)
        out += std::string(out.empty() ? "" : " ") + "SF=" + a.pszSignatureFileSpec;
    flag("bAllowExtraFiles", a.bAllowExtraFiles);
    flag("bWipeUnwantedFiles", a.bWipeUnwantedFiles);
    return out;
}

struct ParseCase {
    std::string commandLine;  // whole command line, program name included
    bool valid;
    std::string record;       // Dump of the record afterwards
};

// GoogleTest finds this overload by argument type when it prints a parameter. The cut at 80
// characters keeps the limit cases, which run past 500 bytes, from flooding the test output.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << "'" << (c.commandLine.size() > 80 ? c.commandLine.substr(0, 80) + "..." : c.commandLine)
        << "'";
}

// What "/J:a" alone leaves in the record; cases that add only flags append them to it.
const std::string kPkg = "J=a bPackagePath";

// The record of "/J:a" with more text fields and flags.
std::string Pkg(const std::string& texts, const std::string& flags) {
    // Both arguments bring their own leading blank: " K=C:\k" and " bPublicKeyDir" give "J=a
    // K=C:\k bPackagePath bPublicKeyDir".
    return "J=a" + texts + " bPackagePath" + flags;
}

// The cases pin down odd results as well as plain ones. An unquoted program path with a blank has
// its second half taken as a bare package path, so bLogonScript is set although /J then supplies
// the path. The character after a one-letter option is skipped whatever it is: "/J=a" works like
// "/J:a", and "/Pass:x" is /P with the value "ss:x". bHotFix appears where /P meets /O, or /S with
// /K, and where /J, /D and /E come together.
std::vector<ParseCase> Cases() {
    // 517 letters plus "C:" make 519 bytes, the longest package path accepted; one more letter is
    // refused with an empty record. The last two cases meet the same figure in another way: from
    // "p.jar" on, the line has 14 + 505 = 519 bytes when accepted and 520 when refused.
    const std::string long519(519 - 2, 'x');  // with "C:" in front: 519 bytes
    // The longest registry key accepted. With 512 bytes the parse stops at /R, so neither
    // bRegistryKey nor the /Q behind it reaches the record.
    const std::string long511(511, 'k');
    return {
        // Run modes.
        {"t.exe", false, ""},
        {"t.exe /?", false, ""},
        {"\"C:\\x y\\t.exe\" C:\\pkg\\p.jar /S", true,
         "J=C:\\pkg\\p.jar bPackagePath bLogonScript bCheckSignature bCleanDir"},
        {"C:\\Program Files\\x\\tovrin_32.exe /J:a", true,
         "J=a bPackagePath bLogonScript bCleanDir"},
        {"t.exe \"C:\\My Files\\p.jar\" /Q", true,
         "J=C:\\My Files\\p.jar bPackagePath bLogonScript bQuiet bCleanDir"},
        {"t.exe C:\\My Files\\p.jar /Q", true,
         "J=C:\\My bPackagePath bLogonScript bQuiet bCleanDir"},
        {"t.exe \"", true, "bPackagePath bLogonScript bCleanDir"},
        {"\"t.exe", false, ""},
        {"t.exe \"\" /Q", true, "bPackagePath bLogonScript bQuiet bCleanDir"},
        {"/J:a /Q", true, kPkg + " bQuiet"},
        {"t.exe /P:C:\\u /S", false, "P=C:\\u bCheckSignature bUnpackedPackageDir"},
        {"t.exe /P:C:\\u /O", true, "P=C:\\u bCleanDir bUnpackedPackageDir bInstallOnly bHotFix"},
        {"t.exe /P:C:\\u /K:k /S", true,
         "P=C:\\u K=k bCheckSignature bUnpackedPackageDir bPublicKeyDir bHotFix"},
        {"t.exe /J:a /D:b /E", true, "J=a D=b bPackagePath bDestinationDir bExtractOnly bHotFix"},
        {"t.exe /J:a /E", true, kPkg + " bExtractOnly"},
        // Values and the '/' translation.
        {"t.exe /J:C:/pkg/a.jar", true, "J=C:\\pkg\\a.jar bPackagePath"},
        {"t.exe /J:a /R:SOFTWARE/x/", true, "J=a R=SOFTWARE\\x\\ bPackagePath bRegistryKey"},
        {"t.exe /J:a /R:\"SOFTWARE\\x\\\"", true, "J=a R=SOFTWARE\\x\\ bPackagePath bRegistryKey"},
        {"t.exe /P:C:\\u\\  /O", true,
         "P=C:\\u bCleanDir bUnpackedPackageDir bInstallOnly bHotFix"},
        {"t.exe /J:a /K:\"C:\\k\\\"", true, Pkg(" K=C:\\k", " bPublicKeyDir")},
        {"t.exe /J:a /K:\"C:\\my keys\\", true, Pkg(" K=C:\\my keys\\", " bPublicKeyDir")},
        {"t.exe /J:a /D:C:\\d \\/ /E", true,
         "J=a D=C:\\d  bPackagePath bDestinationDir bExtractOnly bHotFix"},
        {"t.exe /J:a /D", true, kPkg + " bDestinationDir"},
        {"t.exe /J:a /J:b", true, "J=b bPackagePath"},
        {"t.exe /J:\"C:\\a b\\p.jar\" /Q", true, "J=C:\\a b\\p.jar bPackagePath bQuiet"},
        {"t.exe /J=a", true, kPkg},
        // Options must be separated by blanks; names and letters.
        {"t.exe /J:a /Q/C", true, kPkg + " bQuiet"},
        {"t.exe /J:a /Quiet /Clean /Extract /Nothing", true,
         kPkg + " bQuiet bCleanDir bExtractOnly bNoReboot"},
        {"t.exe /J:a /u /f /i /c", true, kPkg + " bUnattended bForced bCleanDir bStartQVMA"},
        {"t.exe /J:a /O", true, kPkg + " bCleanDir bInstallOnly"},
        {"t.exe /J:a /OI", true, kPkg + " bCleanDir bInstallOnly"},
        {"t.exe /J:a /V", true, kPkg + " bQuiet bVerbose"},
        {"t.exe /J:a /NoRebootPrompt", true, kPkg + " bNoRebootPrompt"},
        {"t.exe /J:a /NoReboot", true, kPkg + " bNoReboot"},
        {"t.exe /J:a /noreboot /N", true, kPkg + " bNoReboot"},
        {"t.exe /J:a /NoSpawnProcess /GUIProcess", true, kPkg + " bNoSpawnProcess bGUIProcess"},
        {"t.exe /J:a /G /Lx /A_E_F /W_U_F /Z /xyz", true, kPkg},
        {"t.exe /J:a /ALLOW_EXTRA_FILES /wipe_unwanted_files", true,
         kPkg + " bAllowExtraFiles bWipeUnwantedFiles"},
        {"t.exe /J:a /SFADMIN", true, kPkg + " SF=admin"},
        {"t.exe /J:a /SFADMIN /sfall", true, kPkg + " SF=all"},
        {"t.exe /J:a /Sx", true, kPkg + " bCheckSignature"},
        {"t.exe /J:a /Pass:x", true, Pkg(" P=ss:x", " bUnpackedPackageDir")},
        // Time limit.
        {"t.exe /J:a /T:45", true, Pkg(" T=45", " bTimeout")},
        {"t.exe /J:a /TIMEOUT:30", true, kPkg + " bTimeout"},
        {"t.exe /J:a /T", true, kPkg},
        {"t.exe /J:a /T:", true, kPkg},
        {"t.exe /J:a /T: -7x", true, Pkg(" T=-7", " bTimeout")},
        {"t.exe /J:a /T:99999999999", true, Pkg(" T=2147483647", " bTimeout")},
        {"t.exe /J:a /T:-99999999999", true, Pkg(" T=-2147483648", " bTimeout")},
        // Language and account.
        {"t.exe /J:a /LANG:de /Q", true, Pkg(" LANG=de ", " bQuiet bLanguage")},
        {"t.exe /J:a /LANG:\"de\"", true, Pkg(" LANG=\"de\"", " bLanguage")},
        {"t.exe /J:a /LANG", true, kPkg + " bLanguage"},
        {"t.exe /J:a /USER:admin", false, Pkg(" USER=admin", " bUser")},
        {"t.exe /J:a /PASSWORD:pw", false, Pkg(" PASSWORD=pw", " bPassword")},
        {"t.exe /J:a /USER:admin /PASSWORD:", true, Pkg(" USER=admin", " bPassword bUser")},
        {"t.exe /J:a /USER:dom\\me /PASSWORD:\"se cret\" /Q", true,
         Pkg(" PASSWORD=se cret USER=dom\\me", " bQuiet bPassword bUser")},
        // The password is taken as written; a '/' in the user name becomes
        // '\' like in every other value, so DOMAIN/name names the domain.
        {"t.exe /J:C:/p.jar /USER:dom/me /PASSWORD:a/b\\c/ /Q", true,
         "J=C:\\p.jar PASSWORD=a/b\\c/ USER=dom\\me bPackagePath bQuiet bPassword bUser"},
        {"t.exe /J:a /USER:CORP/admin /PASSWORD:p/w", true,
         Pkg(" PASSWORD=p/w USER=CORP\\admin", " bPassword bUser")},
        {"t.exe /J:a /password:x//y /user:u", true,
         Pkg(" PASSWORD=x//y USER=u", " bPassword bUser")},
        // Limits.
        {"t.exe /J:C:" + long519, true, "J=C:" + long519 + " bPackagePath"},
        {"t.exe /J:C:" + long519 + "x", false, ""},
        {"t.exe /J:a /R:" + long511, true, Pkg(" R=" + long511, " bRegistryKey")},
        {"t.exe /J:a /R:" + long511 + "k /Q", false, kPkg},
        {"t.exe /J:a /Q /LANG:" + std::string(520, 'l'), false, kPkg + " bQuiet bLanguage"},
        {"t.exe p.jar /J:b /R:" + std::string(506, 'r'), false, ""},
        {"t.exe p.jar /J:b /R:" + std::string(505, 'r'), true,
         "J=b R=" + std::string(505, 'r') + " bPackagePath bRegistryKey bLogonScript bCleanDir"},
    };
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

// The record comes straight from the default constructor, so the comparison also shows that fields
// the line does not name start out empty. The closing take() moves the log position past the lines
// of this case.
TEST_P(Parse, FillsTheRecord) {
    const ParseCase& c = GetParam();
    CommandLineArgs args;
    EXPECT_EQ(args.Parse(c.commandLine.c_str()), c.valid);
    EXPECT_EQ(Dump(args), c.record);
    g_log->take();
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, Parse, ::testing::ValuesIn(Cases()));

// One /T form and the wait it must produce. INFINITE is the largest DWORD, so a finite limit has
// to stay below it.
struct TimeoutCase {
    const char* commandLine;
    DWORD milliseconds;
};

class SetupTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// Seconds times 1000 without a 32-bit wrap (4294968 s once gave 704 ms);
// past the largest finite wait, that wait; 0 or less waits not at all, and
// only a line without /T waits without limit.
TEST_P(SetupTimeout, IsComputedIn64Bits) {
    // 4294967 s give 4294967000 ms, which still fits in 32 bits. 4294968 s give 4294968000 ms,
    // beyond 4294967295, and are held at 0xFFFFFFFE, one below INFINITE; a wrapped product would
    // be 4294968000 - 4294967296 = 704.
    CommandLineArgs args;
    EXPECT_TRUE(args.Parse(GetParam().commandLine));
    EXPECT_EQ(SetupTimeoutMilliseconds(args), GetParam().milliseconds) << GetParam().commandLine;
    g_log->take();
}

// The first line has no /T and yields INFINITE, while /TIMEOUT:30 sets bTimeout with a count of 0
// and yields 0. The two must stay apart although nTimeout is zero in both.
INSTANTIATE_TEST_SUITE_P(Seconds, SetupTimeout, ::testing::Values(
    TimeoutCase{"t.exe p.jar", INFINITE},
    TimeoutCase{"t.exe p.jar /T:0", 0u},
    TimeoutCase{"t.exe p.jar /T:-5", 0u},
    TimeoutCase{"t.exe p.jar /T:-99999999999", 0u},
    TimeoutCase{"t.exe p.jar /TIMEOUT:30", 0u},
    TimeoutCase{"t.exe p.jar /T:2", 2000u},
    TimeoutCase{"t.exe p.jar /T:4294967", 4294967000u},
    TimeoutCase{"t.exe p.jar /T:4294968", 0xFFFFFFFEu},
    TimeoutCase{"t.exe p.jar /T:2147483647", 0xFFFFFFFEu}));

TEST(ParseArgument, IsNotChanged) {
    const std::string text = "t.exe /J:C:/x /P:C:/u/ /O";
    // A writable buffer, so that a change made in place would show up in the comparison. The line
    // has slashes that are translated and one that is trimmed, so working on the caller's text
    // would alter it.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    CommandLineArgs args;
    EXPECT_TRUE(args.Parse(buffer.data()));
    EXPECT_EQ(std::string(buffer.data()), text);
    g_log->take();
}

TEST(ParseLog, LinesOfALogonScriptRun) {
    // Drops the lines of earlier tests, so that the exact comparison below sees only this parse.
    g_log->take();
    CommandLineArgs args;
    // The password holds both a slash and a blank: its value runs on to the blank before /T and is
    // not translated. /T carries no number and is logged as 0, /O produces two messages, and /?
    // does not make the line invalid, because a package path is present.
    ASSERT_TRUE(args.Parse("t.exe C:/pkg/p.jar /USER:me /PASSWORD:s/e c /T /Q /O /?"));
    const std::vector<std::string> expected = {
        "Command line -> t.exe C:/pkg/p.jar /USER:me /PASSWORD:<password> /T /Q /O /?",
        "Translated command line -> t.exe C:\\pkg\\p.jar /USER:me /PASSWORD:<password> /T /Q /O /?",
        "Logon-script installation -> OK",
        "Logon-script installation, path to the package : [C:\\pkg\\p.jar]",
        "User account (param /USER) -> me",
        "Password of user account (param /PASSWORD) -> <password>",
        "Time out -> 0",
        "Quiet (no status shown) installation (param /Q) -> OK",
        "Install programs from the package only -> OK",
        "Clean directory (param /OI) -> OK",
        "Help (param /?) -> OK",
    };
    const std::vector<LogLine> lines = g_log->take();
    std::vector<std::string> messages;
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.function, "CommandLineArgs::Parse");
        EXPECT_EQ(line.tag, " I");
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, expected);
    // The mask applies to the log alone; the record must keep the real password for later use.
    EXPECT_STREQ(args.szPassword, "s/e c");
}

TEST(ParseLog, BadParametersAtErrorLevel) {
    g_log->take();
    CommandLineArgs args;
    EXPECT_FALSE(args.Parse("t.exe /?"));
    const std::vector<LogLine> lines = g_log->take();
    // Two lines for the command line, one for the help option and one for the error. ASSERT rather
    // than EXPECT, since the checks below index into the list.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].message, "Help (param /?) -> OK");
    EXPECT_EQ(lines[3].tag, "*E");
    EXPECT_EQ(lines[3].message, "Error: Bad parameters");
}

// The GUI child's line names no run mode; the child goes its own way, so
// the parse logs no error for it (and still reports the line invalid).
struct ChildLine {
    // A child command line and the result expected from Parse. Only the line with /J:a names a run
    // mode, so only that one is valid.
    const char* commandLine;
    bool valid;
};

class ParseGUIChild : public ::testing::TestWithParam<ChildLine> {};

TEST_P(ParseGUIChild, LogsNoBadParameters) {
    g_log->take();
    CommandLineArgs args;
    EXPECT_EQ(args.Parse(GetParam().commandLine), GetParam().valid);
    // Shows that the option was recognized even where Parse returns false.
    EXPECT_EQ(args.bGUIProcess, 1u);
    for (const LogLine& line : g_log->take()) {
        EXPECT_NE(line.tag, "*E") << line.message;
        EXPECT_EQ(line.message.find("Bad parameters"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseGUIChild, ::testing::Values(
    ChildLine{"\"C:\\t\\tovrin_32.exe\" /GUIProcess /NoSpawnProcess", false},
    ChildLine{"\"C:\\t\\tovrin_32.exe\" /GUIProcess /NoSpawnProcess /Q", false},
    ChildLine{"\"C:\\t\\tovrin_32.exe\" /J:a /GUIProcess /NoSpawnProcess", true}));

TEST(ParseLog, EmptyPasswordWritesNoLine) {
    // With nothing after the colon, both command line messages still carry the mask, but the
    // message about the password itself is missing.
    g_log->take();
    CommandLineArgs args;
    EXPECT_TRUE(args.Parse("t.exe /J:a /USER:u /PASSWORD:"));
    EXPECT_EQ(g_log->messages(), (std::vector<std::string>{
                                     "Command line -> t.exe /J:a /USER:u /PASSWORD:<password>",
                                     "Translated command line -> t.exe /J:a /USER:u /PASSWORD:<password>",
                                     "Path to the package (param /J) -> a",
                                     "User account (param /USER) -> u"}));
}

// Passwords in every form the command line allows; none may reach the log.
TEST(ParseLog, NeverShowsAPassword) {
    // Contained in each password below, so a single search covers all the forms: quoted, with
    // slashes, given twice, without a separator, before the package and too long to be accepted.
    const char* const kSecret = "Pq7zK";
    const std::vector<std::string> lines = {
        "t.exe /J:a /USER:u /PASSWORD:Pq7zK",
        "t.exe /J:a /USER:u /PASSWORD:Pq7zK /Q",
        "t.exe /J:a /USER:u /password=Pq7zK   /Q",
        "t.exe /J:a /USER:u /PASSWORD:\"Pq7zK with blanks\" /Q",
        "t.exe /J:a /USER:u /PASSWORD:x/Pq7zK/y /Q",
        "t.exe /J:a /USER:u /PASSWORD:x\\Pq7zK /PASSWORD:Pq7zK",
        "t.exe p.jar /USER:u /PASSWORDPq7zK",
        "/PASSWORD:Pq7zK /J:a /USER:u",
        "t.exe /J:a /USER:u /PASSWORD:Pq7zK/",
        "t.exe /J:a /USER:u /PASSWORD:Pq7zK" + std::string(600, 'z'),
    };
    g_log->take();
    for (const std::string& line : lines) {
        CommandLineArgs args;
        // The result is ignored on purpose: a refused line must hide its password just as an
        // accepted one does.
        args.Parse(line.c_str());
    }
    // Searches the file from its beginning, including what earlier tests wrote, not just the lines
    // since take().
    const std::string log = g_log->all();
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    // Without this check an empty or unreadable log would pass the search above.
    EXPECT_NE(log.find("<password>"), std::string::npos);
}

// Parse works on a heap copy of the command line, password included: the copy
// is wiped before it is freed, whether the line is accepted or not.
std::vector<std::vector<unsigned char>> g_freedCopies;

// Called by the parser through g_pfnCredentialCopyFreed. It stores the bytes rather than the
// pointer, because the memory is gone by the time the test looks.
void RecordFreedCopy(const void* pCopy, size_t cbCopy) {
    const auto* p = static_cast<const unsigned char*>(pCopy);
    g_freedCopies.emplace_back(p, p + cbCopy);
}

// Installs the hook for one test at a time. The list is cleared first so that the count belongs to
// this parse alone, and the hook is removed afterwards so that parses in other tests add nothing
// to it.
class ParseCopy : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        g_freedCopies.clear();
        g_pfnCredentialCopyFreed = RecordFreedCopy;
    }
    void TearDown() override { g_pfnCredentialCopyFreed = nullptr; }
};

TEST_P(ParseCopy, IsWipedBeforeItIsFreed) {
    CommandLineArgs args;
    args.Parse(GetParam());
    // Exactly one copy may be reported; ASSERT protects the element access that follows.
    ASSERT_EQ(g_freedCopies.size(), 1u);
    // The length includes the terminating zero. Checking it first makes the comparison with zeros
    // below cover the whole copy, not just a part of it.
    EXPECT_EQ(g_freedCopies[0].size(), std::strlen(GetParam()) + 1);
    EXPECT_EQ(g_freedCopies[0], std::vector<unsigned char>(g_freedCopies[0].size(), 0));
    g_log->take();
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseCopy, ::testing::Values(
    "t.exe /J:a /USER:u /PASSWORD:Pq7zK /Q",       // accepted
    "t.exe /USER:u /PASSWORD:\"Pq 7zK\""));        // no run mode: refused

TEST(MaskPasswords, KeepsEverythingElse) {
    // The blanks after the value go with it and a single one is put back, so two blanks before /Q
    // become one.
    EXPECT_EQ(MaskPasswords("t.exe /J:a /PASSWORD:x  /Q"), "t.exe /J:a /PASSWORD:<password> /Q");
    // Without a value there is nothing to hide, and the option stays as it is.
    EXPECT_EQ(MaskPasswords("t.exe /J:a /PASSWORD /Q"), "t.exe /J:a /PASSWORD /Q");
    // No blank precedes this /PASSWORD, so it is part of the value of /J and not an option.
    EXPECT_EQ(MaskPasswords("t.exe /J:a/PASSWORD:x"), "t.exe /J:a/PASSWORD:x");
    // The option matches in any case and at the very start of the line, and keeps its own
    // spelling.
    EXPECT_EQ(MaskPasswords("/Password:x"), "/Password:<password>");
}

}  // namespace

namespace {

// Under a double-byte code page (932: run with LC_ALL=ja_JP.UTF-8) a trail
// byte 0x5C is part of its character, never a separator.
TEST(ParseDoubleByte, TrailBytesAreNotSeparators) {
    if (GetACP() != 932)
        GTEST_SKIP() << "needs code page 932";
    const std::string so = "\x83\x5C";  // a character whose trail byte is '\'
    // The character comes last in a folder, before real backslashes, before a closing quote,
    // before a translated '/' and at the end of a bare package path. Trimming by bytes would cut
    // its second byte: "C:\" plus the character, followed by two backslashes, must lose only those
    // two.
    struct {
        std::string commandLine, destination, package;
    } cases[] = {
        {"t.exe /J:a /D:C:\\" + so + " /E", "C:\\" + so, "a"},
        {"t.exe /J:a /D:C:\\" + so + "\\\\ /E", "C:\\" + so, "a"},
        {"t.exe /J:a /D:\"C:\\" + so + "\" /E", "C:\\" + so, "a"},
        {"t.exe \"C:\\" + so + "\\p.jar\" /D:" + so + "/ /E", so, "C:\\" + so + "\\p.jar"},
        {"t.exe C:\\" + so + " /D:x /E", "x", "C:\\" + so},
    };
    for (const auto& c : cases) {
        CommandLineArgs args;
        EXPECT_TRUE(args.Parse(c.commandLine.c_str())) << c.commandLine;
        // Comparing a char array with a std::string compares the text, not the addresses.
        EXPECT_EQ(args.szDestinationDir, c.destination) << c.commandLine;
        EXPECT_EQ(args.szPackagePath, c.package) << c.commandLine;
    }
    CommandLineArgs args;
    EXPECT_TRUE(args.Parse(("t.exe /J:a /USER:u /PASSWORD:" + so + so).c_str()));
    EXPECT_EQ(args.szPassword, so + so);
    // The character is doubled because the paths logged by the cases above contain it singly. Two
    // in a row occur only in the password, so finding the pair would mean that the password was
    // logged.
    EXPECT_EQ(g_log->all().find(so + so), std::string::npos);
}

}  // namespace
