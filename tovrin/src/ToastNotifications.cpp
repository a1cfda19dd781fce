/*
 * Shows a reboot toast through functions loaded from qvtn.dll and reports its outcome to a dialog
 * through g_ToastLink, which holds the window, an event and a timer id. ShowRebootToast first
 * looks for a start-menu shortcut carrying the toast's application id; without one it starts
 * qvstm.exe and leaves the toast to OnMenuProgramTimer, so the dialog's thread is not blocked. The
 * toast's end comes back through three delegates, which set the event and arm or stop the reshow
 * timer. A library that could not be loaded still answers calls, with "not active", an empty id or
 * a failure callback. The globals have no lock.
 */
#include "ToastNotifications.h"

#include "RegistryAndFiles.h"
#include "Localization.h"
#include "ProgressDialogs.h"
#include "WindowsVersion.h"
#include "resource.h"

#include <qvtl/Handle.h>

#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <memory>

const wchar_t* const TOAST_APPLICATION_ID = L"Quovex.Corvane";

namespace {

const wchar_t* const GUI_KEY = L"Software\\Ostrand\\Quovex\\Quovex GUI";
const wchar_t* const XRB_KEY = L"Software\\Ostrand\\Quovex\\XRB";
const wchar_t* const PRODUCTS_KEY = L"Software\\Ostrand\\Quovex\\XRB\\Products\\";
const int TOAST_TEXT_SIZE = 1000;

// Made on first use by GetToastNotificationLibrary and kept from then on, even when the DLL did
// not load, so a failed load is not tried again.
std::unique_ptr<ToastNotificationLibrary> g_pToastLibrary;

// The start-menu program a toast waits for, and when it was started.
struct MenuProgramWait {
    // A valid handle also serves as the flag that a toast is pending: ShowRebootToast returns
    // early on it, and OnMenuProgramTimer shows a toast only if it was set.
    qv::KernelHandle process;
    DWORD dwStart = 0;
};
MenuProgramWait g_MenuProgram;

// Created during program start-up, before the entry runs.
std::unique_ptr<qv::StaticDelegate0<void>> g_pActivatedDelegate(
    new qv::StaticDelegate0<void>(&OnToastActivated));
std::unique_ptr<qv::StaticDelegate1<void, qv::ToastNotifications::DismissalReason>> g_pDismissedDelegate(
    new qv::StaticDelegate1<void, qv::ToastNotifications::DismissalReason>(&OnToastDismissed));
std::unique_ptr<qv::StaticDelegate1<void, long>> g_pFailedDelegate(
    new qv::StaticDelegate1<void, long>(&OnToastFailed));

// An unknown (empty) folder gives an empty path, not the bare name. A bare "qvtn.dll" or
// "qvstm.exe" would be a relative name; the empty result fails isAbsolutePath and is refused by
// the callers.
std::wstring joinPath(const std::wstring& folder, const wchar_t* name) {
    if (folder.empty())
        return std::wstring();
    std::wstring path = folder;
    if (path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    return path + name;
}

// "X:\..." or "\\server\...": a path that no search can turn elsewhere.
bool isAbsolutePath(const std::wstring& path) {
    // "C:\" passes, while "C:x" fails because it depends on the drive's current folder.
    if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'))
        return true;
    return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
}

std::wstring programsFolder(int nFolder) {
    LPITEMIDLIST pidl = NULL;
    if (FAILED(SHGetSpecialFolderLocation(NULL, nFolder, &pidl)) || pidl == NULL)
        return std::wstring();
    char szPath[MAX_PATH] = {};
    const BOOL bOk = SHGetPathFromIDListA(pidl, szPath);
    // The shell allocated the item list and the caller must free it, whether or not the path could
    // be read from it.
    CoTaskMemFree(pidl);
    return bOk ? NarrowToWide(szPath, CP_ACP) : std::wstring();
}

std::wstring localizedWide(UINT uId) {
    char szText[TOAST_TEXT_SIZE];
    localize(uId, szText, sizeof szText);
    return NarrowToWide(szText, CP_ACP);
}

// Folds only A to Z, so the result does not depend on the locale: "Menu.LNK" matches. The length
// test must come first, since size() - 4 would wrap around for shorter names.
bool hasExtensionLnk(const std::wstring& name) {
    if (name.size() < 4)
        return false;
    std::wstring ext = name.substr(name.size() - 4);
    for (wchar_t& c : ext)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return ext == L".lnk";
}

// Needs COM initialised on this thread, which FindProductShortcut does before the walk. A link
// that cannot be loaded or has no readable id counts as no match, because the library then returns
// an empty string, which differs from the application id.
bool shortcutHasProductId(ToastNotificationLibrary& library, const std::wstring& path) {
    IShellLinkA* pLink = NULL;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                reinterpret_cast<void**>(&pLink))))
        return false;
    bool bMatch = false;
    IPersistFile* pFile = NULL;
    if (SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pFile)))) {
        if (SUCCEEDED(pFile->Load(path.c_str(), STGM_READ)))
            bMatch = library.GetShortcutApplicationId(pLink) == TOAST_APPLICATION_ID;
        pFile->Release();
    }
    pLink->Release();
    return bMatch;
}

// Unreadable stops the walk just as Found does; FindProductShortcut reports it as not found.
enum class WalkResult { Found, NotFound, Unreadable };

// Depth-first search that ends at the first result other than NotFound, so a match or a read error
// in a subfolder passes up through every level.
WalkResult walkForShortcut(ToastNotificationLibrary& library, const std::wstring& folder) {
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(joinPath(folder, L"*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? WalkResult::NotFound : WalkResult::Unreadable;
    WalkResult result = WalkResult::NotFound;
    for (;;) {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..") {
            const std::wstring path = joinPath(folder, name.c_str());
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Junctions and directory links are not followed, as one pointing back to a parent
                // folder would make the recursion endless. For them the result stays NotFound and
                // the loop goes on.
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                    result = walkForShortcut(library, path);
            } else if (hasExtensionLnk(name) && shortcutHasProductId(library, path)) {
                result = WalkResult::Found;
            }
        }
        if (result != WalkResult::NotFound)
            break;
        if (!FindNextFileW(hFind, &fd)) {
            // The error code must be read before FindClose, which may change it. Running out of
            // entries is the normal end and leaves NotFound.
            if (GetLastError() != ERROR_NO_MORE_FILES)
                result = WalkResult::Unreadable;
            break;
        }
    }
    FindClose(hFind);
    return result;
}

template <typename T>
T procAddress(HMODULE hModule, const char* pszName) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)));
}

// Starts "program" arguments by the program's full path; its process handle,
// or null.
HANDLE startProgram(const std::wstring& program, const std::wstring& arguments) {
    if (!isAbsolutePath(program))
        return NULL;
    // CreateProcessW may write into its command line, so it gets a modifiable local string. The
    // quotes keep a path with spaces as one argument: C:\A B\x.exe with /y becomes "C:\A B\x.exe"
    // /y.
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // The program is named by its full path: no search for it.
    if (!CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE,
                        CREATE_NO_WINDOW | CREATE_DEFAULT_ERROR_MODE, NULL, NULL, &si, &pi))
        return NULL;
    // Only the process handle goes to the caller, who must close it; both callers put it in a
    // qv::KernelHandle.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Step 6 of a toast: its texts, then the toast library.
void showPreparedToast() {
    const std::wstring productName = GetLastInstalledProductName();
    const std::wstring title = localizedWide(IDS_TOAST_TITLE);
    const std::wstring text = localizedWide(IDS_TOAST_TEXT);
    // The array ends with NULL in place of a count. Its pointers belong to the three strings
    // above, which must live until the call returns.
    const wchar_t* const texts[] = {productName.c_str(), title.c_str(), text.c_str(), NULL};
    GetToastNotificationLibrary().ShowToastNotification(TOAST_APPLICATION_ID, texts, g_pActivatedDelegate.get(),
                                                        g_pDismissedDelegate.get(), g_pFailedDelegate.get());
}

// The event does not exist before ShowRebootToast creates it, hence the null test. It is a
// manual-reset event, so it stays set until the next ShowRebootToast resets it.
void signalToastEvent() {
    if (g_ToastLink.hToastEvent != NULL)
        SetEvent(g_ToastLink.hToastEvent);
}

// Setting a timer with the same window and id replaces the running one, so a second call restarts
// the delay. A non-zero uReshowTimer means the timer is armed.
void armReshowTimer() {
    g_ToastLink.uReshowTimer = SetTimer(g_ToastLink.hToastWnd, TOAST_RESHOW_TIMER, TOAST_RESHOW_DELAY_MS, NULL);
}

}  // namespace

// Each early return leaves the function pointers null, and the methods test them before use, so
// the object can be used whatever failed here.
ToastNotificationLibrary::ToastNotificationLibrary(const std::wstring& dllPath)
    : m_hModule(),
      m_pfnGetShortcutApplicationId(NULL),
      m_pfnIsMetroUIActive(NULL),
      m_pfnShowToastNotification(NULL) {
    if (!IsWindowsVersionOrLater(6, 2)) {
        OutputDebugStringA("It is not Windows 8");
        return;
    }
    if (!isAbsolutePath(dllPath)) {
        OutputDebugStringA("Cannot load qvtn.dll: the product GUI folder is unknown");
        return;
    }
    // This flag makes Windows look for the DLL's own dependencies in the DLL's folder, and it is
    // defined only for an absolute path, which the test above ensures.
    m_hModule.reset(LoadLibraryExW(dllPath.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!m_hModule) {
        OutputDebugStringA("Cannot load qvtn.dll");
        OutputDebugStringW(dllPath.c_str());
        return;
    }
    // The DLL's stdcall exports: decorated in a 32-bit DLL, plain in a 64-bit one.
#if defined(__i386__)
#define QV_STDCALL_EXPORT(name, bytes) "_" name "@" #bytes
#else
#define QV_STDCALL_EXPORT(name, bytes) name
#endif
    m_pfnIsMetroUIActive =
        procAddress<IsMetroUIActiveFn>(m_hModule.get(), QV_STDCALL_EXPORT("IsMetroUIActive", 0));
    if (m_pfnIsMetroUIActive == NULL)
        OutputDebugStringA("Cannot import IsMetroUI");
    // The number is the size of the arguments in bytes: five 4-byte pointers make 20, so the
    // 32-bit name is _ShowToastNotification@20.
    m_pfnShowToastNotification =
        procAddress<ShowToastNotificationFn>(m_hModule.get(), QV_STDCALL_EXPORT("ShowToastNotification", 20));
    if (m_pfnShowToastNotification == NULL)
        OutputDebugStringA("Cannot import ShowToastNotification");
    m_pfnGetShortcutApplicationId = procAddress<GetShortcutApplicationIdFn>(m_hModule.get(), QV_STDCALL_EXPORT("GetShortcutApplicationId", 8));
#undef QV_STDCALL_EXPORT
    if (m_pfnGetShortcutApplicationId == NULL)
        OutputDebugStringA("Cannot import GetShortcutApplicationId");
}

ToastNotificationLibrary::~ToastNotificationLibrary() = default;

bool ToastNotificationLibrary::IsMetroUIActive() {
    if (m_pfnIsMetroUIActive == NULL)
        return false;
    const HRESULT hr = m_pfnIsMetroUIActive();
    // Only S_OK means active. Other success codes, such as S_FALSE, also end in false and are
    // logged.
    if (hr == S_OK)
        return true;
    OutputDebugStringA("IsMetroUIActive failed");
    char szText[64];
    snprintf(szText, sizeof szText, "hr = 0x%08X", static_cast<unsigned>(hr));
    OutputDebugStringA(szText);
    return false;
}

std::wstring ToastNotificationLibrary::GetShortcutApplicationId(IShellLinkA* pLink) {
    if (m_pfnGetShortcutApplicationId == NULL)
        return std::wstring();
    wchar_t* pszId = NULL;
    if (FAILED(m_pfnGetShortcutApplicationId(pLink, &pszId))) {
        OutputDebugStringA("GetShortcutApplicationId failed");
        return std::wstring();
    }
    std::wstring id = pszId != NULL ? pszId : L"";
    // The DLL hands over the string's ownership, so it is copied first and then freed;
    // CoTaskMemFree accepts null.
    CoTaskMemFree(pszId);
    return id;
}

// A failure is reported through pFailed rather than returned, and pFailed runs before this method
// returns. With the delegates used here, that arms the reshow timer and sets the event, so a
// dialog waiting on it is released.
void ToastNotificationLibrary::ShowToastNotification(const wchar_t* pszAppId, const wchar_t* const* ppszTexts,
                                                     ActivatedDelegate* pActivated,
                                                     DismissedDelegate* pDismissed, FailedDelegate* pFailed) {
    if (m_pfnShowToastNotification == NULL) {
        pFailed->invoke(E_FAIL);
        return;
    }
    const HRESULT hr = m_pfnShowToastNotification(pszAppId, ppszTexts, pActivated, pDismissed, pFailed);
    if (FAILED(hr)) {
        OutputDebugStringA("ShowToastNotification failed");
        pFailed->invoke(hr);
    }
}

ToastNotificationLibrary& GetToastNotificationLibrary() {
    if (!g_pToastLibrary)
        g_pToastLibrary.reset(new ToastNotificationLibrary(joinPath(GetProductGuiFolder(), L"qvtn.dll")));
    return *g_pToastLibrary;
}

void ShowRebootToast() {
    ToastNotificationLibrary& library = GetToastNotificationLibrary();
    if (!library.IsMetroUIActive()) {
        signalToastEvent();  // the countdown dialog need not wait for a toast
        return;
    }
    // A toast waits for the start-menu program already.
    if (g_MenuProgram.process)
        return;
    // Clears the signal of an earlier toast. This comes after the pending test, so a repeated call
    // does not touch the event of a toast still being prepared.
    if (g_ToastLink.hToastEvent != NULL)
        ResetEvent(g_ToastLink.hToastEvent);
    else
        g_ToastLink.hToastEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

    // The user's own start menu is searched first, the one for all users only if that has no
    // match.
    if (!FindProductShortcut(programsFolder(CSIDL_PROGRAMS)) &&
        !FindProductShortcut(programsFolder(CSIDL_COMMON_PROGRAMS))) {
        const std::wstring folder = GetProductGuiFolder();
        if (!folder.empty()) {
            // Waited for off the dialog's way: the dialog's timer looks.
            g_MenuProgram.process.reset(startProgram(joinPath(folder, L"qvstm.exe"), L"/recreatemenu"));
            if (g_MenuProgram.process) {
                g_MenuProgram.dwStart = GetTickCount();
                SetTimer(g_ToastLink.hToastWnd, TOAST_MENU_PROGRAM_TIMER, TOAST_MENU_PROGRAM_POLL_MS, NULL);
                return;
            }
        }
    }
    // Reached when the shortcut exists, but also when the GUI folder is unknown or the program did
    // not start; the toast is then tried without it.
    showPreparedToast();
}

// Keeps polling while the program runs and the time limit has not passed. At the limit the toast
// is shown anyway, and the program is left running.
void OnMenuProgramTimer() {
    if (g_MenuProgram.process && WaitForSingleObject(g_MenuProgram.process.get(), 0) == WAIT_TIMEOUT &&
        GetTickCount() - g_MenuProgram.dwStart < MENU_PROGRAM_WAIT_MS)
        return;
    // Must be read before EndMenuProgramWait drops the handle. A timer message still queued after
    // the wait ended finds no handle and shows nothing.
    const bool bWaited = g_MenuProgram.process.valid();
    EndMenuProgramWait();
    if (bWaited)
        showPreparedToast();
}

// Called on its own, this drops the pending toast without showing it and without setting the
// event.
void EndMenuProgramWait() {
    if (g_ToastLink.hToastWnd != NULL)
        KillTimer(g_ToastLink.hToastWnd, TOAST_MENU_PROGRAM_TIMER);
    g_MenuProgram.process.reset();
}

void OnToastActivated() {
    const HWND hDlg = g_ToastLink.hToastWnd;
    SetFocus(hDlg);
    SetForegroundWindow(hDlg);
    if (g_ToastLink.uReshowTimer != 0) {
        KillTimer(hDlg, TOAST_RESHOW_TIMER);
        // Zeroed so that a later OnToastFailed sees no armed timer and can set one.
        g_ToastLink.uReshowTimer = 0;
    }
    signalToastEvent();
}

void OnToastDismissed(qv::ToastNotifications::DismissalReason reason) {
    // Only these two reasons bring the toast back later. The event is set for any reason.
    if (reason == qv::ToastNotifications::UserCanceled || reason == qv::ToastNotifications::TimedOut)
        armReshowTimer();
    signalToastEvent();
}

void OnToastFailed(long) {
    // An already armed timer is left alone, so a failure does not push the next showing further
    // back.
    if (g_ToastLink.uReshowTimer == 0)
        armReshowTimer();
    signalToastEvent();
}

bool FindProductShortcut(const std::wstring& folder) {
    const DWORD dwAttributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(folder.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    ToastNotificationLibrary& library = GetToastNotificationLibrary();
    // Shell links need COM on this thread.
    const HRESULT hrInit = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    const bool bFound = walkForShortcut(library, folder) == WalkResult::Found;
    // Each successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize. If it fails
    // because the thread already uses another COM mode, there is nothing to undo and the walk
    // still runs.
    if (SUCCEEDED(hrInit))
        CoUninitialize();
    return bFound;
}

// Blocks without a time limit. 0xFFFFFFFF means the program was not started, but a program that
// exits with -1 gives the same value.
DWORD RunProgramAndWait(const std::wstring& program, const std::wstring& arguments) {
    const qv::KernelHandle process(startProgram(program, arguments));
    if (!process)
        return 0xFFFFFFFF;
    WaitForSingleObject(process.get(), INFINITE);
    DWORD dwExitCode = 0xFFFFFFFF;
    GetExitCodeProcess(process.get(), &dwExitCode);
    return dwExitCode;
}

std::wstring GetLastInstalledProductName() {
    const DWORD dwProduct = ReadRegistryDword(HKEY_LOCAL_MACHINE, XRB_KEY, L"LastInstalledProduct", 0xFFFFFFFF);
    wchar_t szNumber[16];
    // The number is printed as signed: 12 opens ...\Products\12, and a missing value, read as
    // 0xFFFFFFFF, opens ...\Products\-1.
    swprintf(szNumber, sizeof szNumber / sizeof szNumber[0], L"%d", static_cast<int>(dwProduct));
    return ReadRegistryString(HKEY_LOCAL_MACHINE, std::wstring(PRODUCTS_KEY) + szNumber, L"ProductName",
                              L"");
}

std::wstring GetProductGuiFolder() {
    const std::wstring folder = ReadRegistryString(HKEY_LOCAL_MACHINE, GUI_KEY, L"InstallationDirectory", L"");
    // A relative folder counts as unknown, so nothing is loaded or started relative to the current
    // folder.
    return isAbsolutePath(folder) ? folder : std::wstring();
}

// Converts in two passes, the first only to get the length. The input length is passed explicitly,
// so no terminator is counted in n. Empty input is handled first because the API rejects a length
// of 0.
std::wstring NarrowToWide(const std::string& text, UINT codePage) {
    if (text.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), NULL, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &wide[0], n) != n)
        return std::wstring();
    return wide;
}
