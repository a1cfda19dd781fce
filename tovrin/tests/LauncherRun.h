// Runs the launcher program as its callers do: a copy of tovrin_32.exe in a
// scratch installation folder of its own namespace (whose delay-load key
// names the crypto DLL double), its log in a private folder, the fake setup
// program's records in a file, message boxes answered as a user would.
#pragma once

#include "PackageTestSupport.h"

#include <fakes/fake_recorder.h>

#include <algorithm>
#include <string>
#include <vector>

namespace launchrun {

using packagetest::deleteKey;
using packagetest::exists;
using packagetest::keyExists;
using packagetest::narrow;
using packagetest::windowsPath;
using packagetest::writeTextValue;

const std::string kNamespace = "qvtestlaunch";
const std::string kNamespaceKey = "SOFTWARE\\Quovex\\NS\\" + kNamespace;
const std::string kResultKey = "SOFTWARE\\QvTest\\LauncherResult";
const std::string kQvSetupKey = "SOFTWARE\\Ostrand\\Quovex\\QVSetup";
const std::string kSetupKey = "SOFTWARE\\Ostrand\\Quovex\\Setup";
const std::string kQvmaServiceKey = "SYSTEM\\CurrentControlSet\\Services\\QVMA";
const std::string kFakeQvmaKey = "SOFTWARE\\QvTest\\FakeQvma";

// A DWORD value, or -1 when absent.
inline long long dwordOr(const std::string& key, const char* name) {
    DWORD value = 0;
    return packagetest::readDword(key, name, value) ? static_cast<long long>(value) : -1;
}

inline std::string textOr(const std::string& key, const char* name) {
    std::string value;
    return packagetest::readText(key, name, value) ? value : std::string("<absent>");
}

// Every file below a folder whose name matches the pattern, recursively.
inline void findFiles(const std::string& folder, const std::string& prefix, std::vector<std::string>& out) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            findFiles(folder + "\\" + name, prefix, out);
        else if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(folder + "\\" + name);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
}

// What one run of the launcher left.
struct Outcome {
    int exitCode = -1;
    std::vector<launchertest::LogLine> log;    // every process's lines, in file order
    std::vector<std::string> records;          // of the fake setup program
    std::vector<std::string> boxes;            // caption + "|" + text of each message box

    bool logHas(const std::string& text) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const launchertest::LogLine& l) { return l.message.find(text) != std::string::npos; });
    }
    // Index of the first line holding the text, or -1.
    int logIndex(const std::string& text) const {
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].message.find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    bool recorded(const std::string& text) const {
        return std::any_of(records.begin(), records.end(),
                           [&](const std::string& r) { return r.find(text) != std::string::npos; });
    }
    std::string logText() const {
        std::string all;
        for (const auto& l : log) all += l.text + "\n";
        return all;
    }
};

// A running launcher; message boxes are answered while it is awaited.
class Launcher {
public:
    Launcher() = default;
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    ~Launcher() {
        if (process_) {
            TerminateProcess(process_, 255);
            CloseHandle(process_);
        }
    }

    bool start(const std::string& exe, const std::string& args, const std::vector<std::string>& env) {
        std::string cmd = "\"" + exe + "\" " + args;
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        // The test's environment plus the given NAME=value entries.
        std::vector<char> block;
        char* own = GetEnvironmentStringsA();
        for (const char* p = own; *p; p += strlen(p) + 1) {
            std::string entry = p;
            bool replaced = false;
            for (const std::string& e : env)
                if (_strnicmp(entry.c_str(), e.c_str(), e.find('=') + 1) == 0) replaced = true;
            if (!replaced) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
        }
        FreeEnvironmentStringsA(own);
        for (const std::string& e : env) block.insert(block.end(), e.c_str(), e.c_str() + e.size() + 1);
        block.push_back('\0');
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, block.data(), nullptr, &si, &pi))
            return false;
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        return true;
    }

    DWORD pid() const { return pid_; }
    HANDLE process() const { return process_; }

    // Waits for the end (answering boxes); -1 when it did not end in time
    // (then it is terminated).
    int finish(DWORD timeoutMs, std::vector<std::string>* boxes) {
        if (!process_) return -1;
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        DWORD code = static_cast<DWORD>(-1);
        for (;;) {
            answerBoxes(boxes);
            if (WaitForSingleObject(process_, 100) == WAIT_OBJECT_0) {
                GetExitCodeProcess(process_, &code);
                break;
            }
            if (GetTickCount64() > end) {
                TerminateProcess(process_, 255);
                break;
            }
        }
        CloseHandle(process_);
        process_ = nullptr;
        return static_cast<int>(code);
    }

    // The hidden window of the installing instance, or null.
    HWND hiddenWindow() const {
        Windows search{pid_, "TOVRN", {}};
        EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
        return search.found.empty() ? nullptr : search.found.front();
    }

private:
    // Every dialog box of the launcher is read and closed with OK.
    void answerBoxes(std::vector<std::string>* boxes) {
        Windows found{pid_, "#32770", {}};
        EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
        for (HWND w : found.found) {
            if (!IsWindowVisible(w)) continue;
            if (std::find(answered_.begin(), answered_.end(), w) != answered_.end()) continue;
            char caption[256] = {};
            GetWindowTextA(w, caption, sizeof caption);
            std::string text;
            EnumChildWindows(w, staticText, reinterpret_cast<LPARAM>(&text));
            if (boxes) boxes->push_back(std::string(caption) + "|" + text);
            answered_.push_back(w);
            PostMessageA(w, WM_COMMAND, IDOK, 0);
        }
    }

    // Top-level windows of one process and class.
    struct Windows {
        DWORD pid;
        const char* cls;
        std::vector<HWND> found;
    };
    static BOOL CALLBACK collect(HWND w, LPARAM p) {
        auto* s = reinterpret_cast<Windows*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        char cls[32] = {};
        GetClassNameA(w, cls, sizeof cls);
        if (owner == s->pid && strcmp(cls, s->cls) == 0) s->found.push_back(w);
        return TRUE;
    }
    // The texts of a box's static controls.
    static BOOL CALLBACK staticText(HWND c, LPARAM p) {
        char t[4096] = {};
        GetWindowTextA(c, t, sizeof t);
        char cls[32] = {};
        GetClassNameA(c, cls, sizeof cls);
        if (strcmp(cls, "Static") == 0 && t[0]) *reinterpret_cast<std::string*>(p) += t;
        return TRUE;
    }

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    std::vector<HWND> answered_;
};

}  // namespace launchrun
