/*
 * Tests the text, path, environment and module-name helpers of qv against literal tables and
 * against direct Windows calls. The program has two roles, chosen in wmain: normally it runs the
 * tests, but with a special switch it writes its own module path to a file and exits. The
 * long-path test depends on this, as it copies the executable into a deep folder, starts the copy
 * in the second role and reads the file back. The buffer tests share g_needed with two fill
 * functions, so it must be set before getApiString is called.
 */
#include <qvtl/Dll.h>
#include <qvtl/Exception.h>
#include <qvtl/Str.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qv::str::toMultibyte;
using qv::str::toUnicode;

// Runs f and returns a copy of what it threw, because the caught object dies with its handler. The
// copy belongs to keep, so the pointer lasts only until keep is reset or destroyed. Exceptions
// outside the BaseException family pass through to the test framework.
template <class F>
const qv::BaseException* thrownBy(F f, std::unique_ptr<qv::BaseException>& keep)
{
    try {
        f();
        ADD_FAILURE() << "nothing thrown";
    } catch (const qv::Win32Exception& e) {
        // The derived type is caught first and copied as itself. Copying through the base would
        // slice it, and the dynamic_cast in the tests would then give null.
        keep.reset(new qv::Win32Exception(e));
    } catch (const qv::BaseException& e) {
        keep.reset(new qv::BaseException(e));
    }
    return keep.get();
}

TEST(Convert, EmptyTextsStayEmpty)
{
    // An invalid code page would throw if Windows were called.
    EXPECT_EQ("", toMultibyte(L"", 12345));
    EXPECT_EQ(L"", toUnicode("", 12345));
    // These two use a valid code page: the non-throwing forms answer failure with an empty text
    // too, so an invalid page would prove nothing here.
    EXPECT_EQ("", qv::str::toMultibyteNoThrow(L"", CP_UTF8));
    EXPECT_EQ(L"", qv::str::toUnicodeNoThrow("", CP_UTF8));
}

TEST(Convert, InvalidCodePageThrowsWithSystemCode)
{
    std::unique_ptr<qv::BaseException> keep;
    // The cast gives null for a plain BaseException, so the assertion below checks the exception's
    // type as well as its presence.
    auto* e = dynamic_cast<const qv::Win32Exception*>(thrownBy([] { toUnicode("abc", 12345); }, keep));
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ(L"qv::str::toUnicode", e->function());
    EXPECT_EQ(159, e->line());
    EXPECT_NE(0u, e->code());
    EXPECT_NE(nullptr, wcsstr(e->file(), L"Str.cpp"));

    // This call replaces the object in keep and thereby frees the first exception, so e has to be
    // reassigned before it is used again.
    e = dynamic_cast<const qv::Win32Exception*>(thrownBy([] { toMultibyte(L"abc", 12345); }, keep));
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ(L"qv::str::toMultibyte", e->function());
    EXPECT_EQ(190, e->line());

    // The same invalid page makes the non-throwing forms return an empty text, which a caller
    // can't tell from the result of an empty input.
    EXPECT_EQ(L"", qv::str::toUnicodeNoThrow("abc", 12345));
    EXPECT_EQ("", qv::str::toMultibyteNoThrow(L"abc", 12345));
}

struct Utf8Case {
    const char* utf8;
    const wchar_t* wide;
};

class Utf8RoundTrip : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8RoundTrip, BothDirectionsAgree)
{
    const std::string utf8 = GetParam().utf8;
    const std::wstring wide = GetParam().wide;
    EXPECT_EQ(wide, qv::str::utf8ToUnicode(utf8));
    EXPECT_EQ(utf8, qv::str::unicodeToUtf8(wide));
    // The general functions with CP_UTF8 must agree with the dedicated UTF-8 helpers on
    // well-formed text.
    EXPECT_EQ(wide, toUnicode(utf8, CP_UTF8));
    EXPECT_EQ(utf8, toMultibyte(wide, CP_UTF8));
}

// The cases cover sequences of one to four bytes. The four bytes F0 9F 98 80 lie outside the
// 16-bit range and become the surrogate pair D83D DE00, so one character takes two wchar_t. The
// literal is split before "e" because e is a hex digit and would be read as part of the \x9f
// escape.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8RoundTrip,
                         ::testing::Values(Utf8Case{"plain", L"plain"},
                                           Utf8Case{"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", L"Gr\u00fc\u00dfe \u20ac"},
                                           Utf8Case{"\xf0\x9f\x98\x80", L"\xd83d\xde00"},
                                           Utf8Case{"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"}));

TEST(Convert, MalformedUtf8IsRejectedOnlyByTheNonThrowingForm)
{
    // The byte FF can't occur in UTF-8. One form gives up the whole text for it, while the other
    // puts U+FFFD in its place and keeps "ab" and "cd".
    const std::string text = "ab\xff" "cd";
    EXPECT_EQ(L"", qv::str::utf8ToUnicode(text));
    EXPECT_EQ(L"ab\xfffd" L"cd", toUnicode(text, CP_UTF8));
}

TEST(Convert, EmbeddedNulIsKept)
{
    // The length 3 must be given: built from the pointer alone, the string would end at the NUL
    // and hold just "a".
    const std::wstring wide(L"a\0b", 3);
    const std::string narrow("a\0b", 3);
    EXPECT_EQ(narrow, toMultibyte(wide, CP_UTF8));
    EXPECT_EQ(wide, toUnicode(narrow, CP_UTF8));
    EXPECT_EQ(narrow, qv::str::unicodeToUtf8(wide));
    EXPECT_EQ(wide, qv::str::utf8ToUnicode(narrow));
}

TEST(Convert, UnpairedSurrogateIsReplacedNotRejected)
{
    // Only a non-empty result is required, which shows that the lone high surrogate did not cost
    // the whole text. What stands in its place is left open.
    EXPECT_FALSE(qv::str::unicodeToUtf8(std::wstring(L"a\xd800" L"b")).empty());
}

TEST(Convert, WindowsCodePage)
{
    // In code page 1252 the two non-ASCII letters take one byte each, FC and DF, where UTF-8 needs
    // two bytes each.
    EXPECT_EQ("Gr\xfc\xdf" "e", toMultibyte(L"Gr\u00fc\u00dfe", 1252));
    EXPECT_EQ(L"Gr\u00fc\u00dfe", toUnicode("Gr\xfc\xdf" "e", 1252));
}

struct StartsCase {
    const wchar_t* text;
    const wchar_t* prefix;
    bool ignoreCase;
    bool expected;
};

class StartsWith : public ::testing::TestWithParam<StartsCase> {};

TEST_P(StartsWith, Table)
{
    const auto& c = GetParam();
    EXPECT_EQ(c.expected, qv::str::startsWith(c.text, c.prefix, c.ignoreCase)) << c.text << L" / " << c.prefix;
}

// A prefix longer than the text doesn't match, and an empty prefix matches even an empty text. "["
// (5B) and "{" (7B) differ only by 20 hex, as "A" and "a" do, so folding by that bit without a
// range check would fail the last case.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartsWith,
    ::testing::Values(StartsCase{L"C:\\Program Files\\App\\x.exe", L"c:\\program files\\", true, true},
                      StartsCase{L"C:\\Program Files\\App\\x.exe", L"c:\\program files\\", false, false},
                      StartsCase{L"C:\\Program Files\\App\\x.exe", L"C:\\Program Files\\", false, true},
                      StartsCase{L"abc", L"abcd", true, false}, StartsCase{L"abc", L"", false, true},
                      StartsCase{L"", L"", true, true},
                      // only A-Z fold
                      StartsCase{L"\u00c9t\u00e9", L"\u00e9", true, false},
                      StartsCase{L"[x", L"{", true, false}));

TEST(EqualsIgnoreCase, FoldsOnlyAsciiLetters)
{
    EXPECT_TRUE(qv::str::equalsIgnoreCase(L"C:\\Program Files", L"c:\\PROGRAM FILES"));
    EXPECT_FALSE(qv::str::equalsIgnoreCase(L"abc", L"abcd"));
    EXPECT_FALSE(qv::str::equalsIgnoreCase(L"\u00c4", L"\u00e4"));
    // "@" (40) and "`" (60) sit just before "A" and "a", which catches a letter range that starts
    // one too early.
    EXPECT_FALSE(qv::str::equalsIgnoreCase(L"@", L"`"));
    EXPECT_TRUE(qv::str::equalsIgnoreCase(L"", L""));
}

struct ReplaceCase {
    const wchar_t* text;
    const wchar_t* from;
    const wchar_t* to;
    const wchar_t* expected;
};

class ReplaceAll : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAll, Table)
{
    const auto& c = GetParam();
    EXPECT_EQ(std::wstring(c.expected), qv::str::replaceAll(c.text, c.from, c.to));
}

// Inserted text is not searched again: each of the three "a" becomes "aa", giving six and no
// endless growth. An empty search text leaves the input unchanged, and matching is case-sensitive.
INSTANTIATE_TEST_SUITE_P(Cases, ReplaceAll,
                         ::testing::Values(ReplaceCase{L"aaa", L"a", L"aa", L"aaaaaa"},
                                           ReplaceCase{L"abc", L"", L"x", L"abc"},
                                           ReplaceCase{L"%USERPROFILE%\\Fav", L"%USERPROFILE%", L"C:\\u", L"C:\\u\\Fav"},
                                           ReplaceCase{L"xAx", L"a", L"b", L"xAx"},
                                           ReplaceCase{L"abab", L"ab", L"", L""}));

struct JoinCase {
    const wchar_t* directory;
    const wchar_t* name;
    const wchar_t* expected;
};

class Join : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Join, Table)
{
    const auto& c = GetParam();
    EXPECT_EQ(std::wstring(c.expected), qv::path::join(c.directory, c.name));
}

// A separator is added only if the directory lacks one and both parts have text. With an empty
// name the directory loses its trailing backslash. A backslash leading the name is kept, so the
// last case has two in a row.
INSTANTIATE_TEST_SUITE_P(Cases, Join,
                         ::testing::Values(JoinCase{L"C:\\dir\\", L"file", L"C:\\dir\\file"},
                                           JoinCase{L"C:\\dir", L"file", L"C:\\dir\\file"},
                                           JoinCase{L"C:\\dir", L"", L"C:\\dir"},
                                           JoinCase{L"C:\\dir\\", L"", L"C:\\dir"},
                                           JoinCase{L"", L"file", L"file"},
                                           JoinCase{L"C:\\dir", L"\\file", L"C:\\dir\\\\file"}));

TEST(RemoveTrailingBackslash, RemovesOnlyOne)
{
    EXPECT_EQ(L"C:\\a", qv::path::removeTrailingBackslash(L"C:\\a\\"));
    EXPECT_EQ(L"C:\\a\\", qv::path::removeTrailingBackslash(L"C:\\a\\\\"));
    EXPECT_EQ(L"C:\\a", qv::path::removeTrailingBackslash(L"C:\\a"));
    EXPECT_EQ(L"", qv::path::removeTrailingBackslash(L""));
}

TEST(ExpandEnvironmentStrings, ExpandsDefinedAndKeepsUndefined)
{
    // The long value makes the 32-character template expand to 1008 characters, so a buffer sized
    // from the input would be too small.
    const std::wstring longValue(1000, L'v');
    ASSERT_TRUE(SetEnvironmentVariableW(L"QV_TEST_LONG", longValue.c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"QV_TEST_SHORT", L"short"));

    std::wstring text = L"<%QV_TEST_SHORT%|%QV_TEST_LONG%>";
    qv::str::expandEnvironmentStrings(text);
    EXPECT_EQ(L"<short|" + longValue + L">", text);

    text = L"x%QV_TEST_UNDEFINED_VARIABLE%y";
    qv::str::expandEnvironmentStrings(text);
    EXPECT_EQ(L"x%QV_TEST_UNDEFINED_VARIABLE%y", text);

    text.clear();
    qv::str::expandEnvironmentStrings(text);
    EXPECT_EQ(L"", text);
}

// Test functions of the two calling shapes.
UINT g_needed = 0;
// Follows the Windows convention: a buffer that is too small yields the required size including
// the terminator, and success yields the length without it. With g_needed 260, a size of 260
// returns 261 and writes nothing; a size of 261 writes 260 letters and the NUL and returns 260.
UINT WINAPI fillBufferFirst(LPWSTR buffer, UINT size)
{
    if (size < g_needed + 1)
        return g_needed + 1;
    for (UINT i = 0; i < g_needed; ++i)
        buffer[i] = L'a' + (i % 26);
    buffer[g_needed] = 0;
    return g_needed;
}
// Same behaviour with the parameters swapped, as in GetTempPathW; fillBufferFirst has the order of
// GetSystemDirectoryW.
DWORD WINAPI fillSizeFirst(DWORD size, LPWSTR buffer) { return fillBufferFirst(buffer, size); }

TEST(GetApiString, MatchesTheDirectCall)
{
    wchar_t direct[MAX_PATH] = {};
    GetSystemDirectoryW(direct, MAX_PATH);
    EXPECT_EQ(std::wstring(direct), qv::str::getApiString(GetSystemDirectoryW));

    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    EXPECT_EQ(std::wstring(temp), qv::str::getApiString(GetTempPathW));
}

TEST(GetApiString, GrowsForLongTextsAndFailsEmpty)
{
    // The lengths surround MAX_PATH (260), where the terminator decides: 259 characters fit a
    // 260-character buffer and 260 do not. Zero must give an empty text, and 5000 is far beyond
    // such a buffer.
    for (UINT needed : {0u, 1u, 259u, 260u, 261u, 262u, 5000u}) {
        g_needed = needed;
        std::wstring expected;
        for (UINT i = 0; i < needed; ++i)
            expected += static_cast<wchar_t>(L'a' + (i % 26));
        EXPECT_EQ(expected, qv::str::getApiString(fillBufferFirst)) << needed;
        EXPECT_EQ(expected, qv::str::getApiString(fillSizeFirst)) << needed;
    }
}

std::wstring g_selfPath;

TEST(ModuleFileName, OwnProgram)
{
    const std::wstring path = qv::dll::getModuleFileName(nullptr);
    wchar_t direct[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, direct, MAX_PATH);
    EXPECT_EQ(std::wstring(direct), path);
    // No module is loaded at this address, so the lookup fails and an empty path is expected.
    EXPECT_EQ(L"", qv::dll::getModuleFileName(reinterpret_cast<HMODULE>(0x10)));
}

// Runs a copy of this program from a folder whose path makes the program's
// path longer than 255 characters; the copy prints what it finds.
bool makeFolder(const std::wstring& path)
{
    // A folder that is already there counts as success, so leftovers of an earlier run with the
    // same process id do no harm.
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

TEST(ModuleFileName, PathLongerThan255Characters)
{
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(0u, GetTempPathW(MAX_PATH + 1, temp));
    std::wstring dir = qv::path::join(temp, L"qv-long-" + std::to_wstring(GetCurrentProcessId()));
    ASSERT_TRUE(makeFolder(dir));
    const std::wstring top = dir;
    const size_t target = 258;  // over 255, under MAX_PATH
    std::vector<std::wstring> folders;
    // Adds a 41-character level only while a separator and the 8 characters of "self.exe" still
    // fit behind it. From 60 characters dir grows to 101, 142, 183 and 224, then stops because 224
    // + 50 exceeds 258.
    while (dir.size() + 1 + 40 + 1 + 8 <= target) {
        dir = qv::path::join(dir, std::wstring(40, L'd'));
        ASSERT_TRUE(makeFolder(dir));
        folders.push_back(dir);
    }
    // The name is padded with "e" to hit the target exactly: for a dir of 224 that is 25 letters,
    // and 224 + 1 + 25 + 8 = 258.
    const std::wstring exe = qv::path::join(dir, std::wstring(target - dir.size() - 1 - 8, L'e') + L"self.exe");
    ASSERT_EQ(target, exe.size());
    ASSERT_TRUE(CopyFileW(qv::dll::getModuleFileName(nullptr).c_str(), exe.c_str(), FALSE));

    const std::wstring out = qv::path::join(top, L"out.txt");
    std::wstring cmd = L"\"" + exe + L"\" --print-module-file-name \"" + out + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, hence the mutable buffer. The quotes keep
    // paths with spaces as single arguments, since wmain expects exactly three.
    ASSERT_TRUE(CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The copy has to finish before its output is read and its executable can be deleted.
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    FILE* f = _wfopen(out.c_str(), L"rb");
    ASSERT_NE(nullptr, f);
    wchar_t buffer[1024] = {};
    size_t n = fread(buffer, sizeof(wchar_t), 1023, f);
    fclose(f);
    EXPECT_EQ(exe, std::wstring(buffer, n));

    DeleteFileW(out.c_str());
    DeleteFileW(exe.c_str());
    // RemoveDirectoryW removes only empty folders, so the innermost goes first and the top folder
    // last, after out.txt is gone.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        RemoveDirectoryW(it->c_str());
    RemoveDirectoryW(top.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // Handled before the test framework starts, so the launched copy runs no tests and can't
    // launch further copies.
    if (argc == 3 && wcscmp(argv[1], L"--print-module-file-name") == 0) {
        const std::wstring path = qv::dll::getModuleFileName(nullptr);
        FILE* f = _wfopen(argv[2], L"wb");
        if (!f)
            return 2;
        // Raw wchar_t units without terminator or byte order mark; the parent reads them back in
        // the same form and takes the length from the count.
        fwrite(path.data(), sizeof(wchar_t), path.size(), f);
        fclose(f);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
