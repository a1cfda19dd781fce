/*
 * Forwards each free logging call to the one LoggerWin that instance() returns, so all callers
 * share its file, threshold and lock. The variadic functions pack their arguments into a va_list,
 * and the character type of the format selects the vlog overload. No state is kept here.
 */
#include <qvlogging/QvLumoLog.h>

using QvLumoLogging::LoggerWin;

// Passes a null namespace, which init accepts; QvLumoLogInitNsW lets the caller name one.
void QvLumoLogInitW(const wchar_t* component, const wchar_t* fileName, int level, unsigned flags) {
    LoggerWin::instance().init(static_cast<const wchar_t*>(nullptr), component, fileName, level,
                               flags);
}

void QvLumoLogInitA(const char* component, const char* fileName, int level, unsigned flags) {
    LoggerWin::instance().init(static_cast<const char*>(nullptr), component, fileName, level,
                               flags);
}

void QvLumoLogInitNsW(const wchar_t* ns, const wchar_t* component, const wchar_t* fileName,
                      int level, unsigned flags) {
    LoggerWin::instance().init(ns, component, fileName, level, flags);
}

void QvLumoLogInitNsA(const char* ns, const char* component, const char* fileName, int level,
                      unsigned flags) {
    LoggerWin::instance().init(ns, component, fileName, level, flags);
}

// Arguments must match the format, since vlog reads them by it alone. The null function name
// leaves the line without a prefix.
void QvLumoLogW(int level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerWin::instance().vlog(level, nullptr, format, args);
    va_end(args);
}

void QvLumoLogA(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerWin::instance().vlog(level, nullptr, format, args);
    va_end(args);
}

// The function name stays narrow even beside a wide format.
void QvLumoLogFunctionW(int level, const char* function, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerWin::instance().vlog(level, function, format, args);
    va_end(args);
}

void QvLumoLogFunctionA(int level, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerWin::instance().vlog(level, function, format, args);
    va_end(args);
}

bool QvLumoLogIsEnabled(int level) {
    return LoggerWin::instance().isEnabled(level);
}

void QvLumoLogClose() {
    LoggerWin::instance().close();
}

void QvLumoLogFlush() {
    LoggerWin::instance().flush();
}

// Points at the shared instance, so the caller must not delete it.
QvLumoLogging::Logger* QvLumoLogGetLogger() {
    return &LoggerWin::instance();
}
