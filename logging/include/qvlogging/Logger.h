// The process logger: one per process, writes formatted lines with time,
// process and thread ids, level tag and function name to its file context.
#pragma once

#include <qvlogging/FileContext.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace QvLumoLogging {

enum LogLevel : int {
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Information = 4,
    Debug = 5,
    Verbose = 6,
};

enum InitFlags : std::uint32_t {
    LocalLockOnly = 1,          // unnamed file mutex: only this process's threads are serialised
    BannersAtDebug = 2,         // start/end lines at level 5 instead of 4
    IgnoreRegistrySettings = 4, // threshold 6, no debug output, level settings not read
    PerUserFile = 8,            // administrator: file name gets "." + user SID
    UtcTime = 16,               // time stamps in UTC
    PrivateDirectoryAcl = 32,   // administrator: folders for system and administrators only
};

class Logger {
public:
    Logger() = default;
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Narrow texts are UTF-8; ns may be null.
    virtual void init(const char* ns, const char* component, const char* fileName, int level,
                      unsigned flags) = 0;
    virtual void init(const wchar_t* ns, const wchar_t* component, const wchar_t* fileName,
                      int level, unsigned flags) = 0;
    virtual void close() = 0;
    virtual void flush() = 0;
    // Windows-style printf formats; function may be null.
    virtual void vlog(int level, const char* function, const wchar_t* format, va_list args) = 0;
    virtual void vlog(int level, const char* function, const char* format, va_list args) = 0;
    virtual bool isEnabled(int level);
    virtual bool isFiltered(int level);
    virtual const char* levelTag(int level);
    virtual int bannerLevel(unsigned flags);
    virtual void log(int level, const char* format, ...);
    virtual void log(int level, const wchar_t* format, ...);

protected:
    std::atomic<std::int32_t> threshold_{0};
};

// The logger's lock, which knows the thread that holds it, so that a thread
// sent back past a log call by a machine fault (no destructor ran) can give
// it back.
class OwnedLock {
public:
    void lock() {
        mutex_.lock();
        owner_.store(GetCurrentThreadId());
    }
    void unlock() {
        owner_.store(0);
        mutex_.unlock();
    }
    bool heldByThisThread() const { return owner_.load() == GetCurrentThreadId(); }

private:
    std::mutex mutex_;
    std::atomic<DWORD> owner_{0};
};

class LoggerWin : public Logger {
public:
    LoggerWin() = default;
    ~LoggerWin() override;

    static LoggerWin& instance();

    void init(const char* ns, const char* component, const char* fileName, int level,
              unsigned flags) override;
    void init(const wchar_t* ns, const wchar_t* component, const wchar_t* fileName, int level,
              unsigned flags) override;
    void close() override;
    void flush() override;
    void vlog(int level, const char* function, const wchar_t* format, va_list args) override;
    void vlog(int level, const char* function, const char* format, va_list args) override;
    bool isFiltered(int level) override;
    // After a machine fault sent the calling thread back past a log call:
    // the logger's lock and the log file's mutex, when that thread holds
    // them, are given back.
    void leaveAfterFault();
    virtual FileContext* createFileContext(const std::wstring& ns, const std::wstring& component,
                                           const std::wstring& fileName, int level,
                                           unsigned flags);

protected:
    void initialize(const std::wstring& ns, const std::wstring& component,
                    const std::wstring& fileName, int level, unsigned flags);
    // Called with the lock held (released around the start banner).
    void refreshSettings(std::unique_lock<OwnedLock>& lock);
    void writeStartBanner(int level);
    void writeLine(int level, const SYSTEMTIME& time, const std::string& prefix,
                   const char* text, std::size_t length);
    // The line as written: time, ids, level tag, prefix, text, CRLF; empty on failure.
    std::string formatLine(int level, const SYSTEMTIME& time, const std::string& prefix,
                           const char* text, std::size_t length);
    // With the lock held, before the file context goes: its held lines get
    // their last wait, and what was lost is said in a last line.
    void endFile();
    void takeTime(SYSTEMTIME& time) const;
    // Millisecond tick count; tests move it forward.
    virtual std::uint64_t tickCount() const;

    std::atomic<bool> debugOutput_{false};
    std::uint32_t flags_ = 0;
    OwnedLock lock_;
    std::unique_ptr<FileContext> fileContext_;
    std::atomic<std::uint64_t> lastRefresh_{0};
};

// "Name: " for a function name; the anonymous-namespace marker is dropped and
// lambda names are shortened to "<lambda>". Empty for a null or empty name.
std::string functionPrefix(const char* function);
// UTF-8 <-> UTF-16 with the system's converter; empty on failure, never throws
// a conversion error.
std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);
std::string wideToUtf8(const wchar_t* text, std::size_t length);

}  // namespace QvLumoLogging
