// The launcher's result codes, their translation into the process exit code,
// and the state that the installing instance shares between its threads.
#pragma once

#include <windows.h>

#include <string>

// The launcher's own result codes; every other value is a setup program's.
// Each own code has its text in the string resources under the same id.
const int RESULT_OK = 0;
const int RESULT_NO_PACKAGE_INI = 4;
const int RESULT_WRONG_PARAMETERS = 10;
const int RESULT_UNDEFINED_ERROR = 99;
const int RESULT_JAR_CORRUPTED = 103;
const int RESULT_INIT_PROCESS_FAILED = 300;
const int RESULT_UNPACK_FAILED = 301;
const int RESULT_NO_WORK_INSTRUCTIONS = 302;
const int RESULT_SETUP_PROCESS_FAILED = 303;
const int RESULT_DISK_FULL = 503;
const int RESULT_UNPACK_LIBRARY_FAILED = 1001;
const int RESULT_TEMP_DIR_FAILED = 1002;
const int RESULT_NO_ADMIN_RIGHTS = 1003;
const int RESULT_AGENT_INSTALLED = 1004;
const int RESULT_JAR_NOT_FOUND = 1005;
const int RESULT_REBOOT_SUPPRESSED = 1006;  // no text
const int RESULT_CRYPTO_DLL_MISSING = 1007; // no text, not in the exit-code table

// A setup result: the installation goes on after a restart.
const int SETUP_RESULT_CONTINUE_AFTER_REBOOT = 173;

// The exit code for a result code: its position in the exit-code table, or
// the code itself when it is not there or g_bPassSetupResult is set.
int TranslateExitCode(int nResultCode);
// The exit code of a launcher result code by the table alone: no log line,
// no allocation (for the end after a crash).
int ExitCodeOfResult(int nResultCode);

// Objects shared with the GUI child. A full event name is "Global\" + the
// name when account switching is in use, else the name; at most 259 chars.
#define TOVRIN_PHASE_UNPACK          "TOVRIN_PHASE_UNPACK"
#define TOVRIN_PHASE_INSTALL         "TOVRIN_PHASE_INSTALL"
#define TOVRIN_PHASE_CLEANUP         "TOVRIN_PHASE_CLEANUP"
#define TOVRIN_PHASE_INSTALL_OK      "TOVRIN_PHASE_INSTALL_OK"
#define TOVRIN_QUERY_REBOOT          "TOVRIN_QUERY_REBOOT"
#define TOVRIN_REBOOT_COUNTDOWN_OLD  "TOVRIN_REBOOT_COUNTDOWN_OLD"
#define TOVRIN_REBOOT_COUNTDOWN      "TOVRIN_REBOOT_COUNTDOWN"
#define TOVRIN_GUI_CLOSE             "TOVRIN_GUI_CLOSE"
#define TOVRIN_GLOBAL_PREFIX         "Global\\"
const int MAX_EVENT_NAME = 259;

#define TOVRIN_PIPE_REBOOT_INFO      "\\\\.\\pipe\\TOVRIN_PIPE_REBOOT_INFO"

// The names above are base names: the objects of one installing run carry
// the run's suffix ("_" + its process id + "_" + a random value, in hex), so
// that an object another process made under a name first is never taken for
// the run's own. The GUI child learns the suffix from its command line
// (TOVRIN_GUI_OBJECTS_OPTION + suffix); without one it uses the base names.
#define TOVRIN_GUI_OBJECTS_OPTION    "/GUIObjects:"
extern std::string g_sharedObjectSuffix;
// A new suffix for this process's run.
std::string NewSharedObjectSuffix();
// True for a suffix as NewSharedObjectSuffix makes them (or an empty one).
bool IsSharedObjectSuffix(const std::string& suffix);
// Base name + the run's suffix.
std::string SharedObjectName(const char* pszBaseName);
// The suffix given after TOVRIN_GUI_OBJECTS_OPTION in a command line; empty
// when there is none or it is not one that NewSharedObjectSuffix makes.
std::string SharedObjectSuffixFromCommandLine(const char* pszCommandLine);
const DWORD REBOOT_INFO_PIPE_BUFFER_SIZE = 6009;
const DWORD REBOOT_INFO_PIPE_TIMEOUT_MS = 5000;

// Process-wide state of the installing instance. Created before the threads
// start; no lock guards it.
extern HINSTANCE g_hInstance;
extern HANDLE g_hInstallThread;
extern HANDLE g_hSpyRegistryThread;
extern HANDLE g_hStopSpyRegistryEvent;
extern HANDLE g_hExitWindowsEvent;
extern HANDLE g_hPhaseUnpackEvent;
extern HANDLE g_hPhaseInstallEvent;
extern HANDLE g_hPhaseCleanupEvent;
extern HANDLE g_hPhaseInstallOkEvent;
extern HANDLE g_hQueryRebootEvent;
extern HANDLE g_hRebootCountdownOldEvent;
extern HANDLE g_hRebootCountdownEvent;
extern HANDLE g_hGUICloseEvent;
extern HANDLE g_hRebootInfoPipe;  // INVALID_HANDLE_VALUE until created
// The GUI child's state: written by the install thread and, through
// CheckGUIState, by the registry-watch thread; read and written only under
// g_GUIProcessLock.
extern CRITICAL_SECTION g_GUIProcessLock;
extern PROCESS_INFORMATION g_GUIProcessInfo;
// Holds g_GUIProcessLock for its lifetime.
class GUIProcessLockGuard {
public:
    GUIProcessLockGuard() { EnterCriticalSection(&g_GUIProcessLock); }
    ~GUIProcessLockGuard() { LeaveCriticalSection(&g_GUIProcessLock); }
    GUIProcessLockGuard(const GUIProcessLockGuard&) = delete;
    GUIProcessLockGuard& operator=(const GUIProcessLockGuard&) = delete;
};
extern bool g_bGUIProcessStarted;
extern bool g_bNoActiveUser;
extern bool g_bSessionEnding;
extern bool g_bPassSetupResult;
