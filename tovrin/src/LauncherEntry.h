// The launcher's entry: the process log, the choice between the GUI child,
// the relaunch under another account and the installing instance, the
// process-wide handles, the hidden window with its message loop, and the
// exit code taken from the install thread.
#pragma once

#include "LauncherVersion.h"

#include <windows.h>

#include <string>


// Class of the hidden window.
#define INVISIBLE_WINDOW_CLASS "TOVRN"

// Debug key of the crash handler's dump settings (HKLM).
#define TOVRIN_DEBUG_KEY "SOFTWARE\\Ostrand\\Quovex\\QVSetup\\Debug\\TOVRN"

// The body of WinMain; the command line is the process's own. Returns the
// process exit code.
int LauncherWinMain(HINSTANCE hInstance);

// Local time as "%Y-%m-%d %H-%M-%S"; empty when it cannot be formatted.
std::string GetLogFileTimeStamp();

// Registers the hidden window's class; true on success.
bool InitializeApplication();

LRESULT CALLBACK InvisibleWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// The install thread's exit code, or 303 when it cannot be had.
int GetExitCodeFromInstallThread();

// Closes and clears the process-wide handles and frees the trap
// information; may run more than once.
void CleanGlobalResources();

// Creates the eight named events shared with the GUI child, under the run's
// names; a failed one, or one that exists already (another process made it),
// makes the result 300, the others are still created.
void CreateNamedEvents(int* pnResultCode);
