#include "InstanceCrash.h"

#include "CommandLineArgs.h"
#include "CrashHandler.h"
#include "InstallThread.h"
#include "LauncherResult.h"
#include "ProtectingSemaphore.h"
#include "Results.h"
#include "SetupPrograms.h"

#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>

#include <cstring>
#include <memory>

volatile LONG g_lInstallThreadReturned = 0;
volatile LONG g_lSemaphoreWaitOver = 0;
volatile LONG g_lInstanceCrashed = 0;
volatile LONG g_lMainThreadReturned = 0;
DWORD g_dwCrashEndWaitMs = 60000;
DWORD g_dwCrashProcessEndWaitMs = 5000;

namespace
{
// The exit code of the internal error (99 through the exit-code table).
const UINT CRASH_EXIT_CODE = 14;

// What ended the instance: a fault (with the faulting thread) or the
// install thread lost (with its exit code).
struct CrashEnd
{
    EXCEPTION_POINTERS* pFault;
    DWORD dwFaultingThread;
    DWORD dwThreadExitCode;
};

// Runs a step under a guard of its own; false when it faulted or threw.
bool RunStep(void (*step)(void*), void* argument)
{
    try
    {
        RunWithFaultGuard(step, argument);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// A process of this run (setup program or GUI child) by its id: asked to
// end (when it has an event for that), given the bound, then terminated.
// Logs nothing without a line for the termination.
void EndProcessOfRun(DWORD dwProcessId, HANDLE hCloseEvent, DWORD dwWaitMs, const char* pszForceLine)
{
    if (dwProcessId == 0 || dwProcessId == static_cast<DWORD>(-1))
        return;
    HANDLE hProcess = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, dwProcessId);
    if (!hProcess)
        return;
    if (hCloseEvent)
        SetEvent(hCloseEvent);
    if (WaitForSingleObject(hProcess, dwWaitMs) != WAIT_OBJECT_0)
    {
        if (pszForceLine)
        {
            QV_LOG(4, "WinMain") << pszForceLine;
        }
        TerminateProcess(hProcess, 0xFFFFFFFF);
    }
    CloseHandle(hProcess);
}

// Set while the crash's end waits for the semaphore (a wait of the
// installation's own, which the bound of the end does not count).
volatile LONG g_lCrashEndWaitsForUnit = 0;
HANDLE g_hFaultSeenEvent = NULL;

// Who waits for the semaphore's unit of this run: the install thread, or,
// after a fault seen before it began its wait, the crash's end (one atomic
// exchange decides; the other never takes it).
enum : LONG { kNobodyWaits, kInstallThreadWaits, kCrashEndWaits };
volatile LONG g_lUnitWaiter = kNobodyWaits;

// What the command line made of this instance: the installing one, or
// another (the GUI child, the relaunch under another account, a wrong
// command line), whose faults end it as the system ends a process.
enum : LONG { kKindNotKnown, kKindInstalls, kKindOther };
volatile LONG g_lInstanceKind = kKindNotKnown;
HANDLE g_hKindKnownEvent = NULL;

// The main thread, watched for an end without WinMain's return.
HANDLE g_hMainThread = NULL;
DWORD g_dwMainThreadId = 0;

// Whether this instance installs: waited for while the command line is
// parsed, bounded (the main thread may be the one that faulted there).
bool IsInstallingInstance()
{
    if (g_hKindKnownEvent)
        WaitForSingleObject(g_hKindKnownEvent, g_dwCrashProcessEndWaitMs);
    return g_lInstanceKind != kKindOther;
}

// The end that needs nothing but the system: no log, no heap, no lock of
// this program's. What was written of the values stays; else the internal
// error's come (written as any launcher writes them: with the semaphore's
// unit, waited for as the installation waits), with ResultReady, and stand
// their time.
void EndPlainly()
{
    if (!AreResultsComplete())
    {
        if (g_CommandLineArgs.bRegistryKey && !IsSemaphoreUnitHeld())
            TakeSemaphoreUnitPlainly(kInstallSemaphoreName, g_ProtectingSemaphoreTimings.dwWaitMs);
        ReportInternalErrorPlainly();
        MarkResultsReadyPlainly();
    }
    WaitOutResultsHold();
    EndProcessOfRun(g_dwRunningSetupProcessId, NULL, 0, NULL);
    EndProcessOfRun(g_GUIProcessInfo.dwProcessId, g_hGUICloseEvent, 0, NULL);
    GiveBackHeldSemaphores();
}

// Started before the install thread: from the first fault seen on any
// thread, the end after it gets the waits it has (dump, values held, the
// processes' ends) and g_dwCrashEndWaitMs more, not counting a wait for the
// semaphore; past that (a thread holds what the end needs: the process
// heap's lock, the loader's), the plain end, and the process ends. This
// thread was made before any fault: it needs no heap and no loader lock to
// run now.
void EndAfterMainThreadLost();
DWORD WINAPI WatchTheEndAfterACrash(void*)
{
    // The main thread ending without WinMain's return is watched too.
    HANDLE handles[2] = {g_hFaultSeenEvent, g_hMainThread};
    if (WaitForMultipleObjects(g_hMainThread ? 2 : 1, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
    {
        if (g_lMainThreadReturned || !IsInstallingInstance())
            return 0;
        EndAfterMainThreadLost();
    }
    WaitForSingleObject(g_hFaultSeenEvent, INFINITE);
    if (!IsInstallingInstance())
        return 0;
    const ProtectingSemaphoreTimings& t = g_ProtectingSemaphoreTimings;
    const ULONGLONG ullUnitWaitMs = static_cast<ULONGLONG>(t.dwAttempts) * t.dwRetryPauseMs + t.dwWaitMs;
    const ULONGLONG ullBoundMs = static_cast<ULONGLONG>(g_dwCrashDumpWaitMs) + g_ResultPresentation.dwRegistryWait +
                                 2ull * g_dwCrashProcessEndWaitMs + g_dwCrashEndWaitMs;
    const ULONGLONG ullFault = GetTickCount64();
    ULONGLONG ullStart = ullFault;
    for (;;)
    {
        Sleep(250);
        const ULONGLONG ullNow = GetTickCount64();
        if (g_lCrashEndWaitsForUnit && ullNow - ullFault < ullUnitWaitMs)
            ullStart = ullNow;
        if (ullNow - ullStart >= ullBoundMs)
            break;
    }
    EndPlainly();
    TerminateProcess(GetCurrentProcess(), CRASH_EXIT_CODE);
    return 0;
}

// The crash's end, on a thread of its own (a stack of its own, whatever the
// faulting thread has left), each step guarded.
DWORD WINAPI FinishAfterCrash(void* pArgument)
{
    InstallSeTranslator();
    g_lInstanceCrashed = 1;
    CrashEnd& end = *static_cast<CrashEnd*>(pArgument);
    // The report, from the copy of the fault, with the dump when asked for.
    RunStep(
        [](void* p) {
            const CrashEnd& e = *static_cast<const CrashEnd*>(p);
            if (e.pFault)
            {
                std::unique_ptr<SE_Exception> fault(
                    new SE_Exception(e.pFault->ExceptionRecord->ExceptionCode, e.pFault, e.dwFaultingThread));
                QV_LOG(2, "WinMain") << "Thread " << e.dwFaultingThread
                                     << " of the launcher Failed down with SE_Exception, " << fault->report();
            }
            else if (e.dwFaultingThread == g_dwMainThreadId)
            {
                QV_LOG(2, "WinMain") << "The main thread ended before the installation's result was collected";
            }
            else
            {
                QV_LOG(2, "WinMain") << "The install thread ended without its result, exit code == "
                                     << e.dwThreadExitCode;
                // Its fault, when one began before the system ended it.
                EXCEPTION_POINTERS seen = {};
                if (LastFaultSeenOn(e.dwFaultingThread, &seen))
                {
                    std::unique_ptr<SE_Exception> fault(
                        new SE_Exception(seen.ExceptionRecord->ExceptionCode, &seen, e.dwFaultingThread));
                    QV_LOG(2, "RunInstall") << "RunInstall() Failed down with SE_Exception, " << fault->report();
                }
            }
        },
        &end);
    // The caller's values: only while this instance holds the semaphore, as
    // any launcher writes them; waited for as the installation does (by the
    // install thread's own wait while it still waits, else by a wait here).
    std::unique_ptr<CProtectingSemaphore> semaphore;
    if (g_CommandLineArgs.bRegistryKey && !AreResultsComplete() && !IsSemaphoreUnitHeld())
    {
        RunStep(
            [](void* p) {
                QV_LOG(4, "WinMain") << "Waiting for the queue semaphore before the results are written";
                const bool bInstallThreadWaits = InterlockedCompareExchange(&g_lUnitWaiter, kCrashEndWaits,
                                                                            kNobodyWaits) == kInstallThreadWaits;
                g_lCrashEndWaitsForUnit = 1;
                if (!bInstallThreadWaits)
                {
                    static_cast<std::unique_ptr<CProtectingSemaphore>*>(p)->reset(
                        new CProtectingSemaphore(kInstallSemaphoreName));
                    g_lCrashEndWaitsForUnit = 0;
                    return;
                }
                // Its wait, until over or the thread ended (its handle may
                // not be noted yet: it was started a moment ago).
                while (!g_lSemaphoreWaitOver)
                {
                    const HANDLE hThread = g_hInstallThread;
                    if (!hThread)
                        Sleep(100);
                    else if (WaitForSingleObject(hThread, 100) != WAIT_TIMEOUT)
                        break;
                }
                g_lCrashEndWaitsForUnit = 0;
            },
            &semaphore);
        g_lCrashEndWaitsForUnit = 0;
    }
    ReportCrashValues(RunStep);
    // A setup program that runs and the GUI child end, as at the end of a run:
    // a start that began before the fault was seen has noted its process
    // once its lock is passed, and none starts after.
    RunStep(
        [](void*) {
            {
                GUIProcessLockGuard lock;
            }
            EndProcessOfRun(g_dwRunningSetupProcessId, NULL, g_dwCrashProcessEndWaitMs,
                            "Terminating setup process by force");
        },
        nullptr);
    RunStep(
        [](void*) {
            EndProcessOfRun(g_GUIProcessInfo.dwProcessId, g_hGUICloseEvent, g_dwCrashProcessEndWaitMs,
                            "Terminating GUI process by force");
        },
        nullptr);
    // Complete values, the run's own or the crash's, have stood their time.
    WaitOutResultsHold();
    RunStep([](void*) { QV_LOG(4, "WinMain") << "Queue semaphore is given back after the crash"; }, nullptr);
    GiveBackHeldSemaphores();
    RunStep([](void*) { QV_LOG(4, "WinMain") << "Exit from WinMain()..."; }, nullptr);
    return 0;
}

[[noreturn]] void EndInstance(EXCEPTION_POINTERS* pFault, DWORD dwFaultingThread, DWORD dwThreadExitCode)
{
    static CrashEnd end;
    end = CrashEnd{pFault, dwFaultingThread, dwThreadExitCode};
    HANDLE hFinisher = CreateThread(NULL, 1024 * 1024, FinishAfterCrash, &end, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                    NULL);
    // Bounded: the semaphore's own attempts and wait, then the clean-up's.
    const ProtectingSemaphoreTimings& t = g_ProtectingSemaphoreTimings;
    const DWORD dwBound = t.dwAttempts * t.dwRetryPauseMs + t.dwWaitMs + g_dwCrashEndWaitMs;
    if (!hFinisher || WaitForSingleObject(hFinisher, dwBound) != WAIT_OBJECT_0)
        EndPlainly();
    // Nothing of the process's own end runs: a lock that the crashed thread
    // held would hold it.
    TerminateProcess(GetCurrentProcess(), CRASH_EXIT_CODE);
    for (;;)
        Sleep(INFINITE);
}

void OnUntranslatedFault(EXCEPTION_POINTERS* pFault, DWORD dwFaultingThread)
{
    // Another kind of instance ends as the system would end it.
    if (!IsInstallingInstance())
    {
        const DWORD dwCode = pFault->ExceptionRecord->ExceptionCode;
        TerminateProcess(GetCurrentProcess(), dwCode == kAbnormalEndCode ? 3 : dwCode);
    }
    EndInstance(pFault, dwFaultingThread, 0);
}

// The last lines after the main thread's loss, on a thread of its own (the
// lost thread may have held the log's lock: the caller bounds the wait).
DWORD WINAPI FinishAfterMainThreadLost(void* pResultCode)
{
    InstallSeTranslator();
    RunStep(
        [](void* p) {
            QV_LOG(2, "WinMain") << "The main thread ended before the installation's result was collected";
            QV_LOG(4, "GetExitCodeFromInstallThread") << "Exit code from RunInstall() thread == "
                                                      << *static_cast<int*>(p);
            QV_LOG(4, "WinMain") << "Exit from WinMain()...";
        },
        pResultCode);
    return 0;
}

// The main thread ended without WinMain's return (ExitThread in a window
// procedure, ended from outside): nothing would end the process. The
// install thread's run goes on to its end, its values standing their hold
// as usual; then the process ends with the run's exit code. Without an
// install thread that returned its result, the end is that after a crash.
// Returns when a fault was seen meanwhile: its end follows.
void EndAfterMainThreadLost()
{
    const HANDLE hInstall = g_hInstallThread;
    HANDLE handles[2] = {g_hFaultSeenEvent, hInstall};
    if (hInstall && WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0)
        return;
    DWORD dwResult = STILL_ACTIVE;
    if (!hInstall || !g_lInstallThreadReturned || !GetExitCodeThread(hInstall, &dwResult))
    {
        NoteFaultSeen();
        EndInstance(nullptr, g_dwMainThreadId, 0);
    }
    static int nResultCode;
    nResultCode = static_cast<int>(dwResult);
    HANDLE hFinisher = CreateThread(NULL, 1024 * 1024, FinishAfterMainThreadLost, &nResultCode,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (hFinisher)
        WaitForSingleObject(hFinisher, g_dwCrashProcessEndWaitMs);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(ExitCodeOfResult(nResultCode)));
}
} // namespace

void ReportCrashValues(bool (*runStep)(void (*step)(void*), void* argument))
{
    bool bReported = false;
    if (!runStep(
            [](void* p) {
                if (g_pfnInstallStepProbe)
                    g_pfnInstallStepProbe("fault report");
                *static_cast<bool*>(p) = ReportInternalError();
            },
            &bReported))
    {
        runStep([](void*) { ReportInternalErrorPlainly(); }, nullptr);
        runStep([](void* p) { *static_cast<bool*>(p) = MarkResultsReadyPlainly(); }, &bReported);
    }
    // The values stand for the caller as long as a run's own do.
    if (bReported)
        Sleep(g_ResultPresentation.dwRegistryWait);
}

void PrepareCrashEnd()
{
    g_dwMainThreadId = GetCurrentThreadId();
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_hMainThread, SYNCHRONIZE,
                         FALSE, 0))
        g_hMainThread = NULL;
    g_hKindKnownEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_hFaultSeenEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (g_hFaultSeenEvent)
    {
        HANDLE hWatch = CreateThread(NULL, 64 * 1024, WatchTheEndAfterACrash, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                     NULL);
        if (hWatch)
        {
            CloseHandle(hWatch);
            SetFaultSeenEvent(g_hFaultSeenEvent);
        }
    }
    SetUntranslatedFaultHandler(OnUntranslatedFault);
}

void PrepareInstanceCrashEnd()
{
    PreparePlainResults();
    g_lInstanceKind = kKindInstalls;
    if (g_hKindKnownEvent)
        SetEvent(g_hKindKnownEvent);
}

void NoCrashEndForThisInstance()
{
    SetUntranslatedFaultHandler(nullptr);
    SetFaultSeenEvent(NULL);
    g_lInstanceKind = kKindOther;
    if (g_hKindKnownEvent)
        SetEvent(g_hKindKnownEvent);
}

bool ClaimSemaphoreWait()
{
    return InterlockedCompareExchange(&g_lUnitWaiter, kInstallThreadWaits, kNobodyWaits) != kCrashEndWaits;
}

void EndAfterInstallThreadLost(DWORD dwThreadId, DWORD dwThreadExitCode)
{
    NoteFaultSeen();
    EndInstance(nullptr, dwThreadId, dwThreadExitCode);
}

void StopIfFaulted()
{
    if (!HasAFaultBeenSeen())
        return;
    // The end after the fault ends the process.
    for (;;)
        Sleep(INFINITE);
}
