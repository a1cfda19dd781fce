// The installing instance's end after a crash that the install thread's own
// guard does not see: a machine fault on any other thread of the instance
// (the main thread's window procedures, the progress dialog, the
// registry-watch thread), or the install thread gone without its result (a
// stack overflow that the system ends the thread for). Either way the caller
// gets the internal error's result (99, exit code 14), the GUI child and a
// setup program that runs are ended, the installation semaphore is given
// back, and the process ends.
#pragma once

#include <windows.h>

// Right after the crash handler's start, on the main thread: faults of
// threads without a translator end the instance from now on, and so does
// the main thread's end without WinMain's return; until the command line
// has made the instance's kind known (one of the two calls below) a
// fault's end waits for it.
void PrepareCrashEnd();
// The installing instance, once its command line is parsed.
void PrepareInstanceCrashEnd();
// Any other instance (the GUI child, the relaunch under another account, a
// wrong command line): its faults end it as the system ends a process.
void NoCrashEndForThisInstance();

// The install thread, right before its semaphore wait: false when a fault
// was seen before and the crash's end takes the unit (the thread must not).
bool ClaimSemaphoreWait();

// After a crash, with /R: the internal error's values (unless this run's
// were complete), each step run by runStep (a guard; false when the step
// faulted or threw), plainly when that fails again; then their wait.
void ReportCrashValues(bool (*runStep)(void (*step)(void*), void* argument));

// Before each step of the run that starts or writes anything (unpack,
// setup programs, values, clean-up): once a fault has been seen on any
// thread, the run goes no further; the calling thread waits for the end
// after the fault, which ends the process.
void StopIfFaulted();

// The install thread has ended without returning its result.
[[noreturn]] void EndAfterInstallThreadLost(DWORD dwThreadId, DWORD dwThreadExitCode);

// Set by the install thread right before it returns its result.
extern volatile LONG g_lInstallThreadReturned;
// Set by the install thread once its wait for the semaphore is over. After
// a crash elsewhere it goes no further: the crash's end uses the unit.
extern volatile LONG g_lSemaphoreWaitOver;
// Set by the main thread right before WinMain returns.
extern volatile LONG g_lMainThreadReturned;
// Set when the end after a crash has begun.
extern volatile LONG g_lInstanceCrashed;

// Bounds of the end after a crash; tests shorten them. Beyond its own waits
// (the dump's, the values' wait, the processes' ends, the semaphore's), the
// time the end after a crash has, after which the values are written
// plainly and the process ends all the same.
extern DWORD g_dwCrashEndWaitMs;
// A setup program or GUI child that has not ended this long after the
// crash is terminated.
extern DWORD g_dwCrashProcessEndWaitMs;
