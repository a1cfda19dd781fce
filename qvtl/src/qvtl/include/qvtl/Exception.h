// Exceptions that carry a reason, the throwing function, source file and line.
#pragma once

#include <exception>
#include <memory>
#include <ostream>
#include <string>

// Wide form of a narrow string literal (for __FILE__).
#define QV_WIDEN_IMPL(x) L##x
#define QV_WIDEN(x) QV_WIDEN_IMPL(x)

// Throw sites pass the qualified name of the enclosing function as a wide
// literal, e.g. QV_THROW(L"Too long string", L"qv::str::toMultibyte").
#define QV_THROW(reason, function) \
    throw ::qv::BaseException((reason), (function), QV_WIDEN(__FILE__), __LINE__)

// A failed Windows call: code is the Windows error; an empty or null reason
// takes the system's message text for the code.
#define QV_THROW_WIN32(code, reason, function)                              \
    throw ::qv::Win32Exception(static_cast<unsigned long>(code), (reason), \
                               (function), QV_WIDEN(__FILE__), __LINE__)

// Variants for throw sites whose reported line is fixed by contract.
#define QV_THROW_AT_LINE(line, reason, function) \
    throw ::qv::BaseException((reason), (function), QV_WIDEN(__FILE__), (line))
#define QV_THROW_WIN32_AT_LINE(line, code, reason, function)                \
    throw ::qv::Win32Exception(static_cast<unsigned long>(code), (reason), \
                               (function), QV_WIDEN(__FILE__), (line))

namespace qv {

class BaseException : public std::exception {
public:
    BaseException(const wchar_t* reason, const wchar_t* function, const wchar_t* file, int line);
    // A copy shares the texts and starts without cached descriptions.
    BaseException(const BaseException& other) noexcept;
    BaseException& operator=(const BaseException& other) noexcept;
    ~BaseException() override;

    // Description converted to the ANSI code page; built on first call.
    const char* what() const noexcept override;
    // Full wide description; built on first call.
    virtual const wchar_t* description() const;
    virtual void writeDescription(std::wostream& out) const;

    const wchar_t* reason() const;
    const wchar_t* function() const;
    const wchar_t* file() const;
    int line() const { return m_line; }

protected:
    std::shared_ptr<std::wstring> m_reason;  // filled in place only by a derived constructor
    void writeLocation(std::wostream& out) const;

private:
    std::shared_ptr<const std::wstring> m_function;
    std::shared_ptr<const std::wstring> m_file;
    int m_line;
    mutable std::shared_ptr<const std::wstring> m_description;
    mutable std::shared_ptr<const std::string> m_narrow;
};

// Selects Windows error codes as the error category.
struct Win32ErrorCategory {};

template <class Category, class Code>
class ErrorCodeException;

template <>
class ErrorCodeException<Win32ErrorCategory, unsigned long> : public BaseException {
public:
    ErrorCodeException(const unsigned long& code, const wchar_t* reason, const wchar_t* function,
                       const wchar_t* file, int line);
    ErrorCodeException(const ErrorCodeException& other) noexcept = default;
    ErrorCodeException& operator=(const ErrorCodeException& other) noexcept = default;

    void writeDescription(std::wostream& out) const override;
    unsigned long code() const { return m_code; }

private:
    unsigned long m_code;
};

using Win32Exception = ErrorCodeException<Win32ErrorCategory, unsigned long>;

// The description of a qv exception, or the text of any other standard
// exception converted from the ANSI code page.
std::wstring exceptionDescription(const std::exception& e);

}  // namespace qv
