/*
 * Maps result codes to process exit codes through a table, defines the state that the run's
 * threads share, and makes, checks and reads back the suffix carried by one run's named objects.
 * The suffix goes round in a circle: one process generates it, a command line carries it, and the
 * parser accepts it only in the generated form. SharedObjectName reads g_sharedObjectSuffix at
 * each call, so the suffix must be set before the first name is built.
 */
#include "LauncherResult.h"

#include <qvlogging/LogStatement.h>

#include <ntsecapi.h>

#include <cctype>
#include <cstdio>
#include <cstring>

HINSTANCE g_hInstance = NULL;
HANDLE g_hInstallThread = NULL;
HANDLE g_hSpyRegistryThread = NULL;
HANDLE g_hStopSpyRegistryEvent = NULL;
HANDLE g_hExitWindowsEvent = NULL;
HANDLE g_hPhaseUnpackEvent = NULL;
HANDLE g_hPhaseInstallEvent = NULL;
HANDLE g_hPhaseCleanupEvent = NULL;
HANDLE g_hPhaseInstallOkEvent = NULL;
HANDLE g_hQueryRebootEvent = NULL;
HANDLE g_hRebootCountdownOldEvent = NULL;
HANDLE g_hRebootCountdownEvent = NULL;
HANDLE g_hGUICloseEvent = NULL;
HANDLE g_hRebootInfoPipe = INVALID_HANDLE_VALUE;
std::string g_sharedObjectSuffix;
namespace {
// Ties the critical section to static lifetime: it is initialised before WinMain runs and deleted
// at exit, so no guard may be taken after that.
struct GUIProcessLockOwner {
    GUIProcessLockOwner() { InitializeCriticalSection(&g_GUIProcessLock); }
    ~GUIProcessLockOwner() { DeleteCriticalSection(&g_GUIProcessLock); }
};
}  // namespace
CRITICAL_SECTION g_GUIProcessLock;
static GUIProcessLockOwner g_GUIProcessLockOwner;
PROCESS_INFORMATION g_GUIProcessInfo = {};
bool g_bGUIProcessStarted = false;
bool g_bNoActiveUser = false;
bool g_bSessionEnding = false;
bool g_bPassSetupResult = false;

namespace
{
// A code's exit code is its position here.
const int g_nExitCodeTable[] = {
    RESULT_OK,                    //  0
    RESULT_AGENT_INSTALLED,       //  1
    RESULT_NO_ADMIN_RIGHTS,       //  2
    RESULT_JAR_NOT_FOUND,         //  3
    RESULT_JAR_CORRUPTED,         //  4
    RESULT_UNPACK_LIBRARY_FAILED, //  5
    RESULT_UNPACK_FAILED,         //  6
    RESULT_DISK_FULL,             //  7
    RESULT_NO_PACKAGE_INI,        //  8
    RESULT_NO_WORK_INSTRUCTIONS,  //  9
    RESULT_WRONG_PARAMETERS,      // 10
    RESULT_INIT_PROCESS_FAILED,   // 11
    RESULT_SETUP_PROCESS_FAILED,  // 12
    RESULT_TEMP_DIR_FAILED,       // 13
    RESULT_UNDEFINED_ERROR,       // 14
    RESULT_REBOOT_SUPPRESSED,     // 15
};
} // namespace

// The index of the match is the result, so inserting a table entry shifts the exit codes after it.
// Code 103 gives 4, while code 4 gives 8; 173 is not listed and comes back as 173.
int ExitCodeOfResult(int nResultCode)
{
    const int nEntries = sizeof(g_nExitCodeTable) / sizeof(g_nExitCodeTable[0]);
    for (int i = 0; i < nEntries; ++i)
        if (g_nExitCodeTable[i] == nResultCode)
            return i;
    return nResultCode;
}

int TranslateExitCode(int nResultCode)
{
    QV_LOG(4, "TranslateExitCode") << "Exit code == " << nResultCode;
    int nExitCode = nResultCode;
    if (!g_bPassSetupResult)
    {
        QV_LOG(4, "TranslateExitCode") << "Try to translate exit code: " << nResultCode;
        nExitCode = ExitCodeOfResult(nResultCode);
    }
    QV_LOG(4, "TranslateExitCode") << "Translated exit code == " << nExitCode;
    return nExitCode;
}

namespace
{
// Underscore, 8 digits, underscore, 16 digits: 26 characters, with the second underscore at index
// 9.
const size_t SUFFIX_LENGTH = 1 + 8 + 1 + 16;
} // namespace

std::string NewSharedObjectSuffix()
{
    // The random part keeps the names from being guessed ahead of the run;
    // should the generator fail, the time stands in (a name made first is
    // still refused at creation).
    unsigned long long random = 0;
    if (!RtlGenRandom(&random, sizeof random))
    {
        LARGE_INTEGER counter = {};
        QueryPerformanceCounter(&counter);
        // The shift puts the tick count in the upper half, so that both clocks contribute bits.
        random = static_cast<unsigned long long>(counter.QuadPart) ^ (GetTickCount64() << 32);
    }
    char szSuffix[SUFFIX_LENGTH + 1];
    // Zero padding keeps the length fixed, as the check requires: process id 0x1A2C begins the
    // suffix with "_00001A2C_".
    snprintf(szSuffix, sizeof szSuffix, "_%08lX_%016llX", static_cast<unsigned long>(GetCurrentProcessId()), random);
    return szSuffix;
}

bool IsSharedObjectSuffix(const std::string& suffix)
{
    if (suffix.empty())
        return true;
    if (suffix.size() != SUFFIX_LENGTH || suffix[0] != '_' || suffix[9] != '_')
        return false;
    // The cast matters because isxdigit is undefined for negative char values. Lower-case digits
    // pass too.
    for (size_t i = 1; i < suffix.size(); ++i)
        if (i != 9 && !std::isxdigit(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

std::string SharedObjectName(const char* pszBaseName)
{
    return std::string(pszBaseName) + g_sharedObjectSuffix;
}

std::string SharedObjectSuffixFromCommandLine(const char* pszCommandLine)
{
    const size_t cchOption = strlen(TOVRIN_GUI_OBJECTS_OPTION);
    for (const char* p = pszCommandLine ? strchr(pszCommandLine, '/') : nullptr; p; p = strchr(p + 1, '/'))
    {
        // The option counts only at the start or after a blank, so a slash inside a path or
        // another argument is passed over. Case is ignored.
        if ((p != pszCommandLine && p[-1] != ' ' && p[-1] != '\t') ||
            _strnicmp(p, TOVRIN_GUI_OBJECTS_OPTION, cchOption) != 0)
            continue;
        const char* pszValue = p + cchOption;
        const std::string suffix(pszValue, strcspn(pszValue, " \t"));
        // The first option found decides; a malformed value gives an empty suffix and later
        // options are not tried.
        return IsSharedObjectSuffix(suffix) ? suffix : std::string();
    }
    return std::string();
}
