/*
 * Shows progress and restart windows in step with named events set by another process.
 * RunProgressGUI and RunRebootGUI each open their list through initWaitList, block on it without a
 * timeout, turn the index of the event that fired into dialog calls and close the handles. The
 * restart path first takes its settings from a pipe, and only when the pipe's server is the parent
 * process. An event's position in its list carries meaning, since phase numbers and switch cases
 * are derived from it.
 */
#include "GuiProcess.h"

#include "LauncherResult.h"
#include "ProgressDialogs.h"

#include <qvlogging/LogStatement.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The order decides which event wins when several are set.
const char* const kPhaseEvents[5] = {TOVRIN_GUI_CLOSE, TOVRIN_PHASE_INSTALL_OK, TOVRIN_PHASE_CLEANUP,
                                     TOVRIN_PHASE_INSTALL, TOVRIN_PHASE_UNPACK};
const char* const kRestartEvents[4] = {TOVRIN_GUI_CLOSE, TOVRIN_QUERY_REBOOT, TOVRIN_REBOOT_COUNTDOWN_OLD,
                                       TOVRIN_REBOOT_COUNTDOWN};
// Positions in kRestartEvents. RunRebootGUI adds them to WAIT_OBJECT_0 for its switch, so both
// lists must be reordered together.
enum RestartEventIndex { RESTART_GUI_CLOSE, RESTART_QUERY, RESTART_COUNTDOWN_OLD, RESTART_COUNTDOWN };

// N is deduced from both arrays, so lists of different lengths do not compile. A failed open does
// not stop the loop: each missing event gets its own log line and every slot ends as an open
// handle or null, so closeEvents can be called after a false result too.
template <size_t N>
bool openEvents(const char* const (&names)[N], HANDLE (&handles)[N]) {
    bool bAll = true;
    for (size_t i = 0; i < N; ++i) {
        const std::string fullName = std::string(TOVRIN_GLOBAL_PREFIX) + SharedObjectName(names[i]);
        handles[i] = OpenEventA(SYNCHRONIZE, FALSE, fullName.c_str());
        if (handles[i] == NULL) {
            // Read before the log line, whose own calls could change the last error.
            const DWORD dwError = GetLastError();
            QV_LOG(2, "initWaitList") << "Error create event '" << fullName << "', error = " << dwError;
            bAll = false;
        }
    }
    return bAll;
}

template <size_t N>
void closeEvents(HANDLE (&handles)[N]) {
    for (HANDLE& h : handles) {
        if (h != NULL) {
            CloseHandle(h);
            h = NULL;
        }
    }
}

DWORD parentProcessId() {
    DWORD dwParent = 0;
    const HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 entry = {};
    // Process32First fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    const DWORD dwSelf = GetCurrentProcessId();
    for (BOOL b = Process32First(hSnapshot, &entry); b; b = Process32Next(hSnapshot, &entry)) {
        if (entry.th32ProcessID == dwSelf) {
            dwParent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(hSnapshot);
    return dwParent;
}

// Reads until the buffer is full; false when the pipe fails or closes first.
bool readWhole(HANDLE hPipe, char* pBuffer, DWORD dwSize, DWORD* pdwRead) {
    *pdwRead = 0;
    // A pipe may deliver a message in pieces: of 100 bytes arriving as 60 and 40, the second read
    // starts at offset 60 and asks for 40. A read of zero bytes counts as the end, or the loop
    // could spin without progress.
    while (*pdwRead < dwSize) {
        DWORD dwChunk = 0;
        if (!ReadFile(hPipe, pBuffer + *pdwRead, dwSize - *pdwRead, &dwChunk, NULL) || dwChunk == 0)
            return false;
        *pdwRead += dwChunk;
    }
    return true;
}

}  // namespace

bool initWaitList(const char* const (&names)[4], HANDLE (&handles)[4]) {
    return openEvents(names, handles);
}

bool initWaitList(const char* const (&names)[5], HANDLE (&handles)[5]) {
    return openEvents(names, handles);
}

void closeWaitList(HANDLE (&handles)[4]) {
    closeEvents(handles);
}

void closeWaitList(HANDLE (&handles)[5]) {
    closeEvents(handles);
}

int RunProgressGUI(HINSTANCE hInstance, bool bQuiet) {
    const char* const F = "RunProgressGUI";
    HANDLE hEvents[5] = {};
    int nResult = 1;
    // A missing event does not return here: its null handle makes the first wait, which covers all
    // five, fail at once, and the loop ends before any dialog is shown.
    if (!initWaitList(kPhaseEvents, hEvents)) {
        QV_LOG(2, F) << "Events error";
        nResult = 0;
    }
    bool bDialogShown = false;
    int nPhase = 0;
    for (;;) {
        // A phase reached is no longer waited for: its event stays set.
        const DWORD nWait = 5 - nPhase;
        // The list runs from the last phase to the first, so a shorter count drops the phases
        // already reached. In phase 2 nWait is 3, leaving close, install-ok and clean-up.
        const DWORD dwWait = WaitForMultipleObjects(nWait, hEvents, FALSE, INFINITE);
        if (dwWait >= WAIT_OBJECT_0 + nWait) {
            nResult = 0;
            break;
        }
        const int nIndex = static_cast<int>(dwWait - WAIT_OBJECT_0);
        // Index 4 (unpack) gives phase 1 and index 2 (clean-up) gives 3. As the index is below 5 -
        // nPhase, the phase can only rise, and it may skip phases whose events were set meanwhile.
        const int nNewPhase = nIndex == 0 ? PROGRESS_STATE_DONE : 5 - nIndex;
        QV_LOG(4, F) << "Handled phase change: " << nNewPhase;
        if (nNewPhase != nPhase) {
            nPhase = nNewPhase;
            if (!bQuiet) {
                if (nPhase < PROGRESS_STATE_DONE) {
                    TOVRIN_ShowProgressDialog(hInstance);
                    bDialogShown = true;
                    TOVRIN_SetProgressDialogState(nPhase);
                } else if (bDialogShown) {
                    // Closing a dialog never shown would wait for its window.
                    TOVRIN_SetProgressDialogState(PROGRESS_STATE_DONE);
                }
            }
        }
        if (nPhase == PROGRESS_STATE_DONE)
            break;
    }
    closeWaitList(hEvents);
    return nResult;
}

bool IsPipeServerParent(HANDLE hPipe) {
    ULONG ulServer = 0;
    if (!GetNamedPipeServerProcessId(hPipe, &ulServer))
        return false;
    const DWORD dwParent = parentProcessId();
    // 0 means that the parent was not found, which must not match any server.
    return dwParent != 0 && ulServer == dwParent;
}

bool ReadRebootPipeMessage(HANDLE hPipe, RebootPipeMessage* pMessage) {
    const char* const F = "ReadRebootPipeMessage";
    DWORD dwRead = 0;
    const bool bWhole = readWhole(hPipe, reinterpret_cast<char*>(pMessage), sizeof *pMessage, &dwRead);
    // A message cut short is logged with its byte count but still returns false, leaving the
    // structure partly filled; the caller has to clear it.
    if (bWhole || dwRead > 0) {
        QV_LOG(4, F) << "Reboot info read from the pipe, bytes = " << dwRead;
    } else {
        const DWORD dwError = GetLastError();
        QV_LOG(4, F) << "No reboot info: the pipe is closed, error = " << dwError;
    }
    return bWhole;
}

int RunRebootGUI(HINSTANCE hInstance, HANDLE hPipe) {
    const char* const F = "RunRebootGUI";
    RebootPipeMessage message;
    // Zeros are the settings used when there is no pipe, its server is refused or the message is
    // incomplete.
    memset(&message, 0, sizeof message);

    if (hPipe != NULL && hPipe != INVALID_HANDLE_VALUE) {
        if (!IsPipeServerParent(hPipe)) {
            QV_LOG(2, F) << "The reboot info pipe does not belong to the parent process; not read";
        } else if (!ReadRebootPipeMessage(hPipe, &message)) {
            memset(&message, 0, sizeof message);
        }
    }
    // The text comes from another process and may fill its whole field; this terminator keeps the
    // copy below from reading past it.
    message.szUserMsg[sizeof message.szUserMsg - 1] = '\0';
    char szUserMsg[REBOOT_MESSAGE_SIZE];
    strncpy(szUserMsg, message.szUserMsg, sizeof szUserMsg - 1);
    szUserMsg[sizeof szUserMsg - 1] = '\0';
    QV_LOG(4, F) << "Reboot info: RebootExt=" << message.nRebootExt << ", RebootTime=" << message.nRebootTime
                 << ", result=" << message.nResultCode << ", message=" << szUserMsg;

    HANDLE hEvents[4] = {};
    // Unlike the progress loop, a missing event ends the function here, before any wait.
    if (!initWaitList(kRestartEvents, hEvents)) {
        closeWaitList(hEvents);
        return 0;
    }
    const bool bContinue = message.nResultCode == SETUP_RESULT_CONTINUE_AFTER_REBOOT;
    int nResult = 0;
    const DWORD dwWait = WaitForMultipleObjects(4, hEvents, FALSE, INFINITE);
    switch (dwWait) {
    case WAIT_OBJECT_0 + RESTART_GUI_CLOSE:
        QV_LOG(4, F) << "Reboot wait ended: " << TOVRIN_GUI_CLOSE;
        break;
    case WAIT_OBJECT_0 + RESTART_QUERY:
        QV_LOG(4, F) << "Reboot wait ended: " << TOVRIN_QUERY_REBOOT;
        ShowRebootQueryBox(message.nResultCode);
        break;
    case WAIT_OBJECT_0 + RESTART_COUNTDOWN_OLD:
        QV_LOG(4, F) << "Reboot wait ended: " << TOVRIN_REBOOT_COUNTDOWN_OLD;
        // This event uses a fixed time, the forced mode and no text; of the pipe's settings only
        // the result code counts, through bContinue.
        nResult = TOVRIN_ShowCountDownDialog(hInstance, REBOOT_OLD_COUNTDOWN_SECONDS, true, bContinue, "");
        break;
    case WAIT_OBJECT_0 + RESTART_COUNTDOWN: {
        QV_LOG(4, F) << "Reboot wait ended: " << TOVRIN_REBOOT_COUNTDOWN;
        const bool bCountdown = message.nRebootExt != REBOOT_EXT_NO_COUNTDOWN;
        // A requested time below the minimum is raised to it, while the no-countdown setting
        // passes 0 seconds whatever time was sent.
        const int nSeconds = bCountdown ? std::max<int>(message.nRebootTime, REBOOT_MIN_COUNTDOWN_SECONDS) : 0;
        const bool bForced = bCountdown && message.nRebootExt == REBOOT_EXT_COUNTDOWN_FORCED;
        nResult = TOVRIN_ShowCountDownDialog(hInstance, nSeconds, bForced, bContinue, szUserMsg);
        break;
    }
    default:
        QV_LOG(2, F) << "Reboot wait failed";
        break;
    }
    closeWaitList(hEvents);
    return nResult;
}
