// Log statements: typed insertions, guards, and what reaches the log file.
#include "TestSupport.h"

#include <qvlogging/LogStatement.h>
#include <qvlogging/QvLumoLog.h>

#include <qvtl/Exception.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

using namespace logtest;

namespace {

// Registering at namespace scope puts the environment in place before the tests start, and its
// set-up runs ahead of the suite set-up below, which needs the log root. GoogleTest owns the
// object and deletes it, so nothing here may.
const ::testing::Environment* const kRoot =
    ::testing::AddGlobalTestEnvironment(new LogRootEnvironment());

// Inserting one counts; used to see whether a statement was built.
struct Counted {
    static int insertions;
};
int Counted::insertions = 0;
std::ostream& operator<<(std::ostream& out, const Counted&) {
    ++Counted::insertions;
    return out << "counted";
}

// Its exception derives from std::exception, so the marker in the log can carry the what() text;
// ThrowsInt covers the case with no text to show.
struct ThrowsBadAlloc {};
std::ostream& operator<<(std::ostream&, const ThrowsBadAlloc&) {
    throw std::bad_alloc();
}

struct ThrowsInt {};
std::ostream& operator<<(std::ostream&, const ThrowsInt&) {
    throw 7;
}

// An exception whose description cannot be built.
struct BrokenDescription : qv::BaseException {
    BrokenDescription() : qv::BaseException(L"r", L"f", L"file", 1) {}
    const wchar_t* description() const override { throw std::runtime_error("broken"); }
};

// The log is opened once for the suite and shared by its tests. Each check reads the last message,
// so lastMessage() has to run before the next statement that writes.
class Statement : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The name must be set before the log is opened, and lastMessage() builds its path from
        // the same value.
        component_ = uniqueName(L"statement");
        // Level 4 is the threshold the tests rely on: statements at 2 and 4 are written, those at
        // 5 and 6 are not.
        QvLumoLogInitNsW(nullptr, component_.c_str(), L"app", 4, 0);
    }
    static void TearDownTestSuite() { QvLumoLogClose(); }

    // The text after the tag of the last line written (a message may hold
    // line breaks of its own, e.g. a system error text).
    static std::string lastMessage() {
        const std::string data = readFile(LogRootEnvironment::root() + L"\\Quovex\\Log\\" +
                                          component_ + L"\\app.log");
        std::string message = "(no line)";
        for (const std::string& line : splitLines(data)) {
            // A new entry has '-' at index 4 and " [" at index 23. The size test comes first
            // because it keeps both accesses inside the line.
            const bool head = line.size() > 30 && line[4] == '-' && line.compare(23, 2, " [") == 0;
            // The first "] " closes the prefix, so a later one inside the message does no harm.
            // With a match at 40 the text starts at 46: two matched characters and four more are
            // skipped.
            const std::size_t tag = line.find("] ");
            if (head && tag != std::string::npos)
                message = line.substr(tag + 6);
            else
                message += "\r\n" + line;
        }
        return message;
    }

    static std::wstring component_;
};
std::wstring Statement::component_;

}  // namespace

TEST_F(Statement, NullTextsAndEmptyWideTexts) {
    const char* nullNarrow = nullptr;
    const wchar_t* nullWide = nullptr;
    QV_LOG(4, "F") << "a" << nullNarrow << "b" << nullWide << L"" << std::wstring() << "c";
    EXPECT_EQ(lastMessage(), "F: anullbnullc");
}

TEST_F(Statement, EmptyStatementStillWritesALine) {
    QV_LOG(4, "Empty::Statement");
    EXPECT_EQ(lastMessage(), "Empty::Statement: ");
}

TEST_F(Statement, PercentSignsAreWrittenUnchanged) {
    // The inserted text must reach the logger as an argument, not as its format, or these
    // specifiers would be expanded.
    QV_LOG(4, "F") << "100% %s %d %% %hs";
    EXPECT_EQ(lastMessage(), "F: 100% %s %d %% %hs");
}

TEST_F(Statement, ValueTypes) {
    const char letters[] = "arr";
    QV_LOG(4, "F") << std::string("s\0t", 3).substr(0, 1) << std::string("tr") << ' ' << 'c' << ' '
                   << -5 << ' ' << 4294967295u << ' ' << 123456ul << ' '
                   << static_cast<unsigned short>(65535) << ' ' << letters << ' '
                   << reinterpret_cast<const void*>(0x12AB34) << ' '
                   << reinterpret_cast<HANDLE>(0xFFFFFFFF) << ' ' << L"gr\u00FC\u00DF" << ' '
                   << std::wstring(L"\u65E5");
    // Pointers are written as wide as they are.
    EXPECT_EQ(lastMessage(),
              std::string("F: str c -5 4294967295 123456 65535 arr ") +
                  (sizeof(void*) == 4 ? "0012AB34 FFFFFFFF" : "000000000012AB34 00000000FFFFFFFF") +
                  " gr\xC3\xBC\xC3\x9F \xE6\x97\xA5");
}

TEST_F(Statement, HexAppliesToOneStatementOnly) {
    // std::hex holds until std::dec within the statement: 255 gives ff, then 255, and 171 = 10 *
    // 16 + 11 gives ab. The statement ends in hex on purpose, so that the next one shows whether
    // the state leaks.
    QV_LOG(4, "F") << 10 << ' ' << std::hex << 255 << std::dec << ' ' << 255 << ' ' << std::hex
                   << 171;
    EXPECT_EQ(lastMessage(), "F: 10 ff 255 ab");
    QV_LOG(4, "F") << 255;
    EXPECT_EQ(lastMessage(), "F: 255");
}

TEST_F(Statement, FailingInsertionLeavesAMarkerAndGoesOn) {
    bool after = false;
    QV_LOG(4, "F") << "before " << ThrowsBadAlloc() << " then " << ThrowsInt() << " end";
    after = true;
    EXPECT_TRUE(after);
    EXPECT_EQ(lastMessage(), "F: before !exception was thrown!: std::bad_alloc then "
                             "!exception was thrown! end");
}

TEST_F(Statement, ExceptionsAreDescribed) {
    try {
        QV_THROW(L"Too long string", L"qv::str::toMultibyte");
        FAIL() << "nothing thrown";
    } catch (const std::exception& e) {
        QV_LOG(2, "qv::Caller") << e;
    }
    const std::string message = lastMessage();
    // rfind with position 0 matches at the start alone, so whatever follows the reason is left
    // unchecked.
    EXPECT_EQ(message.rfind("qv::Caller: Exception occurred. Type: qv::BaseException, Reason: Too long string", 0), 0u)
        << message;
    QV_LOG(2, "F") << std::runtime_error("abc");
    EXPECT_EQ(lastMessage(), "F: Exception occurred. abc");
    // description() throws while the exception is being logged, so the fixed fallback text has to
    // appear instead of a second exception reaching the caller.
    QV_LOG(2, "F") << BrokenDescription();
    EXPECT_EQ(lastMessage(), "F: Exception occurred. Serious Error: Exception occurred during "
                             "another exception tracing.");
}

TEST_F(Statement, Win32ExceptionCarriesTheSystemText) {
    const qv::Win32Exception error(ERROR_FILE_NOT_FOUND, L"", L"F", L"file.cpp", 3);
    QV_LOG(2, "F") << error;
    wchar_t* system = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the cast. The
    // text is copied before LocalFree releases it.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&system), 0,
                   nullptr);
    ASSERT_NE(system, nullptr);
    std::wstring text(system);
    LocalFree(system);
    // System texts end in a line break, which is trimmed so that the search depends on the words
    // alone.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    const std::string message = lastMessage();
    EXPECT_NE(message.find("Win32Exception"), std::string::npos) << message;
    EXPECT_NE(message.find(qv::logging::toUtf8(text.c_str(), static_cast<int>(text.size()))),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(", Error Code : 2"), std::string::npos) << message;
}

TEST_F(Statement, DisabledLevelBuildsNothing) {
    Counted::insertions = 0;
    EXPECT_EQ(qv::logging::levelIfEnabled(5), 0);
    EXPECT_EQ(qv::logging::levelIfEnabled(4), 4);
    // The level check must skip the whole insertion chain, so the operand is never inserted and
    // the counter stays 0.
    QV_LOG(5, "F") << Counted();
    EXPECT_EQ(Counted::insertions, 0);
    QV_LOG(4, "F") << Counted();
    EXPECT_EQ(Counted::insertions, 1);
    EXPECT_EQ(lastMessage(), "F: counted");
}

TEST_F(Statement, DanglingElseBindsToTheCaller) {
    bool elseTaken = false;
    // If the macro expanded to a bare if, this else would bind to it and elseTaken would stay
    // false.
    if (false)
        QV_LOG(4, "F") << "not written";
    else
        elseTaken = true;
    EXPECT_TRUE(elseTaken);
}

TEST_F(Statement, LastErrorIsKeptForTheCaller) {
    SetLastError(77);
    QV_LOG(4, "F") << L"wide" << std::wstring(L"text") << ' ' << GetLastError();
    // Checked before lastMessage(), whose file access may change the last error.
    EXPECT_EQ(GetLastError(), 77u);
    EXPECT_EQ(lastMessage(), "F: widetext 77");
    SetLastError(78);
    QV_LOG(6, "F") << "disabled";
    EXPECT_EQ(GetLastError(), 78u);
}

TEST_F(Statement, CompilerNamesAreShortened) {
    QV_LOG(4, "`anonymous-namespace'::ComputeHash") << "x";
    EXPECT_EQ(lastMessage(), "::ComputeHash: x");
    QV_LOG(4, "WinMain::<lambda_4fed610b93bb65774ed64fc5e3850340>::operator ()") << "y";
    EXPECT_EQ(lastMessage(), "WinMain::<lambda>: y");
}

TEST_F(Statement, TooLongTextGivesTheLoggerFailureLine) {
    // 70000 characters exceed the logger's limit. The failure line replaces the whole message,
    // including the "F: " tag, and names the format rather than the text.
    QV_LOG(4, "F") << std::string(70000, 'x');
    EXPECT_EQ(lastMessage(), "QV_LUMO_LOG failure: too large message. Format: %hs");
}

TEST(Conversion, ToUtf8) {
    EXPECT_EQ(qv::logging::toUtf8(L"abc", 0), "");
    EXPECT_EQ(qv::logging::toUtf8(L"abc", 2), "ab");
    EXPECT_EQ(qv::logging::toUtf8(L"\u00FC", 1), "\xC3\xBC");
    // A null pointer gives an empty string even with a non-zero length.
    EXPECT_EQ(qv::logging::toUtf8(nullptr, 3), "");
}
