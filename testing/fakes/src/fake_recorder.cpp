/*
 * Appends formatted lines to a log shared by threads and processes, reads them back, and looks up
 * scripted answers in the environment. A write formats its line in a local buffer, takes a mutex
 * named after the log's path, then opens, appends and closes the file, so nothing stays open
 * between calls. Reading takes no lock, so a complete result needs the writers to have finished.
 * The environment is read afresh at each call, so a test can change the log or an answer between
 * calls.
 */
#include "fakes/fake_recorder.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

namespace qv::fake {

namespace {

// The mutex that guards one log file: named by a hash of its path, letters
// folded, since a kernel object name holds no backslash and is short.
std::wstring lockName(const wchar_t* path) {
    // The path's text is hashed, not the file's identity, so writers share a lock only when they
    // spell the path alike apart from case.
    unsigned long long hash = 14695981039346656037ull;
    for (const wchar_t* c = path; *c; ++c) {
        hash ^= static_cast<unsigned long long>(towlower(*c));
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, 64, L"qv_fake_record_%016llx", hash);
    return name;
}

}  // namespace

void record(const char* format, ...) {
    // Put back on every way out, so recording a call does not change the error that the caller
    // reads next.
    DWORD savedError = GetLastError();
    wchar_t path[MAX_PATH * 2];
    DWORD length = GetEnvironmentVariableW(L"QV_FAKE_LOG", path, MAX_PATH * 2);
    if (length == 0 || length >= MAX_PATH * 2) {
        SetLastError(savedError);
        return;
    }
    char line[2048];
    va_list args;
    va_start(args, format);
    int size = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (size < 0) size = 0;
    // Cuts long text to leave room for the line end: 3000 formatted bytes become 2046 plus the
    // newline, 2047 written.
    if (size > static_cast<int>(sizeof(line)) - 2) size = sizeof(line) - 2;
    line[size++] = '\n';
    // Appends of several threads or processes are not atomic under Wine: one
    // named mutex per log file lets one line at a time in.
    HANDLE lock = CreateMutexW(nullptr, FALSE, lockName(path).c_str());
    if (lock)
        WaitForSingleObject(lock, INFINITE);  // an abandoned mutex is owned all the same
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
        CloseHandle(file);
    }
    if (lock) {
        ReleaseMutex(lock);
        CloseHandle(lock);
    }
    SetLastError(savedError);
}

std::string setting(const char* name, const std::string& fallback) {
    char value[1024];
    DWORD length = GetEnvironmentVariableA(name, value, sizeof(value));
    // An empty variable counts as unset, and so does a value of 1024 characters or more, which
    // does not fit with its terminator.
    if (length == 0 || length >= sizeof(value)) return fallback;
    return std::string(value, length);
}

int settingInt(const char* name, int fallback) {
    std::string value = setting(name);
    return value.empty() ? fallback : std::atoi(value.c_str());
}

std::string utf8(const wchar_t* text) {
    if (!text) return "(null)";
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The size includes the terminator: 0 is a failed conversion, 1 an empty text, and "ab" gives
    // 3, cut back to 2 below.
    if (size <= 1) return {};
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

std::vector<std::string> readRecords(const std::wstring& path) {
    std::vector<std::string> lines;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines;
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) content.append(buffer, got);
    CloseHandle(file);
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // Steps over the line end, so a final newline adds no empty record, while an empty line in
        // the middle is kept.
        start = end + 1;
    }
    return lines;
}

}  // namespace qv::fake
