// Log statements: a call site tests its level, then collects the message with
// typed insertions that never throw; the finished text goes to the process
// logger as one line.
//
//   QV_LOG(QvLumoLogging::Information, "CommandLineArgs::Parse") << "value " << n;
//
// The function name is the caller's own literal (the compiler's names differ
// between compilers); the logger shortens anonymous-namespace and lambda names.
#pragma once

#include <windows.h>

#include <exception>
#include <sstream>
#include <string>

namespace qv {
namespace logging {

class LogStringStream : public std::ostringstream {
public:
    LogStringStream();
    ~LogStringStream() override;
};

// The level when it is enabled, else 0.
int levelIfEnabled(int level);

// UTF-8 form of the first length characters; empty on failure or for length 0.
std::string toUtf8(const wchar_t* text, int length);

// Insertions with a meaning of their own; null texts give "null".
LogStringStream& operator<<(LogStringStream& stream, const char* text);
LogStringStream& operator<<(LogStringStream& stream, const wchar_t* text);
LogStringStream& operator<<(LogStringStream& stream, const std::wstring& text);
// Eight upper-case hexadecimal digits, as Windows prints "%p".
LogStringStream& operator<<(LogStringStream& stream, const void* pointer);
// "Exception occurred. " and the exception's description in the ANSI code page.
LogStringStream& operator<<(LogStringStream& stream, const std::exception& exception);

class LogStatement {
public:
    // The caller has tested the level (levelIfEnabled).
    LogStatement(int level, const char* function);
    ~LogStatement();
    LogStatement(const LogStatement&) = delete;
    LogStatement& operator=(const LogStatement&) = delete;

    // Appends the value; a failing insertion leaves a marker and nothing escapes.
    template <typename T>
    LogStatement& operator<<(const T& value) noexcept {
        try {
            stream_ << value;
        } catch (const std::exception& e) {
            appendMarker(&e);
        } catch (...) {
            appendMarker(nullptr);
        }
        SetLastError(lastError_);
        return *this;
    }

private:
    void appendMarker(const std::exception* e) noexcept;

    const char* function_;
    int level_;
    LogStringStream stream_;
    DWORD lastError_;  // kept for the caller across the statement
};

}  // namespace logging
}  // namespace qv

// One log line at level from function (a narrow literal). Builds nothing when
// the level is disabled.
#define QV_LOG(level, function)                                                         \
    if (const int qvLogLevel_ = ::qv::logging::levelIfEnabled(level); qvLogLevel_ == 0) { \
    } else                                                                              \
        ::qv::logging::LogStatement(qvLogLevel_, (function))
