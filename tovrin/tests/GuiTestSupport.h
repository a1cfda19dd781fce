// Helpers of the dialog tests: processes of the probe program, the named
// events and the pipe shared with a GUI child, windows of another process
// and their texts, screenshots.
#pragma once

#include "LauncherTestSupport.h"

#include <LauncherResult.h>
#include <Localization.h>
#include <RebootHandling.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace guitest {

// The condition is tested before the clock, so it runs at least once even with a timeout of 0. The
// unsigned difference survives the wrap of GetTickCount: from 0xFFFFFFF0 to 0x10 it gives 32 ms.
inline bool waitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(50);
    }
    return true;
}

// Wine maps Z: to the root of the Unix file system, so "/build" becomes "Z:\build\...". Each byte
// is widened on its own, which holds for ASCII paths.
inline std::wstring binaryPath(const char* relative) {
    std::string path = std::string("Z:") + QV_BINARY_DIR + "/" + relative;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return std::wstring(path.begin(), path.end());
}

inline std::wstring probePath() {
    return binaryPath("tovrin/tests/tovrin_gui_probe.exe");
}

// A program of the test run, started with extra environment variables.
class Process {
public:
    // The child inherits this process's environment, so the extra variables are set here for the
    // moment of the start and put back afterwards. Other threads see them during that time.
    Process(const std::wstring& program, const std::wstring& arguments,
            const std::vector<std::pair<std::wstring, std::wstring>>& environment = {}) {
        std::vector<std::pair<std::wstring, std::wstring>> saved;
        for (const auto& var : environment) {
            wchar_t old[4096] = {};
            const DWORD n = GetEnvironmentVariableW(var.first.c_str(), old, 4096);
            // L"\x1" marks a variable that had no value; the restoring loop turns it into a null
            // pointer, which deletes the variable again.
            saved.emplace_back(var.first, n ? std::wstring(old) : std::wstring(L"\x1"));
            SetEnvironmentVariableW(var.first.c_str(), var.second.c_str());
        }
        // CreateProcessW may write into the command line, so it needs a string of its own that can
        // be changed. The quotes keep a program path with spaces together as one argument.
        std::wstring commandLine = L"\"" + program + L"\" " + arguments;
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        started_ = CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi_) != 0;
        for (const auto& var : saved)
            SetEnvironmentVariableW(var.first.c_str(), var.second == L"\x1" ? nullptr : var.second.c_str());
    }
    ~Process() {
        if (started_) {
            // A child that is still running is ended here, so a test that fails early leaves no
            // process behind for the next one.
            if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(pi_.hProcess, 0xFFFFFFFF);
            CloseHandle(pi_.hThread);
            CloseHandle(pi_.hProcess);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return started_; }
    DWORD id() const { return pi_.dwProcessId; }
    HANDLE handle() const { return pi_.hProcess; }
    // The exit code, or -1000 when it does not end in time.
    int wait(DWORD timeoutMs) {
        if (WaitForSingleObject(pi_.hProcess, timeoutMs) != WAIT_OBJECT_0)
            return -1000;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        // The cast makes high exit codes negative: 0xFFFFFFFF comes back as -1.
        return static_cast<int>(code);
    }
    bool running() { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

private:
    PROCESS_INFORMATION pi_ = {};
    bool started_ = false;
};

// The eight named events ("Global\" names) and the reboot-information pipe
// of an installing launcher, recorded in the launcher's process-wide handles.
class SharedObjects {
public:
    SharedObjects() {
        // Handles and names are paired by position, so both lists must keep the same order.
        HANDLE* handles[] = {&g_hPhaseUnpackEvent, &g_hPhaseInstallEvent, &g_hPhaseCleanupEvent,
                             &g_hPhaseInstallOkEvent, &g_hQueryRebootEvent, &g_hRebootCountdownOldEvent,
                             &g_hRebootCountdownEvent, &g_hGUICloseEvent};
        const char* names[] = {TOVRIN_PHASE_UNPACK, TOVRIN_PHASE_INSTALL, TOVRIN_PHASE_CLEANUP,
                               TOVRIN_PHASE_INSTALL_OK, TOVRIN_QUERY_REBOOT, TOVRIN_REBOOT_COUNTDOWN_OLD,
                               TOVRIN_REBOOT_COUNTDOWN, TOVRIN_GUI_CLOSE};
        for (int i = 0; i < 8; ++i) {
            *handles[i] = CreateEventA(NULL, TRUE, FALSE, (std::string(TOVRIN_GLOBAL_PREFIX) + names[i]).c_str());
            // CreateEventA opens an event that already exists under the name and then ignores the
            // initial state, so a signal left from before has to be cleared.
            ResetEvent(*handles[i]);
            // Keeps the address of the global, not the handle's value: the destructor closes what
            // the global holds by then and sets it to null.
            handles_[i] = handles[i];
        }
        g_hRebootInfoPipe = CreateRebootInfoPipe();
    }
    ~SharedObjects() {
        for (HANDLE* h : handles_) {
            CloseHandle(*h);
            *h = NULL;
        }
        // The pipe's mark for "none" is INVALID_HANDLE_VALUE, unlike the events, which use null.
        if (g_hRebootInfoPipe != INVALID_HANDLE_VALUE)
            CloseHandle(g_hRebootInfoPipe);
        g_hRebootInfoPipe = INVALID_HANDLE_VALUE;
        g_bGUIProcessStarted = false;
        g_GUIProcessInfo = PROCESS_INFORMATION();
    }
    SharedObjects(const SharedObjects&) = delete;
    SharedObjects& operator=(const SharedObjects&) = delete;

    // The installing side lets go of the child without a message: a read
    // that waits in the child ends.
    void dropClient() { DisconnectNamedPipe(g_hRebootInfoPipe); }

    bool writeMessage(int rebootExt, int rebootTime, int result, const std::string& text) {
        RebootPipeMessage message = {};
        message.nRebootExt = rebootExt;
        message.nRebootTime = rebootTime;
        message.nResultCode = result;
        // The message starts zeroed and the copy stops one byte short, so a longer text is cut but
        // stays terminated.
        text.copy(message.szUserMsg, sizeof message.szUserMsg - 1);
        // The result is not looked at: when the child has opened the pipe already, the call
        // returns FALSE with ERROR_PIPE_CONNECTED although the connection stands.
        ConnectNamedPipe(g_hRebootInfoPipe, NULL);  // waits for the child to open it
        DWORD written = 0;
        return WriteFile(g_hRebootInfoPipe, &message, sizeof message, &written, NULL) && written == sizeof message;
    }

private:
    HANDLE* handles_[8] = {};
};

// Travels through EnumWindows as its LPARAM: the first three fields are the conditions, where 0 or
// null matches everything, and found is the answer.
struct WindowSearch {
    DWORD pid;
    int control;
    const wchar_t* caption;
    HWND found;
};

// TRUE goes on to the next window and FALSE ends the search at the first match. EnumWindows itself
// then returns FALSE too, so findDialog looks at found instead.
inline BOOL CALLBACK findWindowProc(HWND hwnd, LPARAM param) {
    WindowSearch* search = reinterpret_cast<WindowSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if ((search->pid != 0 && pid != search->pid) || !IsWindowVisible(hwnd))
        return TRUE;
    wchar_t className[64] = {};
    GetClassNameW(hwnd, className, 64);
    // "#32770" is the window class the system gives to dialogs.
    if (std::wstring(className) != L"#32770")
        return TRUE;
    if (search->control != 0 && GetDlgItem(hwnd, search->control) == NULL)
        return TRUE;
    if (search->caption != nullptr) {
        wchar_t text[256] = {};
        GetWindowTextW(hwnd, text, 256);
        if (search->caption != std::wstring(text))
            return TRUE;
    }
    search->found = hwnd;
    return FALSE;
}

// A visible dialog of the process (0: of any process) that holds the
// control (0: any control).
inline HWND findDialog(DWORD pid, int control, DWORD timeoutMs, const wchar_t* caption = nullptr) {
    WindowSearch search = {pid, control, caption, NULL};
    waitUntil([&] {
        // Every round searches afresh, so a dialog that is not open yet is found once it appears;
        // after the timeout the result is null.
        search.found = NULL;
        EnumWindows(findWindowProc, reinterpret_cast<LPARAM>(&search));
        return search.found != NULL;
    }, timeoutMs);
    return search.found;
}

inline std::wstring text(HWND hwnd) {
    wchar_t buffer[8192] = {};
    DWORD_PTR result = 0;
    // GetWindowTextW cannot read a control of another process, but WM_GETTEXT sent as a message
    // can. The time limit keeps a hung dialog from blocking the test; the text is then empty.
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 8192, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000, &result);
    return buffer;
}

inline std::wstring itemText(HWND dialog, int control) {
    return text(GetDlgItem(dialog, control));
}

inline bool itemEnabled(HWND dialog, int control) {
    return IsWindowEnabled(GetDlgItem(dialog, control)) != FALSE;
}

// The text of a string resource in the system's language, as the launcher
// looks it up (the language's id, else the English one).
inline std::wstring resourceText(UINT id) {
    // The null module is the test program itself, so it must have the launcher's string resources
    // linked in.
    wchar_t buffer[4096] = {};
    if (LoadStringW(GetModuleHandleW(NULL), GetLocalizedResourceId(id), buffer, 4096) > 0)
        return buffer;
    LoadStringW(GetModuleHandleW(NULL), id, buffer, 4096);
    return buffer;
}

inline void click(HWND dialog, int control) {
    // Posted, not sent, so the test goes on even when the button opens a modal box; callers have
    // to wait for the effect. The command goes straight to the dialog and arrives even if the
    // button is disabled, so that needs itemEnabled.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(control, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, control)));
}

// The whole screen as a BMP file under the build tree (screenshots/NAME.bmp).
inline void screenshot(const char* name) {
    const std::wstring folder = binaryPath("screenshots");
    CreateDirectoryW(folder.c_str(), NULL);
    const std::wstring path = folder + L"\\" + std::wstring(name, name + strlen(name)) + L".bmp";
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    HDC screen = GetDC(NULL);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A positive height stores the rows bottom-up, the order of a BMP file, so the bits can be
    // written out unchanged.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    // GDI may batch drawing calls; this completes the copy before the bits are read directly from
    // memory.
    GdiFlush();
    // Rows are padded to a multiple of four bytes: a width of 1366 needs 4098 bytes and gets 4100.
    const DWORD stride = ((width * 3 + 3) & ~3);
    const DWORD imageSize = stride * height;
    BITMAPFILEHEADER header = {};
    header.bfType = 0x4D42;
    // 14 bytes of file header and 40 of bitmap header put the pixels at offset 54.
    header.bfOffBits = sizeof header + sizeof info.bmiHeader;
    header.bfSize = header.bfOffBits + imageSize;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        WriteFile(file, &header, sizeof header, &n, NULL);
        WriteFile(file, &info.bmiHeader, sizeof info.bmiHeader, &n, NULL);
        WriteFile(file, bits, imageSize, &n, NULL);
        CloseHandle(file);
    }
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(NULL, screen);
}

// The Windows version Wine reports to a program, by its file name.
inline void setWineVersion(const wchar_t* exeName, const wchar_t* version) {
    // Allocated and not deleted, so that its destructor does not run when this function returns.
    launchertest::RegistryValue* value = new launchertest::RegistryValue(
        HKEY_CURRENT_USER, std::wstring(L"Software\\Wine\\AppDefaults\\") + exeName, L"Version");
    value->setText(version);
    // Kept for the whole run: later processes of this name read it at start.
}

inline bool logHas(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

}  // namespace guitest
