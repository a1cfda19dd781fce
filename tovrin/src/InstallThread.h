// The install thread: one installation from the installation semaphore to
// the closing of the hidden window, and the routines only it uses (unpack
// folder, package copy, folder cleaning, logon-script checks, the management
// agent's service).
#pragma once

#include <windows.h>

// Name of the unpack folder below the temporary (or Windows) folder.
#define UNPACK_DIR_NAME "IHTEMP"
// The management agent's service and its key.
#define QVMA_SERVICE_NAME "QVMA"
#define QVMA_SERVICE_KEY "SYSTEM\\CurrentControlSet\\Services\\QVMA"

// Thread procedure; the argument is the hidden window. Returns the result
// code as the thread's exit code.
unsigned __stdcall RunInstall(void* pInvisibleWnd);

// Sets g_CommandLineArgs.szUnpackDir and makes sure the folder exists:
// non-zero when it does afterwards. An IHTEMP folder left by an earlier run
// is kept as it is; the install thread empties it once it holds the
// installation semaphore.
int CreateUnpackDir();

// Copies the package into the unpack folder: 0, 503 (disk full) or 1005.
int CopyPackageToUnpackDir();
// Deletes the package copy from the unpack folder.
void DeletePackageFromUnpackDir();
// File name of the package copy (empty until a copy succeeded).
const char* GetCopiedPackageName();

// Deletes every file and sub-folder below the folder and keeps the folder.
// Links (reparse points) are removed themselves, never followed; a folder
// that is itself a link is replaced by an empty real folder. Changes the
// process's current folder while it runs.
void EmptyDirectory(const char* pszDir);

// 0, 1003 (no administrator rights) or 1004 (the agent is installed, no /F).
int CheckQVMAPresenceAndAdminRights();
// The service control manager opens with the right to create services.
bool HasAdminRights();
// The agent's service key cannot be opened for reading.
bool IsQVMAAbsent();
// Starts the agent's service and polls it every 500 ms; true when it runs
// at the end. 0xFFFFFFFF polls without end.
bool StartQVMA(DWORD dwTimeOut);

// Called with a step's name at a few steps of the install thread ("semaphore",
// "copy", "unpack", "install", "report", "hold", "fault report") and of the
// registry-watch thread ("watch"); null in the launcher. Test builds of the
// launcher use it to fault on the install thread.
extern void (*g_pfnInstallStepProbe)(const char* pszStep);
