// Child process of the logging tests:
//   write NS COMPONENT FILE COUNT TAG [START_EVENT [ENDING_EVENT]]
//                                                    log COUNT lines, set ENDING_EVENT and return
//                                                    with the log open (START_EVENT "-": none)
//   pause NS COMPONENT FILE TAG READY_EVENT GO_EVENT COUNT
//                                                    log line 0, set READY_EVENT, wait for
//                                                    GO_EVENT with the log open, log lines 1..COUNT
//   close NS COMPONENT FILE FLAGS [DONE_EVENT]       open the log, close it, set DONE_EVENT
//   hold MUTEX READY_EVENT RELEASE_EVENT             own MUTEX until RELEASE_EVENT
//   abandon MUTEX READY_EVENT                        own MUTEX and exit without releasing it
//   squat MUTEX READY_EVENT RELEASE_EVENT [SDDL]     make MUTEX first (with SDDL, else default
//                                                    security) and own it until RELEASE_EVENT
//   view PATH SHARE READY_EVENT RELEASE_EVENT        hold PATH (a file or a folder) open for
//                                                    reading, sharing what SHARE (FILE_SHARE_*
//                                                    bits) says, as a log viewer does, until
//                                                    RELEASE_EVENT
//   flicker PATH SHARE READY_EVENT RELEASE_EVENT     open PATH as view does and close it again,
//                                                    over and over until RELEASE_EVENT
//   threads NS COMPONENT FILE THREADS COUNT TAG READY_EVENT START_EVENT
//                                                    open the log, set READY_EVENT, wait for
//                                                    START_EVENT, then log COUNT lines on each
//                                                    of THREADS threads (tags TAG0, TAG1, ...)
//   threads NS COMPONENT FILE THREADS COUNT TAG READY_EVENT START_EVENT DROPPED
//                                                    as above through a logger that writes into
//                                                    file DROPPED "TAG NUMBER WHY" of each line
//                                                    it dropped, WHY "unlocked" (the mutex not
//                                                    had within its wait) or "unopened" (no file);
//                                                    "TAG -1 owned": the thread still owned the
//                                                    log's mutex after its last line
//   record NS COMPONENT FILE THREADS COUNT TAG READY_EVENT START_EVENT KEEP [DIE_AT]
//                                                    as threads, through a logger of its own whose
//                                                    file operations first copy into folder KEEP
//                                                    every file's bytes that a rotation deletes,
//                                                    empties or replaces (one file per copy), so
//                                                    that every line written can be found again;
//                                                    with DIE_AT the process ends itself at that
//                                                    file operation (counted from 1)
// NS "-" means no namespace.
#include <qvlogging/FileContext.h>
#include <qvlogging/Logger.h>
#include <qvlogging/QvLumoLog.h>

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const wchar_t* nsArg(const wchar_t* ns) {
    return std::wcscmp(ns, L"-") == 0 ? nullptr : ns;
}

HANDLE takeMutex(const wchar_t* name) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (!mutex)
        return nullptr;
    const DWORD wait = WaitForSingleObject(mutex, 10000);
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED ? mutex : nullptr;
}

// Tells the test that this process is ready, then waits until it may go on.
void readyThenWait(const wchar_t* readyName, const wchar_t* releaseName, DWORD milliseconds) {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName);
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, releaseName);
    SetEvent(ready);
    WaitForSingleObject(release, milliseconds);
}

// Opens a file or a folder for reading with the sharing SHARE (decimal FILE_SHARE_* bits) gives.
HANDLE openForReading(const wchar_t* path, const wchar_t* share) {
    return CreateFileW(path, GENERIC_READ, static_cast<DWORD>(_wtoi(share)), nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// File operations that keep what a rotation drops: the bytes of a file about
// to be deleted, emptied or replaced are copied to a folder first.
class KeepingPath : public QvLumoLogging::FileSystem::Path {
public:
    KeepingPath(std::wstring keep, long dieAt) : keep_(std::move(keep)), dieAt_(dieAt) {}
    bool move(const std::wstring& from, const std::wstring& to) override {
        step();
        keep(to);
        return Path::move(from, to);
    }
    bool remove(const std::wstring& path) override {
        step();
        keep(path);
        return Path::remove(path);
    }
    bool truncate(const std::wstring& path) override {
        step();
        keep(path);
        return Path::truncate(path);
    }
    bool moveContent(const std::wstring& from, const std::wstring& to, SECURITY_ATTRIBUTES* security) override {
        step();
        keep(to);
        return Path::moveContent(from, to, security);
    }

private:
    // Ends the process at the chosen operation, as a kill would.
    void step() {
        if (++steps_ == dieAt_)
            TerminateProcess(GetCurrentProcess(), 9);
    }
    void keep(const std::wstring& path) {
        const std::wstring copy = keep_ + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                                  std::to_wstring(++copies_);
        CopyFileW(path.c_str(), copy.c_str(), FALSE);
    }
    std::wstring keep_;
    long dieAt_;
    std::atomic<long> steps_{0};
    std::atomic<long> copies_{0};
};

// A file context that notes the lines it drops for good: the mutex not had
// within its wait while the lines kept for it already fill their room, or no
// current file to write to. A line kept for the next write that has the
// mutex is no drop. The library's own write runs; ensureOpen, called only with
// the mutex held, tells which way a line went.
class CountingContext : public QvLumoLogging::FileContext {
public:
    using FileContext::FileContext;
    void write(const std::string& line) override {
        locked_ = opened_ = false;
        const long droppedBefore = linesDroppedWithoutLock();
        FileContext::write(line);
        if (!locked_ && linesDroppedWithoutLock() != droppedBefore)
            note(unlocked, line, "unlocked");
        else if (locked_ && !opened_)
            note(unopened, line, "unopened");
    }
    bool ensureOpen() override {
        locked_ = true;
        return opened_ = FileContext::ensureOpen();
    }
    // Notes "TEXT WHY" in the list of drops.
    void note(const std::string& text, const char* why) {
        std::lock_guard<std::mutex> guard(listed_);
        dropped += text + " " + why + "\n";
    }
    // With the writing threads ended: the lines still kept count as dropped
    // without the mutex.
    void noteStillHeld() {
        for (const std::string& line : held_)
            note(unlocked, line, "unlocked");
    }
    long unlocked = 0, unopened = 0;
    std::string dropped;  // "TAG NUMBER WHY" of each helper line dropped, one a line

private:
    void note(long& count, const std::string& line, const char* why) {
        ++count;
        const std::size_t at = line.find("Helper::write: ");
        if (at == std::string::npos)
            return;
        std::string text = line.substr(at + 15);
        text.erase(text.find_last_not_of("\r\n") + 1);
        note(text, why);
    }
    bool locked_ = false, opened_ = false;
    std::mutex listed_;
};

// A logger whose file context notes its drops; with a keeping folder its
// file operations also keep what a rotation drops (KeepingPath).
class KeepingLogger : public QvLumoLogging::LoggerWin {
public:
    KeepingLogger(std::wstring keep, long dieAt) : keep_(std::move(keep)), dieAt_(dieAt) {}
    QvLumoLogging::FileContext* createFileContext(const std::wstring& ns, const std::wstring& component,
                                                  const std::wstring& fileName, int level, unsigned flags) override {
        QvLumoLogging::FileSystem::Path* path =
            keep_.empty() ? new QvLumoLogging::FileSystem::Path() : new KeepingPath(keep_, dieAt_);
        context_ = new CountingContext(path, ns, component, fileName, level, flags);
        return context_;
    }
    // Writes the counts of lines dropped into "<pid>.dropped" in the keeping folder.
    void tellDropped() {
        // Lines still held when the writing ends count as dropped without the mutex.
        flush();
        context_->noteStillHeld();
        writeText(keep_ + L"\\" + std::to_wstring(GetCurrentProcessId()) + L".dropped",
                  std::to_string(context_->unlocked) + " " + std::to_string(context_->unopened));
    }
    // Writes the helper lines dropped, "TAG NUMBER WHY" one a line, into path.
    void listDropped(const std::wstring& path) {
        if (context_) {
            flush();
            context_->noteStillHeld();
        }
        writeText(path, context_ ? context_->dropped : std::string());
    }
    // A thread that still owns the log's mutex after its last line would make
    // the other writers drop theirs: noted as "TAG -1 owned" (the mutex the
    // log took at its start).
    void noteIfOwned(const std::wstring& tag) {
        if (!lock_ && context_)
            lock_ = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, context_->lockName().c_str());
        if (lock_ && ReleaseMutex(lock_))
            context_->note(std::string(tag.begin(), tag.end()) + " -1", "owned");
    }
    void line(const char* function, const wchar_t* format, ...) {
        va_list args;
        va_start(args, format);
        vlog(4, function, format, args);
        va_end(args);
    }

private:
    static void writeText(const std::wstring& path, const std::string& text) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
    }
    std::wstring keep_;
    long dieAt_;
    CountingContext* context_ = nullptr;
    HANDLE lock_ = nullptr;
};

}  // namespace

// The writers' part of "threads" and "record": says it is ready on the event
// argv[8], waits for argv[9], then argv[5] threads each write argv[6] lines
// tagged argv[7] and the thread's number. 3 when the events fail.
template <typename Write>
int writeFromThreads(wchar_t** argv, Write write) {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[8]);
    HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, argv[9]);
    if (!ready || !start || !SetEvent(ready) || WaitForSingleObject(start, 60000) != WAIT_OBJECT_0)
        return 3;
    const int threads = _wtoi(argv[5]), count = _wtoi(argv[6]);
    const std::wstring tag = argv[7];
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t, count, &tag, &write] {
            for (int i = 0; i < count; ++i)
                write(tag, t, i);
        });
    for (std::thread& thread : pool)
        thread.join();
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2)
        return 2;
    const std::wstring mode = argv[1];
    if (mode == L"write" && argc >= 7) {
        QvLumoLogInitNsW(nsArg(argv[2]), argv[3], argv[4], 4, 0);
        if (argc >= 8) {
            HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, argv[7]);
            if (start) {
                WaitForSingleObject(start, 30000);
                CloseHandle(start);
            }
        }
        const int count = _wtoi(argv[5]);
        for (int i = 0; i < count; ++i)
            QvLumoLogFunctionW(4, "Helper::write", L"%s %d", argv[6], i);
        if (argc >= 9) {
            HANDLE ending = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[8]);
            if (ending) {
                SetEvent(ending);
                CloseHandle(ending);
            }
        }
        return 0;
    }
    if (mode == L"pause" && argc >= 9) {
        QvLumoLogInitNsW(nsArg(argv[2]), argv[3], argv[4], 4, 0);
        QvLumoLogFunctionW(4, "Helper::pause", L"%s %d", argv[5], 0);
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[6]);
        HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, argv[7]);
        if (!ready || !go)
            return 3;
        SetEvent(ready);
        if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0)
            return 4;
        const int count = _wtoi(argv[8]);
        for (int i = 1; i <= count; ++i)
            QvLumoLogFunctionW(4, "Helper::pause", L"%s %d", argv[5], i);
        return 0;
    }
    if (mode == L"close" && argc >= 6) {
        QvLumoLogInitNsW(nsArg(argv[2]), argv[3], argv[4], 4, static_cast<unsigned>(_wtoi(argv[5])));
        QvLumoLogClose();
        if (argc >= 7) {
            HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[6]);
            if (done)
                SetEvent(done);
        }
        return 0;
    }
    if (mode == L"hold" && argc >= 5) {
        HANDLE mutex = takeMutex(argv[2]);
        if (!mutex)
            return 3;
        readyThenWait(argv[3], argv[4], 30000);
        ReleaseMutex(mutex);
        return 0;
    }
    if (mode == L"view" && argc >= 6) {
        HANDLE file = openForReading(argv[2], argv[3]);
        if (file == INVALID_HANDLE_VALUE)
            return 3;
        readyThenWait(argv[4], argv[5], 60000);
        CloseHandle(file);
        return 0;
    }
    if (mode == L"flicker" && argc >= 6) {
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[4]);
        HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, argv[5]);
        bool opened = false;
        for (int turn = 0; WaitForSingleObject(release, 0) == WAIT_TIMEOUT && turn < 1000000; ++turn) {
            HANDLE file = openForReading(argv[2], argv[3]);
            if (file == INVALID_HANDLE_VALUE)
                continue;
            if (!opened)
                SetEvent(ready);
            opened = true;
            Sleep(turn % 3);
            CloseHandle(file);
        }
        return opened ? 0 : 3;
    }
    if (mode == L"threads" && argc == 10) {
        QvLumoLogInitNsW(nsArg(argv[2]), argv[3], argv[4], 4, 0);
        return writeFromThreads(argv, [](const std::wstring& tag, int t, int i) {
            QvLumoLogFunctionW(4, "Helper::write", L"%s%d %d", tag.c_str(), t, i);
        });
    }
    if (mode == L"threads" && argc >= 11) {
        // The same lines through a logger that notes each line it drops.
        KeepingLogger logger(L"", 0);
        logger.init(nsArg(argv[2]), argv[3], argv[4], 4, 0);
        logger.noteIfOwned(L"-");  // opens the mutex before the threads run
        const int count = _wtoi(argv[6]);
        const int result = writeFromThreads(argv, [&logger, count](const std::wstring& tag, int t, int i) {
            logger.line("Helper::write", L"%s%d %d", tag.c_str(), t, i);
            if (i + 1 == count)
                logger.noteIfOwned(tag + std::to_wstring(t));
        });
        logger.listDropped(argv[10]);
        logger.close();
        return result;
    }
    if (mode == L"record" && argc >= 11) {
        KeepingLogger logger(argv[10], argc >= 12 ? _wtol(argv[11]) : 0);
        logger.init(nsArg(argv[2]), argv[3], argv[4], 4, 0);
        const int result = writeFromThreads(argv, [&logger](const std::wstring& tag, int t, int i) {
            logger.line("Helper::write", L"%s%d %d", tag.c_str(), t, i);
        });
        if (result != 0)
            return result;
        logger.tellDropped();
        logger.close();
        return 0;
    }
    if (mode == L"squat" && argc >= 5) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
        if (argc >= 6 && !ConvertStringSecurityDescriptorToSecurityDescriptorW(argv[5], SDDL_REVISION_1,
                                                                               &sa.lpSecurityDescriptor, nullptr))
            return 3;
        HANDLE mutex = CreateMutexW(&sa, TRUE, argv[2]);
        if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS)
            return 4;
        readyThenWait(argv[3], argv[4], 60000);
        ReleaseMutex(mutex);
        return 0;
    }
    if (mode == L"abandon" && argc >= 4) {
        HANDLE mutex = takeMutex(argv[2]);
        if (!mutex)
            return 3;
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
        SetEvent(ready);
        ExitProcess(0);  // the mutex is abandoned
    }
    return 2;
}
