// The restart that a setup asks for: the request in the setup handshake key,
// the restart settings sent to the GUI child through the reboot-information
// pipe, the restart windows and the restart itself.
#pragma once

#include <windows.h>

// TOVRIN_REQUEST_REBOOT as the setup writes it.
const int REBOOT_REQUEST_FAILED = -1;
const int REBOOT_REQUEST_NONE = 0;
const int REBOOT_REQUEST_FORCED = 1;
const int REBOOT_REQUEST_USER_NOTIFIED = 2;

// RebootExt of the product settings file.
const int REBOOT_EXT_NO_COUNTDOWN = 0;
const int REBOOT_EXT_COUNTDOWN = 2;
const int REBOOT_EXT_COUNTDOWN_FORCED = 3;

const int REBOOT_MIN_COUNTDOWN_SECONDS = 30;
const int REBOOT_OLD_COUNTDOWN_SECONDS = 60;

// The boot state when no window can be shown: restart in mode 1.
const int BOOT_STATE_NO_WINDOW = 55;

// Restart modes of Reboot.
const int REBOOT_MODE_NORMAL = 1;  // applications may delay or refuse
const int REBOOT_MODE_FORCED = 2;  // applications are closed by force

const int REBOOT_MESSAGE_SIZE = 6000;  // the restart message buffer, terminator included

// The one message of the reboot-information pipe: 6013 bytes, little-endian.
#pragma pack(push, 1)
struct RebootPipeMessage {
    INT32 nRebootExt;
    INT32 nRebootTime;     // seconds
    INT32 nResultCode;
    char szUserMsg[6001];  // zero-terminated, zero-filled; the last byte is always 0
};
#pragma pack(pop)
static_assert(sizeof(RebootPipeMessage) == 6013, "reboot pipe message layout");

// Creates the server end of "\\.\pipe\TOVRIN_PIPE_REBOOT_INFO" with the run's
// suffix (first instance, outbound, overlapped, byte mode, local clients
// only). Only SYSTEM and, for reading, the launcher's own account may open
// it; the GUI child's user is added by AllowRebootInfoPipeReader.
// INVALID_HANDLE_VALUE on failure (the Windows error is kept).
HANDLE CreateRebootInfoPipe();

// Lets the account pReader (the GUI child's user) open the pipe for reading,
// in place of the launcher's own account; SYSTEM keeps its access.
bool AllowRebootInfoPipeReader(HANDLE hPipe, PSID pReader);

enum class PipeSendResult { Written, NoClient, TimedOut, Failed };

// Writes the message once the process dwGUIProcessId has connected: another
// client is dropped and the pipe listens again; waits up to dwClientWaitMs
// (or until the child ends) for the child, and up to dwWriteLimitMs for it to
// read the message.
PipeSendResult SendRebootPipeMessage(HANDLE hPipe, const RebootPipeMessage& message, HANDLE hGUIProcess,
                                     DWORD dwGUIProcessId, DWORD dwClientWaitMs, DWORD dwWriteLimitMs,
                                     DWORD* pdwWritten);

// How long the launcher waits for the GUI child that shows a restart window
// of nSeconds (0 or less: a window without countdown): the countdown and a
// grace period of two minutes, or a day for a window without countdown.
DWORD GuiChildWaitLimitMs(int nSeconds);

// Waits for the GUI child to end, at most dwLimitMs; a child still running
// then is terminated (exit code -1, no decision). Returns its exit code.
int WaitForGuiChild(HANDLE hGUIProcess, DWORD dwLimitMs);

// The restart request of the setup handshake, -1 when it cannot be read.
int GetRebootRequest();

// Acts on the setup's restart request after the installation. szMode is
// "Logon mode" or "Install Only". The request is acted on only when this
// run's install phase ran (bInstallPhaseRan): a request left in the registry
// by an earlier run never restarts the computer; the GUI child then gets the
// settings of a run without a request. With /NoReboot a restart request
// turns a result of 0 into 1006.
void processRebootRequest(int nRebootExt, int nRebootTime, const char* pszUserMsg, int* pnResultCode,
                          const char* pszMode, bool bInstallPhaseRan);

// Sends the restart settings to the GUI child (when there is one) and
// handles the restart; falls back when the restart window cannot be shown.
void HandleShutdown(int nRebootExt, int nRebootTime, const char* pszUserMsg, HANDLE hGUIProcess,
                    int nResultCode);

// False when the restart window could not be shown in the user-notified case.
bool handleShutdownIssues(int nRebootExt, int nRebootTime, const char* pszUserMsg, HANDLE hGUIProcess,
                          int nResultCode);

// The restart box (OK and the warning icon, system-modal, shown on the active
// desktop): texts for result 173 say that the installation goes on.
void ShowRebootQueryBox(int nResultCode);

// Restarts the local computer at once. 0, or -1 for an unknown mode, -2 when
// the process token cannot be opened, -3 when the shutdown privilege cannot
// be enabled.
int Reboot(int nMode);
