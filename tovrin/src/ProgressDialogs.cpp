/*
 * Runs two modal dialogs on the interactive desktop, steered through state at file scope. The
 * countdown blocks its caller: the entry function fills g_CountDown, switches window station and
 * desktop, and a one-second timer drives updateTime until the time is up, the user asks for the
 * restart or the session ends. The progress dialog runs in a thread of its own; another thread
 * waits for the window handle in g_Progress and then steers the dialog with messages. A thread has
 * to enter the desktop before it creates its dialog and can leave it only once the dialog is gone.
 */
#include "ProgressDialogs.h"

#include "Localization.h"
#include "ToastNotifications.h"
#include "resource.h"

#include <qvlogging/LogStatement.h>

#include <cstdio>
#include <cstring>
#include <ctime>

// Starts with no event, no armed timer and no window; onCountDownInit fills in the event and the
// window.
ToastLink g_ToastLink = {NULL, 0, NULL};

namespace {

const ACCESS_MASK WINSTA_ACCESS = 0x37F;
const ACCESS_MASK DESKTOP_ACCESS = 0x1FF;
// Together with PROGRESS_WAIT_MS the limit for the progress window to appear: 30 waits of 1000 ms,
// 30 s.
const int PROGRESS_WAIT_ATTEMPTS = 30;
const DWORD PROGRESS_WAIT_MS = 1000;
const int LOCAL_TEXT_SIZE = 1000;
// Sent to the progress dialog by another thread: end the dialog on its own thread.
const UINT WM_APP_PROGRESS_END = WM_APP + 1;

// Written by TOVRIN_ShowCountDownDialog, read by the dialog procedure.
struct CountDownState {
    BYTE bContinueAfterRestart;
    // Seconds since 1970 from _time64. The remaining time is worked out from this start on each
    // tick, so late or lost timer messages do not stretch the countdown.
    __int64 tStart;
    __int64 tLength;  // 0 or less: no countdown
    // Set by the Minimize button and cleared by the restore command; decides whether updateTime
    // writes the time into the caption or into the label.
    volatile BYTE bMinimized;
    char szNotice[COUNTDOWN_TEXT_SIZE];
    char szMessage[COUNTDOWN_TEXT_SIZE];
};
CountDownState g_CountDown;

// Module of the dialog templates and icons; shared by both dialogs.
HINSTANCE g_hDialogInstance = NULL;

struct ProgressState {
    // Owned here and kept after the thread has ended, until the next start closes it.
    HANDLE hThread;
    volatile HWND hWnd;       // recorded at WM_INITDIALOG, cleared when it goes
    HWND hPreviousForeground; // given the foreground back when the dialog shows
};
ProgressState g_Progress = {NULL, NULL, NULL};

// Bounded copy that never cuts: a text that does not fit leaves the target empty.
void copyText(char* pszTarget, size_t nSize, const char* pszSource) {
    // The length must be below nSize to leave room for the terminator: with 6000 bytes a text of
    // 5999 characters is copied, one of 6000 gives an empty string. A null source gives an empty
    // string too.
    pszTarget[0] = '\0';
    if (pszSource != NULL && strlen(pszSource) < nSize)
        strcpy(pszTarget, pszSource);
}

void setItemText(HWND hDlg, int nControl, UINT uStringId) {
    LocalizeWindowText(GetDlgItem(hDlg, nControl), uStringId);
}

HICON moduleIcon(int nId) {
    // LoadIcon returns a shared icon, so no caller destroys the result.
    return LoadIconA(g_hDialogInstance, MAKEINTRESOURCEA(nId));
}

void killReshowTimer(HWND hDlg) {
    if (g_ToastLink.uReshowTimer != 0) {
        KillTimer(hDlg, TOAST_RESHOW_TIMER);
        g_ToastLink.uReshowTimer = 0;
    }
}

// The dialog waits a few seconds at most for the last toast to report back.
// An event the toast library may still set stays open.
void waitForToastAndClose() {
    // Without an event there is nothing to wait for, and the dialog goes on at once.
    if (g_ToastLink.hToastEvent != NULL) {
        if (WaitForSingleObject(g_ToastLink.hToastEvent, TOAST_EVENT_WAIT_MS) != WAIT_OBJECT_0) {
            QV_LOG(4, "CountDownDialogProc") << "CountDownDialog: the toast has not reported back within "
                                             << TOAST_EVENT_WAIT_MS << " ms";
            return;
        }
        // Clearing the handle makes a second call return at once, for instance when WM_ENDSESSION
        // follows WM_CLOSE, and lets the next dialog create a fresh event.
        CloseHandle(g_ToastLink.hToastEvent);
        g_ToastLink.hToastEvent = NULL;
    }
}

BOOL onCountDownInit(HWND hDlg) {
    SendDlgItemMessageA(hDlg, IDC_COUNTDOWN_WARNING_ICON, STM_SETICON,
                        reinterpret_cast<WPARAM>(LoadIconA(NULL, IDI_WARNING)), 0);
    PostMessageA(hDlg, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(moduleIcon(IDI_COUNTDOWN_SMALL)));
    // No Close button in the caption.
    SetClassLongPtrA(hDlg, GCL_STYLE, CS_NOCLOSE);
    LocalizeWindowText(hDlg, IDS_COUNTDOWN_TITLE);
    setItemText(hDlg, IDC_COUNTDOWN_TEXT,
                g_CountDown.bContinueAfterRestart ? IDS_COUNTDOWN_TEXT_CONTINUE : IDS_COUNTDOWN_TEXT);
    setItemText(hDlg, IDC_COUNTDOWN_FRAME, IDS_COUNTDOWN_MESSAGE_FRAME);
    setItemText(hDlg, IDC_COUNTDOWN_TIME_CAPTION, IDS_COUNTDOWN_TIME_CAPTION);
    setItemText(hDlg, IDC_COUNTDOWN_MINIMIZE, IDS_COUNTDOWN_MINIMIZE);
    setItemText(hDlg, IDC_COUNTDOWN_RESTART_NOW, IDS_COUNTDOWN_RESTART_NOW);
    SetDlgItemTextA(hDlg, IDC_COUNTDOWN_NOTICE, g_CountDown.szNotice);
    SetDlgItemTextA(hDlg, IDC_COUNTDOWN_MESSAGE, g_CountDown.szMessage);
    CenterDialogWindow(hDlg);
    // Only the stacking order changes; the zero position and size are ignored because of the two
    // flags.
    SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // The timer also runs when there is no countdown, since updateTime then still flashes a
    // minimized dialog.
    SetTimer(hDlg, COUNTDOWN_TICK_TIMER, COUNTDOWN_TICK_MS, NULL);
    // The first call fills the label at once instead of a second later. Its result is not used
    // here: ending the dialog is left to the WM_TIMER branch.
    if (g_CountDown.tLength > 0) {
        updateTime(hDlg);
    } else {
        EnableWindow(GetDlgItem(hDlg, IDC_TIMELABEL), FALSE);
        EnableWindow(GetDlgItem(hDlg, IDC_COUNTDOWN_TIME_CAPTION), FALSE);
    }
    SetForegroundWindow(hDlg);
    // An event left open by an earlier wait that timed out is used again. A new one is auto-reset
    // and starts unsignalled, so one successful wait uses up one signal.
    if (g_ToastLink.hToastEvent == NULL)
        g_ToastLink.hToastEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
    // Window and event have to be in g_ToastLink before the toast is shown, because the toast
    // callbacks work with them.
    g_ToastLink.hToastWnd = hDlg;
    ShowRebootToast();
    return TRUE;
}

// The interactive window station and its desktop, entered for a dialog and
// left afterwards.
struct DesktopSwitch {
    // The two old handles are borrowed from the process and the thread and must not be closed.
    // hStation and hDesktop are opened for the switch and have to be closed after it. There is no
    // destructor, so each path has to undo the switch itself.
    HWINSTA hOldStation = NULL;
    HDESK hOldDesktop = NULL;
    HWINSTA hStation = NULL;
    HDESK hDesktop = NULL;
};

}  // namespace

// Blocks until the dialog ends and passes on its end code. All texts and times go into g_CountDown
// first, because the dialog procedure gets no parameter and reads them from WM_INITDIALOG on.
int TOVRIN_ShowCountDownDialog(HINSTANCE hInstance, int nSeconds, bool bForcedRestart,
                               bool bContinueAfterRestart, const char* pszMessage) {
    const char* const F = "TOVRIN_ShowCountDownDialog";
    QV_LOG(4, F) << "TOVRIN_ShowCountDownDialog()";

    if (pszMessage != NULL && pszMessage[0] != '\0')
        copyText(g_CountDown.szMessage, sizeof g_CountDown.szMessage, pszMessage);
    else
        localize(IDS_DEFAULT_MESSAGE, g_CountDown.szMessage, sizeof g_CountDown.szMessage);
    g_hDialogInstance = hInstance;
    g_CountDown.bContinueAfterRestart = bContinueAfterRestart ? 1 : 0;
    g_CountDown.tStart = _time64(NULL);
    g_CountDown.tLength = nSeconds;
    g_CountDown.bMinimized = 0;
    // Zero seconds outranks a forced restart: with nSeconds 0 and bForcedRestart true the notice
    // is the one for no countdown. bForcedRestart has no effect beyond this choice of text.
    const UINT uNotice = nSeconds == 0 ? IDS_NOTICE_NO_COUNTDOWN
                                       : (bForcedRestart ? IDS_NOTICE_FORCED : IDS_NOTICE_NORMAL);
    localize(uNotice, g_CountDown.szNotice, sizeof g_CountDown.szNotice);

    DesktopSwitch ds;
    ds.hOldStation = GetProcessWindowStation();
    if (ds.hOldStation == NULL) {
        QV_LOG(4, F) << "  GetProcessWindowStation failed";
        return 0;
    }
    ds.hOldDesktop = GetThreadDesktop(GetCurrentThreadId());
    if (ds.hOldDesktop == NULL) {
        QV_LOG(4, F) << "  GetThreadDesktop failed";
        return 0;
    }
    // When the station cannot be opened, the dialog is still shown on the current desktop. Once it
    // is open, a failure to enter the desktop ends the call with 0.
    ds.hStation = OpenWindowStationA("winsta0", FALSE, WINSTA_ACCESS);
    if (ds.hStation != NULL) {
        // The station comes first, because OpenDesktop looks the name up in the station of the
        // process. The station counts for the whole process, the desktop just for this thread.
        if (!SetProcessWindowStation(ds.hStation)) {
            QV_LOG(4, F) << "  SetProcessWindowStation failed";
        }
        ds.hDesktop = OpenDesktopA("default", 0, FALSE, DESKTOP_ACCESS);
        bool bEntered = false;
        if (ds.hDesktop == NULL) {
            QV_LOG(4, F) << "  hdesk null";
        } else if (!SetThreadDesktop(ds.hDesktop)) {
            QV_LOG(4, F) << "  SetThreadDesktop failed";
        } else {
            bEntered = true;
        }
        if (!bEntered) {
            // The old station goes back first: Windows refuses to close a station that is still
            // assigned to the process.
            SetProcessWindowStation(ds.hOldStation);
            if (ds.hDesktop != NULL)
                CloseDesktop(ds.hDesktop);
            CloseWindowStation(ds.hStation);
            return 0;
        }
    }

    QV_LOG(4, F) << "  Displaying Countdown Dialogbox";
    // DialogBoxParam returns the value given to EndDialog, here 52, 53 or 54. Its own failures are
    // 0 and -1, so no end code may use these two values.
    const INT_PTR nResult = DialogBoxParamA(hInstance, GetLocalizedDialogId(IDD_COUNTDOWN), NULL,
                                            CountDownDialogProc, 0);
    EndMenuProgramWait();
    if (nResult == 0 || nResult == -1) {
        const DWORD dwError = GetLastError();
        QV_LOG(4, F) << "  CreateDialog failed with result == " << nResult << " (" << dwError << ")";
    }

    if (ds.hStation != NULL) {
        // Both assignments are undone before the handles are closed, as a station or desktop still
        // in use cannot be closed. A failed step is logged and the remaining ones still run, so
        // the dialog's result is not lost.
        if (!SetProcessWindowStation(ds.hOldStation)) {
            QV_LOG(4, F) << "  SetProcessWindowStation b2 failed";
        }
        if (!SetThreadDesktop(ds.hOldDesktop)) {
            QV_LOG(4, F) << "  SetThreadDesktop b3 failed";
        }
        if (!CloseWindowStation(ds.hStation)) {
            QV_LOG(4, F) << "  CloseWindowStation b4 failed";
        }
        // Cannot be null here: with an open station the dialog is reached only after the desktop
        // was entered.
        if (!CloseDesktop(ds.hDesktop)) {
            QV_LOG(4, F) << "  CloseDesktop b5 failed";
        }
    }
    return static_cast<int>(nResult);
}

// TRUE tells the dialog manager that the message was handled, FALSE leaves it to the default
// handling. The dialog ends in three places, each with its own code: the restart button, the
// elapsed time and the end of the session.
INT_PTR CALLBACK CountDownDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    const char* const F = "CountDownDialogProc";
    switch (uMsg) {
    case WM_INITDIALOG:
        return onCountDownInit(hDlg);

    case WM_COMMAND:
        QV_LOG(4, F) << "CountDownDialog: WM_COMMAND received";
        switch (LOWORD(wParam)) {
        case IDC_COUNTDOWN_MINIMIZE:
            ShowWindow(hDlg, SW_MINIMIZE);
            // ShowWindow sends no WM_SYSCOMMAND, so the flag has to be set by hand.
            g_CountDown.bMinimized = 1;
            return FALSE;
        case IDC_COUNTDOWN_RESTART_NOW:
            QV_LOG(4, F) << "CountDownDialog: WM_COMMAND: user selected reboot";
            // Stopped before EndDialog, so that no further tick can end the dialog with another
            // code.
            KillTimer(hDlg, COUNTDOWN_TICK_TIMER);
            EndDialog(hDlg, COUNTDOWN_RESTART_NOW);
            return TRUE;
        default:
            return FALSE;  // Escape does nothing
        }

    case WM_SYSCOMMAND:
        QV_LOG(4, F) << "CountDownDialog: WM_SYSCOMMAND received";
        // The system uses the low four bits of the command itself, hence the mask. The caption
        // held the remaining time while the dialog was minimized, so the title is put back. FALSE
        // lets the default handling do the actual restoring.
        if (wParam == SC_MAXIMIZE || (wParam & 0xFFF0) == SC_RESTORE) {
            LocalizeWindowText(hDlg, IDS_COUNTDOWN_TITLE);
            g_CountDown.bMinimized = 0;
        }
        return FALSE;

    case WM_TIMER:
        if (wParam == TOAST_MENU_PROGRAM_TIMER) {
            OnMenuProgramTimer();
            return TRUE;
        }
        if (wParam == TOAST_RESHOW_TIMER) {
            // Windows timers repeat, so this one is killed on its first message to make it fire
            // once. The field is cleared before the toast is shown, so that a timer armed
            // meanwhile stays recorded.
            KillTimer(hDlg, TOAST_RESHOW_TIMER);
            g_ToastLink.uReshowTimer = 0;
            ShowRebootToast();
            return TRUE;
        }
        // Timer messages with other ids have returned above; what arrives here counts as a tick.
        if (updateTime(hDlg)) {
            QV_LOG(4, F) << "CountDownDialog: WM_TIMER: timeout occured";
            KillTimer(hDlg, COUNTDOWN_TICK_TIMER);
            EndDialog(hDlg, COUNTDOWN_TIME_UP);
        }
        return TRUE;

    case WM_INITMENUPOPUP:
        // The high word of lParam is 1 for the window menu and 0 for other menus.
        if (HIWORD(lParam) == 1) {
            QV_LOG(4, F) << "CountDownDialog: WM_INITMENUPOPUP: Menu Close is disabled";
            EnableMenuItem(reinterpret_cast<HMENU>(wParam), 1, MF_BYPOSITION | MF_GRAYED);
        }
        return TRUE;

    case WM_CLOSE:
        QV_LOG(4, F) << "CountDownDialog: WM_CLOSE received";
        // The timer goes first, so that no new toast comes up after the wait. The wait blocks this
        // thread, and with it the dialog, for up to 3 s.
        killReshowTimer(hDlg);
        waitForToastAndClose();
        return TRUE;  // the dialog stays open

    case WM_ENDSESSION:
        if (!wParam) {
            // The end of the session was cancelled: the countdown goes on.
            QV_LOG(4, F) << "CountDownDialog: WM_ENDSESSION message - session goes on";
            return FALSE;
        }
        QV_LOG(4, F) << "CountDownDialog: WM_ENDSESSION message - accepting shutdown";
        killReshowTimer(hDlg);
        waitForToastAndClose();
        EndDialog(hDlg, COUNTDOWN_SESSION_ENDING);
        return FALSE;

    default:
        return FALSE;
    }
}

bool updateTime(HWND hDlg) {
    // Without a countdown the result is false on every tick, so the dialog stays until the user or
    // the end of the session closes it.
    if (g_CountDown.tLength <= 0) {
        if (g_CountDown.bMinimized)
            FlashWindow(hDlg, TRUE);
        return false;
    }
    const __int64 tRemaining = g_CountDown.tLength - (_time64(NULL) - g_CountDown.tStart);
    const int nRemaining = static_cast<int>(tRemaining);
    char szTime[64];
    // Hours, minutes and seconds: 3725 s left give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5,
    // shown as 01:02:05.
    snprintf(szTime, sizeof szTime, "%02d:%02d:%02d", nRemaining / 60 / 60, nRemaining / 60 % 60,
             nRemaining % 60);

    // One minute before the end the dialog draws attention to itself. The restore command is
    // posted, not sent: bMinimized is cleared only after this tick, which therefore still writes
    // the caption below.
    if (tRemaining == 60) {
        if (g_CountDown.bMinimized)
            PostMessageA(hDlg, WM_SYSCOMMAND, SC_RESTORE, 0);
        CenterDialogWindow(hDlg);
        Beep(600, 200);
    }

    if (g_CountDown.bMinimized) {
        char szSuffix[LOCAL_TEXT_SIZE];
        localize(IDS_TO_SHUTDOWN, szSuffix, sizeof szSuffix);
        // Large enough for both parts at full length, so the suffix is never cut.
        char szCaption[sizeof szTime + LOCAL_TEXT_SIZE];
        snprintf(szCaption, sizeof szCaption, "%s%s", szTime, szSuffix);
        SetWindowTextA(hDlg, szCaption);
        FlashWindow(hDlg, TRUE);
    } else {
        if (!SetDlgItemTextA(hDlg, IDC_TIMELABEL, szTime)) {
            const DWORD dwError = GetLastError();
            QV_LOG(4, "updateTime") << "updateTime: IDC_TIMELABEL set failed " << dwError;
        }
        if (tRemaining < 10)
            FlashWindow(hDlg, TRUE);
    }
    // Less than zero counts as well, because a late tick can step over the zero, for instance from
    // 1 to -1.
    return tRemaining <= 0;
}

void CenterDialogWindow(HWND hWnd) {
    RECT rc;
    if (!GetWindowRect(hWnd, &rc))
        return;
    // With a usable screen of 1920 x 1000 and a dialog 400 wide: left = 960 - 200 = 760, top =
    // 500. The metrics are those of the primary monitor.
    const int nLeft = GetSystemMetrics(SM_CXFULLSCREEN) / 2 - (rc.right - rc.left) / 2;
    const int nTop = GetSystemMetrics(SM_CYFULLSCREEN) / 2;
    SetWindowPos(hWnd, NULL, nLeft, nTop, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

int TOVRIN_ShowProgressDialog(HINSTANCE hInstance) {
    QV_LOG(4, "TOVRIN_ShowProgressDialog") << "TOVRIN_ShowProgressDialog";
    g_hDialogInstance = hInstance;
    // A wait of 0 ms only asks whether the thread still runs; WAIT_TIMEOUT means it does. The
    // window may not exist yet then, hence the null test.
    if (g_Progress.hThread != NULL && WaitForSingleObject(g_Progress.hThread, 0) == WAIT_TIMEOUT) {
        if (g_Progress.hWnd != NULL)
            SetForegroundWindow(g_Progress.hWnd);
        return 0;
    }
    if (g_Progress.hThread != NULL)
        CloseHandle(g_Progress.hThread);
    // Cleared before the new thread starts, so that TOVRIN_SetProgressDialogState waits for the
    // new window. If the thread cannot be created, hThread is null and the next call tries again.
    g_Progress.hWnd = NULL;
    g_Progress.hThread = CreateThread(NULL, 0, ShowProgressDialog, NULL, 0, NULL);
    return 0;
}

HANDLE GetProgressDialogThread() {
    // The handle stays owned by this code: the next start closes it once the thread has ended, so
    // a caller must not close it.
    return g_Progress.hThread;
}

DWORD WINAPI ShowProgressDialog(LPVOID) {
    const char* const F = "ShowProgressDialog";
    DesktopSwitch ds;
    ds.hOldStation = GetProcessWindowStation();
    if (ds.hOldStation == NULL) {
        QV_LOG(4, F) << "  GetProcessWindowStation failed";
    }
    ds.hOldDesktop = GetThreadDesktop(GetCurrentThreadId());
    if (ds.hOldDesktop == NULL) {
        QV_LOG(4, F) << "  GetThreadDesktop failed";
    }
    // Every failure here is only logged: the dialog is shown anyway.
    ds.hStation = OpenWindowStationA("winsta0", FALSE, WINSTA_ACCESS);
    if (ds.hStation != NULL) {
        if (!SetProcessWindowStation(ds.hStation)) {
            QV_LOG(4, F) << "  SetProcessWindowStation failed";
        }
        ds.hDesktop = OpenDesktopA("default", 0, FALSE, DESKTOP_ACCESS);
        if (ds.hDesktop == NULL) {
            QV_LOG(4, F) << "  hesk null";
        } else if (!SetThreadDesktop(ds.hDesktop)) {
            QV_LOG(4, F) << "  SetThreadDesktop failed";
        }
    }

    // Taken before the dialog exists, as creating it may change the foreground window.
    g_Progress.hPreviousForeground = GetForegroundWindow();
    const INT_PTR nResult = DialogBoxParamA(g_hDialogInstance, GetLocalizedDialogId(IDD_PROGRESS), NULL,
                                            ProgressDialogProc, 0);
    if (nResult == 0 || nResult == -1) {
        const DWORD dwError = GetLastError();
        QV_LOG(4, F) << "  CreateDialog failed with result == " << nResult << " (" << dwError << ")";
    }
    // From here on a state change waits for a new window instead of sending to one that is gone.
    g_Progress.hWnd = NULL;

    if (ds.hOldStation != NULL && !SetProcessWindowStation(ds.hOldStation)) {
        QV_LOG(4, F) << "  SetProcessWindowStation 2 failed";
    }
    if (ds.hOldDesktop != NULL && !SetThreadDesktop(ds.hOldDesktop)) {
        const DWORD dwError = GetLastError();
        QV_LOG(4, F) << "  SetThreadDesktop 3 failed: " << dwError;
    }
    if (ds.hStation != NULL) {
        if (!CloseWindowStation(ds.hStation)) {
            QV_LOG(4, F) << "  CloseWindowStation 4 failed";
        }
        if (ds.hDesktop != NULL && !CloseDesktop(ds.hDesktop)) {
            const DWORD dwError = GetLastError();
            QV_LOG(4, F) << "  CloseDesktop 5 failed: " << dwError;
        }
    }
    return 0;
}

INT_PTR CALLBACK ProgressDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM) {
    switch (uMsg) {
    case WM_INITDIALOG:
        // From this moment TOVRIN_SetProgressDialogState stops waiting and sends its messages
        // here.
        g_Progress.hWnd = hDlg;
        SendDlgItemMessageA(hDlg, IDC_PROGRESS_ICON, STM_SETICON,
                            reinterpret_cast<WPARAM>(moduleIcon(IDI_PRODUCT)), 0);
        SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        LocalizeWindowText(hDlg, IDS_PROGRESS_TITLE);
        setItemText(hDlg, IDC_PROGRESS_HEADLINE, IDS_PROGRESS_HEADLINE);
        setItemText(hDlg, IDC_PROGRESS_STEP1, IDS_PROGRESS_STEP1);
        setItemText(hDlg, IDC_PROGRESS_STEP2, IDS_PROGRESS_STEP2);
        setItemText(hDlg, IDC_PROGRESS_STEP3, IDS_PROGRESS_STEP3);
        return TRUE;

    case WM_SHOWWINDOW:
        // The dialog does not take the focus from the user.
        if (wParam && g_Progress.hPreviousForeground != NULL) {
            SetForegroundWindow(g_Progress.hPreviousForeground);
            // Given back once; when the dialog is shown again later, the foreground stays as it
            // is.
            g_Progress.hPreviousForeground = NULL;
        }
        return TRUE;

    case WM_APP_PROGRESS_END:
        // The value must differ from 0 and -1, which ShowProgressDialog logs as a failure to
        // create the dialog.
        EndDialog(hDlg, 1);
        return TRUE;

    default:
        return FALSE;  // WM_CLOSE too: the user cannot close the dialog
    }
}

int TOVRIN_SetProgressDialogState(int nState) {
    const char* const F = "TOVRIN_SetProgressDialogState";
    QV_LOG(4, F) << "TOVRIN_SetProgressDialogState";
    int nAttempts = 0;
    // Polls because the dialog thread may still be starting. After the dialog has ended the handle
    // is null as well, so a late call spends the full 30 s here before it returns -1.
    while (g_Progress.hWnd == NULL && nAttempts < PROGRESS_WAIT_ATTEMPTS) {
        Sleep(PROGRESS_WAIT_MS);
        ++nAttempts;
    }
    const HWND hDlg = g_Progress.hWnd;
    if (hDlg == NULL) {
        QV_LOG(4, F) << "Failed to get dialog handle after " << PROGRESS_WAIT_ATTEMPTS << " wait attempts";
        return -1;
    }
    if (nAttempts > 0) {
        QV_LOG(4, F) << "Got dialog handle after " << nAttempts << " wait attempts";
    }

    if (nState == PROGRESS_STATE_DONE) {
        // Returns once the dialog has handled the message, but the thread may still be leaving the
        // desktop. A caller that needs its end waits on GetProgressDialogThread.
        SendMessageA(hDlg, WM_APP_PROGRESS_END, 0, 0);
        return 0;
    }
    if (nState < PROGRESS_STATE_UNPACK || nState > PROGRESS_STATE_CLEANUP)
        return -2;

    static const int kMarkers[] = {IDC_PROGRESS_MARK1, IDC_PROGRESS_MARK2, IDC_PROGRESS_MARK3};
    static const int kTexts[] = {IDC_PROGRESS_STEP1, IDC_PROGRESS_STEP2, IDC_PROGRESS_STEP3};
    // State 2 gives i = 1: the second marker becomes current and its text is enabled, the first
    // marker becomes done and its text is greyed. Only the step directly before is updated, so the
    // states have to come in order.
    const int i = nState - 1;
    SendDlgItemMessageA(hDlg, kMarkers[i], STM_SETICON, reinterpret_cast<WPARAM>(moduleIcon(IDI_STEP_CURRENT)), 0);
    EnableWindow(GetDlgItem(hDlg, kTexts[i]), TRUE);
    if (i > 0) {
        SendDlgItemMessageA(hDlg, kMarkers[i - 1], STM_SETICON,
                            reinterpret_cast<WPARAM>(moduleIcon(IDI_STEP_DONE)), 0);
        EnableWindow(GetDlgItem(hDlg, kTexts[i - 1]), FALSE);
    }
    return 0;
}
