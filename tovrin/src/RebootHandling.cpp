/*
 * Carries out the restart that a setup has asked for. processRebootRequest decides whether the
 * request counts in this run and passes it to HandleShutdown, which writes the settings to the GUI
 * child's pipe before handleShutdownIssues reads the request and signals a restart event. The
 * child's exit code then comes back as the boot state and selects between no restart, a normal one
 * and a forced one. A false result from handleShutdownIssues leads to the fallback in
 * HandleShutdown. The pipe has to exist, with the child's user admitted, before the child opens
 * it, and every wait for the child is bounded.
 */
#include "RebootHandling.h"

#include "CommandLineArgs.h"
#include "InstanceCrash.h"
#include "LauncherResult.h"
#include "Localization.h"
#include "ProgressDialogs.h"
#include "RegistryAndFiles.h"
#include "SetupPrograms.h"
#include "UnpackFolder.h"
#include "WindowsVersion.h"
#include "resource.h"

#include <qvlogging/LogStatement.h>
#include <qvtl/Handle.h>
#include <qvtl/Security.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

const char* const SETUP_KEY = "SOFTWARE\\Ostrand\\Quovex\\QVSetup";
const char* const REQUEST_REBOOT_VALUE = "TOVRIN_REQUEST_REBOOT";
// Pause before a forced request restarts the computer, used after a window has given its decision
// and also when Vista or later has no GUI child.
const DWORD FORCED_REBOOT_DELAY_MS = 20000;
const DWORD USER_NOTIFIED_DELAY_MS = 5000;
// Pause between two attempts in Reboot while the system refuses with an error that may pass.
const DWORD REBOOT_RETRY_MS = 15000;
// A GUI child that has not opened the pipe yet gets this long to do so.
const DWORD PIPE_CLIENT_WAIT_MS = 10000;
// Step of the connect wait in SendRebootPipeMessage: a limit of 10000 ms gives at most 100 pauses
// of this length.
const DWORD PIPE_CLIENT_POLL_MS = 100;
// A countdown window has ended this long after its time has run out (its
// start, the switch of desktops and the last toast's answer included).
const DWORD GUI_CHILD_GRACE_MS = 120000;
// The child reads the message as soon as its phase loop has ended (the
// phase that ends it is set before the write); the longest step before that
// is the wait of up to 30 s for its progress window. One that has not taken
// the message within the grace period is hung or held (it runs as the
// session's user) and gives no decision, like a child past its wait limit.
const DWORD PIPE_WRITE_LIMIT_MS = GUI_CHILD_GRACE_MS;
// A window without countdown waits for the user, but not without end.
const DWORD GUI_CHILD_NO_COUNTDOWN_LIMIT_MS = 24 * 60 * 60 * 1000;
// TerminateProcess only starts the end of a process, so WaitForGuiChild gives it this long before
// it reads the exit code.
const DWORD GUI_CHILD_TERMINATE_WAIT_MS = 5000;

bool isVistaOrLater() {
    return IsWindowsVersionOrLater(6, 0);
}

// Waits for the GUI child that shows a restart window of nSeconds (0: one
// without countdown); its exit code is the boot state.
int waitForGuiProcess(HANDLE hGUIProcess, int nSeconds) {
    return WaitForGuiChild(hGUIProcess, GuiChildWaitLimitMs(nSeconds));
}

// 0 and -1 both mean that no window gave a decision: WaitForGuiChild returns 0 when the exit code
// cannot be had, and -1 (0xFFFFFFFF) for a child that the launcher terminated.
bool isNoBootState(int nState) {
    return nState == 0 || nState == -1;
}

// The access list of the pipe: SYSTEM, and read access for the GUI child's
// user (the launcher's own account, or the session user it starts the child
// as), nobody else.
std::string rebootPipeSddl(const std::string& readerSid) {
    // The P makes the list protected, so no inherited entry can widen it.
    std::string sddl = "D:P(A;;GA;;;SY)";
    // LocalSystem (S-1-5-18) already has full access through the first entry. An empty SID adds
    // nothing and leaves a pipe that SYSTEM alone can open.
    if (!readerSid.empty() && readerSid != "S-1-5-18")
        sddl += "(A;;GR;;;" + readerSid + ")";
    return sddl;
}

// Waits for an overlapped operation on the pipe; cancels it at the limit or
// when the reader's process has ended. True when it completed; false with
// the error (ERROR_TIMEOUT at the limit, ERROR_BROKEN_PIPE for a reader gone).
bool finishPipeIo(HANDLE hPipe, OVERLAPPED* pOverlapped, HANDLE hReader, DWORD dwLimitMs, DWORD* pdwBytes,
                  DWORD* pdwError) {
    // The event comes first because WaitForMultipleObjects reports the lowest signalled index: a
    // write that completed just as the reader ended still counts as completed.
    const HANDLE waits[2] = {pOverlapped->hEvent, hReader};
    const DWORD dwWait = WaitForMultipleObjects(hReader ? 2 : 1, waits, FALSE, dwLimitMs);
    if (dwWait != WAIT_OBJECT_0) {
        // The OVERLAPPED and its buffer belong to the caller and may go away after the return, so
        // the cancelled operation has to be finished first. The TRUE in the next call waits for
        // that, and also catches an operation that completed before the cancel took hold.
        CancelIo(hPipe);
        if (GetOverlappedResult(hPipe, pOverlapped, pdwBytes, TRUE))
            return true;  // completed as it was cancelled
        *pdwError = dwWait == WAIT_OBJECT_0 + 1 ? ERROR_BROKEN_PIPE : ERROR_TIMEOUT;
        return false;
    }
    // The event is already signalled, so this collects the byte count and the final status without
    // waiting.
    if (GetOverlappedResult(hPipe, pOverlapped, pdwBytes, FALSE))
        return true;
    *pdwError = GetLastError();
    return false;
}

// Builds the message on the heap and hands it to SendRebootPipeMessage with the child's process
// ID. The result is not passed on: without a delivered message the restart handling continues, and
// the child's exit code decides.
void sendRebootInfo(int nRebootExt, int nRebootTime, const char* pszUserMsg, int nResultCode,
                    HANDLE hGUIProcess) {
    const char* const F = "HandleShutdown";
    // The parentheses zero the whole structure, so the text is terminated and no leftover memory
    // reaches the other process. At most 5999 bytes of text are copied below; a text of 7000 bytes
    // is cut there and the last two bytes of the field stay 0.
    std::unique_ptr<RebootPipeMessage> message(new (std::nothrow) RebootPipeMessage());
    if (!message) {
        QV_LOG(2, F) << "Memory allocation failed; pipe not used";
        return;
    }
    message->nRebootExt = nRebootExt;
    message->nRebootTime = nRebootTime;
    message->nResultCode = nResultCode;
    if (pszUserMsg != NULL)
        strncpy(message->szUserMsg, pszUserMsg, REBOOT_MESSAGE_SIZE - 1);
    // GetProcessId gives 0 on failure. That matches no client, since SendRebootPipeMessage
    // compares nonzero client IDs only.
    const DWORD dwChildId = GetProcessId(hGUIProcess);
    DWORD dwWritten = 0;
    const PipeSendResult result = SendRebootPipeMessage(g_hRebootInfoPipe, *message, hGUIProcess, dwChildId,
                                                        PIPE_CLIENT_WAIT_MS, PIPE_WRITE_LIMIT_MS, &dwWritten);
    // Only a child that connected but left the message unread is ended here. One that never
    // connected, or whose pipe broke, is left to the later wait.
    if (result == PipeSendResult::TimedOut) {
        // A child that does not take its settings gives no decision.
        QV_LOG(2, F) << "The GUI process did not read the reboot info in time; it gives no decision";
        // The exit code becomes -1, which isNoBootState takes as no decision: a forced request
        // then restarts at once, and a user-notified one goes to the fallback of HandleShutdown.
        TerminateProcess(hGUIProcess, 0xFFFFFFFF);
    }
}

// Step 2 of HandleShutdown: the restart settings go to the GUI child, when
// there is one and the pipe exists.
void sendRebootInfoToChild(int nRebootExt, int nRebootTime, const char* pszUserMsg, int nResultCode,
                           HANDLE hGUIProcess) {
    // Both null and INVALID_HANDLE_VALUE are tested, because CreateRebootInfoPipe reports failure
    // with the latter while a pipe that was never made may be null.
    if (hGUIProcess != NULL && g_hRebootInfoPipe != NULL && g_hRebootInfoPipe != INVALID_HANDLE_VALUE) {
        QV_LOG(4, "HandleShutdown") << "Pipe used";
        sendRebootInfo(nRebootExt, nRebootTime, pszUserMsg, nResultCode, hGUIProcess);
    } else {
        QV_LOG(4, "HandleShutdown") << "Pipe not used";
    }
}

// The GUI child that was started, or null.
HANDLE guiProcess() {
    // The started flag and the process handle are read under one lock, so the handle is not taken
    // from a half-written process record.
    GUIProcessLockGuard lock;
    return g_bGUIProcessStarted ? g_GUIProcessInfo.hProcess : NULL;
}

}  // namespace

// Makes the pipe with the launcher's own account as reader; AllowRebootInfoPipeReader can exchange
// that account later, before the child opens its end.
HANDLE CreateRebootInfoPipe() {
    qv::security::SecurityDescriptor sd(rebootPipeSddl(OwnAccountSidText()));
    if (!sd)
        return INVALID_HANDLE_VALUE;
    const std::string name = SharedObjectName(TOVRIN_PIPE_REBOOT_INFO);
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail when the name is already in use, instead
    // of joining another process's pipe. FILE_FLAG_OVERLAPPED is what allows time limits on
    // connect and write, and WRITE_DAC is the right that AllowRebootInfoPipeReader needs on this
    // handle.
    return CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED | WRITE_DAC,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, REBOOT_INFO_PIPE_BUFFER_SIZE,
        REBOOT_INFO_PIPE_BUFFER_SIZE, REBOOT_INFO_PIPE_TIMEOUT_MS, sd.attributes());
}

// Builds a complete new access list and puts it in place of the old one, so the earlier reader
// loses the right to open the pipe. Handles that are already open keep their access, hence the
// call belongs before the child connects.
bool AllowRebootInfoPipeReader(HANDLE hPipe, PSID pReader) {
    LPSTR pszSid = NULL;
    if (!pReader || !ConvertSidToStringSidA(pReader, &pszSid))
        return false;
    // The text is copied into sddl first, as the string from ConvertSidToStringSidA has to be
    // released with LocalFree.
    const std::string sddl = rebootPipeSddl(pszSid);
    LocalFree(pszSid);
    const qv::security::SecurityDescriptor sd(sddl);
    const PACL pDacl = sd.dacl();
    return pDacl && SetSecurityInfo(hPipe, SE_KERNEL_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, NULL, NULL, pDacl,
                                    NULL) == ERROR_SUCCESS;
}

// Polls for the right client, then makes one overlapped write with a limit. One event serves both
// the connect and the write, which works because the two are never pending together. Needs a pipe
// opened for overlapped use and a process handle that can be waited on.
PipeSendResult SendRebootPipeMessage(HANDLE hPipe, const RebootPipeMessage& message, HANDLE hGUIProcess,
                                     DWORD dwGUIProcessId, DWORD dwClientWaitMs, DWORD dwWriteLimitMs,
                                     DWORD* pdwWritten) {
    const char* const F = "HandleShutdown";
    *pdwWritten = 0;
    const qv::KernelHandle event(CreateEventA(NULL, TRUE, FALSE, NULL));
    if (!event)
        return PipeSendResult::Failed;
    // Reported when the wait ends without any client, since no call has set a more exact error by
    // then.
    DWORD dwError = ERROR_PIPE_LISTENING;
    bool bListening = false;  // a connect is pending after a client was dropped
    OVERLAPPED connect = {};
    connect.hEvent = event.get();
    // Wait for the child to connect; any other client is dropped.
    for (DWORD dwWaited = 0;; dwWaited += PIPE_CLIENT_POLL_MS) {
        // A new pipe instance accepts a client without ConnectNamedPipe, so the first round can
        // ask for the client's process ID straight away. While a connect is pending the question
        // is skipped, and the event tells when somebody has arrived.
        ULONG ulClient = 0;
        if (!bListening && GetNamedPipeClientProcessId(hPipe, &ulClient) && ulClient != 0) {
            if (ulClient == dwGUIProcessId)
                break;
            QV_LOG(2, F) << "Reboot info pipe client " << ulClient << " is not the GUI process "
                         << dwGUIProcessId << "; dropped";
            // After a disconnect the instance takes no client until ConnectNamedPipe is called
            // again. The event is reset before that, so that an old signal is not mistaken for the
            // new connection.
            DisconnectNamedPipe(hPipe);
            ResetEvent(event.get());
            // ERROR_PIPE_CONNECTED means that a client slipped in between the disconnect and this
            // call; the next round checks its ID. Each such round still adds 100 ms to dwWaited,
            // so a stream of wrong clients cannot prolong the loop without end.
            if (ConnectNamedPipe(hPipe, &connect) || GetLastError() == ERROR_PIPE_CONNECTED)
                continue;
            bListening = GetLastError() == ERROR_IO_PENDING;
            if (!bListening)
                dwError = GetLastError();
        }
        // The pending connect has completed. Its result is collected and the next round checks who
        // the client is, as this one may be the wrong process too.
        if (bListening && WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0) {
            DWORD dwIgnored = 0;
            GetOverlappedResult(hPipe, &connect, &dwIgnored, FALSE);
            bListening = false;
            continue;
        }
        // The pause is a wait on the child itself, so its end stops the loop at once instead of
        // after the full limit. A failed wait also differs from WAIT_TIMEOUT and ends the loop.
        if (dwWaited >= dwClientWaitMs || WaitForSingleObject(hGUIProcess, PIPE_CLIENT_POLL_MS) != WAIT_TIMEOUT) {
            // The connect structure and the event live in this function, so a pending connect must
            // be cancelled and finished before they go out of scope.
            if (bListening) {
                DWORD dwIgnored = 0;
                CancelIo(hPipe);
                GetOverlappedResult(hPipe, &connect, &dwIgnored, TRUE);
            }
            QV_LOG(2, F) << "WriteFile (pipe) failed, error = " << dwError;
            return PipeSendResult::NoClient;
        }
    }
    OVERLAPPED write = {};
    write.hEvent = event.get();
    // The event may still be signalled from the connect; without the reset the wait for the write
    // could end before the write has.
    ResetEvent(event.get());
    bool bWritten = WriteFile(hPipe, &message, sizeof message, pdwWritten, &write) != FALSE;
    if (!bWritten) {
        dwError = GetLastError();
        if (dwError == ERROR_IO_PENDING)
            bWritten = finishPipeIo(hPipe, &write, hGUIProcess, dwWriteLimitMs, pdwWritten, &dwError);
    } else {
        // The write finished at once; the byte count is taken from the overlapped result, which is
        // the dependable source for an overlapped handle.
        GetOverlappedResult(hPipe, &write, pdwWritten, FALSE);
    }
    // Only the full 6013 bytes count as sent, because the child would otherwise have an incomplete
    // message.
    if (bWritten && *pdwWritten == sizeof message) {
        QV_LOG(4, F) << "WriteFile (pipe)  ok, bytes written = " << *pdwWritten;
        QV_LOG(4, F) << "RebootExt, RebootTime and UTFUserMsg sent to GUI process";
        return PipeSendResult::Written;
    }
    QV_LOG(2, F) << "WriteFile (pipe) failed, error = " << dwError;
    // Only a child that ran into the limit gives TimedOut, on which sendRebootInfo terminates it.
    // A child that has ended gives ERROR_BROKEN_PIPE and so Failed.
    return dwError == ERROR_TIMEOUT ? PipeSendResult::TimedOut : PipeSendResult::Failed;
}

// Examples: 60 seconds give 60000 + 120000 = 180000 ms; 0 gives 86400000 ms, a day.
DWORD GuiChildWaitLimitMs(int nSeconds) {
    if (nSeconds <= 0)
        return GUI_CHILD_NO_COUNTDOWN_LIMIT_MS;
    // The longest finite wait.
    const DWORD dwMaxSeconds = (INFINITE - 1 - GUI_CHILD_GRACE_MS) / 1000;
    // The cap is 4294847 seconds, which gives 4294967000 ms. Without it a large count would
    // overflow the DWORD or hit INFINITE and wait for ever.
    return std::min(static_cast<DWORD>(nSeconds), dwMaxSeconds) * 1000 + GUI_CHILD_GRACE_MS;
}

int WaitForGuiChild(HANDLE hGUIProcess, DWORD dwLimitMs) {
    if (WaitForSingleObject(hGUIProcess, dwLimitMs) == WAIT_TIMEOUT) {
        QV_LOG(2, "WaitForGuiChild") << "GUI process has not ended within " << dwLimitMs / 1000
                                     << " s; terminating it";
        TerminateProcess(hGUIProcess, 0xFFFFFFFF);
        WaitForSingleObject(hGUIProcess, GUI_CHILD_TERMINATE_WAIT_MS);
    }
    DWORD dwExitCode = 0;
    // STILL_ACTIVE (259) shows up when the child outlived even the termination wait. It is turned
    // into 0, no decision, so that it is not read as a boot state.
    if (!GetExitCodeProcess(hGUIProcess, &dwExitCode) || dwExitCode == STILL_ACTIVE)
        dwExitCode = 0;
    return static_cast<int>(dwExitCode);
}

// A missing key, a missing value and a value whose size is not four bytes all give
// REBOOT_REQUEST_FAILED, on which handleShutdownIssues does not restart.
int GetRebootRequest() {
    const char* const F = "GetRebootRequest";
    QV_LOG(4, F) << "GetRebootRequest()";
    Win32Registry registry = LauncherRegistry();
    LONG lOpen = ERROR_SUCCESS;
    if (!registry.keyExists(RegistryName(SETUP_KEY), KEY_QUERY_VALUE, &lOpen)) {
        QV_LOG(2, F) << "RegOpenKeyEx() return retCode == " << lOpen;
        return REBOOT_REQUEST_FAILED;
    }
    DWORD dwValue = 0;
    DWORD dwSize = 0;
    if (!ReadAnsiValue(registry, SETUP_KEY, REQUEST_REBOOT_VALUE, KEY_QUERY_VALUE, &dwValue, sizeof dwValue,
                       &dwSize) ||
        dwSize != sizeof dwValue)
        return REBOOT_REQUEST_FAILED;
    QV_LOG(4, F) << "GetRebootRequest(): Success";
    return static_cast<int>(dwValue);
}

// Three ways out: no install phase in this run sends at most the settings; /NoReboot only logs the
// request and may change the result code; otherwise HandleShutdown takes over. With /NoReboot
// nothing is written to the pipe.
void processRebootRequest(int nRebootExt, int nRebootTime, const char* pszUserMsg, int* pnResultCode,
                          const char* pszMode, bool bInstallPhaseRan) {
    const char* const F = "processRebootRequest";
    // No restart is asked for after a fault on any thread.
    StopIfFaulted();
    if (!bInstallPhaseRan) {
        QV_LOG(4, F) << pszMode << ": no setup ran in this installation; reboot request not handled";
        // The child still gets its settings, as for a run without a request:
        // it reads them, sees no restart event and ends on the close signal.
        if (!g_CommandLineArgs.bNoReboot)
            sendRebootInfoToChild(nRebootExt, nRebootTime, pszUserMsg, *pnResultCode, guiProcess());
        return;
    }
    if (g_CommandLineArgs.bNoReboot) {
        const int nRequest = GetRebootRequest();
        QV_LOG(4, F) << "Got reboot request: " << nRequest;
        switch (nRequest) {
        case REBOOT_REQUEST_FAILED:
            QV_LOG(4, F) << pszMode << ": Got reboot request: -1 = Failed";
            break;
        case REBOOT_REQUEST_NONE:
            QV_LOG(4, F) << pszMode << ": Got reboot request: 0 = no boot";
            break;
        case REBOOT_REQUEST_FORCED:
            QV_LOG(4, F) << pszMode << ": Forced reboot";
            break;
        case REBOOT_REQUEST_USER_NOTIFIED:
            QV_LOG(4, F) << pszMode << ": User notified reboot";
            break;
        default:
            break;
        }
        // A setup failure keeps its own code (and 173 stays 173).
        if ((nRequest == REBOOT_REQUEST_FORCED || nRequest == REBOOT_REQUEST_USER_NOTIFIED) &&
            *pnResultCode == RESULT_OK) {
            // The code 1006 comes from the launcher and not from the setup, so the flag for
            // passing on the setup's result is cleared together with the change. Example: request
            // 1 with result 0 gives 1006, while request 1 with result 173 leaves both as they are.
            g_bPassSetupResult = false;
            *pnResultCode = RESULT_REBOOT_SUPPRESSED;
        }
        return;
    }
    HandleShutdown(nRebootExt, nRebootTime, pszUserMsg, guiProcess(), *pnResultCode);
}

void HandleShutdown(int nRebootExt, int nRebootTime, const char* pszUserMsg, HANDLE hGUIProcess,
                    int nResultCode) {
    const char* const F = "HandleShutdown";
    QV_LOG(4, F) << "HandleShutdown. RebootExt=" << nRebootExt << ", RebootTime=" << nRebootTime
                 << ", UTFUserMsg=" << pszUserMsg << ", hGUIProcess=" << static_cast<const void*>(hGUIProcess)
                 << ", dwRetCode=" << nResultCode;
    // The settings are sent before any restart event is signalled, because the child needs them to
    // show its window.
    sendRebootInfoToChild(nRebootExt, nRebootTime, pszUserMsg, nResultCode, hGUIProcess);

    if (handleShutdownIssues(nRebootExt, nRebootTime, pszUserMsg, hGUIProcess, nResultCode))
        return;

    QV_LOG(4, F) << "Handling shutdown dialog box thing failed, using alternative behaviour";
    // Reached only for a user-notified request whose window gave no decision. With RebootExt 2 and
    // RebootTime 45 the launcher itself sleeps 45 seconds and restarts normally; with RebootExt 0
    // or RebootTime 0 there is no countdown to sit out.
    if (nRebootTime == 0 || nRebootExt == REBOOT_EXT_NO_COUNTDOWN) {
        QV_LOG(4, F) << "Displaying service msgbox";
        QV_LOG(4, F) << "Signaling reboot";
        SetEvent(g_hQueryRebootEvent);
        if (hGUIProcess != NULL) {
            const int nExitCode = waitForGuiProcess(hGUIProcess, 0);
            QV_LOG(4, F) << "GUI process returned " << nExitCode;
        } else if (!isVistaOrLater()) {
            ShowRebootQueryBox(nResultCode);
        }
        Reboot(REBOOT_MODE_NORMAL);
    } else if (nRebootExt < 0) {
        QV_LOG(4, F) << "No rebooting was needed";
    } else {
        QV_LOG(4, F) << "Sleeping for RebootTime";
        Sleep(static_cast<DWORD>(std::max(nRebootTime, 0)) * 1000);
        QV_LOG(4, F) << "Sleep done,booting now";
        Reboot(REBOOT_MODE_NORMAL);
    }
}

// True means that the request is dealt with, also when that meant no restart: a failed read, no
// request and an unknown value all return true, so the fallback of HandleShutdown does not restart
// for them.
bool handleShutdownIssues(int nRebootExt, int nRebootTime, const char* pszUserMsg, HANDLE hGUIProcess,
                          int nResultCode) {
    const char* const F = "handleShutdownIssues";
    QV_LOG(4, F) << "handleShutdownIssues. RebootExt=" << nRebootExt << ", RebootTime=" << nRebootTime
                 << ", usermsg=" << pszUserMsg << ", hGUIProcess=" << static_cast<const void*>(hGUIProcess)
                 << ", dwRetCode=" << nResultCode;
    const int nRequest = GetRebootRequest();
    QV_LOG(4, F) << "Getting reboot request responded " << nRequest;
    SetTNversionToRegistry(0);

    const bool bContinue = nResultCode == SETUP_RESULT_CONTINUE_AFTER_REBOOT;
    switch (nRequest) {
    case REBOOT_REQUEST_FAILED:
        QV_LOG(4, F) << "Getting reboot request responded -1 = Failed";
        return true;
    case REBOOT_REQUEST_NONE:
        QV_LOG(4, F) << "Getting reboot request responded 0 = no boot";
        return true;

    case REBOOT_REQUEST_FORCED: {
        QV_LOG(4, F) << "Getting reboot request responded 1 = forced reboot";
        QV_LOG(4, F) << "HandleShutdownIssues - Signal reboot countdown, old";
        // The event is set before the wait, as the child shows its window on this signal. The
        // forced case uses the fixed 60 seconds and ignores RebootExt and RebootTime.
        SetEvent(g_hRebootCountdownOldEvent);
        int nBootState;
        if (hGUIProcess != NULL) {
            nBootState = waitForGuiProcess(hGUIProcess, REBOOT_OLD_COUNTDOWN_SECONDS);
            QV_LOG(4, F) << "GUI process returned boot state " << nBootState;
        } else if (isVistaOrLater()) {
            QV_LOG(3, F) << "Booting without user interface...";
            Sleep(FORCED_REBOOT_DELAY_MS);
            Reboot(REBOOT_MODE_NORMAL);
            return true;
        } else {
            nBootState =
                TOVRIN_ShowCountDownDialog(g_hInstance, REBOOT_OLD_COUNTDOWN_SECONDS, true, bContinue, "");
        }
        // A forced request restarts even without a decision. With a usable boot state it waits
        // another 20 seconds first; COUNTDOWN_SESSION_ENDING starts no restart here, because the
        // session is already ending.
        if (isNoBootState(nBootState)) {
            QV_LOG(2, F) << "Failed to obtain bootState: " << nBootState;
            Reboot(REBOOT_MODE_FORCED);
        } else if (nBootState != COUNTDOWN_SESSION_ENDING) {
            Sleep(FORCED_REBOOT_DELAY_MS);
            Reboot(REBOOT_MODE_FORCED);
        }
        return true;
    }

    case REBOOT_REQUEST_USER_NOTIFIED: {
        QV_LOG(4, F) << "Getting reboot request responded 2 = user-notified reboot";
        Sleep(USER_NOTIFIED_DELAY_MS);
        QV_LOG(4, F) << "HandleShutdownIssues - User-notified reboot, RebootExt: " << nRebootExt;
        // Other RebootExt values, such as 1 or a negative one, mean no restart, although the setup
        // asked for one.
        if (nRebootExt != REBOOT_EXT_COUNTDOWN && nRebootExt != REBOOT_EXT_COUNTDOWN_FORCED &&
            nRebootExt != REBOOT_EXT_NO_COUNTDOWN)
            return true;

        const bool bCountdown = nRebootExt != REBOOT_EXT_NO_COUNTDOWN;
        const bool bForced = nRebootExt == REBOOT_EXT_COUNTDOWN_FORCED;
        // The minimum keeps the user's time to save work: RebootTime 10 becomes 30, for which the
        // child is waited on for at most 150 seconds. 0 stands for a window without countdown and
        // selects the limit of a day.
        const int nSeconds = bCountdown ? std::max(nRebootTime, REBOOT_MIN_COUNTDOWN_SECONDS) : 0;
        QV_LOG(4, F) << "Signal reboot countdown";
        SetEvent(g_hRebootCountdownEvent);
        int nBootState;
        if (hGUIProcess != NULL) {
            nBootState = waitForGuiProcess(hGUIProcess, nSeconds);
            QV_LOG(4, F) << "GUI process returned boot state " << nBootState;
        } else if (isVistaOrLater()) {
            if (bCountdown) {
                QV_LOG(3, F) << "Booting without user interface...";
            }
            // Without a child, Vista and later count as having no window instead of no decision,
            // so the fallback is not entered.
            nBootState = BOOT_STATE_NO_WINDOW;
        } else {
            nBootState = TOVRIN_ShowCountDownDialog(g_hInstance, nSeconds, bForced, bContinue, pszUserMsg);
        }
        if (isNoBootState(nBootState)) {
            if (bCountdown) {
                QV_LOG(4, F) << "Failed to call TOVRIN_ShowCountDownDialog";
            }
            // The only false of this function; it sends HandleShutdown to its fallback.
            return false;
        }
        if (nBootState == COUNTDOWN_SESSION_ENDING)
            return true;
        if (bCountdown && nBootState == BOOT_STATE_NO_WINDOW)
            Reboot(REBOOT_MODE_NORMAL);
        Reboot(bForced ? REBOOT_MODE_FORCED : REBOOT_MODE_NORMAL);
        return true;
    }

    default:
        return true;
    }
}

void ShowRebootQueryBox(int nResultCode) {
    const UINT uText =
        nResultCode == SETUP_RESULT_CONTINUE_AFTER_REBOOT ? IDS_REBOOT_BOX_TEXT_CONTINUE : IDS_REBOOT_BOX_TEXT;
    MessageBoxById(NULL, IDS_REBOOT_BOX_CAPTION, uText,
                   MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL | MB_SERVICE_NOTIFICATION);
}

// Enables the shutdown privilege in the process token, then asks Windows for a restart with a
// delay of 0 seconds. The call can block for long, as it repeats the request while certain errors
// last.
int Reboot(int nMode) {
    const char* const F = "Reboot";
    QV_LOG(4, F) << "Reboot()";
    HANDLE hToken = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken))
        return -2;
    TOKEN_PRIVILEGES tp = {};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    const bool bAdjusted = LookupPrivilegeValueA(NULL, "SeShutdownPrivilege", &tp.Privileges[0].Luid) &&
                           AdjustTokenPrivileges(hToken, FALSE, &tp, 0, NULL, NULL);
    // The privilege was enabled in the token itself, so it stays in force after this handle is
    // closed.
    CloseHandle(hToken);
    if (!bAdjusted)
        return -3;
    if (nMode != REBOOT_MODE_NORMAL && nMode != REBOOT_MODE_FORCED)
        return -1;

    const BOOL bForceAppsClosed = nMode == REBOOT_MODE_FORCED;
    for (;;) {
        QV_LOG(4, F) << "InitiateSystemShutdown: restart, force applications closed = " << bForceAppsClosed;
        if (InitiateSystemShutdownA(NULL, NULL, 0, bForceAppsClosed, TRUE))
            return 0;
        const DWORD dwError = GetLastError();
        QV_LOG(2, F) << "InitiateSystemShutdown failed, error = " << dwError;
        // Only these two errors are retried, every 15 seconds and without a limit on attempts; a
        // locked machine, for example, may be unlocked later.
        if (dwError != ERROR_BAD_NETPATH && dwError != ERROR_MACHINE_LOCKED)
            return 0;
        Sleep(REBOOT_RETRY_MS);
    }
}
