// Logging throughput: lines per second for one thread, four threads and four
// processes writing one file, without and with rotation. Prints figures only.
//   logging_bench [LINES]            run every case (LINES per writer, default 5000)
//   logging_bench held               200 lines against 1 KiB with one generation held open, then
//                                    2000 lines with holders and folders that stop the rotation
//   logging_bench squat              2000 lines with and without a process that is no
//                                    administrator owning the log's mutex name first
//   logging_bench cases [LINES]      LINES lines (2000) against 2 KiB with a generation or the
//                                    log's folder held, the lock file deleted or damaged, the
//                                    mutex name squatted: the cost per line and its ratio to that
//                                    of a log nobody holds; written by this process, then by four
//                                    helper processes of two threads each
//   logging_bench drive SCENARIO [RUNS [LINES]]
//                                    four helper processes of two threads (LINES a thread, 800)
//                                    write one log against 2 KiB; every byte a rotation drops is
//                                    kept aside by the helpers, so each line is found again or
//                                    counted lost. SCENARIO: plain, folder (a folder at the lock
//                                    file's name), link (a link to nothing there), heldlock (the
//                                    lock file held without sharing), spellings (each process
//                                    spells the path otherwise), shortname (every other process
//                                    spells the file name by its 8.3 short name), linkheld (a
//                                    link to nothing at the lock file's name, the folder held
//                                    without sharing, the file name in four letter cases), split (the mutex name squatted,
//                                    then the folder held while the others start), kill (one
//                                    writer ends itself at file operation 1, 2, ... of its run;
//                                    a later writer, that keeps what it drops too, starts)
//   logging_bench starts COUNT [FOLDER]
//                                    starts the test helper COUNT times (two at a time), FOLDER
//                                    held without sharing meanwhile: starts that failed, by error
//   logging_bench child COMPONENT LINES START_EVENT
#include <qvlogging/FileContext.h>
#include <qvlogging/QvLumoLog.h>

#include <windows.h>

#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const wchar_t* const kKey = L"SOFTWARE\\Quovex\\LUMO\\Logging";

void writeLines(int count, int writer) {
    for (int i = 0; i < count; ++i)
        QvLumoLogFunctionA(4, "Bench::writeLines", "writer %d line %d: a message of typical length",
                           writer, i);
}

void setMaxSize(const std::wstring& component, DWORD kilobytes) {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kKey) + L"\\" + component;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(key, L"LogMaxSizeKB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kilobytes),
                       sizeof kilobytes);
        RegCloseKey(key);
    }
}

void removeSettings(const std::wstring& component) {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kKey) + L"\\" + component).c_str(),
                    KEY_WOW64_32KEY, 0);
}

double seconds(LARGE_INTEGER start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) / frequency.QuadPart;
}

double runThreads(const std::wstring& component, int threads, int lines) {
    QvLumoLogInitW(component.c_str(), L"bench", 4, 0);
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(writeLines, lines, t);
    for (auto& thread : pool)
        thread.join();
    const double elapsed = seconds(start);
    QvLumoLogClose();
    return threads * lines / elapsed;
}

double runProcesses(const std::wstring& component, int processes, int lines) {
    const std::wstring startName = L"qvlogbench_start_" + std::to_wstring(GetCurrentProcessId());
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, startName.c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::vector<HANDLE> children;
    for (int p = 0; p < processes; ++p) {
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" child " + component + L" " +
                           std::to_wstring(lines) + L" " + startName;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                           &pi)) {
            CloseHandle(pi.hThread);
            children.push_back(pi.hProcess);
        }
    }
    Sleep(2000);  // let every child open its log first
    LARGE_INTEGER begin;
    QueryPerformanceCounter(&begin);
    SetEvent(start);
    WaitForMultipleObjects(static_cast<DWORD>(children.size()), children.data(), TRUE, INFINITE);
    const double elapsed = seconds(begin);
    for (HANDLE child : children)
        CloseHandle(child);
    CloseHandle(start);
    return children.size() * lines / elapsed;
}

// Lines missing from the generations that exist: gaps in each writer's
// numbers; without rotation (where every line stays) also the lines before
// the first and after the last one found, and every line of a writer not found.
long lostLines(const std::wstring& component, int writers, int lines, bool rotation) {
    QvLumoLogging::FileContext context(new QvLumoLogging::FileSystem::Path(), L"", component, L"bench", 4, 0);
    context.reload();
    std::map<long, std::vector<int>> found;
    for (int k = 2; k >= 0; --k) {
        const std::string data = qvtest::readFile(context.numberedPath(k));
        for (std::size_t at = data.find("writer "); at != std::string::npos; at = data.find("writer ", at + 1)) {
            char* end = nullptr;
            const long writer = std::strtol(data.c_str() + at + 7, &end, 10);
            if (std::string(end, 6) != " line ")
                continue;
            found[writer].push_back(std::atoi(end + 6));
        }
    }
    long lost = rotation ? 0 : static_cast<long>(writers - found.size()) * lines;
    for (const auto& entry : found) {
        const std::vector<int>& numbers = entry.second;
        if (!rotation)
            lost += numbers.front() + (lines - 1 - numbers.back());
        for (std::size_t i = 1; i < numbers.size(); ++i)
            lost += numbers[i] > numbers[i - 1] ? numbers[i] - numbers[i - 1] - 1 : 1;
    }
    return lost;
}

// 200 lines against a limit of 1 KiB while another handle holds one
// generation open for reading, sharing what share says: the time, and the
// lines and bytes each generation keeps.
void runHeld(const std::wstring& component, const char* label, int generation, DWORD share) {
    setMaxSize(component, 1);
    QvLumoLogInitW(component.c_str(), L"bench", 4, 0);
    writeLines(30, 0);  // every generation exists
    QvLumoLogging::FileContext context(new QvLumoLogging::FileSystem::Path(), L"", component, L"bench", 4, 0);
    context.reload();
    const std::wstring base = context.logFilePath();
    const std::wstring folder = base.substr(0, base.find_last_of(L'\\'));
    const std::size_t scheduledBefore = logtest::deletionsAtRestart(folder).size();
    HANDLE holder = generation < 0 ? INVALID_HANDLE_VALUE
                                   : CreateFileW(context.numberedPath(generation).c_str(), GENERIC_READ,
                                                 share, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    writeLines(200, 1);
    const double elapsed = seconds(start);
    QvLumoLogClose();
    std::printf("  %-34s %7.1f ms;", label, elapsed * 1000);
    int kept = 0;
    for (int k = 0; k <= 2; ++k) {
        const std::string data = qvtest::readFile(context.numberedPath(k));
        int lines = 0;
        for (std::size_t at = data.find("writer 1 line"); at != std::string::npos;
             at = data.find("writer 1 line", at + 1))
            ++lines;
        kept += lines;
        std::printf(" %s %3d lines %6u bytes;", k == 0 ? ".log" : k == 1 ? ".1" : ".2", lines,
                    static_cast<unsigned>(data.size()));
    }
    std::printf(" kept %d of 200, restart deletions +%d\n", kept, static_cast<int>(logtest::deletionsAtRestart(folder).size() - scheduledBefore));
    if (holder != INVALID_HANDLE_VALUE)
        CloseHandle(holder);
    removeSettings(component);
}

// LINES lines against 1 KiB while handles hold the given generations open
// for reading (sharing what share says), or a folder takes a generation's
// name: the cost per line and what the files keep.
void runStopped(const std::wstring& component, const char* label, const std::vector<int>& held, DWORD share,
                int folderAt, int lines) {
    setMaxSize(component, 1);
    QvLumoLogInitW(component.c_str(), L"bench", 4, 0);
    writeLines(30, 0);  // every generation exists
    QvLumoLogClose();
    QvLumoLogging::FileContext context(new QvLumoLogging::FileSystem::Path(), L"", component, L"bench", 4, 0);
    context.reload();
    std::vector<HANDLE> holders;
    for (int k : held)
        holders.push_back(CreateFileW(context.numberedPath(k).c_str(), GENERIC_READ, share, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    if (folderAt >= 0) {
        DeleteFileW(context.numberedPath(folderAt).c_str());
        CreateDirectoryW(context.numberedPath(folderAt).c_str(), nullptr);
    }
    QvLumoLogInitW(component.c_str(), L"bench", 4, 0);
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    writeLines(lines, 1);
    const double elapsed = seconds(start);
    QvLumoLogClose();
    for (HANDLE holder : holders)
        CloseHandle(holder);
    std::printf("  %-40s %6.3f ms a line;", label, elapsed * 1000 / lines);
    for (int k = 0; k <= 2; ++k)
        std::printf(" %s %7u bytes;", k == 0 ? ".log" : k == 1 ? ".1" : ".2",
                    static_cast<unsigned>(qvtest::readFile(context.numberedPath(k)).size()));
    std::printf("\n");
    if (folderAt >= 0)
        RemoveDirectoryW(context.numberedPath(folderAt).c_str());
    removeSettings(component);
}

// LINES lines of one process, then of four processes at once, with the log's
// mutex name made first and owned by a process without administrator rights
// (or without one): the cost per line.
void runSquatted(const std::wstring& component, bool squatted, int lines) {
    setMaxSize(component, 1048576);
    HANDLE squatter = nullptr;
    HANDLE token = nullptr;
    const std::wstring ready = L"qvlogbench_ready_" + component, release = L"qvlogbench_release_" + component;
    HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    HANDLE releaseEvent = CreateEventW(nullptr, TRUE, FALSE, release.c_str());
    if (squatted) {
        // A writer without the shared mutex names it without making it.
        QvLumoLogging::FileContext probe(new QvLumoLogging::FileSystem::Path(), L"", component, L"bench", 4, 1);
        probe.reload();
        token = logtest::tokenWithoutAdministrators();
        squatter = logtest::startProcess(L"logging_test_helper.exe",
                                         L"squat \"" + probe.mutexName(false) + L"\" " + ready + L" " + release,
                                         {}, token);
        if (!squatter || WaitForSingleObject(readyEvent, 20000) != WAIT_OBJECT_0) {
            std::printf("  the squatter did not start\n");
            return;
        }
    }
    const double one = runThreads(component, 1, lines);
    const double four = runProcesses(component, 4, lines);
    std::printf("  %-40s %6.3f ms a line (1 process), %6.3f ms a line (4 processes), lost lines: %ld\n",
                squatted ? "mutex name squatted:" : "no squatter:", 1000.0 / one, 1000.0 / four,
                lostLines(component, 5, lines, false));
    SetEvent(releaseEvent);
    if (squatter) {
        WaitForSingleObject(squatter, 20000);
        CloseHandle(squatter);
    }
    if (token)
        CloseHandle(token);
    CloseHandle(readyEvent);
    CloseHandle(releaseEvent);
    removeSettings(component);
}

// One case of "cases": what is done to the log before and while its lines are written.
struct Case {
    const char* label;
    int held = -1;             // generation held open for reading
    DWORD share = 0;           // what its holder shares
    bool flicker = false;      // the holder opens and closes it again and again
    bool folder = false;       // the log's folder held open without sharing
    const char* lockText = nullptr;  // the lock file's bytes before the first writer (32 bytes)
    bool lockEmpty = false;    // an empty lock file before the first writer
    bool deleteLock = false;   // the lock file deleted before the writer starts
    bool squatGone = false;    // the mutex name made first by a process without administrator
                               // rights, which ends before the writer starts
    int readOnly = -1;         // generation made read-only before the lines
};

// LINES lines against 2 KiB after 30 lines that create every generation
// (written by another init), with the case's holders in place: the seconds.
double runCase(const std::wstring& component, const Case& c, int lines, int processes = 0) {
    setMaxSize(component, 2);
    QvLumoLogging::FileContext probe(new QvLumoLogging::FileSystem::Path(), L"", component, L"bench", 4, 1);
    probe.reload();
    const std::wstring base = probe.logFilePath();
    const std::wstring folder = base.substr(0, base.find_last_of(L'\\'));
    if (c.lockText || c.lockEmpty)
        qvtest::writeFile(probe.lockFilePath(), c.lockEmpty ? std::string() : std::string(c.lockText, 32));
    if (c.squatGone) {
        const std::wstring ready = L"qvlogbench_ready_" + component, release = L"qvlogbench_release_" + component;
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        HANDLE releaseEvent = CreateEventW(nullptr, TRUE, FALSE, release.c_str());
        HANDLE token = logtest::tokenWithoutAdministrators();
        HANDLE squatter = logtest::startProcess(
            L"logging_test_helper.exe", L"squat \"" + probe.mutexName(false) + L"\" " + ready + L" " + release, {},
            token);
        if (squatter && WaitForSingleObject(readyEvent, 20000) == WAIT_OBJECT_0) {
            QvLumoLogInitW(component.c_str(), L"bench", 4, 0);  // takes a private name
            writeLines(30, 0);
            SetEvent(releaseEvent);
            WaitForSingleObject(squatter, 20000);
        } else {
            std::printf("  the squatter did not start\n");
        }
        if (squatter)
            CloseHandle(squatter);
        if (token)
            CloseHandle(token);
        CloseHandle(readyEvent);
        CloseHandle(releaseEvent);
    } else {
        QvLumoLogInitW(component.c_str(), L"bench", 4, 0);
        writeLines(30, 0);
    }
    // The writer that made the generations stays open when its mutex name was
    // squatted (it holds the lock file); otherwise the timed writer is a new one.
    if (!c.squatGone)
        QvLumoLogClose();
    if (c.readOnly >= 0)
        SetFileAttributesW(probe.numberedPath(c.readOnly).c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE holder = INVALID_HANDLE_VALUE;
    volatile bool stop = false;
    std::thread flicker;
    if (c.held >= 0 && !c.flicker)
        holder = CreateFileW(probe.numberedPath(c.held).c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (c.flicker)
        flicker = std::thread([&] {
            for (int turn = 0; !stop; ++turn) {
                HANDLE h = CreateFileW(probe.numberedPath(c.held).c_str(), GENERIC_READ, c.share, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
                Sleep(turn % 3);
                if (h != INVALID_HANDLE_VALUE)
                    CloseHandle(h);
            }
        });
    if (c.folder)
        holder = CreateFileW(folder.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    if (c.deleteLock)
        DeleteFileW(probe.lockFilePath().c_str());
    // With processes, that many helper processes of two threads each write
    // the lines (each thread lines / (2 x processes)), started and ready
    // before the clock starts.
    std::vector<HANDLE> children;
    const std::wstring go = L"qvlogbench_go_" + component;
    HANDLE goEvent = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
    for (int p = 0; p < processes; ++p) {
        const std::wstring ready = L"qvlogbench_ready_" + component + L"_" + std::to_wstring(p);
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        children.push_back(logtest::startProcess(
            L"logging_test_helper.exe", L"threads - " + component + L" bench 2 " +
                                            std::to_wstring(lines / (2 * processes)) + L" T" + std::to_wstring(p) +
                                            L"_ " + ready + L" " + go));
        WaitForSingleObject(readyEvent, 30000);
        CloseHandle(readyEvent);
    }
    // The largest size of the current file while the lines go in, looked at
    // every millisecond or so.
    std::atomic<bool> written{false};
    std::uint64_t largest = 0;
    std::thread watcher([&] {
        for (;;) {
            const bool last = written;
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (GetFileAttributesExW(probe.numberedPath(0).c_str(), GetFileExInfoStandard, &data))
                largest = std::max<std::uint64_t>(largest, (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                                               data.nFileSizeLow);
            if (last)
                break;
            Sleep(1);
        }
    });
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    if (processes > 0) {
        SetEvent(goEvent);
        for (HANDLE child : children) {
            WaitForSingleObject(child, 120000);
            CloseHandle(child);
        }
    } else {
        if (!c.squatGone)
            QvLumoLogInitW(component.c_str(), L"bench", 4, 0);
        writeLines(lines, 1);
    }
    const double elapsed = seconds(start);
    CloseHandle(goEvent);
    QvLumoLogClose();
    written = true;
    watcher.join();
    stop = true;
    if (flicker.joinable())
        flicker.join();
    if (holder != INVALID_HANDLE_VALUE)
        CloseHandle(holder);
    for (int k = 0; k <= 2; ++k)
        SetFileAttributesW(probe.numberedPath(k).c_str(), FILE_ATTRIBUTE_NORMAL);
    std::printf("  %-46s %6.3f ms a line;", c.label, elapsed * 1000 / lines);
    for (int k = 0; k <= 2; ++k)
        std::printf(" %s %5u B;", k == 0 ? ".log" : k == 1 ? ".1" : ".2",
                    static_cast<unsigned>(qvtest::readFile(probe.numberedPath(k)).size()));
    std::printf(" restart deletions %d\n", static_cast<int>(logtest::deletionsAtRestart(folder).size()));
    // A reader that opens and closes a generation again and again can make
    // a rotation fail: the current file then takes the line that brought it
    // past its limit, and for each writer process (each pauses on its own)
    // the line that found it full and the lines of the pause after it, as
    // long as each one's next try succeeds. A try that fails again starts
    // another pause: there is no fixed bound, only this figure for one failed
    // try per writer (a generation held for good has none).
    std::size_t longest = 0;
    for (int k = 0; k <= 2; ++k)
        for (const std::string& l : logtest::splitLines(qvtest::readFile(probe.numberedPath(k))))
            longest = std::max(longest, l.size() + 2);
    const int writers = processes ? processes : 1;
    const std::uint64_t bound = 2047 /* below the case's limit */ +
                                (1 + writers * (1 + QvLumoLogging::FileContext::kRotationPause)) * longest;
    std::printf("    largest .log seen %llu B", static_cast<unsigned long long>(largest));
    if (c.flicker)
        std::printf("; one failed try per writer: 2047 B + (1 + %d x %d) lines of at most %u B = %llu B: %s (%.2f times)",
                    writers, 1 + QvLumoLogging::FileContext::kRotationPause, static_cast<unsigned>(longest),
                    static_cast<unsigned long long>(bound), largest <= bound ? "within" : "BEYOND",
                    static_cast<double>(largest) / static_cast<double>(bound));
    std::printf("\n");
    std::fflush(stdout);
    removeSettings(component);
    return elapsed / lines;
}


// --- the driver: every line found again or counted lost -------------------------

struct DriveFigures {
    long written = 0, kept = 0, found = 0, lost = 0, torn = 0, twice = 0, notices = 0, leftovers = 0;
    std::uint64_t size[3] = {};
    std::string lock;
    std::string missing;  // the first lines lost of each writer
    long unlocked = 0, unopened = 0;  // lines the writers dropped: mutex not had, no file
};

// Reads the helper's lines of one file: (tag, number) of each whole line; the rest is counted torn.
void readHelperLines(const std::string& data, std::map<std::string, std::vector<int>>& lines, long& torn,
                     long& notices) {
    for (const std::string& l : logtest::splitLines(data)) {
        if (l.empty() || l.find("***  LOG") != std::string::npos)
            continue;
        if (l.find("is not used (") != std::string::npos) {
            ++notices;
            continue;
        }
        const std::size_t at = l.find("]  I: Helper::write: ");
        const std::size_t blank = at == std::string::npos ? at : l.find(' ', at + 21);
        if (l.compare(0, 2, "20") != 0 || blank == std::string::npos ||
            l.find_first_not_of("0123456789", blank + 1) != std::string::npos || blank + 1 == l.size()) {
            ++torn;
            continue;
        }
        lines[l.substr(at + 21, blank - at - 21)].push_back(std::atoi(l.c_str() + blank + 1));
    }
}

DriveFigures drive(const std::wstring& scenario, const std::wstring& component, int lines, long dieAt) {
    DriveFigures figures;
    // With spellings, a folder below the component, named four ways.
    const std::wstring logComponent = scenario == L"spellings" ? component + L"\\sub" : component;
    setMaxSize(component, 2);
    setMaxSize(logComponent, 2);
    // With shortname, a long file name, spelled by its 8.3 name by every other process.
    const std::wstring logFile = scenario == L"shortname" ? L"applicationlog" : L"app";
    QvLumoLogging::FileContext probe(new QvLumoLogging::FileSystem::Path(), L"", logComponent, logFile, 4, 1);
    probe.reload();
    const std::wstring base = probe.logFilePath();
    const std::wstring folder = base.substr(0, base.find_last_of(L'\\'));
    const std::wstring keep = folder + L"_kept";
    std::wstring shortFile = logFile;
    if (scenario == L"shortname") {
        qvtest::writeFile(probe.numberedPath(0), "");
        wchar_t shortName[MAX_PATH] = {};
        if (GetShortPathNameW(probe.numberedPath(0).c_str(), shortName, MAX_PATH) > 0) {
            shortFile = std::wstring(shortName).substr(std::wstring(shortName).find_last_of(L'\\') + 1);
            shortFile.resize(shortFile.find_last_of(L'.'));
        }
        std::printf("  %ls spelled %ls\n", logFile.c_str(), shortFile.c_str());
    }
    CreateDirectoryW(keep.c_str(), nullptr);
    if (scenario == L"folder")
        CreateDirectoryW(probe.lockFilePath().c_str(), nullptr);
    if ((scenario == L"link" || scenario == L"linkheld") && !logtest::makeLinkToNothing(probe.lockFilePath()))
        std::printf("  no link made\n");
    std::vector<HANDLE> others;
    std::vector<std::wstring> releases;
    // A helper that holds something until its release event.
    auto hold = [&](const std::wstring& args, HANDLE token = nullptr) {
        const std::wstring ready = logtest::uniqueName(L"qvdrive_ready"), release = logtest::uniqueName(L"qvdrive_rel");
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        HANDLE releaseEvent = CreateEventW(nullptr, TRUE, FALSE, release.c_str());
        HANDLE process = logtest::startProcess(L"logging_test_helper.exe", args + L" " + ready + L" " + release, {},
                                               token);
        if (!process || WaitForSingleObject(readyEvent, 20000) != WAIT_OBJECT_0)
            std::printf("  a holder did not start\n");
        CloseHandle(readyEvent);
        others.push_back(process);
        releases.push_back(release);
        return releaseEvent;
    };
    auto letGo = [&](HANDLE releaseEvent, std::size_t which) {
        SetEvent(releaseEvent);
        if (others[which])
            WaitForSingleObject(others[which], 20000);
    };
    if (scenario == L"heldlock") {
        qvtest::writeFile(probe.lockFilePath(), std::string(32, '0'));
        hold(L"view \"" + probe.lockFilePath() + L"\" 0");
    }
    HANDLE token = nullptr, squatRelease = nullptr, folderRelease = nullptr;
    if (scenario == L"linkheld")
        hold(L"view \"" + folder + L"\" 0");
    if (scenario == L"split") {
        token = logtest::tokenWithoutAdministrators();
        squatRelease = hold(L"squat \"" + probe.mutexName(false) + L"\"", token);
    }
    const int processes = 4, threads = 2;
    const std::wstring go = logtest::uniqueName(L"qvdrive_go");
    HANDLE goEvent = CreateEventW(nullptr, TRUE, FALSE, go.c_str());
    std::vector<HANDLE> writers;
    for (int p = 0; p < processes; ++p) {
        if (p == 1 && scenario == L"split") {
            letGo(squatRelease, 0);
            folderRelease = hold(L"view \"" + folder + L"\" 0");
        }
        std::wstring comp = logComponent, file = p % 2 ? shortFile : logFile;
        const wchar_t* cases[] = {L"app", L"APP", L"App", L"aPP"};
        if (scenario == L"linkheld")
            file = cases[p];
        if (scenario == L"spellings") {
            // Letter case, a trailing dot, "/" for "\", the file name's case.
            const std::wstring spelled[] = {component + L"\\sub", component + L"\\SUB", component + L".\\sub",
                                            component + L"/sub"};
            const wchar_t* files[] = {L"app", L"APP", L"app", L"App"};
            comp = spelled[p];
            file = files[p];
            if (p == 1)
                for (wchar_t& c : comp)
                    c = static_cast<wchar_t>(towupper(c));
            setMaxSize(comp, 2);
        }
        const std::wstring ready = logtest::uniqueName(L"qvdrive_ready");
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        std::wstring args = L"record - " + comp + L" " + file + L" " + std::to_wstring(threads) + L" " +
                            std::to_wstring(lines) + L" " + std::wstring(1, L'P' + p) + L" " + ready + L" " + go +
                            L" \"" + keep + L"\"";
        if (p == 0 && dieAt > 0)
            args += L" " + std::to_wstring(dieAt);
        writers.push_back(logtest::startProcess(L"logging_test_helper.exe", args));
        if (!writers.back() || WaitForSingleObject(readyEvent, 30000) != WAIT_OBJECT_0)
            std::printf("  writer %d did not start\n", p);
        CloseHandle(readyEvent);
    }
    if (folderRelease)
        letGo(folderRelease, others.size() - 1);
    SetEvent(goEvent);
    for (HANDLE w : writers)
        if (w) {
            WaitForSingleObject(w, 300000);
            CloseHandle(w);
        }
    // After a kill, the next writer's start clears what the dead one left:
    // a helper that writes no line of its own, whose file operations keep
    // what its start deletes or rotates away like the other writers'.
    if (dieAt > 0) {
        const std::wstring ready = logtest::uniqueName(L"qvdrive_ready");
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        HANDLE later = logtest::startProcess(L"logging_test_helper.exe", L"record - " + logComponent + L" " + logFile + L" 1 0 Z " +
                                                                            ready + L" " + go + L" \"" + keep + L"\"");
        if (!later || WaitForSingleObject(later, 60000) != WAIT_OBJECT_0)
            std::printf("  the later writer did not start or end\n");
        if (later)
            CloseHandle(later);
        CloseHandle(readyEvent);
    }
    CloseHandle(goEvent);
    for (std::size_t i = 0; i < others.size(); ++i) {
        HANDLE release = OpenEventW(EVENT_MODIFY_STATE, FALSE, releases[i].c_str());
        if (release) {
            SetEvent(release);
            CloseHandle(release);
        }
        if (others[i]) {
            WaitForSingleObject(others[i], 20000);
            CloseHandle(others[i]);
        }
    }
    if (token)
        CloseHandle(token);
    // Every line: in a generation now, or in a copy of what a rotation dropped.
    std::map<std::string, std::vector<int>> now, dropped;
    for (int k = 0; k <= 2; ++k) {
        const std::string data = qvtest::readFile(probe.numberedPath(k));
        figures.size[k] = data.size();
        readHelperLines(data, now, figures.torn, figures.notices);
    }
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((keep + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do
            if (std::wstring(data.cFileName).find(L".dropped") != std::wstring::npos) {
                long unlocked = 0, unopened = 0;
                std::sscanf(qvtest::readFile(keep + L"\\" + data.cFileName).c_str(), "%ld %ld", &unlocked, &unopened);
                figures.unlocked += unlocked;
                figures.unopened += unopened;
            } else if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                readHelperLines(qvtest::readFile(keep + L"\\" + data.cFileName), dropped, figures.torn, figures.notices);
            }
        while (FindNextFileW(search, &data));
        FindClose(search);
    }
    search = FindFirstFileW((folder + L"\\*__delete_*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do
            ++figures.leftovers;
        while (FindNextFileW(search, &data));
        FindClose(search);
    }
    for (int p = 0; p < processes; ++p)
        for (int t = 0; t < threads; ++t) {
            const std::string tag = std::string(1, static_cast<char>('P' + p)) + std::to_string(t);
            std::vector<int>& here = now[tag];
            std::vector<int> all = here;
            all.insert(all.end(), dropped[tag].begin(), dropped[tag].end());
            std::sort(here.begin(), here.end());
            figures.twice += static_cast<long>(here.size() - (std::unique(here.begin(), here.end()) - here.begin()));
            std::sort(all.begin(), all.end());
            all.erase(std::unique(all.begin(), all.end()), all.end());
            // A writer that ended itself wrote up to its last line found.
            const int wrote = p == 0 && dieAt > 0 ? (all.empty() ? 0 : all.back() + 1) : lines;
            figures.written += wrote;
            figures.found += static_cast<long>(all.size());
            figures.kept += static_cast<long>(now[tag].size());
            figures.lost += wrote - static_cast<long>(all.size());
            // Which lines: at a writer's start, or here and there.
            std::string missing;
            for (int i = 0, shown = 0; i < wrote && shown < 8; ++i)
                if (!std::binary_search(all.begin(), all.end(), i)) {
                    missing += " " + std::to_string(i);
                    ++shown;
                }
            if (!missing.empty())
                figures.missing += " " + tag + ":" + missing;
        }
    figures.lock = qvtest::readFile(probe.lockFilePath());
    removeSettings(component);
    return figures;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 5 && std::wstring(argv[1]) == L"child") {
        QvLumoLogInitW(argv[2], L"bench", 4, 0);
        HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
        WaitForSingleObject(start, INFINITE);
        writeLines(_wtoi(argv[3]), static_cast<int>(GetCurrentProcessId()));
        return 0;
    }
    // Process ids come back in a reused prefix: the start time keeps runs apart.
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount());
    if (argc >= 2 && std::wstring(argv[1]) == L"held") {
        const DWORD viewer = FILE_SHARE_READ | FILE_SHARE_WRITE;
        const struct {
            const char* label;
            int generation;
            DWORD share;
        } holders[] = {{"no holder", -1, 0},
                       {".2.log held, read+write shared", 2, viewer},
                       {".1.log held, read+write shared", 1, viewer},
                       {".log held, read+write shared", 0, viewer},
                       {".2.log held, read shared", 2, FILE_SHARE_READ},
                       {".1.log held, read shared", 1, FILE_SHARE_READ},
                       {".2.log held, all shared", 2, viewer | FILE_SHARE_DELETE},
                       {".1.log held, all shared", 1, viewer | FILE_SHARE_DELETE},
                       {".log held, all shared", 0, viewer | FILE_SHARE_DELETE}};
        std::printf("200 lines against 1 KiB, one generation held:\n");
        int n = 0;
        for (const auto& h : holders)
            runHeld(L"benchh_" + tag + L"_" + std::to_wstring(++n), h.label, h.generation, h.share);
        const int lines = 2000;
        std::printf("%d lines against 1 KiB, rotation stopped:\n", lines);
        const struct {
            const char* label;
            std::vector<int> held;
            DWORD share;
            int folderAt;
        } stops[] = {{"nothing held", {}, 0, -1},
                     {".log held, read shared", {0}, FILE_SHARE_READ, -1},
                     {".1.log and .2.log held, read shared", {1, 2}, FILE_SHARE_READ, -1},
                     {".1.log and .2.log held, read+write shared", {1, 2}, viewer, -1},
                     {"folder at .1.log", {}, 0, 1},
                     {"folder at .log", {}, 0, 0}};
        for (const auto& stop : stops)
            runStopped(L"benchs_" + tag + L"_" + std::to_wstring(++n), stop.label, stop.held, stop.share,
                       stop.folderAt, lines);
        return 0;
    }
    if (argc >= 2 && std::wstring(argv[1]) == L"cases") {
        const int lines = argc >= 3 ? _wtoi(argv[2]) : 2000;
        const char zeros[32] = {};
        std::vector<Case> cases(10);
        cases[0].label = "nothing held";
        cases[1].label = ".1 held, read shared";
        cases[1].held = 1, cases[1].share = FILE_SHARE_READ;
        cases[2].label = ".1 opened and closed again, read shared";
        cases[2].held = 1, cases[2].share = FILE_SHARE_READ, cases[2].flicker = true;
        cases[3].label = ".2 opened and closed again, read shared";
        cases[3].held = 2, cases[3].share = FILE_SHARE_READ, cases[3].flicker = true;
        cases[4].label = "folder held, nothing shared";
        cases[4].folder = true;
        cases[5].label = "mutex name squatted, then folder held";
        cases[5].squatGone = true, cases[5].folder = true;
        cases[6].label = "lock file deleted";
        cases[6].deleteLock = true;
        cases[7].label = "lock file of 32 zero bytes";
        cases[7].lockText = zeros;
        cases[8].label = "lock file empty";
        cases[8].lockEmpty = true;
        cases[9].label = ".2 read-only";
        cases[9].readOnly = 2;
        int n = 0;
        for (int processes : {0, 4}) {
            if (processes)
                std::printf("%d lines against 2 KiB, %d processes of two threads:\n", lines, processes);
            else
                std::printf("%d lines against 2 KiB, one writer:\n", lines);
            const double unheld = runCase(L"benchc_" + tag + L"_" + std::to_wstring(++n), cases[0], lines, processes);
            for (std::size_t i = 1; i < cases.size(); ++i) {
                const double cost =
                    runCase(L"benchc_" + tag + L"_" + std::to_wstring(++n), cases[i], lines, processes);
                std::printf("    ratio to nothing held: %.2f\n", cost / unheld);
            }
            const double again = runCase(L"benchc_" + tag + L"_" + std::to_wstring(++n), cases[0], lines, processes);
            std::printf("    nothing held again: ratio %.2f to the first\n", again / unheld);
        }
        return 0;
    }
    if (argc >= 3 && std::wstring(argv[1]) == L"starts") {
        const int count = _wtoi(argv[2]);
        HANDLE held = argc >= 4 ? CreateFileW(argv[3], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                                : INVALID_HANDLE_VALUE;
        std::map<DWORD, int> failed;
        std::vector<std::thread> pool;
        std::mutex guard;
        for (int t = 0; t < 2; ++t)
            pool.emplace_back([&] {
                for (int i = 0; i < count / 2; ++i) {
                    // One try each: what the system does, without the tests' second tries.
                    HANDLE process = logtest::startProcess(L"logging_test_helper.exe", L"none", {}, nullptr, 1);
                    const DWORD error = GetLastError();
                    if (!process) {
                        std::lock_guard<std::mutex> lock(guard);
                        ++failed[error];
                        continue;
                    }
                    WaitForSingleObject(process, 60000);
                    CloseHandle(process);
                }
            });
        for (std::thread& thread : pool)
            thread.join();
        std::printf("%d starts%s:", count, held != INVALID_HANDLE_VALUE ? " (folder held)" : "");
        for (const auto& entry : failed)
            std::printf(" error %lu: %d;", entry.first, entry.second);
        std::printf(" %s\n", failed.empty() ? "none failed" : "");
        return 0;
    }
    if (argc >= 3 && std::wstring(argv[1]) == L"drive") {
        const std::wstring scenario = argv[2];
        const int runs = argc >= 4 ? _wtoi(argv[3]) : 1, lines = argc >= 5 ? _wtoi(argv[4]) : 800;
        for (int run = 1; run <= runs; ++run) {
            const long dieAt = scenario == L"kill" ? run : 0;
            const DriveFigures f = drive(scenario, L"drive_" + tag + L"_" + std::to_wstring(run), lines, dieAt);
            std::printf("%ls run %d%s: written %ld, found %ld (in the generations %ld), lost %ld, torn %ld, twice %ld;"
                        " .log %llu B, .1 %llu B, .2 %llu B; set-aside files left %ld; notices %ld; lock file \"%s\"\n",
                        scenario.c_str(), run, dieAt ? (" (die at " + std::to_string(dieAt) + ")").c_str() : "",
                        f.written, f.found, f.kept, f.lost, f.torn, f.twice, static_cast<unsigned long long>(f.size[0]),
                        static_cast<unsigned long long>(f.size[1]), static_cast<unsigned long long>(f.size[2]),
                        f.leftovers, f.notices, f.lock.size() <= 40 ? f.lock.c_str() : "(long)");
            if (!f.missing.empty())
                std::printf("  lost:%s\n", f.missing.c_str());
            if (f.unlocked || f.unopened)
                std::printf("  dropped by the writers: %ld without the mutex, %ld without a file\n", f.unlocked,
                            f.unopened);
            std::fflush(stdout);
        }
        return 0;
    }
    if (argc >= 2 && std::wstring(argv[1]) == L"squat") {
        const int lines = argc >= 3 ? _wtoi(argv[2]) : 2000;
        std::printf("%d lines a writer, no rotation:\n", lines);
        runSquatted(L"benchq_" + tag + L"_1", false, lines);
        runSquatted(L"benchq_" + tag + L"_2", true, lines);
        return 0;
    }
    const int lines = argc >= 2 ? _wtoi(argv[1]) : 5000;
    struct Case {
        const char* name;
        DWORD kilobytes;
    } cases[] = {{"without rotation", 1048576}, {"with rotation (64 KB files)", 64}};
    std::printf("lines per writer: %d\n", lines);
    for (const Case& c : cases) {
        const std::wstring one = L"bench1_" + tag + L"_" + std::to_wstring(c.kilobytes);
        const std::wstring four = L"bench4_" + tag + L"_" + std::to_wstring(c.kilobytes);
        const std::wstring procs = L"benchp_" + tag + L"_" + std::to_wstring(c.kilobytes);
        for (const auto* component : {&one, &four, &procs})
            setMaxSize(*component, c.kilobytes);
        const bool rotation = c.kilobytes < 1048576;
        std::printf("%s:\n", c.name);
        const double r1 = runThreads(one, 1, lines);
        std::printf("  1 thread:    %10.0f lines/s, lost lines: %ld\n", r1, lostLines(one, 1, lines, rotation));
        const double r4 = runThreads(four, 4, lines);
        std::printf("  4 threads:   %10.0f lines/s, lost lines: %ld\n", r4, lostLines(four, 4, lines, rotation));
        const double rp = runProcesses(procs, 4, lines);
        std::printf("  4 processes: %10.0f lines/s, lost lines: %ld\n", rp, lostLines(procs, 4, lines, rotation));
        std::fflush(stdout);
        for (const auto* component : {&one, &four, &procs})
            removeSettings(*component);
    }
    return 0;
}
