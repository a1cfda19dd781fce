// Shared helpers of the launcher tests: a private log folder whose lines the
// tests read back, registry values restored afterwards, files and processes.
#pragma once

#include <qvlogging/FileContext.h>
#include <qvlogging/Logger.h>
#include <qvlogging/QvLumoLog.h>
#include <qvtest/support.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace launchertest {

inline std::wstring uniqueName(const wchar_t* base) {
    static const std::wstring run = std::to_wstring(GetCurrentProcessId()) + L"_" +
                                    std::to_wstring(GetTickCount64() % 1000000);
    static int counter = 0;
    return std::wstring(base) + L"_" + run + L"_" + std::to_wstring(++counter);
}

inline std::wstring tempFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return temp;
}

// Registry values restored afterwards and files read while a writer still
// has them open come from the shared test support.
using qvtest::RegistryValue;
using qvtest::readFile;

// One line of a log file, split into its parts.
struct LogLine {
    std::string tag;       // " I", "*E", ...
    std::string function;  // without ": "
    std::string message;
    std::string text;      // the whole line
};

inline std::vector<LogLine> parseLog(const std::string& data) {
    std::vector<LogLine> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find("\r\n", start);
        if (end == std::string::npos)
            end = data.size();
        const std::string text = data.substr(start, end - start);
        start = end + 2;
        const std::size_t bracket = text.find("] ");
        const bool head = text.size() > 30 && text[4] == '-' && bracket != std::string::npos;
        if (!head) {
            if (!lines.empty() && !text.empty())
                lines.back().message += "\n" + text;
            continue;
        }
        LogLine line;
        line.text = text;
        line.tag = text.substr(bracket + 2, 2);
        std::string rest = text.substr(bracket + 6);  // after "] ", the tag and ": "
        const std::size_t colon = rest.find(": ");
        if (colon != std::string::npos && rest.find(' ') > colon) {
            line.function = rest.substr(0, colon);
            line.message = rest.substr(colon + 2);
        } else {
            line.message = rest;
        }
        lines.push_back(line);
    }
    return lines;
}

// The log file of a process of this test that logs into the root.
inline std::wstring logPath(const std::wstring& root, const std::wstring& component,
                            const std::wstring& file) {
    return root + L"\\Quovex\\Log\\" + component + L"\\" + file + L".log";
}

// The process log of a test program, written into a private folder (the
// administrators' log root in HKLM points there for the whole program).
class LogCapture {
public:
    explicit LogCapture(const wchar_t* component = L"tovrin_test") {
        root_ = tempFolder() + uniqueName(L"tovrinlog");
        CreateDirectoryW(root_.c_str(), nullptr);
        // Test programs that share one wineserver share this value: each sets
        // it and has its logger read it (once, at its first level test)
        // before another may set its own.
        HANDLE turn = CreateMutexW(nullptr, FALSE, L"QvTestLogRootTurn");
        if (turn)
            WaitForSingleObject(turn, INFINITE);
        rootValue_.reset(new RegistryValue(HKEY_LOCAL_MACHINE, QvLumoLogging::kSettingsKey,
                                           L"RootPath"));
        rootValue_->setText(root_);
        component_ = uniqueName(component);
        QvLumoLogInitNsW(nullptr, component_.c_str(), L"test", 6, 0);
        QvLumoLogging::LoggerWin::instance().isFiltered(1);
        if (turn) {
            ReleaseMutex(turn);
            CloseHandle(turn);
        }
    }
    ~LogCapture() { QvLumoLogClose(); }

    std::wstring root() const { return root_; }
    std::wstring path() const { return logPath(root_, component_, L"test"); }
    std::string all() const { return readFile(path()); }

    // The lines written since the last call.
    std::vector<LogLine> take() {
        const std::string data = all();
        const std::string fresh = data.size() > seen_ ? data.substr(seen_) : std::string();
        seen_ = data.size();
        return parseLog(fresh);
    }

    // The messages of the lines since the last call, optionally of one function.
    std::vector<std::string> messages(const char* function = nullptr) {
        std::vector<std::string> out;
        for (const LogLine& line : take())
            if (!function || line.function == function)
                out.push_back(line.message);
        return out;
    }

private:
    std::wstring root_;
    std::wstring component_;
    std::unique_ptr<RegistryValue> rootValue_;
    std::size_t seen_ = 0;
};

// The folder of this test program.
inline std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/"));
}

// Starts a program of this test's folder with the arguments; null on failure.
inline HANDLE startProgram(const std::wstring& program, const std::wstring& args) {
    std::wstring cmd = L"\"" + programFolder() + L"\\" + program + L"\" " + args;
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Waits for a process and returns its exit code (-1 when it did not end).
inline int finishProgram(HANDLE process, DWORD timeoutMs = 60000) {
    if (!process)
        return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    else
        TerminateProcess(process, 255);
    CloseHandle(process);
    return static_cast<int>(code);
}

}  // namespace launchertest
