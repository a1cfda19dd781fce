/*
 * Checks how the qvtl exceptions build and keep their texts, what the throw macros record, and
 * which error a failed export lookup raises. Expected system messages are fetched through
 * FormatMessageW at run time instead of being spelled out, so the tests are not tied to one
 * display language. The same exception types then serve to examine the failures of
 * qv::dll::getProcAddress.
 */
#include <qvtl/Dll.h>
#include <qvtl/Exception.h>
#include <qvtl/Str.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>

namespace {

// The system's message text for a code, as the exception must take it.
std::wstring systemText(DWORD code)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to memory it allocates,
    // hence the cast of this variable's address and the LocalFree below.
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                             0x0400, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A code without a message gives length 0 and an empty result. Otherwise the text is taken at
    // its full length, including any line break at its end, because the exception is compared with
    // it unaltered.
    std::wstring text = (n && buffer) ? std::wstring(buffer, n) : std::wstring();
    if (buffer)
        LocalFree(buffer);
    return text;
}

bool endsWith(const std::wstring& text, const std::wstring& tail)
{
    // The length test comes first: with a tail longer than the text, the unsigned subtraction
    // would wrap.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(BaseException, NullTextsDescribeAsEmpty)
{
    // Null texts are replaced by empty strings, so the accessors return something that can be
    // printed.
    qv::BaseException e(nullptr, nullptr, nullptr, 0);
    EXPECT_STREQ(L"Type: qv::BaseException, Reason: , Function: , File: , Line: 0", e.description());
    EXPECT_STREQ(L"", e.reason());
    EXPECT_STREQ(L"", e.function());
    EXPECT_STREQ(L"", e.file());
}

TEST(BaseException, DescriptionListsReasonFunctionFileLine)
{
    qv::BaseException e(L"bad thing", L"ns::Cls::fn", L"C:\\src\\x.cpp", 123456);
    EXPECT_STREQ(L"Type: qv::BaseException, Reason: bad thing, Function: ns::Cls::fn, File: C:\\src\\x.cpp, "
                 L"Line: 123456",
                 e.description());
    EXPECT_STREQ("Type: qv::BaseException, Reason: bad thing, Function: ns::Cls::fn, File: C:\\src\\x.cpp, "
                 "Line: 123456",
                 e.what());
}

TEST(BaseException, WhatIsCachedAndCopiesBuildTheirOwn)
{
    qv::BaseException e(L"r", L"f", L"file", 7);
    const char* first = e.what();
    // Compares addresses, not characters: the second call must return the text built by the first.
    EXPECT_EQ(first, e.what());
    EXPECT_EQ(e.description(), e.description());

    // A copy needs its own what() buffer, since the original and its cached text may be gone while
    // the copy is still in use.
    qv::BaseException copy(e);
    EXPECT_STREQ(first, copy.what());
    EXPECT_NE(first, copy.what());
    // The texts themselves are shared, not copied.
    EXPECT_EQ(e.reason(), copy.reason());
    EXPECT_EQ(e.function(), copy.function());
    EXPECT_EQ(e.file(), copy.file());
}

TEST(BaseException, WhatUsesTheAnsiCodePage)
{
    // Letters outside ASCII make the result depend on the code page used for the conversion.
    qv::BaseException e(L"Gr\u00fc\u00dfe", L"f", L"file", 1);
    EXPECT_EQ(qv::str::toMultibyte(e.description(), CP_ACP), std::string(e.what()));
}

TEST(BaseException, ThrowMacroRecordsFunctionFileAndLine)
{
    int line = 0;
    try {
        // The throw must stay on the very next line. Anything inserted between the two makes the
        // recorded line differ from the expected one.
        line = __LINE__ + 1;
        QV_THROW(L"macro reason", L"qv::test::thrower");
        FAIL() << "nothing thrown";
    } catch (const std::exception& e) {
        // Caught as std::exception and cast back, which also proves that the macro's exception can
        // be handled through the standard base.
        const auto* qe = dynamic_cast<const qv::BaseException*>(&e);
        ASSERT_NE(nullptr, qe);
        EXPECT_STREQ(L"macro reason", qe->reason());
        EXPECT_STREQ(L"qv::test::thrower", qe->function());
        EXPECT_STREQ(QV_WIDEN(__FILE__), qe->file());
        EXPECT_EQ(line, qe->line());
    }
}

TEST(Win32Exception, EmptyReasonTakesTheSystemText)
{
    const std::wstring text = systemText(5);
    ASSERT_FALSE(text.empty());
    // The cast gives both list elements the same type. Null and empty are treated alike: each
    // takes the system text as the reason.
    for (const wchar_t* reason : {static_cast<const wchar_t*>(nullptr), L""}) {
        qv::Win32Exception e(5, reason, L"qv::f", L"C:\\a.cpp", 42);
        EXPECT_EQ(text, e.reason());
        EXPECT_EQ(5u, e.code());
        EXPECT_EQ(L"Type: Win32Exception, Reason: " + text + L", Function: qv::f, File: C:\\a.cpp, Line: 42, "
                      L"Error Code : 5",
                  std::wstring(e.description()));
    }
}

TEST(Win32Exception, GivenReasonIsKept)
{
    qv::Win32Exception e(5, L"own words", L"f", L"file", 1);
    EXPECT_STREQ(L"own words", e.reason());
    EXPECT_TRUE(endsWith(e.description(), L", Error Code : 5"));
}

TEST(Win32Exception, CodeWithoutSystemTextLeavesReasonEmpty)
{
    const DWORD code = 0x2000ABCDu;  // customer code: no system text
    ASSERT_TRUE(systemText(code).empty());
    qv::Win32Exception e(code, nullptr, L"f", L"file", 3);
    EXPECT_STREQ(L"", e.reason());
    EXPECT_EQ(L"Type: Win32Exception, Reason: , Function: f, File: file, Line: 3, Error Code : " +
                  std::to_wstring(code),
              std::wstring(e.description()));
}

TEST(Win32Exception, CopyKeepsCodeAndText)
{
    try {
        QV_THROW_WIN32(2, nullptr, L"qv::test::open");
        FAIL() << "nothing thrown";
    } catch (const qv::Win32Exception& thrown) {
        const qv::Win32Exception e(thrown);
        EXPECT_EQ(2u, e.code());
        EXPECT_EQ(systemText(2), e.reason());
        EXPECT_TRUE(endsWith(e.description(), L", Error Code : 2"));
    }
}

TEST(ExceptionDescription, StandardExceptionGivesItsText)
{
    EXPECT_EQ(L"abc", qv::exceptionDescription(std::runtime_error("abc")));
}

TEST(ExceptionDescription, QvExceptionGivesItsDescription)
{
    qv::Win32Exception e(5, L"", L"f", L"file", 9);
    const std::exception& base = e;
    // Passed as std::exception, so the full description can be found just through the object's
    // run-time type.
    const std::wstring text = qv::exceptionDescription(base);
    EXPECT_EQ(0u, text.find(L"Type: Win32Exception"));
    EXPECT_EQ(std::wstring(e.description()), text);
}

TEST(ProcAddress, ExportedFunctionConvertsToTypedPointer)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // The result converts to whatever function pointer type stands on the left. Nothing compares
    // that type with the export, so signature and calling convention have to be right here.
    DWORD(WINAPI * getCurrentProcessId)() = qv::dll::getProcAddress(kernel, "GetCurrentProcessId");
    ASSERT_NE(nullptr, getCurrentProcessId);
    EXPECT_EQ(GetCurrentProcessId(), getCurrentProcessId());
}

TEST(ProcAddress, MissingFunctionThrowsWithCode127)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    try {
        void (*f)() = qv::dll::getProcAddress(kernel, "NoSuchFunctionHere");
        (void)f;
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        EXPECT_EQ(127u, e.code());
        EXPECT_STREQ(L"Failure to get address of function NoSuchFunctionHere", e.reason());
        EXPECT_STREQ(L"qv::dll::details::ProcAddress::ProcAddress", e.function());
        EXPECT_TRUE(endsWith(e.file(), L"Dll.cpp"));
        // The line of the throw inside Dll.cpp. Adding or removing lines above it there means
        // changing this number.
        EXPECT_EQ(80, e.line());
    }
}

TEST(ProcAddress, LongNameIsCutTo511Characters)
{
    // The fixed text before the name has 35 characters, so 735 would be needed in full. The cut at
    // 511 leaves 476 of the x's.
    const std::string name(700, 'x');
    try {
        void (*f)() = qv::dll::getProcAddress(GetModuleHandleW(L"kernel32.dll"), name.c_str());
        (void)f;
        FAIL() << "no exception";
    } catch (const qv::Win32Exception& e) {
        const std::wstring reason = e.reason();
        EXPECT_EQ(511u, reason.size());
        EXPECT_EQ(0u, reason.find(L"Failure to get address of function xxx"));
    }
}

}  // namespace
