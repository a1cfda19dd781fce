/*
 * Checks the parser's results, error texts and stored values against tables and single scenarios.
 * Both tables feed one parameterized test, which builds a fresh parser for each row, registers the
 * shared options and compares the whole outcome. The remaining tests cover what a row cannot show:
 * refused registrations, several parse calls on one parser, and ownership of the process-wide
 * instance. First use of that instance by many threads needs a process where it does not exist
 * yet, so the program starts itself again with a flag that main handles before the test framework.
 */
#include "qvoptparse/QvOptionParser.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Tokens = std::vector<std::wstring>;

// The state one option must have after the parse, whether the parse succeeded or not.
struct Expect
{
    std::wstring name;
    bool seen;
    std::wstring value;
};

// Options shared by the tables.
void registerOptions(QvOptionParser& p)
{
    // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
    ASSERT_TRUE(p.addOption(ValueRequired, L"x", L'x'));
    ASSERT_TRUE(p.addOption(ValueOptional, L"o", L'o'));
    ASSERT_TRUE(p.addOption(NoValue, L"y", L'y'));
    // Short Y beside short y shows that short names are matched by exact case.
    ASSERT_TRUE(p.addOption(NoValue, L"yes", L'Y'));
    ASSERT_TRUE(p.addOption(ValueOptional, L"name", 0));
    ASSERT_TRUE(p.addOption(ValueRequired, L"count", L'c'));
    // The long name c equals the short name of count. addOption accepts this because it compares
    // long names only with long names and short names only with short names; the rows for /c, /C
    // and --c depend on the overlap.
    ASSERT_TRUE(p.addOption(NoValue, L"c", 0));
    ASSERT_TRUE(p.addOption(NoValue, L"v", 0));
}

struct ParseCase
{
    const char* label;
    Tokens tokens;             // argument vector without the program name
    // When not null this is parsed and tokens is ignored; it includes the program name.
    const wchar_t* line;       // or a whole command line
    bool ok;
    std::wstring error;
    // Options left out of this list are not checked.
    std::vector<Expect> options;
    Tokens positional;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

void checkOutcome(QvOptionParser& p, bool result, const ParseCase& c)
{
    EXPECT_EQ(c.ok, result);
    EXPECT_EQ(c.error, p.getErrorText());
    for (const Expect& e : c.options)
    {
        EXPECT_EQ(e.seen, p.isSet(e.name)) << "option " << testing::PrintToString(e.name);
        EXPECT_EQ(e.value, p.getValue(e.name)) << "option " << testing::PrintToString(e.name);
        // hasValue must agree with the value being non-empty, so the row needs no column for it; a
        // seen option with an empty value has none.
        EXPECT_EQ(!e.value.empty(), p.hasValue(e.name));
    }
    EXPECT_EQ(c.positional, p.getPositionalArguments());
}

// Has to stay above the tables: objects at namespace scope in one file are initialized in order,
// and the rows copy this string.
const std::wstring kNoError;

// The label becomes part of the test name, so it must be unique within its table and free of
// blanks and dashes.
std::string caseName(const testing::TestParamInfo<ParseCase>& info) { return info.param.label; }

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, Outcome)
{
    const ParseCase& c = GetParam();
    QvOptionParser p;
    registerOptions(p);
    // The two inputs reach different overloads: the command line is split and loses its first
    // token, while the token list is used as it is.
    checkOutcome(p, c.line != nullptr ? p.parse(c.line) : p.parse(c.tokens), c);
}

// ---------------------------------------------------------------- argument vectors

const ParseCase kVectors[] = {
    {"nothing", {}, nullptr, true, kNoError, {{L"x", false, L""}, {L"y", false, L""}}, {}},
    {"positionals_only", {L"a", L"b"}, nullptr, true, kNoError, {}, {L"a", L"b"}},
    {"positionals_around_option", {L"a", L"-y", L"b"}, nullptr, true, kNoError, {{L"y", true, L""}}, {L"a", L"b"}},
    {"empty_token_is_positional", {L""}, nullptr, true, kNoError, {}, {L""}},
    // required value
    {"short_then_value", {L"-x", L"5"}, nullptr, true, kNoError, {{L"x", true, L"5"}}, {}},
    {"short_then_option", {L"-x", L"-y"}, nullptr, false, L"Option 'x' requires a value", {{L"x", true, L""}, {L"y", false, L""}}, {}},
    {"short_last", {L"-x"}, nullptr, false, L"Option 'x' requires a value", {{L"x", true, L""}}, {}},
    {"slash_equals", {L"/x=5"}, nullptr, true, kNoError, {{L"x", true, L"5"}}, {}},
    {"slash_without_value", {L"/x", L"5"}, nullptr, false, L"Option 'x' requires a value", {{L"x", false, L""}}, {}},
    {"slash_splits_at_first_equals", {L"/x=a=b"}, nullptr, true, kNoError, {{L"x", true, L"a=b"}}, {}},
    {"empty_token_as_value", {L"-x", L""}, nullptr, true, kNoError, {{L"x", true, L""}}, {}},
    {"long_then_value", {L"--count", L"7"}, nullptr, true, kNoError, {{L"count", true, L"7"}}, {}},
    // values that begin with a dash or a slash
    {"dash_value_needs_equals", {L"-x", L"-5"}, nullptr, false, L"Option 'x' requires a value", {}, {}},
    {"slash_value_needs_equals", {L"--count", L"/5"}, nullptr, false, L"Option 'count' requires a value", {}, {}},
    {"dash_value_in_equals", {L"/x=-5"}, nullptr, true, kNoError, {{L"x", true, L"-5"}}, {}},
    {"slash_value_in_equals", {L"/x=/tmp/a"}, nullptr, true, kNoError, {{L"x", true, L"/tmp/a"}}, {}},
    // optional value
    {"optional_then_option", {L"-o", L"-y"}, nullptr, true, kNoError, {{L"o", true, L""}, {L"y", true, L""}}, {}},
    {"optional_last", {L"-o"}, nullptr, true, kNoError, {{L"o", true, L""}}, {}},
    {"optional_slash_then_value", {L"/o", L"val"}, nullptr, true, kNoError, {{L"o", true, L"val"}}, {}},
    {"optional_empty_equals_waits", {L"/o=", L"val"}, nullptr, true, kNoError, {{L"o", true, L"val"}}, {}},
    {"optional_slash_equals", {L"/o=val", L"pos"}, nullptr, true, kNoError, {{L"o", true, L"val"}}, {L"pos"}},
    // no value
    {"novalue_keeps_next_token", {L"-y", L"pos"}, nullptr, true, kNoError, {{L"y", true, L""}}, {L"pos"}},
    {"novalue_given_value", {L"/y=1"}, nullptr, false, L"Option 'y' has no value", {{L"y", false, L"1"}}, {}},
    {"novalue_empty_equals", {L"/y="}, nullptr, true, kNoError, {{L"y", true, L""}}, {}},
    // names
    {"long_name_any_case", {L"--NAME"}, nullptr, true, kNoError, {{L"name", true, L""}}, {}},
    {"slash_long_name_any_case", {L"/Name=n1"}, nullptr, true, kNoError, {{L"name", true, L"n1"}}, {}},
    {"short_name_exact_lower", {L"-y"}, nullptr, true, kNoError, {{L"y", true, L""}, {L"yes", false, L""}}, {}},
    {"short_name_exact_upper", {L"-Y"}, nullptr, true, kNoError, {{L"y", false, L""}, {L"yes", true, L""}}, {}},
    {"slash_one_char_short_first", {L"/c=5"}, nullptr, true, kNoError, {{L"count", true, L"5"}, {L"c", false, L""}}, {}},
    {"slash_one_char_long_fallback", {L"/v"}, nullptr, true, kNoError, {{L"v", true, L""}}, {}},
    {"slash_one_char_long_any_case", {L"/C=5"}, nullptr, false, L"Option 'c' has no value", {{L"count", false, L""}}, {}},
    {"two_dashes_long_one_char", {L"--c"}, nullptr, true, kNoError, {{L"c", true, L""}, {L"count", false, L""}}, {}},
    {"dash_long_name_is_unknown", {L"-count"}, nullptr, false, L"Unknown option: -count", {}, {}},
    // unknown
    {"grouped_shorts", {L"-ab"}, nullptr, false, L"Unknown option: -ab", {}, {}},
    {"two_dashes_alone", {L"--"}, nullptr, false, L"Unknown option: --", {}, {}},
    {"unknown_short", {L"-q"}, nullptr, false, L"Unknown option: -q", {}, {}},
    {"unknown_slash", {L"/nothing=1"}, nullptr, false, L"Unknown option: /nothing=1", {}, {}},
    {"long_with_equals", {L"--name=3"}, nullptr, false, L"Unknown option: --name=3", {}, {}},
    {"dash_alone", {L"-"}, nullptr, false, kNoError, {}, {}},
    {"slash_alone", {L"/"}, nullptr, false, kNoError, {}, {}},
    // twice
    {"twice_short", {L"-y", L"-y"}, nullptr, false, L"Option 'y' specified twice", {}, {}},
    {"twice_mixed", {L"-y", L"/y"}, nullptr, false, L"Option 'y' specified twice", {}, {}},
    {"twice_long", {L"--name", L"/NAME"}, nullptr, false, L"Option 'name' specified twice", {}, {}},
    {"twice_value_replaced", {L"-x", L"1", L"/x=2"}, nullptr, false, L"Option 'x' specified twice", {{L"x", true, L"2"}}, {}},
};

// Failing rows also pin down how far the parse got. For -x -y the first token marks x as seen and
// leaves it waiting; the second begins with a dash, so the parse stops before y is handled and y
// stays unseen. For /C=5 no short name C exists, so the long name c is found in any case and
// refuses the value. For -x 1 /x=2 the second value is stored before the repeat is noticed, so x
// reads 2.
INSTANTIATE_TEST_SUITE_P(ArgumentVector, Parse, testing::ValuesIn(kVectors), caseName);

// ---------------------------------------------------------------- whole command lines

const ParseCase kLines[] = {
    {"program_only", {}, L"prog", true, kNoError, {}, {}},
    {"blank_runs", {}, L"prog a  b", true, kNoError, {}, {L"a", L"b"}},
    {"leading_trailing_blanks", {}, L"  prog   a  ", true, kNoError, {}, {L"a"}},
    {"quoted_blank", {}, L"prog \"a b\" c", true, kNoError, {}, {L"a b", L"c"}},
    {"quotes_inside_token", {}, L"prog a\"b c\"d", true, kNoError, {}, {L"ab cd"}},
    {"empty_quotes", {}, L"prog \"\" x", true, kNoError, {}, {L"", L"x"}},
    {"doubled_quote", {}, L"prog \"a\"\"b\"", true, kNoError, {}, {L"a\"b"}},
    {"four_quotes", {}, L"prog \"\"\"\"", true, kNoError, {}, {L"\""}},
    {"quoted_quotes", {}, L"prog \"\"\"a b\"\"\"", true, kNoError, {}, {L"\"a b\""}},
    {"tab_is_not_blank", {}, L"prog a\tb", true, kNoError, {}, {L"a\tb"}},
    {"tab_after_program", {}, L"prog\ta b", true, kNoError, {}, {L"b"}},
    {"quoted_program", {}, L"\"C:\\Program Files\\p.exe\" -y", true, kNoError, {{L"y", true, L""}}, {}},
    {"options_with_quoted_values", {}, L"prog -x \"5 6\" /o=\"a b\" --name", true, kNoError,
     {{L"x", true, L"5 6"}, {L"o", true, L"a b"}, {L"name", true, L""}}, {}},
    {"quoted_dash_still_option", {}, L"prog \"-y\"", true, kNoError, {{L"y", true, L""}}, {}},
    {"option_error", {}, L"prog -x", false, L"Option 'x' requires a value", {}, {}},
    {"unclosed_quote", {}, L"prog \"a", false, L"Mismatching quotes", {}, {}},
    {"three_quotes", {}, L"prog \"\"\"", false, L"Mismatching quotes", {}, {}},
    {"unclosed_program_quote", {}, L"\"prog", false, L"Mismatching quotes", {}, {}},
    {"empty", {}, L"", false, kNoError, {}, {}},
    {"blanks_only", {}, L"   ", false, kNoError, {}, {}},
};

// Quotes are traced one at a time. Four in a row open, close, add a quote while reopening, and
// close, which leaves a single quote character; three in a row end after the reopening and count
// as mismatched. Only the blank separates tokens, so in the row with a tab after prog the program
// name runs up to the blank, and only b is left.
INSTANTIATE_TEST_SUITE_P(CommandLine, Parse, testing::ValuesIn(kLines), caseName);

TEST(CommandLineInput, NullFails)
{
    QvOptionParser p;
    // The cast names the command-line overload.
    EXPECT_FALSE(p.parse(static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(kNoError, p.getErrorText());
    // The null call did not use up the single successful parse.
    EXPECT_TRUE(p.parse(Tokens{}));
}

TEST(ArgumentCount, DropsProgramName)
{
    QvOptionParser p;
    registerOptions(p);
    // The first entry looks like a registered option, which shows that position alone decides what
    // is dropped.
    const wchar_t* argv[] = {L"-y", L"-x", L"5", L"pos"};
    EXPECT_TRUE(p.parse(4, argv));
    EXPECT_FALSE(p.isSet(L"y"));
    EXPECT_EQ(L"5", p.getValue(L"x"));
    EXPECT_EQ(Tokens{L"pos"}, p.getPositionalArguments());
}

TEST(ArgumentCount, ZeroFailsWithoutText)
{
    QvOptionParser p;
    const wchar_t* argv[] = {L"prog"};
    EXPECT_FALSE(p.parse(0, argv));
    EXPECT_EQ(kNoError, p.getErrorText());
    // A count of 1 leaves an empty token list, which parses successfully, whereas a count of 0 is
    // refused before that point.
    EXPECT_TRUE(p.parse(1, argv));
}

// ---------------------------------------------------------------- registration and queries

TEST(Registration, LongNamesDifferingInCaseClash)
{
    QvOptionParser p;
    EXPECT_TRUE(p.addOption(NoValue, L"Name", 0));
    // Refused for the long name alone, although the short name n is free.
    EXPECT_FALSE(p.addOption(ValueRequired, L"name", L'n'));
    EXPECT_FALSE(p.addOption(ValueRequired, L"NAME", 0));
    // A longer name that merely starts with a registered one is no clash.
    EXPECT_TRUE(p.addOption(NoValue, L"names", 0));
}

TEST(Registration, ShortNamesAreExact)
{
    QvOptionParser p;
    EXPECT_TRUE(p.addOption(NoValue, L"alpha", L'a'));
    // Refused for the short name alone, although the long name is new.
    EXPECT_FALSE(p.addOption(NoValue, L"again", L'a'));
    EXPECT_TRUE(p.addOption(NoValue, L"Alpha2", L'A'));
    EXPECT_TRUE(p.addOption(NoValue, L"none1", 0));
    // A second option with short name 0 is accepted, because 0 means none and is never looked up.
    EXPECT_TRUE(p.addOption(NoValue, L"none2", 0));
    // Only the option registered with capital A is marked; the query below then finds it by its
    // long name in another case.
    EXPECT_TRUE(p.parse(Tokens{L"-A"}));
    EXPECT_TRUE(p.isSet(L"alpha2"));
    EXPECT_FALSE(p.isSet(L"alpha"));
}

TEST(Queries, UnregisteredNamesAndNumbers)
{
    QvOptionParser p;
    registerOptions(p);
    ASSERT_TRUE(p.parse(Tokens{L"-x", L"3", L"/count=12abc"}));
    EXPECT_FALSE(p.isSet(L"nope"));
    EXPECT_FALSE(p.hasValue(L"nope"));
    EXPECT_EQ(L"", p.getValue(L"nope"));
    EXPECT_EQ(0, p.getIntValue(L"nope"));
    // Queries ignore case like the parser does, so X finds x.
    EXPECT_EQ(3, p.getIntValue(L"X"));
    // The conversion stops at the letter a and keeps 12.
    EXPECT_EQ(12, p.getIntValue(L"count"));
    // A registered option that was not given has an empty value, which converts to 0.
    EXPECT_EQ(0, p.getIntValue(L"o"));
}

// ---------------------------------------------------------------- error text

TEST(ErrorText, FailuresWithoutTextKeepThePrevious)
{
    QvOptionParser p;
    registerOptions(p);
    EXPECT_FALSE(p.parse(Tokens{L"-q"}));
    const std::wstring previous = L"Unknown option: -q";
    EXPECT_EQ(previous, p.getErrorText());
    const wchar_t* argv[] = {L"prog"};
    EXPECT_FALSE(p.parse(0, argv));
    // A line of blanks yields no tokens, so it fails before the token-list parse and sets no text.
    EXPECT_FALSE(p.parse(L"    "));
    EXPECT_FALSE(p.parse(Tokens{L"-"}));
    EXPECT_FALSE(p.parse(Tokens{L"/"}));
    EXPECT_EQ(previous, p.getErrorText());
}

TEST(ErrorText, MessageThatDoesNotFitKeepsThePrevious)
{
    QvOptionParser p;
    // No options are registered here, so each option token is unknown and its text ends up in the
    // message.
    EXPECT_FALSE(p.parse(Tokens{L"-q"}));
    // "Unknown option: " is 16 characters; the buffer holds 1023 and the end.
    const std::wstring fits = L"/" + std::wstring(1006, L'z');
    // The token is 1 + 1006 = 1007 characters, and with the 16 before it the message is exactly
    // 1023 long.
    EXPECT_FALSE(p.parse(Tokens{fits}));
    EXPECT_EQ(L"Unknown option: " + fits, p.getErrorText());
    EXPECT_EQ(1023u, p.getErrorText().size());

    const std::wstring tooLong = L"/" + std::wstring(1007, L'z');
    // Puts a short message back first, so the check below can tell it from the long one. The next
    // token makes 16 + 1008 = 1024 characters, one too many, and its message is dropped.
    EXPECT_FALSE(p.parse(Tokens{L"-q"}));
    EXPECT_FALSE(p.parse(Tokens{tooLong}));
    EXPECT_EQ(L"Unknown option: -q", p.getErrorText());
}

// ---------------------------------------------------------------- once-only parse and clear

TEST(Lifecycle, ParsesOnceUntilClear)
{
    QvOptionParser p;
    registerOptions(p);
    ASSERT_TRUE(p.parse(L"prog -y pos"));
    // Even an empty list is refused after a success.
    EXPECT_FALSE(p.parse(Tokens{}));
    EXPECT_EQ(L"Already parsed", p.getErrorText());
    // The line is split first and then meets the same refusal, so x stays unset and the earlier y
    // keeps its mark.
    EXPECT_FALSE(p.parse(L"prog -x 1"));
    EXPECT_FALSE(p.isSet(L"x"));
    EXPECT_TRUE(p.isSet(L"y"));

    p.clear();
    EXPECT_EQ(kNoError, p.getErrorText());
    EXPECT_TRUE(p.getPositionalArguments().empty());
    EXPECT_FALSE(p.isSet(L"y"));
    // clear removed the registrations as well, so the option known before is now unknown.
    EXPECT_FALSE(p.parse(Tokens{L"-y"}));
    EXPECT_EQ(L"Unknown option: -y", p.getErrorText());

    p.clear();
    // The same name can return with another kind; y now takes the next token as its value.
    EXPECT_TRUE(p.addOption(ValueRequired, L"y", L'y'));
    EXPECT_TRUE(p.parse(Tokens{L"-y", L"v"}));
    EXPECT_EQ(L"v", p.getValue(L"y"));
}

TEST(Lifecycle, FailedParseKeepsSeenMarks)
{
    QvOptionParser p;
    registerOptions(p);
    // y is handled and marked before q fails, and the mark outlives the failure.
    EXPECT_FALSE(p.parse(Tokens{L"-y", L"-q"}));
    EXPECT_TRUE(p.isSet(L"y"));
    // The mark from the failed call makes this a repeat, even though y appears once in this list.
    EXPECT_FALSE(p.parse(Tokens{L"-y"}));
    EXPECT_EQ(L"Option 'y' specified twice", p.getErrorText());
    // o was not touched by the failed calls, and neither of them set parsed, so this one succeeds.
    EXPECT_TRUE(p.parse(Tokens{L"-o", L"v"}));
    EXPECT_EQ(L"v", p.getValue(L"o"));
}

// ---------------------------------------------------------------- process-wide instance

const char kFirstUseChild[] = "--first-use-child";

// Many threads ask for the instance at once in a fresh process.
int runFirstUseChild()
{
    const int kThreads = 16;
    // Holds the threads back until all are started, so that their first calls overlap as much as
    // possible.
    std::atomic<bool> go{false};
    std::vector<QvOptionParser*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go.load())
                SwitchToThread();
            // Each thread writes only its own slot of a vector sized beforehand, so no lock is
            // needed.
            seen[i] = QvOptionParser::getInstance();
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    for (QvOptionParser* p : seen)
        if (p == nullptr || p != seen[0])
            return 1;
    // The exit code carries the result to the parent: 0 for one shared instance, 1 for a null or
    // differing pointer, 2 when holdInstance returns another object.
    return QvOptionParser::holdInstance(nullptr) == seen[0] ? 0 : 2;
}

// Each run uses a new process, because an instance is created for the first time only once per
// process and another test here may already have made it.
TEST(Instance, MadeOnceUnderConcurrentFirstUse)
{
    wchar_t self[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(nullptr, self, MAX_PATH));
    for (int run = 0; run < 3; ++run)
    {
        // The quotes keep a path with blanks as one argument. The string is built anew for each
        // run because CreateProcessW may write into the buffer it gets. The flag must match
        // kFirstUseChild.
        std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --first-use-child";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessW(self, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        WaitForSingleObject(pi.hProcess, INFINITE);
        // The child function returns 0, 1 or 2, so a 99 left by a failed query still fails the
        // check.
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        EXPECT_EQ(0u, code) << "run " << run;
    }
}

TEST(Instance, HoldReplacesAndKeepsSameInstance)
{
    QvOptionParser* first = QvOptionParser::getInstance();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, QvOptionParser::getInstance());

    QvOptionParser* replacement = new QvOptionParser();
    // The parser takes ownership here and deletes first, which must not be used from now on;
    // replacement therefore comes from new and is not deleted by the test.
    EXPECT_EQ(replacement, QvOptionParser::holdInstance(replacement));
    EXPECT_EQ(replacement, QvOptionParser::getInstance());

    replacement->clear();
    ASSERT_TRUE(replacement->addOption(NoValue, L"keep", L'k'));
    ASSERT_TRUE(replacement->parse(L"prog -k"));
    // Handing over the held instance keeps it alive and unchanged.
    EXPECT_EQ(replacement, QvOptionParser::holdInstance(replacement));
    EXPECT_EQ(replacement, QvOptionParser::getInstance());
    EXPECT_TRUE(replacement->isSet(L"keep"));
    EXPECT_TRUE(QvOptionParser::getInstance()->isSet(L"KEEP"));
}
} // namespace

// The flag is handled before GoogleTest starts. Otherwise the child would run the whole suite,
// including the test that launches children.
int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == kFirstUseChild)
        return runFirstUseChild();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
