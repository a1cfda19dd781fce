// tovrin_seam_32: the launcher with a fault on its install thread at the step
// named by QV_TOVRIN_FAULT_AT (a machine fault, of the kind QV_TOVRIN_FAULT_KIND
// names: "write" through a bad pointer in this program's code, the default;
// "runtime", the C runtime's strlen of a bad pointer; "archive", the archive
// library's path of the package written into a bad buffer; "logwrite", the
// log file's WriteFile faulting in code without unwind information, so that
// nothing between it and the guard is unwound, as in 32-bit code; "logruntime",
// the C runtime's strlen of a bad pointer inside that WriteFile; "overflow",
// a stack overflow in frames of 4 KB, probed page by page; "overflow:N", one
// in frames of N bytes and a little more (no probes); "lowstack:N", an access
// violation with N KB of stack left; "guilock", in code without unwind
// information with the GUI process lock held); or an end of another kind:
// "terminate" (std::terminate), "abort" (abort()), "noexcept" (a throw out
// of a noexcept function), "purecall" (a pure virtual function called
// through the runtime), "heaplock"
// (an access violation with the process heap's lock held), "fastfail"
// (RaiseFailFastException), "loaderlock" (an access violation with the
// loader's lock held), "exitthread" (the faulting thread ends itself
// without a fault), "terminatemain" (the main thread ended from the
// faulting thread, which then ends), "handled" (with QV_TOVRIN_FAULT_THREAD, a fault
// that system code raises and handles itself, on a new thread that the step
// waits for). QV_TOVRIN_FAULT_THREAD makes
// the fault at that step on another thread instead: "main", in the hidden
// window's procedure on the main thread (with the kind "logwrite", in the
// log file's write there); "thread", on a new thread of its own; "both",
// the two at once; "dialog", in the in-process progress dialog's procedure
// once it is shown; with QV_TOVRIN_FAULT_SEEN_FIRST=1 the step goes on only
// once the fault has been seen there; with QV_TOVRIN_FAULT_HELD=1 the
// fault's dispatch is held right after the launcher's own first look at it
// (the filter not reached yet) until the install thread reaches the step
// "hold", and the step goes on once that dispatch began. The steps "values"
// and "ready" come inside the writing of the result values: before the
// first value, before ResultReady. The step "semaphore" comes right before the install
// thread waits for the installation semaphore; "parse", right before the
// command line is parsed (with QV_TOVRIN_FAULT_THREAD only); "fault report", before the
// report after a crash (QV_TOVRIN_FAULT_AGAIN=report faults there). The step "watch" is a turn of the registry-watch thread, "hold" the
// wait after the result values. QV_TOVRIN_DUMP_WAIT_MS sets the bound of
// the dump writer, QV_TOVRIN_CRASH_END_WAIT_MS the time the end after a
// crash has beyond its own waits. QV_TOVRIN_FAULT_AGAIN adds a second fault after the first:
// "report" at the start of the fault's report, "logwrite" in the first log
// line written after it (in code without unwind information), "registry" in the first
// registry write after the fault, "registry-always" in every one (both in
// code without unwind information). The kind "registry:N" faults there in
// the N-th registry write from the step on instead. Or
// QV_TOVRIN_THROW_AT (a C++ exception); with QV_TOVRIN_PLANT_FROM and QV_TOVRIN_PLANT_AS it makes a
// link (with the Unix ln, as Wine cannot) in the unpack folder right before
// the unpack step, or the step QV_TOVRIN_PLANT_AT names, as a local user
// would plant one between two steps; QV_TOVRIN_WRITER_OPEN_AT and
// QV_TOVRIN_WRITER_WRITE_AT play another process that writes the package
// copy (see writerStep); otherwise the same program as
// tovrin_32.
#include "CommandLineArgs.h"
#include "CrashHandler.h"
#include "InstanceCrash.h"
#include "InstallThread.h"
#include "LauncherEntry.h"
#include "LauncherResult.h"

#include <windows.h>

#include <qvarchive/vfs.h>

#include <qvlogging/LogStatement.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

char g_faultStep[64];
char g_faultKind[64];
char* volatile g_badBuffer = reinterpret_cast<char*>(0x10);
// The C runtime's own strlen, never expanded inline.
size_t (*volatile g_runtimeLength)(const char*) = &strlen;
volatile size_t g_sink;
char g_throwStep[64];
char g_plantFrom[MAX_PATH];
char g_plantAs[MAX_PATH];
char g_plantAt[64];
char g_faultAgain[64];

// The install thread once it faulted, and the faults still to come there.
DWORD g_faultThread = 0;
volatile bool g_logWriteFaults = false;
volatile int g_registryFaults = 0;  // faults to come, after g_registryPasses writes
volatile int g_registryPasses = 0;

// Machine code outside every function table (nothing unwinds through it):
// writes through its argument.
typedef void (*WriteThroughFn)(void*);
WriteThroughFn NoUnwindWrite() {
#if defined(__i386__)
    static const unsigned char code[] = {0x8B, 0x44, 0x24, 0x04, 0xC7, 0x00, 1, 0, 0, 0, 0xC3};
#else
    static const unsigned char code[] = {0xC7, 0x01, 1, 0, 0, 0, 0xC3};
#endif
    void* memory = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    std::memcpy(memory, code, sizeof code);
    return reinterpret_cast<WriteThroughFn>(memory);
}

// Points this program's imports of the function at a replacement; the real one.
void* hookImport(const char* name, void* replacement) {
    BYTE* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    const IMAGE_NT_HEADERS* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    void* real = nullptr;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
            real = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
        }
    }
    return real;
}

decltype(&WriteFile) g_realWriteFile;
decltype(&RegSetValueExW) g_realRegSetValueExW;
decltype(&RegSetValueExA) g_realRegSetValueExA;

// The log file's write, with the logger's lock and the file's mutex held.
BOOL WINAPI FaultingWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (g_logWriteFaults && GetCurrentThreadId() == g_faultThread) {
        g_logWriteFaults = false;
        if (strcmp(g_faultKind, "logruntime") == 0)
            g_sink = g_runtimeLength(g_badBuffer);
        else
            NoUnwindWrite()(g_badBuffer);
    }
    return g_realWriteFile(file, data, size, written, overlapped);
}

void registryFault() {
    if (g_registryFaults > 0 && GetCurrentThreadId() == g_faultThread) {
        if (g_registryPasses > 0) {
            --g_registryPasses;
            return;
        }
        if (strcmp(g_faultAgain, "registry-always") != 0) --g_registryFaults;
        NoUnwindWrite()(g_badBuffer);
    }
}
LONG WINAPI FaultingRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                   DWORD size) {
    registryFault();
    return g_realRegSetValueExW(key, name, reserved, type, data, size);
}
LONG WINAPI FaultingRegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                   DWORD size) {
    registryFault();
    return g_realRegSetValueExA(key, name, reserved, type, data, size);
}

// Deep enough to use up any stack.
volatile bool g_deeper = true;
__attribute__((noinline)) int overflowStack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return g_deeper ? overflowStack(depth + 1) + frame[0] : 0;
}

// Frames of the given size and a little more, with no stack probes.
__attribute__((noinline)) int overflowFrames(size_t size, int depth) {
    volatile char* frame = static_cast<volatile char*>(__builtin_alloca(size));
    frame[0] = static_cast<char>(depth);
    frame[size - 1] = static_cast<char>(depth);
    return g_deeper ? overflowFrames(size, depth + 1) + frame[0] : 0;
}

// Down the stack until at most leftBytes are left below, then an access
// violation.
__attribute__((noinline)) int faultWithStackLeft(size_t leftBytes) {
    volatile char frame[512];
    frame[0] = 1;
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(const_cast<char*>(frame), &info, sizeof info);
    const size_t left = static_cast<size_t>(const_cast<char*>(frame) - static_cast<char*>(info.AllocationBase));
    if (left > leftBytes && g_deeper) return faultWithStackLeft(leftBytes) + frame[0];
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return frame[0];
}

DWORD g_mainThread = 0;

// Ends of the other kinds; returns for a machine fault's kinds.
// The throw is out of sight of the noexcept function that calls it.
__attribute__((noinline)) void throwIt() { throw std::runtime_error("out of a noexcept function"); }
void (*volatile g_throwIt)() = &throwIt;
void throwOut() noexcept { g_throwIt(); }
// A pure virtual function called from its class's constructor, through a
// helper the compiler cannot see into: the runtime's pure-call handler.
struct PureBase {
    PureBase();
    virtual ~PureBase() = default;
    virtual void pure() = 0;
};
// Through the object's table as it is (the compiler would otherwise call the
// one override it knows of directly).
__attribute__((noinline, optimize("no-devirtualize", "no-devirtualize-speculatively"))) void callPure(
    PureBase* object) {
    object->pure();
}
void (*volatile g_callPure)(PureBase*) = &callPure;
PureBase::PureBase() { g_callPure(this); }
struct PureDerived : PureBase {
    void pure() override {}
};
void endOfAnotherKind() {
    if (strcmp(g_faultKind, "terminate") == 0) std::terminate();
    if (strcmp(g_faultKind, "abort") == 0) abort();
    if (strcmp(g_faultKind, "noexcept") == 0) throwOut();
    if (strcmp(g_faultKind, "purecall") == 0) PureDerived{};
    if (strcmp(g_faultKind, "fastfail") == 0) RaiseFailFastException(nullptr, nullptr, 0);
    // Thread ends without a fault: this thread's own, or the main thread's from here.
    if (strcmp(g_faultKind, "exitthread") == 0) ExitThread(0);
    if (strcmp(g_faultKind, "terminatemain") == 0) {
        HANDLE main = OpenThread(THREAD_TERMINATE, FALSE, g_mainThread);
        if (main) TerminateThread(main, 0);
        if (main) CloseHandle(main);
        ExitThread(0);
    }
    if (strcmp(g_faultKind, "heaplock") == 0) {
        HeapLock(GetProcessHeap());
        NoUnwindWrite()(g_badBuffer);
    }
    if (strcmp(g_faultKind, "loaderlock") == 0) {
        typedef LONG(NTAPI * LockFn)(ULONG, ULONG*, ULONG_PTR*);
        LockFn lock = reinterpret_cast<LockFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock")));
        ULONG_PTR cookie = 0;
        if (lock) lock(0, nullptr, &cookie);
        NoUnwindWrite()(g_badBuffer);
    }
}

// A fault's dispatch held after the launcher's vectored handler: the thread
// whose fault is held, the dispatch begun, the install thread at "hold".
bool g_holdDispatch = false;
volatile DWORD g_heldThread = 0;
HANDLE g_dispatchBegan = nullptr;
HANDLE g_valuesDone = nullptr;
const DWORD kHangBoundMs = 120000;
LONG WINAPI holdDispatch(EXCEPTION_POINTERS* pointers) {
    if (GetCurrentThreadId() == g_heldThread &&
        pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        g_heldThread = 0;
        SetEvent(g_dispatchBegan);
        WaitForSingleObject(g_valuesDone, kHangBoundMs);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
void holdThisThreadsFault() {
    if (g_holdDispatch) g_heldThread = GetCurrentThreadId();
}

// Faults on other threads of the launcher.
const UINT kFaultMessage = WM_APP + 0x51;
WNDPROC g_hiddenWindowProc = nullptr;
LRESULT CALLBACK faultingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kFaultMessage) {
        if (strcmp(g_faultKind, "logwrite") == 0) {
            // In the log file's write, with the logger's locks held.
            g_faultThread = GetCurrentThreadId();
            g_logWriteFaults = true;
            QV_LOG(4, "InvisibleWndProc") << "A log line whose write faults";
        }
        endOfAnotherKind();
        holdThisThreadsFault();
        volatile int* nowhere = nullptr;
        *nowhere = 3;
    }
    return CallWindowProcA(g_hiddenWindowProc, window, message, wParam, lParam);
}
BOOL CALLBACK subclassHiddenWindow(HWND window, LPARAM) {
    char name[16] = "";
    GetClassNameA(window, name, sizeof name);
    if (strcmp(name, "TOVRN") != 0) return TRUE;
    g_hiddenWindowProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&faultingWindowProc)));
    PostMessageA(window, kFaultMessage, 0, 0);
    return FALSE;
}
// The in-process progress dialog, once its thread has shown it.
WNDPROC g_dialogProc = nullptr;
LRESULT CALLBACK faultingDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kFaultMessage) {
        volatile int* nowhere = nullptr;
        *nowhere = 5;
    }
    return CallWindowProcA(g_dialogProc, window, message, wParam, lParam);
}
BOOL CALLBACK subclassDialog(HWND window, LPARAM found) {
    DWORD process = 0;
    const DWORD thread = GetWindowThreadProcessId(window, &process);
    char name[16] = "";
    GetClassNameA(window, name, sizeof name);
    if (process != GetCurrentProcessId() || thread == g_mainThread || strcmp(name, "#32770") != 0) return TRUE;
    g_dialogProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&faultingDialogProc)));
    PostMessageA(window, kFaultMessage, 0, 0);
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}
DWORD WINAPI faultInTheDialog(void*) {
    bool found = false;
    for (int i = 0; i < 600 && !found; ++i) {
        EnumWindows(subclassDialog, reinterpret_cast<LPARAM>(&found));
        if (!found) Sleep(100);
    }
    return 0;
}

// A fault that system code raises and handles itself: a probe of a pointer.
DWORD WINAPI handledFault(void*) { return IsBadReadPtr(reinterpret_cast<const void*>(16), 4) ? 0 : 1; }

DWORD WINAPI faultingThread(void*) {
    g_faultThread = GetCurrentThreadId();
    endOfAnotherKind();
    holdThisThreadsFault();
    volatile int* nowhere = nullptr;
    *nowhere = 4;
    return 0;
}
char g_faultOn[64];
bool g_faultSeenFirst = false;

// The Unix name of a Windows path (Wine's own export), empty elsewhere.
std::string unixName(const std::string& path) {
    typedef char*(CDECL * UnixNameFn)(LPCWSTR);
    UnixNameFn fn = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    std::wstring wide(path.begin(), path.end());
    char* name = fn ? fn(wide.c_str()) : nullptr;
    std::string result = name ? name : "";
    if (name) HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Links cannot be made from inside Wine: the Unix ln makes one in the unpack
// folder.
void plantLink() {
    const std::string from = unixName(g_plantFrom);
    const std::string to = unixName(std::string(g_CommandLineArgs.szUnpackDir) + "\\" + g_plantAs);
    if (from.empty() || to.empty()) return;
    std::string commandLine = "/bin/ln -s \"" + from + "\" \"" + to + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA("Z:\\bin\\ln", &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
}

// The package copy as another writer would take it: opened for writing
// (sharing everything) at the step QV_TOVRIN_WRITER_OPEN_AT names, and at
// QV_TOVRIN_WRITER_WRITE_AT (opened there if not yet) 16 KiB of it 20 KiB
// before its end overwritten. The handle stays open to the process's end.
char g_writerOpenAt[64];
char g_writerWriteAt[64];
HANDLE g_writer = INVALID_HANDLE_VALUE;

void writerStep(const char* step) {
    const bool bWrite = strcmp(step, g_writerWriteAt) == 0;
    if (strcmp(step, g_writerOpenAt) != 0 && !bWrite) return;
    if (g_writer == INVALID_HANDLE_VALUE) {
        const char* name = strrchr(g_CommandLineArgs.szPackagePath, '\\');
        const std::string copy = std::string(g_CommandLineArgs.szUnpackDir) + "\\" +
                                 (name ? name + 1 : g_CommandLineArgs.szPackagePath);
        g_writer = CreateFileA(copy.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD error = GetLastError();
        QV_LOG(2, "writer") << "Writer at [" << step << "]: open for writing "
                            << (g_writer == INVALID_HANDLE_VALUE ? "failed, error " : "succeeded")
                            << (g_writer == INVALID_HANDLE_VALUE ? std::to_string(error) : std::string());
    }
    if (!bWrite || g_writer == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size = {};
    GetFileSizeEx(g_writer, &size);
    LARGE_INTEGER at = {};
    at.QuadPart = size.QuadPart > 20480 ? size.QuadPart - 20480 : 0;
    std::string junk(16384, 'W');
    DWORD written = 0;
    const bool bWritten = SetFilePointerEx(g_writer, at, nullptr, FILE_BEGIN) &&
                          WriteFile(g_writer, junk.data(), static_cast<DWORD>(junk.size()), &written, nullptr);
    FlushFileBuffers(g_writer);
    QV_LOG(2, "writer") << "Writer at [" << step << "]: " << (bWritten ? written : 0) << " bytes written";
}

// A file the extraction wrote, changed at the step QV_TOVRIN_ALTER_AT names
// as another process could: QV_TOVRIN_ALTER names it below the unpack
// folder; QV_TOVRIN_ALTER_HOW is "change" (its first 4 bytes overwritten,
// the size kept), "remove" or "replace" (removed, this program put there);
// "move" moves the unpack folder itself away and makes an empty one at its
// name; "fill" empties the unpack folder and copies there the files below
// the folder QV_TOVRIN_ALTER names; "open_folder" opens the unpack folder as one that means to move it
// and keeps it open (QV_TOVRIN_ALTER unused by these two).
char g_alterAt[64];
char g_alter[260];
char g_alterHow[16];

bool copyTree(const std::string& from, const std::string& to) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((from + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool bCopied = true;
    do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            bCopied = (CreateDirectoryA((to + "\\" + name).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) &&
                      copyTree(from + "\\" + name, to + "\\" + name) && bCopied;
        else
            bCopied = CopyFileA((from + "\\" + name).c_str(), (to + "\\" + name).c_str(), FALSE) && bCopied;
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return bCopied;
}

void alterStep(const char* step) {
    if (!g_alterAt[0] || strcmp(step, g_alterAt) != 0) return;
    const std::string path = std::string(g_CommandLineArgs.szUnpackDir) + "\\" + g_alter;
    bool bDone = false;
    if (strcmp(g_alterHow, "change") == 0) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD written = 0;
        bDone = file != INVALID_HANDLE_VALUE && WriteFile(file, "XXXX", 4, &written, nullptr) && written == 4;
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    } else if (strcmp(g_alterHow, "fill") == 0) {
        EmptyDirectory(g_CommandLineArgs.szUnpackDir);
        bDone = copyTree(g_alter, g_CommandLineArgs.szUnpackDir);
    } else if (strcmp(g_alterHow, "open_folder") == 0) {
        static HANDLE kept = CreateFileA(g_CommandLineArgs.szUnpackDir, DELETE | FILE_LIST_DIRECTORY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        bDone = kept != INVALID_HANDLE_VALUE;
    } else if (strcmp(g_alterHow, "move") == 0) {
        const std::string folder = g_CommandLineArgs.szUnpackDir;
        bDone = MoveFileExA(folder.c_str(), (folder + ".moved").c_str(), 0) && CreateDirectoryA(folder.c_str(), nullptr);
        if (!bDone) {
            QV_LOG(2, "alter") << "Moving the unpack folder: error " << GetLastError();
        }
    } else {
        char self[MAX_PATH];
        bDone = DeleteFileA(path.c_str()) &&
                (strcmp(g_alterHow, "remove") == 0 ||
                 (GetModuleFileNameA(nullptr, self, sizeof self) && CopyFileA(self, path.c_str(), FALSE)));
    }
    QV_LOG(2, "alter") << "Altered at [" << step << "]: " << g_alterHow << " " << g_alter << (bDone ? " done" : " failed");
}

void faultAt(const char* step) {
    alterStep(step);
    if (g_holdDispatch && strcmp(step, "hold") == 0) SetEvent(g_valuesDone);
    writerStep(step);
    if (g_plantFrom[0] && strcmp(step, g_plantAt[0] ? g_plantAt : "unpack") == 0) plantLink();
    if (strcmp(step, "fault report") == 0 && strcmp(g_faultAgain, "report") == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 2;
    }
    if (strcmp(step, g_faultStep) == 0 && g_faultOn[0]) {
        g_faultStep[0] = '\0';
        if (strcmp(g_faultOn, "dialog") == 0) {
            HANDLE thread = CreateThread(nullptr, 0, faultInTheDialog, nullptr, 0, nullptr);
            if (thread) CloseHandle(thread);
            return;
        }
        if (strcmp(g_faultKind, "handled") == 0) {
            HANDLE thread = CreateThread(nullptr, 0, handledFault, nullptr, 0, nullptr);
            if (thread) WaitForSingleObject(thread, kHangBoundMs);
            if (thread) CloseHandle(thread);
            return;
        }
        if (strcmp(g_faultOn, "main") == 0 || strcmp(g_faultOn, "both") == 0)
            EnumThreadWindows(g_mainThread, subclassHiddenWindow, 0);
        if (strcmp(g_faultOn, "main") != 0) {
            HANDLE thread = CreateThread(nullptr, 0, faultingThread, nullptr, 0, nullptr);
            if (thread) CloseHandle(thread);
        }
        // The step goes on once the fault has been seen (bounded only
        // against a hang).
        for (int i = 0; g_faultSeenFirst && !HasAFaultBeenSeen() && i < 60000; ++i) Sleep(10);
        if (g_holdDispatch) WaitForSingleObject(g_dispatchBegan, kHangBoundMs);
        return;
    }
    if (strcmp(step, g_faultStep) == 0) {
        g_faultThread = GetCurrentThreadId();
        if (strncmp(g_faultAgain, "registry", 8) == 0) g_registryFaults = 1;
        if (strcmp(g_faultAgain, "logwrite") == 0) g_logWriteFaults = true;
        if (strncmp(g_faultKind, "registry:", 9) == 0) {
            g_registryPasses = atoi(g_faultKind + 9) - 1;
            g_registryFaults = 1;
        } else if (strncmp(g_faultKind, "log", 3) == 0) {
            g_logWriteFaults = true;
            QV_LOG(4, "RunInstall") << "A log line whose write faults";
        } else if (strcmp(g_faultKind, "guilock") == 0) {
            EnterCriticalSection(&g_GUIProcessLock);
            QV_LOG(4, "RunInstall") << "Held";
            NoUnwindWrite()(g_badBuffer);
        } else if (strcmp(g_faultKind, "overflow") == 0) {
            g_sink = static_cast<size_t>(overflowStack(0));
        } else if (strncmp(g_faultKind, "overflow:", 9) == 0) {
            g_sink = static_cast<size_t>(overflowFrames(strtoul(g_faultKind + 9, nullptr, 10), 0));
        } else if (strncmp(g_faultKind, "lowstack:", 9) == 0) {
            g_sink = static_cast<size_t>(faultWithStackLeft(1024 * strtoul(g_faultKind + 9, nullptr, 10)));
        } else if (strcmp(g_faultKind, "terminate") == 0 || strcmp(g_faultKind, "abort") == 0 ||
                   strcmp(g_faultKind, "noexcept") == 0 || strcmp(g_faultKind, "purecall") == 0 ||
                   strcmp(g_faultKind, "heaplock") == 0 || strcmp(g_faultKind, "fastfail") == 0 ||
                   strcmp(g_faultKind, "loaderlock") == 0) {
            endOfAnotherKind();
        } else if (strcmp(g_faultKind, "runtime") == 0) {
            g_sink = g_runtimeLength(g_badBuffer);
        } else if (strcmp(g_faultKind, "archive") == 0) {
            VfsHandle handle = 0;
            VfsOpenInfo info = {};
            if (VfsOpenA(&handle, 0, g_CommandLineArgs.szPackagePath, 0, 0, 0, 0, 0, &info))
                g_sink = static_cast<size_t>(VfsGetFullPath(handle, g_badBuffer));
        } else {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
    }
    if (strcmp(step, g_throwStep) == 0) throw std::runtime_error("thrown on the install thread");
}

}  // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
    GetEnvironmentVariableA("QV_TOVRIN_FAULT_AT", g_faultStep, sizeof g_faultStep);
    GetEnvironmentVariableA("QV_TOVRIN_FAULT_KIND", g_faultKind, sizeof g_faultKind);
    GetEnvironmentVariableA("QV_TOVRIN_THROW_AT", g_throwStep, sizeof g_throwStep);
    GetEnvironmentVariableA("QV_TOVRIN_PLANT_FROM", g_plantFrom, sizeof g_plantFrom);
    GetEnvironmentVariableA("QV_TOVRIN_PLANT_AS", g_plantAs, sizeof g_plantAs);
    GetEnvironmentVariableA("QV_TOVRIN_PLANT_AT", g_plantAt, sizeof g_plantAt);
    GetEnvironmentVariableA("QV_TOVRIN_ALTER_AT", g_alterAt, sizeof g_alterAt);
    GetEnvironmentVariableA("QV_TOVRIN_ALTER", g_alter, sizeof g_alter);
    GetEnvironmentVariableA("QV_TOVRIN_ALTER_HOW", g_alterHow, sizeof g_alterHow);
    GetEnvironmentVariableA("QV_TOVRIN_FAULT_AGAIN", g_faultAgain, sizeof g_faultAgain);
    GetEnvironmentVariableA("QV_TOVRIN_FAULT_THREAD", g_faultOn, sizeof g_faultOn);
    g_mainThread = GetCurrentThreadId();
    char flag[16] = "";
    g_faultSeenFirst = GetEnvironmentVariableA("QV_TOVRIN_FAULT_SEEN_FIRST", flag, sizeof flag) > 0;
    g_holdDispatch = GetEnvironmentVariableA("QV_TOVRIN_FAULT_HELD", flag, sizeof flag) > 0;
    if (g_holdDispatch) {
        g_dispatchBegan = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_valuesDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // After the launcher's own vectored handler, before any other look.
        AddVectoredExceptionHandler(0, holdDispatch);
    }
    char endWait[16] = "";
    if (GetEnvironmentVariableA("QV_TOVRIN_CRASH_END_WAIT_MS", endWait, sizeof endWait))
        g_dwCrashEndWaitMs = strtoul(endWait, nullptr, 10);
    char dumpWait[16] = "";
    if (GetEnvironmentVariableA("QV_TOVRIN_DUMP_WAIT_MS", dumpWait, sizeof dumpWait))
        g_dwCrashDumpWaitMs = strtoul(dumpWait, nullptr, 10);
    GetEnvironmentVariableA("QV_TOVRIN_WRITER_OPEN_AT", g_writerOpenAt, sizeof g_writerOpenAt);
    GetEnvironmentVariableA("QV_TOVRIN_WRITER_WRITE_AT", g_writerWriteAt, sizeof g_writerWriteAt);
    if (g_faultStep[0] || g_throwStep[0] || g_plantFrom[0] || g_writerOpenAt[0] || g_writerWriteAt[0] || g_alterAt[0])
        g_pfnInstallStepProbe = faultAt;
    if (strncmp(g_faultKind, "log", 3) == 0 || strcmp(g_faultAgain, "logwrite") == 0)
        g_realWriteFile = reinterpret_cast<decltype(&WriteFile)>(
            hookImport("WriteFile", reinterpret_cast<void*>(&FaultingWriteFile)));
    if (strncmp(g_faultAgain, "registry", 8) == 0 || strncmp(g_faultKind, "registry:", 9) == 0) {
        g_realRegSetValueExW = reinterpret_cast<decltype(&RegSetValueExW)>(
            hookImport("RegSetValueExW", reinterpret_cast<void*>(&FaultingRegSetValueExW)));
        g_realRegSetValueExA = reinterpret_cast<decltype(&RegSetValueExA)>(
            hookImport("RegSetValueExA", reinterpret_cast<void*>(&FaultingRegSetValueExA)));
    }
    return LauncherWinMain(hInstance);
}
