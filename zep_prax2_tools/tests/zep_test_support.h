// Shared helpers of the update-agent tool tests: build paths, the API double
// placed where the delay-load resolver finds it, scoped environment
// variables, and programs run with their standard output captured.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_recorder.h"
#include <qvtest/support.h>

namespace zeptest {

using qvtest::widen;
using qvtest::windowsPath;

inline std::wstring folderOf(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Used as the name of the registry value, both under the default key and under a namespace's key;
// the value's text is the path of the DLL to load.
const wchar_t kApiDllName[] = L"qvzep_api_dll.dll";
const wchar_t kDefaultDelayLoadKey[] = L"SOFTWARE\\Quovex\\LUMO\\Delay loading\\100";

inline std::wstring namespaceDelayLoadKey(const std::wstring& ns)
{
    return L"SOFTWARE\\Quovex\\NS\\" + ns + L"\\LUMO\\DelayLoad";
}

// A failed assertion leaves only this function and marks the test as failed; the caller goes on.
// The assertions also require the return type to be void.
inline void writeText(const std::wstring& key, const std::wstring& name, const std::wstring& text)
{
    HKEY handle = nullptr;
    // The 32-bit view is named outright, so the value lands in the same place whether the tests
    // are built for 32 or 64 bits.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminator: "alpha" takes (5 + 1) * 2 = 12.
    ASSERT_EQ(RegSetValueExW(handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

// Everything the tests write under the product's key (32-bit view).
inline void clearProductKeys()
{
    HKEY software = nullptr;
    // RegDeleteTreeW has no parameter for the registry view, so the view has to come from the key
    // opened here.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &software) ==
        ERROR_SUCCESS) {
        RegDeleteTreeW(software, L"Quovex");
        RegCloseKey(software);
    }
    // Results are ignored here and above, since a key that is already gone is the wanted state.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quovex", KEY_WOW64_32KEY, 0);
}

// Points the resolver at an API double for the default installation.
inline void placeApiDll(const std::wstring& dllPath)
{
    writeText(kDefaultDelayLoadKey, kApiDllName, dllPath);
}

// Makes `folder` (with its trailing backslash) the installation folder of
// namespace `ns`, whose API DLL is `dllPath`.
inline void placeNamespace(const std::wstring& ns, const std::wstring& folder, const std::wstring& dllPath)
{
    writeText(L"SOFTWARE\\Quovex\\NS\\" + ns + L"\\Tellwyn", L"InstallPath", folder);
    writeText(namespaceDelayLoadKey(ns), kApiDllName, dllPath);
}

// Environment variables set for the life of the object (children inherit them).
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        // A null value deletes the variable, which is how one that was not set before disappears
        // again.
        for (const auto& entry : m_saved)
            SetEnvironmentVariableA(entry.first.c_str(), entry.second.first ? entry.second.second.c_str() : nullptr);
    }

    void set(const std::string& name, const std::string& value)
    {
        // Only the first call for a name saves the old value. When a test sets the same name to
        // "5" and then to "2", the second call must not save "5" as the original.
        if (!m_saved.count(name)) {
            char buffer[4096];
            DWORD length = GetEnvironmentVariableA(name.c_str(), buffer, sizeof(buffer));
            // The flag tells whether there is a value to put back. A length of 0 is saved as not
            // set.
            m_saved[name] = {length > 0 && length < sizeof(buffer), std::string(buffer, length < sizeof(buffer) ? length : 0)};
        }
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }

private:
    std::map<std::string, std::pair<bool, std::string>> m_saved;
};

// A folder of its own under the temporary folder, removed with its files.
class TempFolder {
public:
    explicit TempFolder(const wchar_t* base)
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test programs running side by side apart, and the counter keeps
        // folders within one process apart, even those with the same base name.
        static int counter = 0;
        m_path = std::wstring(temp) + base + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter) + L"\\";
        CreateDirectoryW(m_path.c_str(), nullptr);
    }
    // Files created by a child program go too, so a test must be done reading them before the
    // object is destroyed.
    ~TempFolder() { removeTree(m_path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& path() const { return m_path; }

private:
    static void removeTree(const std::wstring& folder)
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                // Following these entries would lead back into the same folder or up into its
                // parent.
                if (name == L"." || name == L"..")
                    continue;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    removeTree(folder + name + L"\\");
                else
                    DeleteFileW((folder + name).c_str());
            } while (FindNextFileW(find, &data));
            // The search handle is closed before the folder is removed, as an open one can keep it
            // in use.
            FindClose(find);
        }
        // RemoveDirectoryW takes only empty folders, so the contents, subfolders included, are
        // deleted first.
        RemoveDirectoryW(folder.c_str());
    }

    std::wstring m_path;
};

// The defaults describe a program that never started: no output, finished false and an exit code
// of 0xFFFFFFFF. A run stopped at the time limit also has finished false, but keeps the output
// read so far.
struct RunResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;  // standard output, carriage returns removed
    bool finished = false;
};

inline std::string withoutCarriageReturns(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

inline std::wstring quoted(const std::string& argument)
{
    // An empty argument needs the quotes, or it would vanish from the command line. An argument
    // such as say "hi" becomes "say \"hi\"".
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return widen(argument);
    std::wstring result = L"\"";
    for (char c : argument) {
        if (c == '"')
            result += L'\\';
        result += static_cast<wchar_t>(c);
    }
    return result + L"\"";
}

// Runs a program without a console, its standard output captured. With a
// token, the program runs under it (CreateProcessAsUserW).
inline RunResult runProgram(const std::wstring& program, const std::vector<std::string>& arguments,
                            HANDLE token = nullptr, DWORD limitMs = 60000)
{
    RunResult result;
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::string& argument : arguments)
        commandLine += L" " + quoted(argument);

    // Lets the child inherit the pipe's write end and the NUL handle.
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return result;
    // The read end belongs to this process alone, so the child must not inherit it.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             0, nullptr);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = writeEnd;
    startup.hStdError = nul;  // diagnostics differ by C library: never compared
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line it is given, so it gets a terminated copy of
    // its own.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    const BOOL started =
        token ? CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                                     nullptr, nullptr, &startup, &process)
              : CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                               nullptr, &startup, &process);
    // The child has its own copy. Once this one is closed, the pipe has no writer left after the
    // child exits.
    CloseHandle(writeEnd);
    CloseHandle(nul);
    if (!started) {
        // The write end and NUL are closed by now, so this is the last handle to release.
        CloseHandle(readEnd);
        return result;
    }

    std::string output;
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    for (;;) {
        DWORD available = 0;
        // ReadFile would block on an empty pipe and keep the loop from noticing the exit or the
        // time limit, so it asks only for bytes known to be there. Reading while the child runs
        // also keeps a full pipe from stalling it.
        if (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::vector<char> buffer(available);
            DWORD read = 0;
            if (ReadFile(readEnd, buffer.data(), available, &read, nullptr))
                output.append(buffer.data(), read);
            continue;
        }
        // The wait doubles as the pause between two looks at the pipe, 10 ms at most.
        if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) {
            // Drain what is left.
            while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
                // The child may have written between the last look at the pipe and its exit.
                std::vector<char> buffer(available);
                DWORD read = 0;
                if (!ReadFile(readEnd, buffer.data(), available, &read, nullptr))
                    break;
                output.append(buffer.data(), read);
            }
            result.finished = true;
            break;
        }
        if (GetTickCount64() > deadline) {
            TerminateProcess(process.hProcess, 0xDEAD);
            // TerminateProcess returns before the process has ended. Without this wait the exit
            // code read below could still be that of a running process.
            WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(readEnd);
    // Expected texts can therefore use plain \n, while log files read directly keep their \r\n.
    result.output = withoutCarriageReturns(output);
    return result;
}

// Whether `records` holds `line`.
inline bool hasRecord(const std::vector<std::string>& records, const std::string& line)
{
    // The whole record must match, arguments included; a prefix is not enough.
    return std::find(records.begin(), records.end(), line) != records.end();
}

// Records that begin with `prefix`.
inline size_t countRecords(const std::vector<std::string>& records, const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const std::string& record) {
        // A record shorter than the prefix compares as different, and an empty prefix counts every
        // record.
        return record.compare(0, prefix.size(), prefix) == 0;
    }));
}

}  // namespace zeptest
