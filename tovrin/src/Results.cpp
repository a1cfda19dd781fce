// Results for the caller: trap information, message boxes, /R values.
#include "Results.h"

#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>

#include "CommandLineArgs.h"
#include "CrashHandler.h"
#include "InstallThread.h"
#include "LauncherResult.h"
#include "Localization.h"
#include "RegistryAndFiles.h"

using QvLumoLogging::Error;
using QvLumoLogging::Information;

#ifndef TOVRIN_TRAP_ENTERPRISE_OID
// The build may define its own OID. It must be a string literal, because it initializes a char
// array below.
#define TOVRIN_TRAP_ENTERPRISE_OID "1.3.6.1.4.1.32473"
#endif

// Filled by GetTrapsInfo or GetTrapsInfoFromSetupFiles, then read by DisplayResultsToUser and
// SetRegistryKeys. Its texts are replaced through free and _strdup, so a literal must not be
// assigned to a field.
TrapInfo launVal = {};
const char TrapEnterpriseOid[] = TOVRIN_TRAP_ENTERPRISE_OID;

namespace {

const char kInternalError[] = "Internal Tovrn error";
// This run's values were written up to ResultReady.
bool g_bResultsWritten = false;
// This run began to write its values.
bool g_bResultsBegun = false;
// The internal error's values were written for a crash: no other set follows.
bool g_bCrashReported = false;
// When ResultReady was created: the values are held for the caller from then.
volatile ULONGLONG g_ullResultsReadyTick = 0;

// The /R key and its ResultReady subkey as wide text, made before any fault
// (the plain writes after one allocate nothing: the process heap may be
// locked by the faulting thread, or damaged).
wchar_t g_szPlainKey[sizeof g_CommandLineArgs.szRegistryKey];
// "\ResultReady" adds 12 characters to the key, so the 16 extra ones hold it together with the
// terminator that the key's own size counts already.
wchar_t g_szPlainReadyKey[sizeof g_CommandLineArgs.szRegistryKey + 16];
// Zero from static storage. PreparePlainResults prints at most one character less than the size,
// so the last element stays the terminator even when the text is cut.
wchar_t g_szPlainOid[128];

void NoteResultsReady() {
    // The tick is stored before the flag. WaitOutResultsHold tests the flag first, and a tick
    // still at 0 would make the hold look long past, so nothing would be waited out.
    g_ullResultsReadyTick = GetTickCount64();
    g_bResultsWritten = true;
}

// One writer of this run's values at a time: the install thread, or the end
// after a crash on another thread.
CRITICAL_SECTION* ResultsLock() {
    // Made on first use and kept for the life of the process. A critical section may be entered
    // again by its owner, and ReportInternalError needs this: it holds the lock while it calls
    // ClearRegistryResults and SetRegistryKeys, which take it too.
    static CRITICAL_SECTION* const lock = [] {
        static CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        return &section;
    }();
    return lock;
}

// Leaves the lock on every return path; SetRegistryKeys has many early ones.
struct ResultsLockGuard {
    ResultsLockGuard() { EnterCriticalSection(ResultsLock()); }
    ~ResultsLockGuard() { LeaveCriticalSection(ResultsLock()); }
    ResultsLockGuard(const ResultsLockGuard&) = delete;
    ResultsLockGuard& operator=(const ResultsLockGuard&) = delete;
};
// Bytes for one value of PACKAGE.INI with its terminator: a longer text is cut to 2047 characters.
const DWORD kIniTextSize = 2048;
const UINT kCaptionId = 1111;
const UINT kSetupErrorId = 1113;
const UINT kUsageId1 = 1114;
const UINT kUsageId2 = 1115;
const UINT kBoxFlags = MB_OK | MB_SETFOREGROUND;

void ShowLocalizedBox(UINT captionId, const char* pszText, UINT flags) {
    LocalizedMessageBox(nullptr, captionId, pszText, flags);
}

// With the default enterprise OID this gives "1.3.6.1.4.1.32473.11".
std::string InternalErrorOid() {
    return std::string(TrapEnterpriseOid) + ".11";
}

// Frees the counted entries, then the array. The count must therefore match the copies really
// made, which SetParams sees to. Pointer and count are reset together, so a second call does
// nothing.
void ClearParams() {
    for (UINT16 i = 0; i < launVal.nTrapParamNumb && launVal.ppszTrapParam; ++i) free(launVal.ppszTrapParam[i]);
    free(launVal.ppszTrapParam);
    launVal.ppszTrapParam = nullptr;
    launVal.nTrapParamNumb = 0;
}

// Replaces a text of the record; false when the copy cannot be made.
bool SetText(char** ppszField, const char* pszText) {
    // The old text is freed before the new one is copied, so pszText must not point into the field
    // being replaced.
    free(*ppszField);
    *ppszField = _strdup(pszText);
    return *ppszField != nullptr;
}

// Replaces the parameters; false when a copy cannot be made (the list then
// holds the copies made so far).
bool SetParams(const std::vector<std::string>& params) {
    ClearParams();
    if (params.empty()) return true;
    // calloc leaves the entries null, and the count grows after a copy succeeds. When the third of
    // four copies fails, the count is 2 and ClearParams frees just those two.
    launVal.ppszTrapParam = static_cast<char**>(calloc(params.size(), sizeof(char*)));
    if (!launVal.ppszTrapParam) return false;
    for (const std::string& param : params) {
        char* copy = _strdup(param.c_str());
        if (!copy) return false;
        launVal.ppszTrapParam[launVal.nTrapParamNumb++] = copy;
    }
    return true;
}

// The fallback when memory for the trap's texts runs out. Trap 99 needs none of them:
// SetRegistryKeys then writes the internal-error OID and no parameters.
void DropToInternalTrap() {
    launVal.nTrapNumb = 99;
    free(launVal.pszTrapID);
    launVal.pszTrapID = nullptr;
    ClearParams();
}

// The name is fixed, below the unpack folder of this run.
std::string IniPath() {
    return std::string(g_CommandLineArgs.szUnpackDir) + "\\PACKAGE.INI";
}

std::string ReadIniText(const std::string& path, const std::string& key, const char* pszDefault) {
    // The call returns the length without the terminator, so resize drops the unused rest of the
    // buffer.
    std::string value(kIniTextSize, '\0');
    DWORD length = GetPrivateProfileStringA("Run", key.c_str(), pszDefault, &value[0], kIniTextSize, path.c_str());
    value.resize(length);
    return value;
}

std::string Localized(UINT id) {
    // Zero-filled, so the result is an empty text when localize writes nothing.
    char szText[1000] = {};
    localize(id, szText, sizeof szText);
    return szText;
}

void ShowUsage() {
    // The usage text is kept as two strings and joined here; each part can take up to 999
    // characters.
    std::string text = Localized(kUsageId1) + Localized(kUsageId2);
    g_ResultPresentation.pfnShowBox(kCaptionId, text.c_str(), kBoxFlags);
}

bool WriteDword(const char* pszKey, const char* pszName, DWORD dwValue) {
    return SetRegistryKeyValue(pszKey, pszName, REG_DWORD, sizeof dwValue, &dwValue);
}

// The size counts the terminator, as REG_SZ data should: "ab" is written as 3 bytes.
bool WriteText(const char* pszKey, const char* pszName, const char* pszText) {
    return SetRegistryKeyValue(pszKey, pszName, REG_SZ, static_cast<DWORD>(strlen(pszText) + 1), pszText);
}

}  // namespace

// The wait of 5000 ms is used in three ways: DisplayResultsToUser sleeps it in full,
// WaitOutResultsHold what is left of it for this run, and RestOfAHold what is left for an earlier
// run.
ResultPresentation g_ResultPresentation = {&ShowLocalizedBox, 5000};

// Frees the texts but keeps nTrapNumb and nProgramNumb. The pointers become null, so it may be
// called again, and the record can be filled anew afterwards.
void ReleaseTrapInfo() {
    free(launVal.pszTrapID);
    launVal.pszTrapID = nullptr;
    ClearParams();
    free(launVal.pszDescription);
    launVal.pszDescription = nullptr;
    free(launVal.pszUID);
    launVal.pszUID = nullptr;
}

// Maps a code of the launcher itself to the record. With /R, codes 1001 to 1007 all become trap
// 300, so 1005 gives 300; without /R it stays 1005. Other codes become the trap number as they
// are, with a parameter for 103 (the package path) and 4 (the ini file's name). If a copy fails,
// the trap falls back to 99.
void GetTrapsInfo(int nResultCode) {
    QV_LOG(Information, "GetTrapsInfo") << "Resolving trap info: GetTrapsInfo()";
    bool bCopied = true;
    if (nResultCode >= 1001 && nResultCode <= 1007 && g_CommandLineArgs.bRegistryKey) {
        bCopied = SetText(&launVal.pszDescription, kInternalError);
        launVal.nTrapNumb = 300;
        ClearParams();
    } else if (nResultCode == 0) {
        launVal.nTrapNumb = 0;
        // Success changes just the number; SetRegistryKeys writes no OID and no parameters for
        // trap 0, so older ones do no harm.
        return;
    } else if (nResultCode == 10) {
        // Code 10 shows the usage text, and the record stays as it was.
        return;
    } else {
        bCopied = SetText(&launVal.pszDescription, kInternalError);
        launVal.nTrapNumb = nResultCode;
        if (nResultCode == 103)
            bCopied = SetParams({g_CommandLineArgs.szPackagePath}) && bCopied;
        else if (nResultCode == 4)
            bCopied = SetParams({"PACKAGE.INI"}) && bCopied;
        else
            ClearParams();
    }
    // SetText stands before the && so that it runs even when an earlier copy has failed.
    bCopied = SetText(&launVal.pszTrapID, InternalErrorOid().c_str()) && bCopied;
    if (!bCopied) DropToInternalTrap();
}

// Looks up the trap by program and code. For program 2 with result 5 the number is
// Program2Result5TrapNum and the parameters are Program2Result5TRAPPARAM1, 2 and so on, while the
// OID, Program2ResultTRAPOID, is shared by all codes of that program. launVal.nProgramNumb must be
// set before, as InstallPrograms does. The description is not touched here.
void GetTrapsInfoFromSetupFiles(int nResultCode) {
    QV_LOG(Information, "GetTrapsInfoFromSetupFiles") << "Resolving trap info: GetTrapsInfoFromSetupFiles()";
    if (nResultCode == 0) {
        launVal.nTrapNumb = 0;
        return;
    }
    if (nResultCode == 10) return;
    const std::string path = IniPath();
    QV_LOG(Information, "GetTrapsInfoFromSetupFiles") << "szPath == " << path;
    const std::string prefix =
        "Program" + std::to_string(launVal.nProgramNumb) + "Result";
    const std::string codePrefix = prefix + std::to_string(nResultCode);
    const std::string trapKey = codePrefix + "TrapNum";
    QV_LOG(Information, "GetTrapsInfoFromSetupFiles") << "szKey == " << trapKey;
    // 10 stands for "no entry": a missing key and a key with the value 10 are handled alike below,
    // with the internal-error OID and no parameters.
    launVal.nTrapNumb = static_cast<INT32>(GetPrivateProfileIntA("Run", trapKey.c_str(), 10, path.c_str()));
    QV_LOG(Information, "GetTrapsInfoFromSetupFiles") << "Result TrapNumb == " << launVal.nTrapNumb;
    ClearParams();
    if (launVal.nTrapNumb == 10) {
        if (!SetText(&launVal.pszTrapID, InternalErrorOid().c_str())) DropToInternalTrap();
        return;
    }
    std::string oid = ReadIniText(path, prefix + "TRAPOID", InternalErrorOid().c_str());
    // On failure the field is null, and SetRegistryKeys then writes the internal-error OID in its
    // place.
    if (!SetText(&launVal.pszTrapID, oid.c_str())) {
        QV_LOG(Error, "GetTrapsInfoFromSetupFiles") << "Error set launVal.pszTrapID";
        return;
    }
    QV_LOG(Information, "GetTrapsInfoFromSetupFiles") << "launVal.pszTrapID == " << launVal.pszTrapID;
    std::vector<std::string> params;
    // The list ends at the first missing number, so parameters behind a gap are not read, and a
    // parameter whose text is "Default" ends it too. The bound of 65535 is the largest count that
    // the 16-bit nTrapParamNumb can hold.
    for (int i = 1;; ++i) {
        std::string value = ReadIniText(path, codePrefix + "TRAPPARAM" + std::to_string(i), "Default");
        if (value == "Default" || params.size() >= 0xFFFF) break;
        params.push_back(value);
    }
    QV_LOG(Information, "GetTrapsInfoFromSetupFiles") << "launVal.nTrapParamNumb == " << params.size();
    SetParams(params);
}

void DisplayResultsToUser(int nResultCode) {
    QV_LOG(Information, "DisplayResultsToUser") << "DisplayResultsToUser";
    if (nResultCode == 10) {
        ShowUsage();
        return;
    }
    // The box appears for a failed logon-script run that is attended; codes 1003 and 1004 get
    // none.
    if (g_CommandLineArgs.bLogonScript && !g_CommandLineArgs.bUnattended && nResultCode != 0 &&
        nResultCode != 1003 && nResultCode != 1004) {
        std::string text;
        // A setup's own code has no text in the launcher, so the number itself is shown, with the
        // first trap parameter in brackets if there is one. A launcher failure uses the trap
        // number as the id of its text, so GetTrapsInfo must have run before.
        if (g_bPassSetupResult) {
            text = Localized(kSetupErrorId) + std::to_string(nResultCode);
            if (launVal.nTrapParamNumb > 0 && launVal.ppszTrapParam)
                text += std::string(" (") + launVal.ppszTrapParam[0] + ")";
            if (text.size() > 1023) text.resize(1023);
        } else {
            text = Localized(static_cast<UINT>(launVal.nTrapNumb));
        }
        g_ResultPresentation.pfnShowBox(kCaptionId, text.c_str(), kBoxFlags);
    }
    if (g_CommandLineArgs.bRegistryKey) {
        SetRegistryKeys(nResultCode);
        if (g_pfnInstallStepProbe) g_pfnInstallStepProbe("hold");
        // The caller reads the values during this wait. It comes after ResultReady, which
        // SetRegistryKeys creates last.
        Sleep(g_ResultPresentation.dwRegistryWait);
    }
}

namespace {

// What is left of a hold that began at the given time (ResultReady's
// creation: its key's write time); no log, no heap.
DWORD RestOfAHold(const FILETIME& written) {
    // FILETIME counts units of 100 ns, 10000 to the millisecond. For a hold of 5000 ms and a key
    // written 2 s ago, 50,000,000 - 20,000,000 units are left, which gives 3000 ms. The division
    // rounds up, so a single unit left still waits 1 ms. When the clock was set back and the key
    // seems to come from the future, the age counts as 0 and the full hold is waited.
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    const ULONGLONG ullHold = ULONGLONG(g_ResultPresentation.dwRegistryWait) * 10000;
    const ULONGLONG ullAge = ticks(now) > ticks(written) ? ticks(now) - ticks(written) : 0;
    return ullAge < ullHold ? static_cast<DWORD>((ullHold - ullAge + 9999) / 10000) : 0;
}

// Complete values stand their hold from ResultReady's creation, also when
// the launcher that wrote them ended at once (ended by the system or from
// outside) without holding them: the rest of it is waited out.
void WaitOutAnEarlierHold(const std::string& readyKey) {
    // No ResultReady means that no complete set stands, so there is nothing to wait for.
    HKEY hReady = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, readyKey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &hReady) !=
        ERROR_SUCCESS)
        return;
    FILETIME written = {};
    const LONG lError = RegQueryInfoKeyA(hReady, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &written);
    RegCloseKey(hReady);
    const DWORD dwRestMs = lError == ERROR_SUCCESS ? RestOfAHold(written) : 0;
    if (dwRestMs == 0) return;
    QV_LOG(Information, "ClearRegistryResults") << "The earlier results stand for " << dwRestMs << " ms more";
    Sleep(dwRestMs);
}

}  // namespace

void ClearRegistryResults() {
    // Held during the wait as well, so another writer of this run waits until the old values are
    // gone.
    ResultsLockGuard lock;
    // The values of a crash on another thread belong to this run and must stay.
    if (g_bCrashReported) return;
    const char* pszKey = g_CommandLineArgs.szRegistryKey;
    const std::string readyKey = std::string(pszKey) + "\\ResultReady";
    WaitOutAnEarlierHold(readyKey);
    // The flag goes before the values, so a caller that looks for it does not find it beside a set
    // that is half deleted. A flag that does not exist is the normal case.
    LONG lError = RegDeleteKeyExA(HKEY_LOCAL_MACHINE, readyKey.c_str(), KEY_WOW64_32KEY, 0);
    if (lError != ERROR_SUCCESS && lError != ERROR_FILE_NOT_FOUND) {
        QV_LOG(Error, "ClearRegistryResults") << "Error: Can't delete the earlier RESULT_READY flag: " << lError;
    }
    HKEY hKey = nullptr;
    // Without the key there are no values to delete.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, &hKey) !=
        ERROR_SUCCESS)
        return;
    // The names first, then the deletions: deleting while enumerating
    // would skip values.
    static const char* const kNames[] = {"STATUS", "EXIT_CODE", "OPERATION", "DESCRIPTION_ERROR", "UID",
                                         "TRAPNUM", "TRAPOID", "TRAPPARAMNUM"};
    std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    char szName[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites the length with that of the name found, so it is set back to the
        // full buffer size in each round.
        DWORD dwLength = sizeof szName;
        LONG lEnum = RegEnumValueA(hKey, i, szName, &dwLength, nullptr, nullptr, nullptr, nullptr);
        // A name too long for the buffer cannot be one of the launcher's; it is passed over and
        // the enumeration goes on.
        if (lEnum == ERROR_MORE_DATA) continue;
        if (lEnum != ERROR_SUCCESS) break;
        const std::string name(szName, dwLength);
        // Takes TRAPPARAM followed by digits and nothing else: "TRAPPARAM12" matches, while
        // "TRAPPARAM" and "TRAPPARAMX" are left alone. The caller's other values in the key
        // survive.
        if (name.size() > 9 && _strnicmp(name.c_str(), "TRAPPARAM", 9) == 0 &&
            name.find_first_not_of("0123456789", 9) == std::string::npos)
            names.push_back(name);
    }
    for (const std::string& name : names) {
        // The fixed names were listed without a look whether they exist, so a missing value is no
        // error.
        lError = RegDeleteValueA(hKey, name.c_str());
        if (lError != ERROR_SUCCESS && lError != ERROR_FILE_NOT_FOUND) {
            QV_LOG(Error, "ClearRegistryResults") << "Error: Can't delete the earlier value " << name << ": " << lError;
        }
    }
    RegCloseKey(hKey);
}

// Writes the set in a fixed order with ResultReady last. A value that cannot be written is logged
// and the rest still follows. Code 99, the internal error, passes the fault checks that stop any
// other code, because it is written after a fault.
void SetRegistryKeys(int nResultCode) {
    QV_LOG(Information, "SetRegistryKeys") << "SetRegistryKeys()";
    ResultsLockGuard lock;
    // A crash's values stand: the run's own never follow them. A fault seen
    // on any thread, also while they are written, stops them before the next
    // value; the end after it clears what was written.
    const auto halted = [nResultCode] { return nResultCode != 99 && HasAFaultBeenSeen(); };
    if ((g_bCrashReported || HasAFaultBeenSeen()) && nResultCode != 99) return;
    g_bResultsBegun = true;
    const char* pszKey = g_CommandLineArgs.szRegistryKey;
    const std::string key = pszKey;
    if (g_pfnInstallStepProbe) g_pfnInstallStepProbe("values");

    if (halted()) return;
    // STATUS is 0 for success, 173 for code 173 and 1 for the rest, so 303 gives 1; the exact code
    // goes into EXIT_CODE.
    DWORD dwStatus = nResultCode == 0 ? 0 : nResultCode == 173 ? 173 : 1;
    if (!WriteDword(pszKey, "STATUS", dwStatus)) {
        QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry STATUS";
    }

    if (halted()) return;
    DWORD dwExitCode = static_cast<DWORD>(TranslateExitCode(nResultCode));
    if (WriteDword(pszKey, "EXIT_CODE", dwExitCode))
        QV_LOG(Information, "SetRegistryKeys") << "Written into '" << key << "\\EXIT_CODE': " << dwExitCode;
    else
        QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry '" << key << "\\EXIT_CODE'";

    if (halted()) return;
    if (WriteDword(pszKey, "OPERATION", 9))
        QV_LOG(Information, "SetRegistryKeys") << "Written into '" << key << "\\ OPERATION': 9";
    else
        QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry OPERATION";

    if (halted()) return;
    if (launVal.pszDescription && launVal.pszDescription[0]) {
        if (WriteText(pszKey, "DESCRIPTION_ERROR", launVal.pszDescription))
            QV_LOG(Information, "SetRegistryKeys")
                << "Written into '" << key << "\\ DESCRIPTION_ERROR': " << launVal.pszDescription;
        else
            QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry ERROR DESCRIPTION";
    }
    if (halted()) return;
    if (launVal.pszUID && launVal.pszUID[0]) {
        if (WriteText(pszKey, "UID", launVal.pszUID))
            QV_LOG(Information, "SetRegistryKeys") << "Written into '" << key << "\\ UID': " << launVal.pszUID;
        else
            QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry UID String";
    }

    if (halted()) return;
    if (WriteDword(pszKey, "TRAPNUM", static_cast<DWORD>(launVal.nTrapNumb)))
        QV_LOG(Information, "SetRegistryKeys") << "Written into '" << key << "\\ TRAPNUM': " << launVal.nTrapNumb;
    else
        QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry TRAP NUMBER";

    if (halted()) return;
    if (launVal.nTrapNumb != 0) {
        const std::string internalOid = InternalErrorOid();
        // The internal-error OID stands in for trap 99 and for a record whose OID could not be
        // copied.
        const char* pszOid =
            launVal.nTrapNumb == 99 || !launVal.pszTrapID ? internalOid.c_str() : launVal.pszTrapID;
        if (WriteText(pszKey, "TRAPOID", pszOid))
            QV_LOG(Information, "SetRegistryKeys") << "Written into '" << key << "\\ TRAPOID': " << pszOid;
        else
            QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry TRAP OID";
    }

    if (halted()) return;
    if (launVal.nTrapNumb != 0 && launVal.nTrapNumb != 99) {
        DWORD dwCount = launVal.nTrapParamNumb;
        if (WriteDword(pszKey, "TRAPPARAMNUM", dwCount))
            QV_LOG(Information, "SetRegistryKeys") << "Written into '" << key << "\\ TRAPPARAMNUM': " << dwCount;
        else
            QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry number of TRAP PARAMS";
        // Numbered from 0 here but from 1 in PACKAGE.INI: TRAPPARAM1 of the file becomes
        // TRAPPARAM0 in the registry.
        for (DWORD i = 0; i < dwCount && launVal.ppszTrapParam && !halted(); ++i) {
            const std::string name = "TRAPPARAM" + std::to_string(i);
            if (WriteText(pszKey, name.c_str(), launVal.ppszTrapParam[i]))
                QV_LOG(Information, "SetRegistryKeys")
                    << "Written into '" << key << "\\" << name << "': " << launVal.ppszTrapParam[i];
            else
                QV_LOG(Error, "SetRegistryKeys") << "Error: Can't write to registry TRAP PARAMS";
        }
    }

    const std::string readyKey = key + "\\ResultReady";
    Win32Registry registry = LauncherRegistry();
    LONG lError = ERROR_SUCCESS;
    // Complete before any fault was seen, or never marked so: the one
    // exchange that orders the two.
    if (g_pfnInstallStepProbe) g_pfnInstallStepProbe("ready");
    // A run that loses to a fault leaves its values without ResultReady, so they do not count as
    // complete; ReportInternalError then clears them and writes its own.
    if (nResultCode != 99 && !ClaimResultsBeforeAnyFault()) return;
    // Noted before the key is created: from here ReportInternalError leaves this set alone and
    // does not replace it while a caller may be reading.
    NoteResultsReady();
    if (registry.createKey(RegistryName(readyKey.c_str()), KEY_ALL_ACCESS, &lError)) {
        QV_LOG(Information, "SetRegistryKeys") << "RESULT_READY flag writed for caller";
    } else {
        QV_LOG(Information, "SetRegistryKeys")
            << "Error: Can't write to registry RESULT_READY flag for caller: " << lError;
    }
}

bool ReportInternalError() {
    ResultsLockGuard lock;
    // A caller told that the values are complete has read them already.
    if (!g_CommandLineArgs.bRegistryKey || g_bResultsWritten) return false;
    // Neither values of this run's own set that a fault cut short nor an
    // earlier run's (this run may have faulted before clearing them) are
    // mixed in, and the earlier ResultReady goes; an earlier run's complete
    // values stand their hold first.
    ClearRegistryResults();
    // Set between the two calls for a reason: ClearRegistryResults returns at once when the flag
    // is set, and SetRegistryKeys must find it set so that the run's own values are refused from
    // now on.
    g_bCrashReported = true;
    // Gives trap 99 with the internal-error text and OID and without parameters.
    GetTrapsInfo(99);
    SetRegistryKeys(99);
    return true;
}

bool AreResultsComplete() {
    return g_bResultsWritten;
}

namespace {

// The system's own value calls, below the registry functions (which may
// wait for locks of their own that a faulting thread holds).
typedef LONG(NTAPI* SetValueKeyFn)(HANDLE, UNICODE_STRING*, ULONG, ULONG, const void*, ULONG);
typedef LONG(NTAPI* DeleteValueKeyFn)(HANDLE, UNICODE_STRING*);
typedef LONG(NTAPI* DeleteKeyFn)(HANDLE);
// Null until PreparePlainResults has run; the helpers below then do nothing.
SetValueKeyFn g_pfnSetValueKey = nullptr;
DeleteValueKeyFn g_pfnDeleteValueKey = nullptr;
DeleteKeyFn g_pfnDeleteKey = nullptr;

// Lengths are in bytes, the first without the terminator: "UID" gives 6 and 8. The text is not
// copied, so it must outlive the structure.
UNICODE_STRING PlainName(const wchar_t* pszName) {
    const USHORT cb = static_cast<USHORT>(wcslen(pszName) * sizeof(wchar_t));
    return UNICODE_STRING{cb, static_cast<USHORT>(cb + sizeof(wchar_t)), const_cast<wchar_t*>(pszName)};
}

void SetValuePlainly(HKEY hKey, const wchar_t* pszName, DWORD dwType, const void* pData, DWORD cb) {
    UNICODE_STRING name = PlainName(pszName);
    // The status is ignored: after a second fault, the values that can still be written are better
    // than none.
    if (g_pfnSetValueKey)
        g_pfnSetValueKey(hKey, &name, 0, dwType, pData, cb);
}

void DeleteValuePlainly(HKEY hKey, const wchar_t* pszName) {
    UNICODE_STRING name = PlainName(pszName);
    if (g_pfnDeleteValueKey)
        g_pfnDeleteValueKey(hKey, &name);
}

}  // namespace

// Looks up the calls and builds the texts ahead, because neither the loader nor the heap should be
// needed after a fault. It reads the /R key, so a later change of the command line would not be
// seen.
void PreparePlainResults() {
    const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    g_pfnSetValueKey = reinterpret_cast<SetValueKeyFn>(
        reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtSetValueKey")));
    g_pfnDeleteValueKey = reinterpret_cast<DeleteValueKeyFn>(
        reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtDeleteValueKey")));
    g_pfnDeleteKey = reinterpret_cast<DeleteKeyFn>(reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtDeleteKey")));
    const char* pszKey = g_CommandLineArgs.szRegistryKey;
    // An empty key text marks "no /R"; ReportInternalErrorPlainly and MarkResultsReadyPlainly test
    // for it and return false.
    g_szPlainKey[0] = g_szPlainReadyKey[0] = L'\0';
    if (!g_CommandLineArgs.bRegistryKey ||
        !MultiByteToWideChar(CP_ACP, 0, pszKey, -1, g_szPlainKey, static_cast<int>(std::size(g_szPlainKey))))
        return;
    _snwprintf(g_szPlainReadyKey, std::size(g_szPlainReadyKey) - 1, L"%ls\\ResultReady", g_szPlainKey);
    _snwprintf(g_szPlainOid, std::size(g_szPlainOid) - 1, L"%hs.11", TrapEnterpriseOid);
}

// Writes the same kind of set as SetRegistryKeys(99), but takes no lock, since the faulting thread
// may own it. It does not create ResultReady; MarkResultsReadyPlainly must follow.
bool ReportInternalErrorPlainly() {
    if (!g_CommandLineArgs.bRegistryKey || !g_szPlainKey[0]) return false;
    g_bCrashReported = true;
    // An earlier run's complete values stand their hold first.
    // Then that ResultReady goes (its values below): the caller sees it again
    // only once the internal error's values are complete.
    HKEY hKey = nullptr;
    FILETIME written = {};
    // Skipped when this run has noted its own ResultReady. Otherwise the subkey found here comes
    // from an earlier run. DELETE access is needed because the key is deleted through its handle.
    if (!g_bResultsWritten && RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szPlainReadyKey, 0,
                                            KEY_QUERY_VALUE | DELETE | KEY_WOW64_32KEY, &hKey) == ERROR_SUCCESS) {
        const LONG lError = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, &written);
        if (lError == ERROR_SUCCESS) Sleep(RestOfAHold(written));
        if (g_pfnDeleteKey) g_pfnDeleteKey(hKey);
        RegCloseKey(hKey);
    }
    hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, g_szPlainKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                        &hKey, nullptr) != ERROR_SUCCESS)
        return false;
    // Parameters of a cut-short or an earlier set go (trap 99 has none), and
    // an earlier set's UID.
    DeleteValuePlainly(hKey, L"UID");
    DeleteValuePlainly(hKey, L"TRAPPARAMNUM");
    // The number is put in by hand behind the 9 letters, without a formatting call: 7 gives
    // TRAPPARAM7, 12 gives TRAPPARAM12. The names 0 to 63 are tried without a look whether they
    // exist.
    wchar_t szName[16] = L"TRAPPARAM";
    for (int i = 0; i < 64; ++i) {
        wchar_t* p = szName + 9;
        if (i >= 10) *p++ = static_cast<wchar_t>(L'0' + i / 10);
        *p++ = static_cast<wchar_t>(L'0' + i % 10);
        *p = L'\0';
        DeleteValuePlainly(hKey, szName);
    }
    struct Number {
        const wchar_t* name;
        DWORD value;
    };
    // STATUS, OPERATION and TRAPNUM must agree with what SetRegistryKeys writes for code 99.
    const Number numbers[] = {{L"STATUS", 1},
                              {L"EXIT_CODE", static_cast<DWORD>(ExitCodeOfResult(RESULT_UNDEFINED_ERROR))},
                              {L"OPERATION", 9},
                              {L"TRAPNUM", 99}};
    for (const Number& n : numbers)
        SetValuePlainly(hKey, n.name, REG_DWORD, &n.value, sizeof n.value);
    // The wide twin of kInternalError; a change to one text needs the same change in the other.
    // sizeof counts the terminator, as REG_SZ data should.
    static const wchar_t kInternalErrorW[] = L"Internal Tovrn error";
    SetValuePlainly(hKey, L"DESCRIPTION_ERROR", REG_SZ, kInternalErrorW, sizeof kInternalErrorW);
    SetValuePlainly(hKey, L"TRAPOID", REG_SZ, g_szPlainOid,
                    static_cast<DWORD>((wcslen(g_szPlainOid) + 1) * sizeof(wchar_t)));
    RegCloseKey(hKey);
    return true;
}

// Called after ReportInternalErrorPlainly, so that the flag appears behind the values. A key that
// exists already is opened and counts as success.
bool MarkResultsReadyPlainly() {
    if (!g_CommandLineArgs.bRegistryKey || !g_szPlainReadyKey[0]) return false;
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, g_szPlainReadyKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                        nullptr, &hKey, nullptr) == ERROR_SUCCESS) {
        // Noted once the key is there, so the hold starts when a caller can see the flag.
        NoteResultsReady();
        RegCloseKey(hKey);
    }
    return g_bResultsWritten;
}

// If ResultReady came at tick 10000 and it is now 12000, a wait of 5000 leaves 3000 ms to sleep.
// The comparison comes before the subtraction, which would wrap round once the hold is over.
void WaitOutResultsHold() {
    if (!g_bResultsWritten) return;
    const ULONGLONG ullHeld = GetTickCount64() - g_ullResultsReadyTick;
    if (ullHeld < g_ResultPresentation.dwRegistryWait)
        Sleep(static_cast<DWORD>(g_ResultPresentation.dwRegistryWait - ullHeld));
}

// dwSize is in bytes and, for texts, includes the terminator. The key is created first if it
// cannot be opened, and WriteAnsiValue then opens it again by name, so no handle is kept between
// two values.
bool SetRegistryKeyValue(const char* pszKey, const char* pszName, DWORD dwType, DWORD dwSize, const void* pData) {
    Win32Registry registry = LauncherRegistry();
    LONG lError = ERROR_SUCCESS;
    if (!registry.keyExists(RegistryName(pszKey), KEY_ALL_ACCESS, &lError)) {
        QV_LOG(Information, "SetRegistryKeyValue") << "RegOpenKeyEx() return retCode == " << lError;
        if (!registry.createKey(RegistryName(pszKey), KEY_ALL_ACCESS, &lError)) {
            QV_LOG(Error, "SetRegistryKeyValue") << "RegCreateKeyEx() return retCode == " << lError;
            return false;
        }
        QV_LOG(Information, "SetRegistryKeyValue") << "RegCreateKeyEx() is success";
    }
    const bool bWritten = WriteAnsiValue(registry, pszKey, pszName, KEY_ALL_ACCESS, dwType, pData, dwSize);
    if (!bWritten) {
        QV_LOG(Error, "SetRegistryKeyValue") << "Error RegSetValueEx()";
    }
    return bWritten;
}
