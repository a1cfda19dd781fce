/*
 * Collects one log line from stream insertions and writes it when the statement object is
 * destroyed. The constructor saves the thread's last error, the inserters append narrow bytes,
 * wide text as UTF-8, and the destructor hands the whole text to QvLumoLogFunctionA before it
 * restores the saved error.
 */
#include <qvlogging/LogStatement.h>

#include <qvlogging/QvLumoLog.h>

#include <qvtl/Exception.h>
#include <qvtl/Str.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace qv {
namespace logging {

LogStringStream::LogStringStream() {
    // Let failures inside the stream reach the statement's guard.
    exceptions(std::ios::badbit);
}

LogStringStream::~LogStringStream() = default;

// Test and level in one value: 0 means disabled, so a level of 0 cannot be told from a disabled
// one.
int levelIfEnabled(int level) {
    return QvLumoLogIsEnabled(level) ? level : 0;
}

std::string toUtf8(const wchar_t* text, int length) {
    if (length <= 0)
        return std::string();
    return QvLumoLogging::wideToUtf8(text, static_cast<std::size_t>(length));
}

LogStringStream& operator<<(LogStringStream& stream, const char* text) {
    if (!text)
        text = "null";
    // Unformatted output: a width set on the stream is neither applied nor used up here.
    stream.write(text, static_cast<std::streamsize>(std::strlen(text)));
    return stream;
}

LogStringStream& operator<<(LogStringStream& stream, const wchar_t* text) {
    if (!text)
        return stream << "null";
    const std::string utf8 = toUtf8(text, static_cast<int>(std::wcslen(text)));
    stream.write(utf8.data(), static_cast<std::streamsize>(utf8.size()));
    return stream;
}

LogStringStream& operator<<(LogStringStream& stream, const std::wstring& text) {
    const std::string utf8 = toUtf8(text.data(), static_cast<int>(text.size()));
    stream.write(utf8.data(), static_cast<std::streamsize>(utf8.size()));
    return stream;
}

LogStringStream& operator<<(LogStringStream& stream, const void* pointer) {
    // Two hex digits per byte and the terminator: 17 characters for 8-byte pointers, where 0x1A2B
    // prints as 0000000000001A2B.
    char text[2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return stream << static_cast<const char*>(text);
}

LogStringStream& operator<<(LogStringStream& stream, const std::exception& exception) {
    try {
        stream << "Exception occurred. ";
        const std::string text = qv::str::toMultibyte(qv::exceptionDescription(exception), CP_ACP);
        stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    } catch (...) {
        // After a failed insertion the stream would refuse the substitute text. Clearing resets
        // only the state; what was already inserted stays in front.
        stream.clear();
        stream << "Serious Error: Exception occurred during another exception tracing.";
    }
    return stream;
}

LogStatement::LogStatement(int level, const char* function)
    : function_(function), level_(level), lastError_(GetLastError()) {}

LogStatement::~LogStatement() {
    try {
        const std::string text = stream_.str();
        // The text is passed as an argument, so a percent sign in it is not taken for a
        // placeholder.
        QvLumoLogFunctionA(level_, function_, "%hs", text.c_str());
    } catch (const std::bad_alloc&) {
        // The line is lost. Anything else (a machine fault turned into an
        // exception inside the write) is not swallowed here.
    }
    SetLastError(lastError_);
}

void LogStatement::appendMarker(const std::exception* e) noexcept {
    try {
        // A failed insertion may have left the stream bad, and the marker would then be lost. It
        // follows whatever part of the line was already collected.
        stream_.clear();
        stream_ << "!exception was thrown!";
        if (e)
            stream_ << ": " << e->what();
    } catch (...) {
    }
}

}  // namespace logging
}  // namespace qv
