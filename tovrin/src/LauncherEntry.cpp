#include "LauncherEntry.h"

#include "CommandLineArgs.h"
#include "CrashHandler.h"
#include "GuiProcess.h"
#include "InstallThread.h"
#include "InstanceCrash.h"
#include "LauncherResult.h"
#include "PackageExtraction.h"
#include "ProcessCreation.h"
#include "ProtectingSemaphore.h"
#include "RebootHandling.h"
#include "Results.h"
#include "UnpackFolder.h"

#include <qvlogging/LogStatement.h>
#include <qvlogging/QvLumoLog.h>
#include <qvtl/Namespace.h>
#include <qvtl/Security.h>
#include <qvtl/Str.h>

#include <process.h>

#include <ctime>
#include <memory>

namespace
{
const DWORD INSTALL_THREAD_POLLS = 10;
const DWORD INSTALL_THREAD_POLL_MS = 500;
// How long the end-of-session handler lets the install thread record its
// result before the handles go.
const DWORD END_SESSION_WAIT_MS = 5000;
// A GUI child that found the reboot-information pipe taken waits this long
// for it before reading the restart settings.
const DWORD PIPE_BUSY_RETRY_MS = 15000;

// A handle of the process-wide state, closed and cleared.
void CloseAndClear(HANDLE& hHandle)
{
    if (hHandle)
    {
        CloseHandle(hHandle);
        hHandle = NULL;
    }
}

// Security of the named events: every account may wait on them; LocalSystem,
// the Administrators and the launcher's own account have full access.
std::string EventSddl()
{
    std::string sddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;WD)";
    const std::string own = OwnAccountSidText();
    if (!own.empty())
        sddl += "(A;;GA;;;" + own + ")";
    return sddl;
}

// The named events in creation order.
struct NamedEvent
{
    const char* pszName;
    HANDLE* phEvent;
};
const NamedEvent g_NamedEvents[] = {
    {TOVRIN_PHASE_UNPACK, &g_hPhaseUnpackEvent},
    {TOVRIN_PHASE_INSTALL, &g_hPhaseInstallEvent},
    {TOVRIN_PHASE_CLEANUP, &g_hPhaseCleanupEvent},
    {TOVRIN_PHASE_INSTALL_OK, &g_hPhaseInstallOkEvent},
    {TOVRIN_QUERY_REBOOT, &g_hQueryRebootEvent},
    {TOVRIN_REBOOT_COUNTDOWN_OLD, &g_hRebootCountdownOldEvent},
    {TOVRIN_REBOOT_COUNTDOWN, &g_hRebootCountdownEvent},
    {TOVRIN_GUI_CLOSE, &g_hGUICloseEvent},
};

// Creates one event through the shared security and name prefix.
class EventCreator
{
public:
    EventCreator(int& nResultCode, const char* pszPrefix) : m_nResultCode(nResultCode), m_pszPrefix(pszPrefix) {}

    void operator()(const NamedEvent& event)
    {
        const std::string name = std::string(m_pszPrefix) + SharedObjectName(event.pszName);
        HANDLE hEvent = NULL;
        DWORD dwError = ERROR_FILENAME_EXCED_RANGE;
        if (name.size() <= static_cast<size_t>(MAX_EVENT_NAME))
        {
            hEvent = CreateEventA(m_security.attributes(), TRUE, FALSE, name.c_str());
            dwError = GetLastError();
            // An event of this run's name that exists already was made by
            // another process, which could set it: never used.
            if (hEvent && dwError == ERROR_ALREADY_EXISTS)
            {
                CloseHandle(hEvent);
                hEvent = NULL;
            }
        }
        if (hEvent)
        {
            ResetEvent(hEvent);
            QV_LOG(4, "WinMain") << "Success create event '" << name << "'";
        }
        else
        {
            QV_LOG(2, "WinMain") << "Error create event '" << name << "', error = " << dwError;
            m_nResultCode = RESULT_INIT_PROCESS_FAILED;
        }
        *event.phEvent = hEvent;
    }

private:
    int& m_nResultCode;
    const char* m_pszPrefix;
    qv::security::SecurityDescriptor m_security{EventSddl()};
};

void Cls_OnClose(HWND hWnd)
{
    QV_LOG(4, "Cls_OnClose") << "Get WM_CLOSE message";
    DestroyWindow(hWnd);
}

void Cls_OnDestroy(HWND)
{
    QV_LOG(4, "Cls_OnDestroy") << "Get WM_DESTROY message";
    PostQuitMessage(0);
}

// The question alone changes nothing: the session may still be kept.
BOOL Cls_OnQueryEndSession(HWND)
{
    QV_LOG(4, "Cls_OnQueryEndSession") << "Got WM_QUERYENDSESSION message";
    return TRUE;
}

void Cls_OnEndSession(HWND, BOOL bEnding)
{
    QV_LOG(4, "Cls_OnEndSession") << "Get WM_ENDSESSION message";
    if (!bEnding)
        return;
    QV_LOG(4, "Cls_OnEndSession") << "The current Windows session is being ended";
    // A setup that runs is no longer waited for; the install thread gets a
    // moment to record its result before the handles go.
    if (g_hExitWindowsEvent)
        SetEvent(g_hExitWindowsEvent);
    if (g_hInstallThread)
        WaitForSingleObject(g_hInstallThread, END_SESSION_WAIT_MS);
    CleanGlobalResources();
    QV_LOG(4, "Cls_OnEndSession") << "Exit from EndSession handler...";
}

void Cls_OnIconEraseBkgnd(HWND, HDC)
{
    QV_LOG(4, "Cls_OnIconEraseBkgnd") << "Get WM_ICONERASEBKGND msg";
}

// The GUI child's whole run; ends the process.
[[noreturn]] void RunGUIChild()
{
    QV_LOG(4, "WinMain") << "GUI's WinMain()";
    // The installing run names its events and its pipe with a suffix of its own.
    g_sharedObjectSuffix = SharedObjectSuffixFromCommandLine(GetCommandLineA());
    const std::string pipeName = SharedObjectName(TOVRIN_PIPE_REBOOT_INFO);
    HANDLE hPipe = CreateFileA(pipeName.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    // A process that connected first holds the pipe's one instance until the
    // installing side drops it: the child tries again before it reads.
    const DWORD dwOpenError = hPipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    int nResult = 0;
    if (RunProgressGUI(g_hInstance, g_CommandLineArgs.bQuiet != 0))
    {
        if (dwOpenError == ERROR_PIPE_BUSY && WaitNamedPipeA(pipeName.c_str(), PIPE_BUSY_RETRY_MS))
            hPipe = CreateFileA(pipeName.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        nResult = RunRebootGUI(g_hInstance, hPipe);
    }
    if (hPipe != INVALID_HANDLE_VALUE)
        CloseHandle(hPipe);
    QV_LOG(4, "WinMain") << "GUI process exiting, return value = " << nResult;
    QvLumoLogClose();
    ExitProcess(static_cast<UINT>(nResult));
}

// The error path reports without an install thread. With /R it writes
// only while it holds the semaphore, as an installation does (a launcher
// that holds it may be holding its values for its caller): it waits for it
// as long as the installation would, then clears an earlier run's values.
void ReportInitFailure(int nResultCode)
{
    std::unique_ptr<CProtectingSemaphore> semaphore;
    if (g_CommandLineArgs.bRegistryKey)
    {
        QV_LOG(4, "WinMain") << "Waiting for the queue semaphore before the results are written";
        semaphore.reset(new CProtectingSemaphore(kInstallSemaphoreName));
        if (IsSemaphoreUnitHeld())
        {
            ClearRegistryResults();
        }
        else
        {
            QV_LOG(3, "WinMain") << "The earlier results are not cleared without the queue semaphore ["
                                 << g_CommandLineArgs.szRegistryKey << "]";
        }
    }
    GetTrapsInfo(nResultCode);
    DisplayResultsToUser(nResultCode);
}

// The message loop, until the quit message. It also watches the install
// thread: one that ended without returning its result (the system ended it
// at a stack overflow) ends the instance as after a crash.
void RunMessageLoop()
{
    HANDLE hThread = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), g_hInstallThread, GetCurrentProcess(), &hThread,
                         SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0))
        hThread = NULL;
    MSG msg;
    for (;;)
    {
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
        {
            if (msg.message == WM_QUIT)
            {
                if (hThread)
                    CloseHandle(hThread);
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        const DWORD dwCount = hThread ? 1 : 0;
        if (MsgWaitForMultipleObjects(dwCount, &hThread, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 && dwCount)
        {
            DWORD dwExitCode = 0;
            GetExitCodeThread(hThread, &dwExitCode);
            if (!g_lInstallThreadReturned)
                EndAfterInstallThreadLost(GetThreadId(hThread), dwExitCode);
            // Ended with its result: its WM_CLOSE ends the loop.
            CloseHandle(hThread);
            hThread = NULL;
        }
    }
}

// Steps 8 to 13 of the installing instance: 0 once the message loop has
// ended, else the failure's result code (the install thread never started).
int RunInstallingInstance()
{
    PrepareInstanceCrashEnd();
    if (!InitArchiveLibrary())
        return RESULT_UNPACK_LIBRARY_FAILED;
    if (!CreateUnpackDir())
        return RESULT_TEMP_DIR_FAILED;

    int nResultCode = RESULT_OK;
    g_hExitWindowsEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (!g_hExitWindowsEvent)
    {
        QV_LOG(2, "WinMain") << "Error create event g_hExitWindowsEvent";
        nResultCode = RESULT_INIT_PROCESS_FAILED;
    }
    g_sharedObjectSuffix = NewSharedObjectSuffix();
    CreateNamedEvents(&nResultCode);
    g_hRebootInfoPipe = CreateRebootInfoPipe();
    if (g_hRebootInfoPipe == INVALID_HANDLE_VALUE)
    {
        DWORD dwError = GetLastError();
        QV_LOG(2, "WinMain") << "Error create named pipe '" << SharedObjectName(TOVRIN_PIPE_REBOOT_INFO)
                             << "', error = " << dwError;
    }
    if (nResultCode != RESULT_OK)
        return nResultCode;

    HWND hWnd = NULL;
    if (InitializeApplication())
        hWnd = CreateWindowA(INVISIBLE_WINDOW_CLASS, "", 0, 0, 0, 0, 0, NULL, NULL, g_hInstance, NULL);
    if (!hWnd)
    {
        DWORD dwError = GetLastError();
        QV_LOG(2, "WinMain") << "Error create window '" << INVISIBLE_WINDOW_CLASS << "', error = " << dwError;
        return RESULT_INIT_PROCESS_FAILED;
    }
    ShowWindow(hWnd, SW_HIDE);
    g_hInstallThread = reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, RunInstall, hWnd, 0, NULL));
    if (!g_hInstallThread)
    {
        QV_LOG(2, "WinMain") << "Error create installation thread";
        DestroyWindow(hWnd);
        return RESULT_INIT_PROCESS_FAILED;
    }

    QV_LOG(4, "WinMain") << "Start Windows Pump...";
    RunMessageLoop();
    QV_LOG(4, "WinMain") << "Exit from Windows Pump...";
    return RESULT_OK;
}
} // namespace

std::string GetLogFileTimeStamp()
{
    time_t now = time(NULL);
    struct tm local;
    if (localtime_s(&local, &now) != 0)
        return std::string();
    char szText[32];
    if (strftime(szText, sizeof szText, "%Y-%m-%d %H-%M-%S", &local) == 0)
        return std::string();
    return szText;
}

bool InitializeApplication()
{
    WNDCLASSA wc = {};
    wc.style = 0;
    wc.lpfnWndProc = InvisibleWndProc;
    wc.hInstance = g_hInstance;
    wc.lpszClassName = INVISIBLE_WINDOW_CLASS;
    if (RegisterClassA(&wc))
        return true;
    DWORD dwError = GetLastError();
    QV_LOG(2, "InitializeApplication") << "Error register window class '" << INVISIBLE_WINDOW_CLASS
                                       << "', error = " << dwError;
    return false;
}

LRESULT CALLBACK InvisibleWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_CLOSE:
        Cls_OnClose(hWnd);
        return 0;
    case WM_DESTROY:
        Cls_OnDestroy(hWnd);
        return 0;
    case WM_QUERYENDSESSION:
        return MAKELRESULT(Cls_OnQueryEndSession(hWnd), 0);
    case WM_ENDSESSION:
        Cls_OnEndSession(hWnd, static_cast<BOOL>(wParam));
        return 0;
    case WM_ICONERASEBKGND:
        Cls_OnIconEraseBkgnd(hWnd, reinterpret_cast<HDC>(wParam));
        return 0;
    default:
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
}

int GetExitCodeFromInstallThread()
{
    if (!g_hInstallThread)
        return RESULT_SETUP_PROCESS_FAILED;
    DWORD dwExitCode = STILL_ACTIVE;
    for (DWORD nWait = 0;; ++nWait)
    {
        if (!GetExitCodeThread(g_hInstallThread, &dwExitCode))
            return RESULT_SETUP_PROCESS_FAILED;
        if (dwExitCode != STILL_ACTIVE)
            break;
        if (nWait == INSTALL_THREAD_POLLS)
        {
            QV_LOG(2, "GetExitCodeFromInstallThread")
                << "Can't get exit code from install thread. Set it to Trap_QVMA_errorRunningInstallProcess";
            return RESULT_SETUP_PROCESS_FAILED;
        }
        Sleep(INSTALL_THREAD_POLL_MS);
    }
    QV_LOG(4, "GetExitCodeFromInstallThread") << "Exit code from RunInstall() thread == "
                                              << static_cast<int>(dwExitCode);
    return static_cast<int>(dwExitCode);
}

void CleanGlobalResources()
{
    CloseAndClear(g_hInstallThread);
    CloseAndClear(g_hSpyRegistryThread);
    for (const NamedEvent& event : g_NamedEvents)
        CloseAndClear(*event.phEvent);
    CloseAndClear(g_hExitWindowsEvent);
    CloseAndClear(g_hStopSpyRegistryEvent);
    if (g_hRebootInfoPipe != INVALID_HANDLE_VALUE)
    {
        CloseHandle(g_hRebootInfoPipe);
        g_hRebootInfoPipe = INVALID_HANDLE_VALUE;
    }
    ReleaseTrapInfo();
    if (g_hInstance)
    {
        UnregisterClassA(INVISIBLE_WINDOW_CLASS, g_hInstance);
        g_hInstance = NULL;
    }
    QV_LOG(4, "CleanGlobalResources") << "Global resources is cleaned";
}

void CreateNamedEvents(int* pnResultCode)
{
    EventCreator create(*pnResultCode, IsAccountSwitch() ? TOVRIN_GLOBAL_PREFIX : "");
    for (const NamedEvent& event : g_NamedEvents)
        create(event);
}

int LauncherWinMain(HINSTANCE hInstance)
{
    const std::string ns = qv::str::unicodeToUtf8(getModuleNamespace(NULL));
    const std::string file = "tovrin_" + GetLogFileTimeStamp();
    QvLumoLogInitNsA(ns.c_str(), "Pellacor/tovrin", file.c_str(), 4, 0);
    QvLumoLogA(4, "Binary version: %d.%d.%d.%d, compilation time: %s %s", TOVRIN_VERSION_MAJOR,
               TOVRIN_VERSION_MINOR, TOVRIN_VERSION_BUILD, 0, __DATE__, __TIME__);

    g_CommandLineArgs = CommandLineArgs();
    g_hInstance = hInstance;
    InitCrashHandler(NULL, TOVRIN_DEBUG_KEY);
    PrepareCrashEnd();

    int nResultCode = RESULT_OK;
    if (g_pfnInstallStepProbe)
        g_pfnInstallStepProbe("parse");
    const bool bParsed = g_CommandLineArgs.Parse(GetCommandLineA());
    // The GUI child's line names no run mode: it only shows and never reports.
    if (g_CommandLineArgs.bGUIProcess)
    {
        NoCrashEndForThisInstance();
        RunGUIChild();
    }
    if (!bParsed)
    {
        NoCrashEndForThisInstance();
        nResultCode = RESULT_WRONG_PARAMETERS;
        DisplayResultsToUser(nResultCode);
    }

    QV_LOG(4, "WinMain") << "WinMain()";
    int nExitCode = RESULT_WRONG_PARAMETERS;
    if (nResultCode == RESULT_OK && g_CommandLineArgs.bUser && g_CommandLineArgs.bPassword)
    {
        NoCrashEndForThisInstance();
        DWORD dwRelaunchExitCode = 0;
        CreateProcessUnderNewUserAccount(g_CommandLineArgs.szUser, g_CommandLineArgs.szPassword,
                                         &dwRelaunchExitCode);
        // The relaunched instance has the password: this one needs it no longer.
        SecureZeroMemory(g_CommandLineArgs.szPassword, sizeof g_CommandLineArgs.szPassword);
        QV_LOG(4, "WinMain") << "Exit code: " << dwRelaunchExitCode;
        // The caller gets the outcome of the installation that ran.
        nExitCode = static_cast<int>(dwRelaunchExitCode);
    }
    else if (nResultCode == RESULT_OK)
    {
        nResultCode = RunInstallingInstance();
        if (nResultCode != RESULT_OK)
            ReportInitFailure(nResultCode);
        else
            nResultCode = GetExitCodeFromInstallThread();
        nExitCode = TranslateExitCode(nResultCode);
        CleanGlobalResources();
    }

    QV_LOG(4, "WinMain") << "Exit from WinMain()...";
    CloseCrashHandler();
    g_lMainThreadReturned = 1;
    return nExitCode;
}
