// The GUI child: a second launcher in the user's session that shows the
// progress dialog through the installation's phases and then the restart
// window, driven by the installing instance's named events and the
// reboot-information pipe. It only waits on the events.
#pragma once

#include "RebootHandling.h"

#include <windows.h>

// Opens every event of the list ("Global\" + the name with the run's suffix,
// synchronise access) into the array; true when all opened. A failed one
// stays null.
bool initWaitList(const char* const (&names)[4], HANDLE (&handles)[4]);
bool initWaitList(const char* const (&names)[5], HANDLE (&handles)[5]);
void closeWaitList(HANDLE (&handles)[4]);
void closeWaitList(HANDLE (&handles)[5]);

// Follows the phases until TOVRIN_PHASE_INSTALL_OK or TOVRIN_GUI_CLOSE.
// Non-zero when the events opened and no wait failed.
int RunProgressGUI(HINSTANCE hInstance, bool bQuiet);

// Reads the restart settings from the pipe and shows the restart window the
// installing instance asks for. Returns the countdown dialog's result, or 0.
int RunRebootGUI(HINSTANCE hInstance, HANDLE hPipe);

// True when the process at the server end of the pipe is this process's
// parent (the installing launcher).
bool IsPipeServerParent(HANDLE hPipe);

// Reads the restart settings: waits until the installing instance has
// written the whole message or closed the pipe. True with the whole message.
bool ReadRebootPipeMessage(HANDLE hPipe, RebootPipeMessage* pMessage);
