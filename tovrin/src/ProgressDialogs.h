// The progress dialog (three steps, run in a thread of its own and driven by
// step numbers) and the restart countdown dialog (modal on the caller's
// thread), both shown on the interactive desktop "winsta0\default".
#pragma once

#include <windows.h>

// End codes of the countdown dialog; 0 or -1 when it could not be shown.
const int COUNTDOWN_SESSION_ENDING = 52;
const int COUNTDOWN_TIME_UP = 53;
const int COUNTDOWN_RESTART_NOW = 54;

const UINT_PTR COUNTDOWN_TICK_TIMER = 24623;  // 0x602F, once a second
const UINT COUNTDOWN_TICK_MS = 1000;
const UINT_PTR TOAST_RESHOW_TIMER = 500;
const UINT TOAST_RESHOW_DELAY_MS = 5000;
// While the start-menu program recreates the product's shortcut: looks
// whether it has ended, so that the toast can follow.
const UINT_PTR TOAST_MENU_PROGRAM_TIMER = 501;
const UINT TOAST_MENU_PROGRAM_POLL_MS = 250;
// The longest the dialog thread waits for the last toast to report back
// when the dialog is closed or the session ends.
const DWORD TOAST_EVENT_WAIT_MS = 3000;

const int PROGRESS_STATE_UNPACK = 1;
const int PROGRESS_STATE_INSTALL = 2;
const int PROGRESS_STATE_CLEANUP = 3;
const int PROGRESS_STATE_DONE = 4;  // the dialog closes

const int COUNTDOWN_TEXT_SIZE = 6000;

// Shared by the countdown dialog and the toast callbacks; the dialog creates
// the toast event. Not locked: the callbacks may run on a thread of the toast
// library.
struct ToastLink {
    HANDLE hToastEvent;          // set when the last toast reported back, or none can be shown
    volatile UINT_PTR uReshowTimer;  // armed timer TOAST_RESHOW_TIMER, 0 when none
    HWND hToastWnd;              // the countdown dialog
};
extern ToastLink g_ToastLink;

// Shows the countdown dialog modally; returns COUNTDOWN_SESSION_ENDING,
// COUNTDOWN_TIME_UP or COUNTDOWN_RESTART_NOW, 0 or -1 when it cannot be
// shown. nSeconds 0: no countdown, the dialog waits for the user.
int TOVRIN_ShowCountDownDialog(HINSTANCE hInstance, int nSeconds, bool bForcedRestart,
                               bool bContinueAfterRestart, const char* pszMessage);

// Starts the progress dialog's thread unless it still runs (then only brings
// the dialog to the front). Does not wait for the window. Returns 0.
int TOVRIN_ShowProgressDialog(HINSTANCE hInstance);

// 1, 2, 3 mark that step as current, 4 closes the dialog. Returns 0, -1 when
// the dialog window did not appear within 30 s, -2 for another state.
int TOVRIN_SetProgressDialogState(int nState);

INT_PTR CALLBACK CountDownDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK ProgressDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
DWORD WINAPI ShowProgressDialog(LPVOID pParam);

// One countdown tick; true when the time is up.
bool updateTime(HWND hDlg);

// Left edge centred on the full screen; the top edge at half its height.
void CenterDialogWindow(HWND hWnd);

// The progress thread's handle (null before the first dialog).
HANDLE GetProgressDialogThread();
