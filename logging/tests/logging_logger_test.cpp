// The process logger and its facade: line format, banners, levels, settings
// refresh, message sizes, last error, and several writers of one file.
#include "TestSupport.h"

#include <qvlogging/QvLumoLog.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <cctype>
#include <thread>

using namespace QvLumoLogging;
using namespace logtest;

namespace {

// The initialiser runs before main, so the environment is registered by the time the tests start.
// googletest takes ownership of the object, which must therefore not be deleted here.
const ::testing::Environment* const kRoot =
    ::testing::AddGlobalTestEnvironment(new LogRootEnvironment());

// For component c and file app this gives root\Quovex\Log\c\app.log. With namespace acme it gives
// root\Quovex\NS\acme\Log\c\app.log.
std::wstring logFile(const std::wstring& component, const std::wstring& file,
                     const std::wstring& ns = L"") {
    std::wstring dir = LogRootEnvironment::root() + L"\\Quovex";
    dir += ns.empty() ? L"\\Log\\" : L"\\NS\\" + ns + L"\\Log\\";
    return dir + component + L"\\" + file + L".log";
}

// A logger of its own with a clock that tests can move forward.
class TestLogger : public LoggerWin {
public:
    // Milliseconds added to the real tick count. It is an absolute lead over the real clock, so
    // setting 59000 and then 60500 moves time by 1500 between the two.
    std::uint64_t advance = 0;
    // Hands the arguments to vlog as a va_list, so that a test can choose the function name
    // itself. The type of the format picks the narrow or the wide overload.
    void logAt(int level, const char* function, const char* format, ...) {
        va_list args;
        va_start(args, format);
        vlog(level, function, format, args);
        va_end(args);
    }
    void logAt(int level, const char* function, const wchar_t* format, ...) {
        va_list args;
        va_start(args, format);
        vlog(level, function, format, args);
        va_end(args);
    }

protected:
    std::uint64_t tickCount() const override { return LoggerWin::tickCount() + advance; }
};

// The fields have meaning only after parseLine has returned true, because a failed parse can leave
// some of them unset.
struct Line {
    int year, month, day, hour, minute, second, millisecond;
    unsigned long pid, tid;
    std::string tag, rest;
};

// "YYYY-MM-DD hh:mm:ss.mmm [pid.tid] TG: rest", checked character by character.
bool parseLine(const std::string& text, Line& line) {
    // A 'd' stands for any digit and every other character for itself. The shape is 25 characters
    // long; sizeof also counts the terminator, hence the "- 1" and "i + 1" below.
    static const char shape[] = "dddd-dd-dd dd:dd:dd.ddd [";
    if (text.size() < sizeof shape - 1)
        return false;
    for (std::size_t i = 0; i + 1 < sizeof shape; ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    // The shape check has already proved that digits stand in these places, so the result of
    // sscanf needs no test.
    std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &line.year, &line.month, &line.day,
                &line.hour, &line.minute, &line.second, &line.millisecond);
    // The search starts at 25, just after the bracket, to skip the dot before the milliseconds. A
    // dot found behind the closing bracket belongs to the message and means that the ids are
    // malformed.
    const std::size_t dot = text.find('.', 25), close = text.find("] ", 25);
    if (dot == std::string::npos || close == std::string::npos || dot > close)
        return false;
    // With "[1a2c.0b10] .W: x" the dot is at 29 and close at 34. The tag then starts at 36, its
    // colon is at 38 and the message begins at 40.
    const std::string pid = text.substr(25, dot - 25), tid = text.substr(dot + 1, close - dot - 1);
    // Both ids must be lower-case hex with at least four digits. This also keeps empty or non-hex
    // text away from std::stoul, which would throw on it.
    for (const std::string* id : {&pid, &tid})
        if (id->size() < 4 || id->find_first_not_of("0123456789abcdef") != std::string::npos)
            return false;
    line.pid = std::stoul(pid, nullptr, 16);
    line.tid = std::stoul(tid, nullptr, 16);
    // The size test comes first because compare throws when its start lies beyond the end. A line
    // that ends right after the colon and space passes and has an empty message.
    if (text.size() < close + 6 || text.compare(close + 4, 2, ": ") != 0)
        return false;
    line.tag = text.substr(close + 2, 2);
    line.rest = text.substr(close + 6);
    return true;
}

// The messages (text after the tag) of every well-formed line.
std::vector<std::string> messages(const std::wstring& path) {
    std::vector<std::string> result;
    // Empty and malformed lines are dropped silently, so a damaged line shows up in the tests as a
    // missing message. Where a start banner is written it is entry 0, and the first logged text is
    // entry 1.
    for (const std::string& text : splitLines(readFile(path))) {
        Line line;
        if (parseLine(text, line))
            result.push_back(line.rest);
    }
    return result;
}

// Built from this process's own time zone and session, so it fits only banners written under the
// same ones. Tests that change the zone spell out their banner instead.
std::string expectedBanner() {
    TIME_ZONE_INFORMATION zone{};
    const DWORD id = GetTimeZoneInformation(&zone);
    // Windows defines the bias as UTC minus local time in minutes, so the sign is turned. A Bias
    // of -60 with a DaylightBias of -60 gives 120, printed as +2:00.
    const int offset = id == TIME_ZONE_ID_DAYLIGHT ? -(zone.Bias + zone.DaylightBias)
                                                   : -(zone.Bias + zone.StandardBias);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    char text[128];
    // The sign comes from the hour part and the minutes are printed without one: an offset of -210
    // gives -3 and 30, so "UTC-3:30".
    std::snprintf(text, sizeof text, "***  LOGGING STARTED  *** (UTC%+d:%02d, session: 0x%lx)",
                  offset / 60, std::abs(offset % 60), static_cast<unsigned long>(session));
    return text;
}

}  // namespace

// --- line format and banners ------------------------------------------------------

TEST(LineFormat, EveryFieldAsWritten) {
    const std::wstring component = uniqueName(L"format");
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 4, 0);
    // Taken just before the logging call, so the time in the line may differ from it only by the
    // short run of that call; two seconds are allowed below.
    SYSTEMTIME before;
    GetLocalTime(&before);
    logger.logAt(3, "CommandLineArgs::Parse", "value %d of %hs", 7, "seven");
    const std::vector<std::string> lines = splitLines(readFile(logFile(component, L"app")));
    // The empty line, the banner and the one message. The raw lines are read here because
    // messages() would drop the empty one and the tags.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");  // each opening starts with an empty line
    Line banner, line;
    ASSERT_TRUE(parseLine(lines[1], banner)) << lines[1];
    EXPECT_EQ(banner.tag, " I");
    EXPECT_EQ(banner.rest, expectedBanner());
    ASSERT_TRUE(parseLine(lines[2], line)) << lines[2];
    EXPECT_EQ(line.tag, ".W");
    EXPECT_EQ(line.rest, "CommandLineArgs::Parse: value 7 of seven");
    EXPECT_EQ(line.pid, GetCurrentProcessId());
    EXPECT_EQ(line.tid, GetCurrentThreadId());
    EXPECT_EQ(line.year, before.wYear);
    EXPECT_EQ(line.month, before.wMonth);
    EXPECT_EQ(line.day, before.wDay);
    const int seconds = line.hour * 3600 + line.minute * 60 + line.second;
    const int then = before.wHour * 3600 + before.wMinute * 60 + before.wSecond;
    EXPECT_LE(std::abs(seconds - then), 2);
    EXPECT_LT(line.millisecond, 1000);
}

TEST(LineFormat, LevelTags) {
    TestLogger logger;
    // Indexed by level. Levels 1 to 6 have a tag of their own, while 0 and 7 stand for values
    // outside that range and get two blanks, as does -1 below.
    const char* tags[] = {"  ", "*F", "*E", ".W", " I", " D", " V", "  "};
    for (int level = 0; level <= 7; ++level)
        EXPECT_STREQ(logger.levelTag(level), tags[level]) << level;
    EXPECT_STREQ(logger.levelTag(-1), "  ");
}

TEST(LineFormat, NoFunctionNameMeansNoPrefix) {
    const std::wstring component = uniqueName(L"noname");
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 4, 0);
    // A null name and an empty one must both leave out the prefix together with its colon.
    logger.logAt(4, nullptr, "plain");
    logger.logAt(4, "", "empty");
    // A plain %s takes text of the same width as the format, here wide, while %hs is narrow in
    // either kind. The next call checks the opposite pair with %ls.
    logger.log(4, L"wide %s and %hs, %d%%", L"text", "narrow", 100);
    logger.log(4, "narrow %s and %ls", "text", L"wide");
    logger.log(4, "%p", reinterpret_cast<void*>(0x12AB34));
    const std::vector<std::string> got = messages(logFile(component, L"app"));
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[1], "plain");
    EXPECT_EQ(got[2], "empty");
    EXPECT_EQ(got[3], "wide text and narrow, 100%");
    EXPECT_EQ(got[4], "narrow text and wide");
    // %p prints upper-case hex without 0x, padded with zeros to the pointer width: 8 digits in a
    // 32-bit build and 16 in a 64-bit one.
    EXPECT_EQ(got[5], sizeof(void*) == 4 ? "0012AB34" : "000000000012AB34");
}

TEST(LineFormat, WideTextIsWrittenAsUtf8) {
    const std::wstring component = uniqueName(L"utf8");
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 4, 0);
    logger.logAt(4, "F", L"gr\u00FC\u00DF \u65E5\u672C");
    const std::vector<std::string> got = messages(logFile(component, L"app"));
    ASSERT_EQ(got.size(), 2u);
    // The file is compared byte by byte: U+00FC becomes C3 BC and U+65E5 becomes E6 97 A5.
    EXPECT_EQ(got[1], "F: gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC");
}

// A raw function name, which may be null, and the exact text expected in front of the message.
struct PrefixCase {
    const char* function;
    const char* prefix;
};

class Prefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Prefix, CleansCompilerNames) {
    EXPECT_EQ(functionPrefix(GetParam().function), GetParam().prefix);
}

// The anonymous namespace loses its name but keeps the "::". A lambda loses its id and the call
// operator in the names that end in "()", even where the closing bracket is missing, as in the
// last case. A name that goes on with "::call" stays whole, and so does a bare "()".
INSTANTIATE_TEST_SUITE_P(
    Names, Prefix,
    ::testing::Values(
        PrefixCase{nullptr, ""}, PrefixCase{"", ""},
        PrefixCase{"CommandLineArgs::Parse", "CommandLineArgs::Parse: "},
        PrefixCase{"`anonymous-namespace'::ComputeHash", "::ComputeHash: "},
        PrefixCase{"CheckSignatureAtFile::<lambda_de3a04c5b7e5390c218fb8ce38d2f8cb>::operator ()",
                   "CheckSignatureAtFile::<lambda>: "},
        PrefixCase{"WinMain::<lambda_4fed610b93bb65774ed64fc5e3850340>::operator ()",
                   "WinMain::<lambda>: "},
        PrefixCase{"`anonymous-namespace'::<lambda_1>::operator ()", "::<lambda>: "},
        PrefixCase{"Outer::<lambda_abc>::call", "Outer::<lambda_abc>::call: "},
        PrefixCase{"()", "(): "}, PrefixCase{"<lambda_()", "<lambda>: "}));

TEST(Banner, WrittenOnceWithEmptyLineAndEndedOnClose) {
    const std::wstring component = uniqueName(L"banner");
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 4, 0);
    logger.log(4, "one");
    logger.close();
    logger.log(4, "after close");  // no file any more
    const std::vector<std::string> got = messages(logFile(component, L"app"));
    // Banner, one line and the end line; the message logged after close must leave no trace.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], expectedBanner());
    EXPECT_EQ(got[1], "one");
    EXPECT_EQ(got[2], "***  LOGGING ENDED  ***");
}

// With BannersAtDebug the banners count as level 5 lines: a logger at level 4 writes neither of
// them, one at level 5 writes both with the debug tag.
TEST(Banner, AtDebugLevelWithFlag2) {
    const std::wstring quiet = uniqueName(L"flag2"), loud = uniqueName(L"flag2");
    {
        TestLogger logger;
        logger.init(static_cast<const wchar_t*>(nullptr), quiet.c_str(), L"app", 4,
                    BannersAtDebug);
        logger.log(4, "line");
        logger.close();
    }
    // The whole list is compared, so a start or an end banner would fail the test.
    EXPECT_EQ(messages(logFile(quiet, L"app")), std::vector<std::string>{"line"});
    {
        TestLogger logger;
        logger.init(static_cast<const wchar_t*>(nullptr), loud.c_str(), L"app", 5,
                    BannersAtDebug);
        logger.close();
    }
    // Read as raw lines because the tags matter here; the first of the three is the empty line.
    const std::vector<std::string> lines = splitLines(readFile(logFile(loud, L"app")));
    ASSERT_EQ(lines.size(), 3u);
    Line start, end;
    ASSERT_TRUE(parseLine(lines[1], start));
    ASSERT_TRUE(parseLine(lines[2], end));
    EXPECT_EQ(start.tag, " D");
    EXPECT_EQ(end.tag, " D");
    EXPECT_EQ(end.rest, "***  LOGGING ENDED  ***");
}

// The banner holds the text only up to the offset; the test appends the session, which is not
// known until it runs.
struct ZoneCase {
    const wchar_t* tz;
    unsigned flags;
    const char* banner;
};

class Zone : public ::testing::TestWithParam<ZoneCase> {};

// Wine takes the time zone from the Unix environment, which a Windows
// environment block does not reach: the helper is started through env(1) and
// reports its end through a named event.
bool runWithTimeZone(const std::wstring& tz, const std::wstring& args) {
    const std::wstring doneName = uniqueName(L"qvlogtest_done");
    // Created before the helper starts, so that the name exists when the helper looks for it. It
    // is a manual-reset event and stays signalled, so an early signal is not lost.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, doneName.c_str());
    const std::wstring helper = widen(QV_BINARY_DIR) + L"/logging/tests/logging_test_helper.exe";
    // The helper is built for this program's architecture: a 64-bit one needs
    // the 64-bit loader (the only one on machines without 32-bit code).
    const wchar_t* loader = sizeof(void*) == 4 ? L"/usr/bin/wine" : L"/usr/lib/wine/wine64";
    std::wstring cmd = L"Z:\\usr\\bin\\env TZ=" + tz + L" " + loader + L" " + helper + L" " + args +
                       L" " + doneName;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own writable buffer
    // and not a constant.
    bool ok = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                             &pi) != FALSE;
    if (ok) {
        // The handles can go at once, since the wait is on the event and not on the process.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // A helper that has not reported within 30 seconds counts as a failure, so the test cannot
        // hang.
        ok = WaitForSingleObject(done, 30000) == WAIT_OBJECT_0;
    }
    CloseHandle(done);
    return ok;
}

TEST_P(Zone, BannerNamesTheOffsetAndSession) {
    const std::wstring component = uniqueName(L"zone");
    ASSERT_TRUE(runWithTimeZone(GetParam().tz, L"close - " + component + L" app " +
                                                   std::to_wstring(GetParam().flags)));
    // The helper is expected to run in the same session as this process, so the number is taken
    // from here.
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    char tail[64];
    std::snprintf(tail, sizeof tail, ", session: 0x%lx)", static_cast<unsigned long>(session));
    const std::vector<std::string> got = messages(logFile(component, L"app"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(GetParam().banner) + tail);
    EXPECT_EQ(got[1], "***  LOGGING ENDED  ***");
}

// POSIX zone names count westward, so the signs are reversed: Etc/GMT-2 is two hours ahead of UTC
// and XST3:30 is three and a half behind. With UtcTime the banner gives the zero offset first and
// the local one after it.
INSTANTIATE_TEST_SUITE_P(
    Offsets, Zone,
    ::testing::Values(ZoneCase{L"Etc/GMT-2", 0, "***  LOGGING STARTED  *** (UTC+2:00"},
                      ZoneCase{L"Asia/Kolkata", 0, "***  LOGGING STARTED  *** (UTC+5:30"},
                      ZoneCase{L"XST3:30", 0, "***  LOGGING STARTED  *** (UTC-3:30"},
                      ZoneCase{L"UTC", 0, "***  LOGGING STARTED  *** (UTC+0:00"},
                      ZoneCase{L"Etc/GMT+10", 0, "***  LOGGING STARTED  *** (UTC-10:00"},
                      ZoneCase{L"Etc/GMT-2", UtcTime,
                               "***  LOGGING STARTED  *** (UTC+00:00, local:+2:00"}));

TEST(Banner, ProcessEndWritesAutoClosed) {
    const std::wstring component = uniqueName(L"autoclose");
    ASSERT_EQ(runProcess(L"logging_test_helper.exe", L"write - " + component + L" app 2 x"), 0);
    const std::vector<std::string> got = messages(logFile(component, L"app"));
    // The banner, two lines from the helper and the closing line, whose text differs from the one
    // that close() writes.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], "Helper::write: x 0");
    EXPECT_EQ(got[3], "***  LOG AUTO-CLOSED ***");
}

// --- levels and settings ----------------------------------------------------------

TEST(Levels, NothingBeforeInit) {
    // Without init level 1 is already off and only level 0 passes. Logging in this state must do
    // nothing and return normally.
    TestLogger logger;
    EXPECT_FALSE(logger.isEnabled(1));
    EXPECT_TRUE(logger.isEnabled(0));
    logger.log(1, "nowhere");
}

TEST(Levels, ThresholdFiltersLines) {
    const std::wstring component = uniqueName(L"levels");
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 4, 0);
    EXPECT_TRUE(logger.isEnabled(4));
    EXPECT_FALSE(logger.isEnabled(5));
    // Runs past the threshold on purpose: 5 and 6 must be missing from the file, while 4, the
    // threshold itself, is still written.
    for (int level = 1; level <= 6; ++level)
        logger.logAt(level, "L", "%d", level);
    const std::vector<std::string> got = messages(logFile(component, L"app"));
    EXPECT_EQ(got, (std::vector<std::string>{expectedBanner(), "L: 1", "L: 2", "L: 3", "L: 4"}));
}

TEST(Levels, SettingChangeTakesEffectAfterAMinute) {
    const std::wstring component = uniqueName(L"refresh");
    RegistryValue level(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogLevel");
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 4, 0);
    // Set after init, so the logger starts with level 4 from the call and can learn of the 2 only
    // by a later refresh.
    level.setDword(2);
    EXPECT_TRUE(logger.isEnabled(4));
    // One second short of the minute, which leaves the test that much real time to get here before
    // a refresh falls due.
    logger.advance = 59000;
    EXPECT_TRUE(logger.isEnabled(4));
    logger.advance = 60500;
    EXPECT_FALSE(logger.isEnabled(4));
    EXPECT_TRUE(logger.isEnabled(2));
}

TEST(Levels, IgnoreRegistrySettingsKeepsVerbose) {
    const std::wstring component = uniqueName(L"ignore");
    RegistryValue level(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogLevel");
    // Neither this 1 nor the 2 passed to init would let level 6 through, so the checks below show
    // that both are overridden.
    level.setDword(1);
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 2,
                IgnoreRegistrySettings);
    EXPECT_TRUE(logger.isEnabled(6));
    // Well past the one-minute refresh, which must not bring the registry value in either.
    logger.advance = 120000;
    EXPECT_TRUE(logger.isEnabled(6));
    logger.log(6, "verbose");
    const std::vector<std::string> got = messages(logFile(component, L"app"));
    ASSERT_EQ(got.size(), 2u);  // the banner came with the first level test
    EXPECT_EQ(got[1], "verbose");
}

TEST(Levels, SecondInitIsIgnoredAndReopenAfterClose) {
    const std::wstring first = uniqueName(L"first"), second = uniqueName(L"second");
    TestLogger logger;
    // An empty namespace here and a null one in the next call both lead to the folder without a
    // namespace.
    logger.init("", std::string(first.begin(), first.end()).c_str(), "app", 4, 0);
    // The logger is still open, so this call must neither switch the target nor create the second
    // file. After close() the same call takes effect.
    logger.init(nullptr, std::string(second.begin(), second.end()).c_str(), "app", 4, 0);
    logger.log(4, "to first");
    EXPECT_FALSE(exists(logFile(second, L"app")));
    logger.close();
    logger.init(nullptr, std::string(second.begin(), second.end()).c_str(), "app", 4, 0);
    logger.log(4, "to second");
    EXPECT_EQ(messages(logFile(first, L"app")),
              (std::vector<std::string>{expectedBanner(), "to first", "***  LOGGING ENDED  ***"}));
    EXPECT_EQ(messages(logFile(second, L"app")),
              (std::vector<std::string>{expectedBanner(), "to second"}));
}

TEST(Levels, DebugOutputSettingSendsLinesToTheDebugger) {
    const std::wstring component = uniqueName(L"debugout");
    RegistryValue setting(HKEY_LOCAL_MACHINE, settingsKey(component), L"DebugOutputLogging");
    // Must be set before the helper starts, because the helper reads its settings on its own.
    setting.setDword(1);
    std::wstring cmd = L"\"" + programFolder() + L"\\logging_test_helper.exe\" write - " +
                       component + L" app 2 dbg";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Makes this process the debugger of the helper, so that the helper's debug strings arrive
    // here as events.
    ASSERT_TRUE(CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                               nullptr, nullptr, &si, &pi));
    std::vector<std::string> output;
    for (bool running = true; running;) {
        DEBUG_EVENT event{};
        ASSERT_TRUE(WaitForDebugEvent(&event, 30000));
        if (event.dwDebugEventCode == OUTPUT_DEBUG_STRING_EVENT) {
            const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
            // The event carries only an address inside the helper, so the text has to be copied
            // out of that process while it is stopped at the event.
            std::string text(info.nDebugStringLength, '\0');
            SIZE_T read = 0;
            ReadProcessMemory(pi.hProcess, info.lpDebugStringData, &text[0], text.size(), &read);
            text.resize(read);
            // The reported length can include the terminating null, which would spoil the
            // comparison with the file.
            while (!text.empty() && text.back() == '\0')
                text.pop_back();
            output.push_back(text);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile) {
            // The debugger owns the file handles that come with module load and process creation
            // events and has to close them.
            CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT &&
                   event.u.CreateProcessInfo.hFile) {
            CloseHandle(event.u.CreateProcessInfo.hFile);
        }
        // Decided before the event is continued, because the exit event needs its
        // ContinueDebugEvent too, or the helper would never finish ending.
        running = event.dwDebugEventCode != EXIT_PROCESS_DEBUG_EVENT;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // The same lines as in the file, each whole with its CR LF.
    std::vector<std::string> logged;
    // The system or other modules may send debug strings as well; the "] " after the ids picks out
    // the log lines.
    for (const std::string& text : output)
        if (text.find("] ") != std::string::npos)
            logged.push_back(text);
    const std::vector<std::string> file = splitLines(readFile(logFile(component, L"app")));
    ASSERT_EQ(logged.size(), 4u);  // banner, two lines, auto-close
    // The file starts with an empty line that is not among the selected strings, so logged[n]
    // matches file[n + 1]. splitLines has removed the line ends, hence the added CR LF.
    EXPECT_EQ(logged[1], file[2] + "\r\n");
    EXPECT_EQ(logged[3], file[4] + "\r\n");
}

// --- message sizes --------------------------------------------------------------

struct SizeCase {
    // Number of characters in the message, and whether the text itself is expected in the file or
    // the failure notice in its place.
    std::size_t length;
    bool written;
};

class MessageSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MessageSize, NarrowAndWide) {
    const std::wstring component = uniqueName(L"size");
    RegistryValue max(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogMaxSizeKB");
    // Leaves ample room for two messages of nearly 64 KB each, so that only the limit on a single
    // message is tested.
    max.setDword(1024);
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 4, 0);
    const std::string narrow(GetParam().length, 'n');
    const std::wstring wide(GetParam().length, L'w');
    logger.log(4, "%s", narrow.c_str());
    logger.log(4, L"%s", wide.c_str());
    const std::vector<std::string> got = messages(logFile(component, L"app"));
    // The count is the same in every case: a message that is too large is replaced by a notice and
    // not dropped.
    ASSERT_EQ(got.size(), 3u);
    if (GetParam().written) {
        EXPECT_EQ(got[1], narrow);
        EXPECT_EQ(got[2], std::string(GetParam().length, 'w'));
    } else {
        // The notice quotes the format as passed, with its %s unexpanded, and not the long
        // argument.
        EXPECT_EQ(got[1], "QV_LUMO_LOG failure: too large message. Format: %s");
        EXPECT_EQ(got[2], "QV_LUMO_LOG failure: too large message. Format: %s");
    }
}

// 2047 and 2048 lie on either side of 2 KB and must behave alike. 65535 is the longest message
// written and 65536 the first one refused.
INSTANTIATE_TEST_SUITE_P(Edges, MessageSize,
                         ::testing::Values(SizeCase{0, true}, SizeCase{2047, true},
                                           SizeCase{2048, true}, SizeCase{65535, true},
                                           SizeCase{65536, false}));

// --- last error -------------------------------------------------------------------

TEST(LastError, KeptByEveryCall) {
    const std::wstring component = uniqueName(L"lasterror");
    const std::string narrow(component.begin(), component.end());
    // Each step sets a value of its own, or a fresh one, and checks it at once, so a value left
    // over from an earlier step cannot hide a change.
    SetLastError(1234);
    QvLumoLogInitNsA(nullptr, narrow.c_str(), "app", 4, 0);  // creates folders and file
    EXPECT_EQ(GetLastError(), 1234u);
    SetLastError(5678);
    EXPECT_TRUE(QvLumoLogIsEnabled(4));
    EXPECT_EQ(GetLastError(), 5678u);
    SetLastError(ERROR_FILE_NOT_FOUND);
    QvLumoLogA(4, "narrow %d", 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SetLastError(ERROR_ACCESS_DENIED);
    QvLumoLogFunctionW(4, "F", L"wide %s", L"x");
    // Level 9 lies above the threshold of 4, so this covers the path that writes nothing; the text
    // must also be missing from the file below.
    QvLumoLogW(9, L"filtered");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(42);
    QvLumoLogFlush();
    EXPECT_EQ(GetLastError(), 42u);
    // The facade uses the one process-wide logger. It has to be closed here, because a later init
    // is ignored while it is open.
    QvLumoLogClose();
    EXPECT_EQ(GetLastError(), 42u);
    EXPECT_EQ(QvLumoLogGetLogger(), &LoggerWin::instance());
    EXPECT_EQ(messages(logFile(component, L"app")),
              (std::vector<std::string>{expectedBanner(), "narrow 1", "F: wide x",
                                        "***  LOGGING ENDED  ***"}));
}

TEST(Facade, NamespaceAndComponentFromUtf8) {
    // The narrow names are read as UTF-8: C3 BC C3 9F must give a folder named with U+00FC and
    // U+00DF, below the namespace folder.
    QvLumoLogInitNsA("acme", "gr\xC3\xBC\xC3\x9F", "app", 4, 0);
    QvLumoLogFunctionA(4, "Main", "%s", "ok");
    QvLumoLogClose();
    EXPECT_EQ(messages(logFile(L"gr\u00FC\u00DF", L"app", L"acme")).at(1), "Main: ok");
}

// --- several writers ---------------------------------------------------------------

TEST(Writers, FourThreadsWriteWholeLines) {
    const std::wstring component = uniqueName(L"threads");
    RegistryValue max(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogMaxSizeKB");
    // Ample room for 2000 short lines, so that the size limit plays no part in the count.
    max.setDword(4096);
    TestLogger logger;
    logger.init(static_cast<const wchar_t*>(nullptr), component.c_str(), L"app", 4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 500; ++i)
                logger.logAt(4, "T", "%d %d", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    // The next number expected from each thread. The threads may interleave freely, but the lines
    // of one thread must keep their order, without gaps or repeats.
    int next[4] = {0, 0, 0, 0};
    for (const std::string& m : messages(logFile(component, L"app"))) {
        int t = -1, i = -1;
        // The banner does not match the pattern and is passed over.
        if (std::sscanf(m.c_str(), "T: %d %d", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < 4);
            EXPECT_EQ(i, next[t]++);
        }
    }
    // messages() skips damaged lines, so a torn line appears here or in the order check as a
    // missing number.
    EXPECT_EQ(std::vector<int>(next, next + 4), std::vector<int>(4, 500));
}

TEST(Writers, TwoProcessesShareOneFile) {
    const std::wstring component = uniqueName(L"processes");
    RegistryValue max(HKEY_LOCAL_MACHINE, settingsKey(component), L"LogMaxSizeKB");
    max.setDword(4096);
    const std::wstring startName = uniqueName(L"qvlogtest_start");
    // Manual reset, so that a single SetEvent releases both helpers.
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, startName.c_str());
    HANDLE a = startProcess(L"logging_test_helper.exe",
                            L"write - " + component + L" app 1000 A " + startName);
    HANDLE b = startProcess(L"logging_test_helper.exe",
                            L"write - " + component + L" app 1000 B " + startName);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Gives both helpers time to reach the wait, so that their writes overlap. One that comes
    // later still finds the event signalled and does not hang.
    Sleep(300);
    SetEvent(start);
    HANDLE both[] = {a, b};
    ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, 120000), WAIT_OBJECT_0);
    // The ids are read while the handles are still open; they tell below which helper wrote a
    // line.
    const DWORD pidA = GetProcessId(a), pidB = GetProcessId(b);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(start);

    std::map<unsigned long, int> next;
    int banners = 0, closed = 0, empty = 0;
    // Reads the raw lines and not messages(), because here every line that is not empty must
    // parse, and its process id is needed.
    for (const std::string& text : splitLines(readFile(logFile(component, L"app")))) {
        if (text.empty()) {
            ++empty;
            continue;
        }
        Line line;
        ASSERT_TRUE(parseLine(text, line)) << text;
        ASSERT_TRUE(line.pid == pidA || line.pid == pidB) << text;
        // rfind with start position 0 tests only the beginning of the text, since the rest of the
        // banner varies.
        if (line.rest.rfind("***  LOGGING STARTED", 0) == 0) {
            ++banners;
            continue;
        }
        if (line.rest == "***  LOG AUTO-CLOSED ***") {
            ++closed;
            continue;
        }
        char tag = 0;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.rest.c_str(), "Helper::write: %c %d", &tag, &i), 2) << text;
        EXPECT_EQ(tag, line.pid == pidA ? 'A' : 'B');
        // A process id not seen before starts at 0 in the map. The order is checked per process,
        // as the two may interleave.
        EXPECT_EQ(i, next[line.pid]++);
    }
    // Each process opens the shared file for itself and so adds its own empty line, banner and
    // closing line.
    EXPECT_EQ(empty, 2);
    EXPECT_EQ(banners, 2);
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(next[pidA], 1000);
    EXPECT_EQ(next[pidB], 1000);
}
