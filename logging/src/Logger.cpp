/*
 * Filters, formats and writes log lines for one logger shared by the whole process. A message
 * first passes the level filter, which also renews outdated settings, then is formatted, gets a
 * head with time, process, thread and level, and goes to the debug output if that is on and to the
 * file context if one is open. The file context is used under lock_, while the threshold and the
 * time of the last refresh are read without it. init opens the file context and close drops it,
 * after which init can open another.
 */
#include <qvlogging/Logger.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace QvLumoLogging {

namespace {

const std::uint64_t kRefreshInterval = 60000;  // ms between settings reads
const std::size_t kFirstBuffer = 2048;
const std::size_t kLargeBuffer = 65536;

// Keeps the thread's last error across a logging call.
class LastErrorKeeper {
public:
    LastErrorKeeper() : error_(GetLastError()) {}
    // Declared first in a function, the keeper is destroyed last, so the error is restored after
    // locks are released and strings freed.
    ~LastErrorKeeper() { SetLastError(error_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD error_;
};

// The msvcrt formatters keep the Windows meaning of %s, %hs, %ls and %p.
int formatInto(char* buffer, std::size_t size, const char* format, va_list args) {
    // A text that does not fit gives a negative result, and one that exactly fills the buffer has
    // no terminator; formatMessage checks for both.
    return _vsnprintf(buffer, size, format, args);
}
int formatInto(wchar_t* buffer, std::size_t size, const wchar_t* format, va_list args) {
    return _vsnwprintf(buffer, size, format, args);
}

// Formats into 2048 characters, then 65536; false when even that is too small.
template <typename Char>
bool formatMessage(const Char* format, va_list args, std::basic_string<Char>& text) {
    // A null format counts as an empty message, so the line is still written with its head.
    if (!format) {
        text.clear();
        return true;
    }
    Char small[kFirstBuffer];
    va_list copy;
    // Formatting uses up a va_list, so each of the two passes works on its own copy and the
    // caller's list stays usable.
    va_copy(copy, args);
    int n = formatInto(small, kFirstBuffer, format, copy);
    va_end(copy);
    // A result equal to the buffer size counts as too long: 2047 characters are the most for this
    // pass, 2048 go to the large buffer, and there 65535 are the limit.
    if (n >= 0 && static_cast<std::size_t>(n) < kFirstBuffer) {
        text.assign(small, n);
        return true;
    }
    std::vector<Char> large(kLargeBuffer);
    va_copy(copy, args);
    n = formatInto(large.data(), kLargeBuffer, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < kLargeBuffer) {
        text.assign(large.data(), n);
        return true;
    }
    return false;
}

}  // namespace

// --- Logger ----------------------------------------------------------------

Logger::~Logger() = default;

bool Logger::isEnabled(int level) {
    return !isFiltered(level);
}

bool Logger::isFiltered(int level) {
    // A level equal to the threshold still passes; only higher numbers are filtered.
    return level > threshold_.load();
}

// Each tag is two characters wide, unknown levels included, so the texts after it line up.
const char* Logger::levelTag(int level) {
    switch (level) {
    case Fatal: return "*F";
    case Error: return "*E";
    case Warning: return ".W";
    case Information: return " I";
    case Debug: return " D";
    case Verbose: return " V";
    default: return "  ";
    }
}

int Logger::bannerLevel(unsigned flags) {
    return (flags & BannersAtDebug) ? Debug : Information;
}

void Logger::log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, nullptr, format, args);
    va_end(args);
}

void Logger::log(int level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, nullptr, format, args);
    va_end(args);
}

// --- LoggerWin -------------------------------------------------------------

LoggerWin& LoggerWin::instance() {
    static LoggerWin logger;
    return logger;
}

LoggerWin::~LoggerWin() {
    LastErrorKeeper keep;
    // Logged before lock_ is taken, because log takes it itself, and before the file context goes,
    // so that the line can still reach the file.
    log(bannerLevel(flags_), "***  LOG AUTO-CLOSED ***");
    std::lock_guard<OwnedLock> guard(lock_);
    endFile();
    fileContext_.reset();
}

// The caller holds lock_. A last notice from finish() is therefore formatted here and given to
// writeLast, since log would take the lock again.
void LoggerWin::endFile() {
    if (!fileContext_)
        return;
    const std::string notice = fileContext_->finish();
    // The threshold is read directly: isFiltered might start a refresh, which needs lock_.
    if (notice.empty() || Warning > threshold_.load())
        return;
    SYSTEMTIME time;
    takeTime(time);
    const std::string line = formatLine(Warning, time, std::string(), notice.data(), notice.size());
    if (!line.empty())
        fileContext_->writeLast(line);
}

void LoggerWin::init(const char* ns, const char* component, const char* fileName, int level,
                     unsigned flags) {
    LastErrorKeeper keep;
    initialize(utf8ToWide(ns ? ns : ""), utf8ToWide(component ? component : ""),
               utf8ToWide(fileName ? fileName : ""), level, flags);
}

void LoggerWin::init(const wchar_t* ns, const wchar_t* component, const wchar_t* fileName,
                     int level, unsigned flags) {
    LastErrorKeeper keep;
    initialize(ns ? ns : L"", component ? component : L"", fileName ? fileName : L"", level,
               flags);
}

void LoggerWin::initialize(const std::wstring& ns, const std::wstring& component,
                           const std::wstring& fileName, int level, unsigned flags) {
    std::unique_lock<OwnedLock> lock(lock_);
    if (fileContext_)
        return;  // already open: a second init changes nothing
    // Set before the settings are refreshed, because refreshSettings and the start banner read the
    // flags.
    flags_ = flags;
    fileContext_.reset(createFileContext(ns, component, fileName, level, flags));
    if (flags & IgnoreRegistrySettings) {
        // The level given to init goes to the file context only; the threshold itself lets
        // everything up to Verbose through.
        threshold_.exchange(Verbose);
        debugOutput_ = false;
    } else {
        // Only a starting value: refreshSettings replaces it with the level the file context
        // reports.
        threshold_.exchange(level);
        refreshSettings(lock);
    }
}

FileContext* LoggerWin::createFileContext(const std::wstring& ns, const std::wstring& component,
                                          const std::wstring& fileName, int level,
                                          unsigned flags) {
    return new FileContext(new FileSystem::Path(), ns, component, fileName, level, flags);
}

std::uint64_t LoggerWin::tickCount() const {
    return GetTickCount64();
}

bool LoggerWin::isFiltered(int level) {
    LastErrorKeeper keep;
    const std::uint64_t now = tickCount();
    std::uint64_t last = lastRefresh_.load();
    // 0 means that a refresh is due at once. Otherwise the age must exceed the interval: with a
    // last refresh at 100000, a call at 160000 uses the present threshold and one at 160001
    // refreshes it. Between refreshes no lock is taken.
    if (last == 0 || now - last > kRefreshInterval) {
        std::unique_lock<OwnedLock> lock(lock_);
        last = lastRefresh_.load();
        if (last == 0 || now - last > kRefreshInterval)
            refreshSettings(lock);
    }
    return level > threshold_.load();
}

// The caller passes lock_ held and gets it back held, but it may be released in between, so
// nothing read from the file context before the call may be relied on afterwards.
void LoggerWin::refreshSettings(std::unique_lock<OwnedLock>& lock) {
    bool first = false;
    if (fileContext_) {
        first = fileContext_->reload();
        // With IgnoreRegistrySettings the level and debug output stay as init set them.
        if (!(flags_ & IgnoreRegistrySettings)) {
            debugOutput_ = fileContext_->debugOutput();
            threshold_.exchange(fileContext_->logLevel());
        }
    }
    // Stored before the banner is written: the banner passes through isFiltered, which would
    // otherwise find the old time and start another refresh from inside this one.
    lastRefresh_.store(tickCount());
    if (first) {
        // The banner takes lock_ itself, so it is released for that time; lines of other threads
        // may come in between.
        lock.unlock();
        writeStartBanner(bannerLevel(flags_));
        lock.lock();
    }
}

void LoggerWin::writeStartBanner(int level) {
    if (isFiltered(level))
        return;
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        session = 0xdeadbeef;
    TIME_ZONE_INFORMATION zone{};
    // Stays when the time zone cannot be read and prints as +59:59, which no real zone has.
    int offset = 3599;
    switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_DAYLIGHT:
        // Windows gives the minutes to add to local time to reach UTC, hence the minus: a bias of
        // -60 and a daylight bias of -60 make +120, printed as +2:00.
        offset = -(zone.Bias + zone.DaylightBias);
        break;
    case TIME_ZONE_ID_INVALID:
        break;
    default:
        offset = -(zone.Bias + zone.StandardBias);
        break;
    }
    // Division cuts toward zero: -210 gives -3 hours and 30 minutes left, printed as -3:30.
    const int hours = offset / 60;
    const int minutes = std::abs(offset - 60 * hours);
    {
        std::lock_guard<OwnedLock> guard(lock_);
        // Written straight to the file context, so this line break gets no head and does not show
        // in the debug output.
        if (fileContext_)
            fileContext_->write("\r\n");
    }
    // The lines then carry UTC times, so the local offset is given separately.
    if (flags_ & UtcTime)
        log(level, "***  LOGGING STARTED  *** (UTC+00:00, local:%+02d:%02d, session: 0x%x)", hours,
            minutes, session);
    else
        log(level, "***  LOGGING STARTED  *** (UTC%+02d:%02d, session: 0x%x)", hours, minutes,
            session);
}

void LoggerWin::close() {
    LastErrorKeeper keep;
    // The closing line needs the file context, so it comes before the reset, and outside the lock
    // that log takes itself.
    log(bannerLevel(flags_), "***  LOGGING ENDED  ***");
    {
        std::lock_guard<OwnedLock> guard(lock_);
        endFile();
        fileContext_.reset();
    }
    // Makes the next isFiltered call refresh at once instead of waiting out the interval.
    lastRefresh_.store(0);
}

void LoggerWin::flush() {
    LastErrorKeeper keep;
    std::lock_guard<OwnedLock> guard(lock_);
    if (fileContext_)
        fileContext_->flush();
}

void LoggerWin::leaveAfterFault() {
    LastErrorKeeper keep;
    // A write broken off by a fault can leave lock_ held by this thread. It is given up first, so
    // that the guard below takes and releases it in the ordinary way; a lock held by another
    // thread is waited for.
    if (lock_.heldByThisThread())
        lock_.unlock();
    std::lock_guard<OwnedLock> guard(lock_);
    if (fileContext_)
        fileContext_->leaveAfterFault();
}

void LoggerWin::takeTime(SYSTEMTIME& time) const {
    if (flags_ & UtcTime)
        GetSystemTime(&time);
    else
        GetLocalTime(&time);
}

void LoggerWin::vlog(int level, const char* function, const char* format, va_list args) {
    LastErrorKeeper keep;
    // Tested before anything is formatted, so a suppressed message costs little. The time is taken
    // before formatting too and marks the call, not the write.
    if (isFiltered(level))
        return;
    SYSTEMTIME time;
    takeTime(time);
    std::string text;
    if (!formatMessage(format, args, text)) {
        // The format is logged as plain text with its placeholders unfilled.
        log(Error, "QV_LUMO_LOG failure: too large message. Format: %hs", format);
        return;
    }
    writeLine(level, time, functionPrefix(function), text.data(), text.size());
}

void LoggerWin::vlog(int level, const char* function, const wchar_t* format, va_list args) {
    LastErrorKeeper keep;
    if (isFiltered(level))
        return;
    SYSTEMTIME time;
    takeTime(time);
    std::wstring wide;
    if (!formatMessage(format, args, wide)) {
        log(Error, L"QV_LUMO_LOG failure: too large message. Format: %ls", format);
        return;
    }
    // Converted only after formatting, so wide arguments reach the file as UTF-8. Narrow messages
    // are written with the bytes they have.
    const std::string text = wideToUtf8(wide);
    writeLine(level, time, functionPrefix(function), text.data(), text.size());
}

std::string LoggerWin::formatLine(int level, const SYSTEMTIME& time, const std::string& prefix,
                                  const char* text, std::size_t length) {
    // With four-digit ids the head takes 40 characters, with eight-digit ids 48.
    char head[64];
    const int n = std::snprintf(head, sizeof head,
                                "%04d-%02d-%02d %02d:%02d:%02d.%03d [%04lx.%04lx] %s: ",
                                time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
                                time.wSecond, time.wMilliseconds,
                                static_cast<unsigned long>(GetCurrentProcessId()),
                                static_cast<unsigned long>(GetCurrentThreadId()),
                                levelTag(level));
    // A head that failed or was cut short gives an empty line, which the callers drop.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof head)
        return std::string();
    std::string line;
    line.reserve(n + prefix.size() + length + 2);
    line.append(head, n).append(prefix).append(text, length).append("\r\n");
    return line;
}

void LoggerWin::writeLine(int level, const SYSTEMTIME& time, const std::string& prefix,
                          const char* text, std::size_t length) {
    const std::string line = formatLine(level, time, prefix, text, length);
    if (line.empty())
        return;
    if (debugOutput_)
        OutputDebugStringA(line.c_str());
    // Fetched under the lock but logged after its release, because log comes back through this
    // function and takes lock_ again.
    std::string notice;
    {
        std::lock_guard<OwnedLock> guard(lock_);
        if (fileContext_) {
            // Head, text and line end go out in one call under the lock, so lines of different
            // threads do not mix.
            fileContext_->write(line);
            notice = fileContext_->takeNotice();
        }
    }
    // What the file context has to say of its lock, once, after the line.
    if (!notice.empty())
        log(3, "%s", notice.c_str());
}

// --- helpers ---------------------------------------------------------------

std::string functionPrefix(const char* function) {
    if (!function || !*function)
        return std::string();
    static const char kAnonymous[] = "`anonymous-namespace'";
    std::string name(function);
    // Only the quoted name goes, not the colons after it: "`anonymous-namespace'::run" becomes
    // "::run: ".
    if (name.compare(0, sizeof kAnonymous - 1, kAnonymous) == 0)
        name.erase(0, sizeof kAnonymous - 1);
    // "Outer::<lambda_0123...>::operator ()" becomes "Outer::<lambda>".
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "()") == 0 && name.size() >= 8) {
        // The size test above keeps size() - 8 from wrapping below zero. In
        // "Outer::<lambda_01>::operator ()" the match is at 7, so 14 characters, "Outer::<lambda",
        // are kept before the bracket is added; everything after the first lambda is dropped.
        const std::size_t at = name.find("<lambda_");
        if (at != std::string::npos && at <= name.size() - 8) {
            name.resize(at + 7);
            name += '>';
        }
    }
    name += ": ";
    return name;
}

std::wstring utf8ToWide(const std::string& text) {
    if (text.empty())
        return std::wstring();
    // The first call only measures, the second fills. The length is passed explicitly, so no
    // terminator is counted.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide(n, L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0],
                            n) != n)
        return std::wstring();
    return wide;
}

std::string wideToUtf8(const std::wstring& text) {
    return wideToUtf8(text.data(), text.size());
}

std::string wideToUtf8(const wchar_t* text, std::size_t length) {
    // The conversion takes an int: a longer length would turn negative, and -1 would mean text
    // that ends at a null character.
    if (!text || length == 0 || length > 0x7FFFFFFF)
        return std::string();
    const int count = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string narrow(n, '\0');
    // A result that differs from the measured size counts as failure, and no partial text is
    // returned.
    if (WideCharToMultiByte(CP_UTF8, 0, text, count, &narrow[0], n, nullptr, nullptr) != n)
        return std::string();
    return narrow;
}

}  // namespace QvLumoLogging
