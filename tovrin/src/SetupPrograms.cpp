// Setup programs and the registry handshake with them.
#include "SetupPrograms.h"

#include <cstring>
#include <mutex>
#include <string>

#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>
#include <qvtl/Str.h>

#include "CommandLineArgs.h"
#include "CrashHandler.h"
#include "InstallThread.h"
#include "InstanceCrash.h"
#include "ManifestFile.h"
#include "LauncherResult.h"
#include "ProcessCreation.h"
#include "RegistryAndFiles.h"
#include "Results.h"

using QvLumoLogging::Error;
using QvLumoLogging::Information;
using QvLumoLogging::Warning;

volatile DWORD g_dwRunningSetupProcessId = 0;

namespace {

const char kNotDefined[] = "NOTDEFINED";
const char kRunSection[] = "Run";
const char kLanguagePlaceholder[] = "%LANGUAGE%";
const DWORD kTextSize = 2048;         // strings of package.ini and the registry
const DWORD kLanguageSize = 128;      // Program<n>LanguageParameter
const DWORD kStillActive = 259;
const DWORD kMidleTimeout = 300;      // between exit-code queries
const int kExitCodeTrials = 10;

// A value of [Run]; empty when it is absent or "NOTDEFINED".
std::string ReadRunValue(const char* pszIniPath, const std::string& key, DWORD size) {
    std::string value(size, '\0');
    DWORD length = GetPrivateProfileStringA(kRunSection, key.c_str(), kNotDefined, &value[0], size, pszIniPath);
    value.resize(length);
    return value == kNotDefined ? std::string() : value;
}

// A text of the form the setup wrote it, up to kTextSize bytes.
std::string QueryText(Win32Registry& registry, const char* pszKey, const char* pszName, bool* pbFound) {
    char szText[kTextSize + 1] = {};
    *pbFound = ReadAnsiValue(registry, pszKey, pszName, KEY_READ, szText, kTextSize);
    return *pbFound ? std::string(szText) : std::string();
}

// The install thread and the registry-watch thread both take a setup's texts.
std::mutex g_setupTextLock;

void ReplaceText(char** ppszField, const std::string& text) {
    std::lock_guard<std::mutex> guard(g_setupTextLock);
    free(*ppszField);
    *ppszField = _strdup(text.c_str());
}

// Values a setup answers with; removed before each program so that a setup
// that writes none is judged by its own exit code, and a program's wait is
// never ended by an earlier program's RESULT_SETUP.
void DeleteSetupAnswers() {
    Win32Registry registry = LauncherRegistry();
    for (const wchar_t* pszName : {L"RESULT_CODE", L"DESCRIPTION_RESULT_SETUP", L"UID"})
        registry.deleteValue(RegistryName(SETUP_REG_BRANCH_EXT), pszName);
    registry.deleteValue(RegistryName(SETUP_REG_BRANCH), L"RESULT_SETUP");
}

// The text begins with head, compared without case as the file check
// compares names.
bool BeginsWithFolded(const std::string& text, const std::string& head) {
    return text.size() >= head.size() && ManifestNameKey(text.substr(0, head.size())) == ManifestNameKey(head);
}

// The full path of a path, or empty.
std::string FullPath(const std::string& path) {
    DWORD cch = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (cch == 0) return std::string();
    std::string full(cch, '\0');
    DWORD length = GetFullPathNameA(path.c_str(), cch, &full[0], nullptr);
    if (length == 0 || length >= cch) return std::string();
    full.resize(length);
    return full;
}

bool IsRegularFile(const std::string& path) {
    DWORD dwAttributes = GetFileAttributesA(path.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A program named without an extension is started with ".exe", as Windows
// starts it.
std::string WithProgramExtension(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.find('.', nameStart) == std::string::npos ? path + ".exe" : path;
}

// Whether the manifest of the unpacked package names the file whose path
// below the unpack folder is relative ('\' separated).
bool IsListedInManifest(const std::string& relative) {
    std::string bytes;
    ManifestFile manifest;
    const std::string path = std::string(g_CommandLineArgs.szUnpackDir) + "\\META-INF\\MANIFEST.MF";
    if (!ReadManifestFile(path.c_str(), bytes, nullptr) || !ParseManifestText(bytes, manifest, nullptr))
        return false;
    std::string name = relative;
    for (char& ch : name)
        if (ch == '\\') ch = '/';
    const std::string key = ManifestNameKey(name);
    for (const ManifestEntry& entry : manifest.entries)
        if (ManifestNameKey(entry.name) == key) return true;
    return false;
}

enum class PackageFilePlace { kUsable, kOutside, kNotListed };

// A file that package.ini or package.hdr names, relative to the unpack
// folder: its full path, and whether the launcher may use it. It must lie
// inside the unpack folder and, when the package was checked against its
// manifest (/S), be a file the manifest lists.
PackageFilePlace PlacePackageFile(const std::string& relative, std::string* pFull) {
    const std::string unpackDir = FullPath(g_CommandLineArgs.szUnpackDir);
    *pFull = FullPath(std::string(g_CommandLineArgs.szUnpackDir) + "\\" + relative);
    if (unpackDir.empty() || pFull->empty()) return PackageFilePlace::kOutside;
    std::string prefix = unpackDir;
    if (prefix.back() != '\\') prefix += '\\';
    if (pFull->size() <= prefix.size() || !BeginsWithFolded(*pFull, prefix)) return PackageFilePlace::kOutside;
    if (g_CommandLineArgs.bCheckSignature && !IsListedInManifest(pFull->substr(prefix.size())))
        return PackageFilePlace::kNotListed;
    return PackageFilePlace::kUsable;
}

// A setup program's command line, and why it must not be started (empty
// when it may).
struct SetupCommand {
    std::string line;
    std::string refusal;
};

// The program of package.ini as a command line: the program's full path
// below the unpack folder, quoted, then the rest of the value. A value that
// begins with a quotation mark names the program up to the closing one.
// Otherwise the program part is, as Windows reads an unquoted line, the
// shortest part of the value up to a blank (or the whole value) that names
// a file in the unpack folder ("My Setup\setup.exe /x" names the program in
// "My Setup"); when none does, the part up to the first blank.
SetupCommand BuildSetupCommand(const std::string& value) {
    const std::string unpackDir = g_CommandLineArgs.szUnpackDir;
    std::string program;
    std::string rest;
    if (!value.empty() && value[0] == '"') {
        size_t close = value.find('"', 1);
        program = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos) rest = value.substr(close + 1);
    } else {
        size_t end = 0;
        bool bFound = false;
        while (!bFound) {
            end = value.find_first_of(" \t", end);
            program = value.substr(0, end);
            bFound = IsRegularFile(unpackDir + "\\" + WithProgramExtension(program));
            if (end == std::string::npos) break;
            if (!bFound) ++end;
        }
        if (!bFound) end = value.find_first_of(" \t");
        program = value.substr(0, end);
        if (end != std::string::npos) rest = value.substr(end);
    }
    program = WithProgramExtension(program);

    SetupCommand command;
    std::string full;
    const PackageFilePlace place = PlacePackageFile(program, &full);
    if (full.empty()) full = unpackDir + "\\" + program;
    command.line = "\"" + full + "\"" + rest;
    if (place == PackageFilePlace::kOutside)
        command.refusal = "Error: The program [" + full + "] lies outside the unpack directory [" + unpackDir + "]";
    else if (place == PackageFilePlace::kNotListed)
        command.refusal = "Error: The program [" + full + "] is not a file of the manifest";
    return command;
}

// What a program gave: its result, and whether the result is the setup's
// own (passed through as the exit code) rather than the launcher's.
struct ProgramResult {
    int nResult;
    bool bSetupOwn;
};

// The exit code of the ended registry-watch thread; false after 10 tries
// while it still reads as running.
bool TakeSpyExitCode(DWORD* pdwCode) {
    for (int trial = 0; trial < kExitCodeTrials; ++trial) {
        if (!GetExitCodeThread(g_hSpyRegistryThread, pdwCode)) *pdwCode = kStillActive;
        if (*pdwCode != kStillActive) return true;
        Sleep(kMidleTimeout);
    }
    return false;
}

// A registry watch that has ended took an earlier program's answer: the
// next program gets a watch of its own.
void RenewSpyRegistry() {
    if (!g_hSpyRegistryThread || WaitForSingleObject(g_hSpyRegistryThread, 0) != WAIT_OBJECT_0) return;
    CloseHandle(g_hSpyRegistryThread);
    g_hSpyRegistryThread = CreateThread(nullptr, 0, SpyRegistry, nullptr, 0, nullptr);
    if (!g_hSpyRegistryThread) {
        QV_LOG(Error, "InstallPrograms") << "Error: Can't create SpyRegistry() thread";
    }
}

// The setup program's id while it runs, for the end after a crash; noted
// under the GUI process lock with its start (StartSetupProcess).
struct RunningSetupNote {
    RunningSetupNote() = default;
    ~RunningSetupNote() { g_dwRunningSetupProcessId = 0; }
    RunningSetupNote(const RunningSetupNote&) = delete;
    RunningSetupNote& operator=(const RunningSetupNote&) = delete;
};

// Runs one program; its result, or 303 when it could not be started or
// awaited.
ProgramResult RunProgram(const SetupCommand& command) {
    const std::string& commandLine = command.line;
    if (!command.refusal.empty()) {
        // Refused as a program that is not there.
        QV_LOG(Error, "InstallPrograms") << command.refusal;
        QV_LOG(Error, "InstallPrograms") << "Error: Can't create a process for " << commandLine
                                         << ", error = " << static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        return {303, false};
    }
    DeleteSetupAnswers();
    RenewSpyRegistry();
    std::string line = commandLine;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // Started and noted under the lock that the end after a crash passes
    // before it ends what runs: none starts once a fault has been seen.
    StopIfFaulted();
    BOOL bStarted = FALSE;
    {
        GUIProcessLockGuard lock;
        if (!HasAFaultBeenSeen()) {
            bStarted = CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                                      nullptr, &si, &pi);
            if (bStarted) g_dwRunningSetupProcessId = pi.dwProcessId;
        }
    }
    const DWORD dwError = GetLastError();
    StopIfFaulted();
    RunningSetupNote running;
    if (!bStarted) {
        QV_LOG(Error, "InstallPrograms") << "Error: Can't create a process for " << commandLine
                                         << ", error = " << dwError;
        return {303, false};
    }
    QV_LOG(Information, "InstallPrograms") << "Process for '" << commandLine << "' is created";
    CloseHandle(pi.hThread);

    HANDLE handles[3] = {pi.hProcess, g_hExitWindowsEvent, g_hSpyRegistryThread};
    DWORD dwTimeout = SetupTimeoutMilliseconds(g_CommandLineArgs);
    DWORD dwCount = g_hSpyRegistryThread ? 3 : 2;
    DWORD dwWait = WaitForMultipleObjects(dwCount, handles, FALSE, dwTimeout);

    if (dwWait == WAIT_OBJECT_0 + 1) {
        QV_LOG(Information, "InstallPrograms") << "Get WINDOWS session shutdown message";
        g_bSessionEnding = TRUE;
        CloseHandle(pi.hProcess);
        return {303, false};
    }
    if (dwWait == WAIT_OBJECT_0 + 2) {
        QV_LOG(Information, "InstallPrograms") << "The registry thread finished";
        CloseHandle(pi.hProcess);
        DWORD dwCode = 0;
        if (!TakeSpyExitCode(&dwCode)) {
            QV_LOG(Error, "InstallPrograms") << "Error: Can't get exit code from registry thread: " << dwCode;
            return {303, false};
        }
        if (dwCode == static_cast<DWORD>(-1)) {
            QV_LOG(Error, "InstallPrograms") << "Error: Get error exit code from registry thread: "
                                             << static_cast<int>(dwCode);
            return {303, false};
        }
        ReplyToSetup();
        return {static_cast<int>(dwCode), true};
    }
    if (dwWait != WAIT_OBJECT_0) {
        QV_LOG(Information, "InstallPrograms") << "Error: Error occured in time of waiting results: " << dwWait;
        CloseHandle(pi.hProcess);
        return {303, false};
    }

    QV_LOG(Information, "InstallPrograms") << "Process for " << commandLine << " finished";
    int nResult = 0;
    bool bSetupOwn = false;
    int nAnswer = GetRegistrySetupEx(&nResult);
    QV_LOG(Information, "InstallPrograms") << "GetRegistrySetupEx returned " << nAnswer;
    if (nAnswer == 0) {
        QV_LOG(Information, "InstallPrograms") << "Exit code read from registry = " << nResult;
        if (nResult != 0) {
            QV_LOG(Information, "InstallPrograms") << "SetupError = TRUE";
            bSetupOwn = true;
        }
    } else {
        QV_LOG(Warning, "InstallPrograms")
            << "Failed to find the return code in registry - try reading it as an exit code from the process";
        DWORD dwCode = kStillActive;
        int trial = 1;
        for (; trial <= kExitCodeTrials; ++trial) {
            QV_LOG(Information, "InstallPrograms") << "Trying to get exit code from the process, trial = " << trial;
            if (GetExitCodeProcess(pi.hProcess, &dwCode)) {
                QV_LOG(Information, "InstallPrograms") << "Exit code got from the process = " << dwCode;
            } else {
                DWORD dwError = GetLastError();
                QV_LOG(Error, "InstallPrograms") << "GetExitCodeProcess failed, error = " << dwError;
                dwCode = 0;
            }
            if (dwCode != kStillActive) {
                QV_LOG(Information, "InstallPrograms") << "Breaking";
                break;
            }
            QV_LOG(Information, "InstallPrograms") << "Sleep(MIDLE_TIMEOUT)";
            Sleep(kMidleTimeout);
        }
        if (trial > kExitCodeTrials) {
            QV_LOG(Error, "InstallPrograms") << "Error: Can't get exit code from a process: " << dwCode;
            CloseHandle(pi.hProcess);
            return {303, false};
        }
        // The exit code is the setup's answer, whatever it is.
        QV_LOG(Information, "InstallPrograms") << "SetupError = TRUE";
        bSetupOwn = true;
        nResult = static_cast<int>(dwCode);
    }
    CloseHandle(pi.hProcess);
    return {nResult, bSetupOwn};
}

}  // namespace

void InstallPhase(const char* pszIniPath, int* pnResultCode, int* pnRebootExt, int* pnRebootTime,
                  char* pszMessage, int nMessageSize) {
    SetTNversionToRegistry(TOVRIN_HANDSHAKE_VERSION);
    InstallPrograms(pszIniPath, pnResultCode);
    StopSpyRegistry();
    GetInfoFromSetupFiles(pnRebootExt, pnRebootTime, pszMessage, nMessageSize);
    if (g_CommandLineArgs.bNoRebootPrompt) {
        *pnRebootExt = 3;
        *pnRebootTime = 30;
    }
}

void InstallPrograms(const char* pszIniPath, int* pnResultCode) {
    for (int n = 1;; ++n) {
        const std::string key = "Program" + std::to_string(n);
        std::string program;
        if (g_CommandLineArgs.bVerbose) program = ReadRunValue(pszIniPath, "Interactive" + key, kTextSize);
        if (program.empty()) program = ReadRunValue(pszIniPath, key, kTextSize);
        QV_LOG(Information, "InstallPrograms") << "Number of the program == " << n
                                               << ". Name of the program == "
                                               << (program.empty() ? kNotDefined : program.c_str()) << ".";
        if (program.empty()) {
            if (n == 1) {
                QV_LOG(Information, "InstallPrograms") << "Nothing to do";
                *pnResultCode = 302;
            } else {
                *pnResultCode = 0;
            }
            return;
        }
        launVal.nProgramNumb = n;
        SetupCommand command = BuildSetupCommand(program);

        if (g_CommandLineArgs.bLanguage) {
            std::string parameter = ReadRunValue(pszIniPath, key + "LanguageParameter", kLanguageSize);
            QV_LOG(Information, "InstallPrograms") << "Name of the language code == " << parameter;
            size_t at = parameter.find(kLanguagePlaceholder);
            if (at == std::string::npos)
                parameter.clear();
            else
                parameter.replace(at, strlen(kLanguagePlaceholder), g_CommandLineArgs.szLanguage);
            if (parameter.size() > kLanguageSize - 1) parameter.resize(kLanguageSize - 1);
            command.line += " " + parameter;
        }

        const ProgramResult result = RunProgram(command);
        // A setup's own non-zero code, 303 included, is passed through as
        // the exit code. A launcher failure is translated, also after an
        // earlier program's own result; a 0 has nothing to pass, and a mark
        // left for it would pass a later launcher code through untranslated.
        g_bPassSetupResult = result.bSetupOwn && result.nResult != 0;
        if (result.nResult != 0) {
            QV_LOG(Error, "InstallPrograms") << "Error: Setup error code: " << result.nResult;
            *pnResultCode = result.nResult;
            return;
        }
    }
}

int CreateSpyRegistryThread() {
    StopIfFaulted();
    QV_LOG(Information, "CreateSpyRegistryThread") << "CreateSpyRegistryThread()";
    g_hStopSpyRegistryEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g_hStopSpyRegistryEvent) {
        DWORD dwError = GetLastError();
        QV_LOG(Error, "CreateSpyRegistryThread") << "CreateEvent() failed: " << dwError;
        QV_LOG(Error, "CreateSpyRegistryThread") << "Error: Can't create SpyRegistry() thread";
        return 300;
    }
    LONG lError = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"" SETUP_REG_BRANCH, KEY_WOW64_32KEY, 0);
    if (lError == ERROR_SUCCESS)
        QV_LOG(Information, "CreateSpyRegistryThread") << "Deleted key: " << SETUP_REG_BRANCH;
    else
        QV_LOG(Error, "CreateSpyRegistryThread") << "Error: RegDeleteKey() for SETUP_REG_BRANCH is failed: " << lError;
    g_hSpyRegistryThread = CreateThread(nullptr, 0, SpyRegistry, nullptr, 0, nullptr);
    if (!g_hSpyRegistryThread) {
        QV_LOG(Error, "CreateSpyRegistryThread") << "Error: Can't create SpyRegistry() thread";
        return 300;
    }
    QV_LOG(Information, "CreateSpyRegistryThread") << "SpyRegistry() thread created";
    return 0;
}

DWORD WINAPI SpyRegistry(LPVOID) {
    QV_LOG(Information, "SpyRegistry") << "SpyRegistry";
    Win32Registry registry = LauncherRegistry();
    registry.createKey(RegistryName(SETUP_REG_BRANCH), KEY_READ, nullptr);
    DWORD dwValue = 0;
    while (!ReadResultSetup(&dwValue)) {
        QV_LOG(Information, "SpyRegistry") << "Waiting appearance of synchronization flag from setup...";
        // A stopped watch starts no GUI child any more.
        if (WaitForSingleObject(g_hStopSpyRegistryEvent, 1000) != WAIT_TIMEOUT) return static_cast<DWORD>(-1);
        if (g_pfnInstallStepProbe) g_pfnInstallStepProbe("watch");
        CheckGUIState(false);
    }
    QV_LOG(Information, "SpyRegistry") << "Got registry setup value [" << dwValue << "]";
    return dwValue;
}

void StopSpyRegistry() {
    if (!g_hSpyRegistryThread) return;
    // The thread is waited for: once this returns, it starts nothing.
    if (g_hStopSpyRegistryEvent) SetEvent(g_hStopSpyRegistryEvent);
    WaitForSingleObject(g_hSpyRegistryThread, INFINITE);
}

int ReadResultSetup(DWORD* pdwValue) {
    Win32Registry registry = LauncherRegistry();
    DWORD dwValue = 0;
    if (!ReadAnsiValue(registry, SETUP_REG_BRANCH, "RESULT_SETUP", KEY_READ, &dwValue, sizeof dwValue)) return 0;
    int nIgnored = 0;
    GetRegistrySetupEx(&nIgnored);
    *pdwValue = dwValue;
    return 1;
}

int GetRegistrySetupEx(int* pnResultCode) {
    QV_LOG(Information, "GetRegistrySetupEx") << "GetRegistrySetupEx()";
    *pnResultCode = 0;
    Win32Registry registry = LauncherRegistry();
    if (!registry.keyExists(RegistryName(SETUP_REG_BRANCH_EXT), KEY_READ, nullptr)) {
        QV_LOG(Error, "GetRegistrySetupEx")
            << "GetRegistrySetupEx: Couldn't open 'QVSetup' registry key. Maybe the old setup";
        return -1;
    }
    bool bFound = false;
    std::string uid = QueryText(registry, SETUP_REG_BRANCH_EXT, "UID", &bFound);
    if (bFound)
        QV_LOG(Information, "GetRegistrySetupEx") << "UID string: " << uid;
    else
        QV_LOG(Information, "GetRegistrySetupEx") << "UID string is not available";
    ReplaceText(&launVal.pszUID, uid);
    std::string description = QueryText(registry, SETUP_REG_BRANCH_EXT, "DESCRIPTION_RESULT_SETUP", &bFound);
    if (bFound)
        QV_LOG(Information, "GetRegistrySetupEx") << "Description of the error: " << description;
    else
        QV_LOG(Information, "GetRegistrySetupEx") << "Description of the error is not available";
    ReplaceText(&launVal.pszDescription, description);
    INT32 nCode = 0;
    bFound = ReadAnsiValue(registry, SETUP_REG_BRANCH_EXT, "RESULT_CODE", KEY_READ, &nCode, sizeof nCode);
    if (!bFound) {
        QV_LOG(Information, "GetRegistrySetupEx") << "Couldn't get the result code from setup. Maybe the old setup";
        return -1;
    }
    *pnResultCode = nCode;
    return 0;
}

void ReplyToSetup() {
    Win32Registry registry = LauncherRegistry();
    LONG lError = ERROR_SUCCESS;
    if (!registry.createKey(RegistryName(SETUP_REG_BRANCH), KEY_ALL_ACCESS, &lError)) {
        QV_LOG(Warning, "ReplyToSetup") << "Error creating/opening key [" << SETUP_REG_BRANCH << "]: " << lError;
        return;
    }
    const DWORD dwReply = 1;
    if (WriteAnsiValue(registry, SETUP_REG_BRANCH, "RESULT_TOVRIN", KEY_ALL_ACCESS, REG_DWORD, &dwReply,
                       sizeof dwReply, &lError))
        QV_LOG(Information, "ReplyToSetup") << "Written reply 1 to: " << SETUP_REG_BRANCH << " | RESULT_TOVRIN";
    else
        QV_LOG(Warning, "ReplyToSetup") << "Error writing value [" << SETUP_REG_BRANCH
                                        << " | RESULT_TOVRIN]: " << lError;
}

void SetTNversionToRegistry(DWORD dwVersion) {
    QV_LOG(Information, "SetTNversionToRegistry") << "SetTNversionToRegistry()";
    QV_LOG(Information, "SetTNversionToRegistry") << "Creating/opening qvssetup key [" << SETUP_REG_BRANCH_EXT
                                                  << "]...";
    Win32Registry registry = LauncherRegistry();
    LONG lError = ERROR_SUCCESS;
    if (!registry.createKey(RegistryName(SETUP_REG_BRANCH_EXT), KEY_ALL_ACCESS, &lError)) {
        QV_LOG(Error, "SetTNversionToRegistry") << "RegCreateKeyEx is failed for SETUP_REG_BRANCH_EXT " << lError;
        return;
    }
    QV_LOG(Information, "SetTNversionToRegistry") << "Settings RequestReboot to zero";
    const DWORD dwZero = 0;
    if (!WriteAnsiValue(registry, SETUP_REG_BRANCH_EXT, "TOVRIN_REQUEST_REBOOT", KEY_ALL_ACCESS, REG_DWORD, &dwZero,
                        sizeof dwZero, &lError)) {
        QV_LOG(Error, "SetTNversionToRegistry") << "RegSetValueEx() RequestReboot return retCode == " << lError;
    }
    QV_LOG(Information, "SetTNversionToRegistry") << "Settings TN Ver to defined (" << dwVersion << ")";
    if (!WriteAnsiValue(registry, SETUP_REG_BRANCH_EXT, "TOVRIN_VERSION", KEY_ALL_ACCESS, REG_DWORD, &dwVersion,
                        sizeof dwVersion, &lError)) {
        QV_LOG(Error, "SetTNversionToRegistry") << "RegSetValueEx() TN Version return retCode == " << lError;
    }
    QV_LOG(Information, "SetTNversionToRegistry") << "Closing handle";
}

void GetInfoFromSetupFiles(int* pnRebootExt, int* pnRebootTime, char* pszMessage, int nMessageSize) {
    QV_LOG(Information, "GetInfoFromSetupFiles") << "GetInfoFromSetupFiles()";
    *pnRebootExt = 0;
    *pnRebootTime = 0;
    if (nMessageSize > 0) pszMessage[0] = '\0';
    const std::string unpackDir = g_CommandLineArgs.szUnpackDir;
    const std::string hdrPath = unpackDir + "\\package.hdr";
    char szSettings[kTextSize] = {};
    GetPrivateProfileStringA("QVMA", "prodsettFile", kNotDefined, szSettings, kTextSize, hdrPath.c_str());
    if (strcmp(szSettings, kNotDefined) != 0 && nMessageSize > 0) {
        for (char* p = szSettings; *p; ++p)
            if (*p == '/') *p = '\\';
        std::string settingsPath;
        // A settings file outside the unpack folder (or, after the manifest
        // check, one the manifest does not list) counts as missing.
        if (PlacePackageFile(szSettings, &settingsPath) != PackageFilePlace::kUsable) {
            QV_LOG(Error, "GetInfoFromSetupFiles") << "Error: The product settings file [" << szSettings
                                                   << "] is not a file of the package";
            settingsPath.clear();
        }
        if (!settingsPath.empty()) {
            *pnRebootExt = static_cast<int>(GetPrivateProfileIntA("Silent Setup", "RebootExt", 0, settingsPath.c_str()));
            *pnRebootTime = static_cast<int>(GetPrivateProfileIntA("Silent Setup", "RebootTime", 0, settingsPath.c_str()));
            GetPrivateProfileStringA("Silent Setup", "RebootMessageUTF8", "", pszMessage, nMessageSize,
                                     settingsPath.c_str());
            if (pszMessage[0]) {
                try {
                    std::string ansi = qv::str::toMultibyte(qv::str::toUnicode(pszMessage, CP_UTF8), CP_ACP);
                    strncpy(pszMessage, ansi.c_str(), nMessageSize - 1);
                    pszMessage[nMessageSize - 1] = '\0';
                } catch (...) {
                }
            }
        }
    }
    QV_LOG(Information, "GetInfoFromSetupFiles") << "RebootExt: " << *pnRebootExt;
    QV_LOG(Information, "GetInfoFromSetupFiles") << "RebootTime: " << *pnRebootTime;
    QV_LOG(Information, "GetInfoFromSetupFiles") << "UTFUserMsg:" << pszMessage;
}
