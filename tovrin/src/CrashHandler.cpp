// Crash handler.
//
// The compiler offers no structured-exception translator, so one is built
// from the process's unhandled-exception filter: on a fault in a thread that
// installed a translator, the filter copies the exception record and context
// into the thread's own state and resumes the thread at a stub, as if the
// faulting instruction had called it. The stub calls the translator, which
// throws; the code is built with -fnon-call-exceptions, so the exception
// unwinds from the faulting instruction like from a call.
//
// On x86 the exception unwinds through the DWARF frame descriptions and the
// report's call stack follows the EBP chain; on x64 C++ exceptions unwind
// through the system's function tables (.pdata/.xdata), and so does the
// report's call stack.
//
// Where the exception cannot be thrown from the faulting instruction (code
// without unwind information, such as the C runtime, or a fault whose
// exception would end the program on its way out), a thread that runs its
// work under RunWithFaultGuard goes back to the guard instead: the filter
// builds the exception at the fault and resumes the thread in a function
// that jumps back (on x86 after unwinding the exception frames registered
// since), and a process-wide terminate handler does the same for a thrown
// fault that found no handler. The guard then throws the exception.

#include "CrashHandler.h"

#include "UnpackFolder.h"

#include <qvtl/Security.h>

#if !defined(__i386__) && !defined(__x86_64__)
#error "the crash handler is written for x86 and x64"
#endif

#include <dbghelp.h>

#include <cxxabi.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace {

const size_t kPathSize = 522;
const size_t kReportLimit = 4094;  // characters of a report
// Below this much stack left at a fault, its report, dump and exception are
// made back at the guard: the C runtime's formatting alone takes several KB.
const UINT_PTR kStackForAReport = 64 * 1024;

struct CrashHandlerState {
    HMODULE hModule;
    char szDebugKey[kPathSize];
    char szModuleFolder[kPathSize];
    char szModuleFileName[kPathSize];
    CRITICAL_SECTION lock;
    bool bLockCreated;
    char szCommonFolder[kPathSize];
};
CrashHandlerState g_crash;

// The point a guarded call goes back to when a fault cannot be thrown where
// it happened (RunWithFaultGuard).
struct FaultGuard {
#if defined(__i386__)
    // On the thread's exception list while the body runs: frames registered
    // inside are unwound up to here before going back.
    EXCEPTION_REGISTRATION_RECORD registration;
#else
    // The thread's exception list as the body found it: Wine keeps the
    // frames of its exception dispatch there on x64 too, and a way back from
    // inside a dispatch (the program's end called during an unwind) would
    // leave them behind.
    void* exceptionList;
#endif
    void* jump[5];      // __builtin_setjmp buffer
    UINT_PTR spareStack;  // stack below the guard for the way back
    void* outer;          // the guard around this one, or null
    // kDeferred: a stack overflow, or a fault with little stack left, whose
    // exception is built back at the guard (the faulting stack has no room
    // for the report, the dump or the throw).
    enum { kNone, kFault, kDeferred, kOther } escaped;
    LONG lockDepth[4];    // how often this thread held each named lock on entry
    alignas(SE_Exception) unsigned char fault[sizeof(SE_Exception)];
};

// A fault of one thread, from the filter to the translator.
struct ThreadFaultState {
    SeTranslatorFunction translator;
    bool bBusy;  // set from the fault until its exception leaves the stub
    EXCEPTION_RECORD record;
    CONTEXT context;
    EXCEPTION_POINTERS pointers;
    FaultGuard* guard;  // the innermost guarded call, or null
    bool bWritesDump;   // the thread that writes a dump: its faults write none
};

DWORD g_dwFaultSlot = TLS_OUT_OF_INDEXES;

// Locks that a guarded call leaves when a fault skips the frames holding them.
CRITICAL_SECTION* g_faultReleasedLocks[4] = {};
// Calls that give back what the skipped frames held in other ways.
void (*g_faultReturnCalls[4])() = {};

// How often the calling thread holds the lock now.
LONG HeldByThisThread(CRITICAL_SECTION* lock) {
    const HANDLE self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
    return lock->OwningThread == self ? lock->RecursionCount : 0;
}
LPTOP_LEVEL_EXCEPTION_FILTER g_pfnPreviousFilter = nullptr;
std::terminate_handler g_pfnPreviousTerminate = nullptr;

#if defined(__i386__)
struct UnwindBases {
    void* tbase;
    void* dbase;
    void* func;
};
#endif

}  // namespace

#if defined(__i386__)
// From the unwinder: the frame description that covers pc, or null.
extern "C" const void* _Unwind_Find_FDE(void* pc, UnwindBases* bases);
#endif

extern "C" void TranslatedFaultStub();
extern "C" void RaiseTranslatedFault();
extern "C" [[noreturn]] void ReturnToFaultGuard();

#if defined(__i386__)
// Entered with eax = the faulting instruction + 1: pushes it as a return
// address, so the faulting function seems to have called the next function.
asm(".text\n"
    ".globl _TranslatedFaultStub\n"
    "_TranslatedFaultStub:\n"
    "    pushl %eax\n"
    "    jmp _RaiseTranslatedFault\n");
#else
// Entered with rax = the faulting instruction + 1 and every other register
// as at the fault. Pushes rax as a return address, so the faulting function
// seems to have called the stub, then calls the throwing function with the
// stack aligned as a call wants it (16 bytes at the call; the faulting rsp
// need not be, inside a prologue or a leaf). The unwind information says
// how to leave the stub: rbp holds its frame, below it the saved rbp, then
// the return address into the faulting function.
asm(R"(
    .text
    .p2align 4
    .globl TranslatedFaultStub
    .def TranslatedFaultStub; .scl 2; .type 32; .endef
    .seh_proc TranslatedFaultStub
TranslatedFaultStub:
    pushq %rax
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    andq $-16, %rsp
    subq $32, %rsp
    call RaiseTranslatedFault
    ud2
    .seh_endproc
)");
#endif

namespace {

ThreadFaultState* CurrentFaultState() {
    if (g_dwFaultSlot == TLS_OUT_OF_INDEXES)
        return nullptr;
    return static_cast<ThreadFaultState*>(TlsGetValue(g_dwFaultSlot));
}

struct BusyUntilLeft {
    ThreadFaultState* state;
    ~BusyUntilLeft() { state->bBusy = false; }
};

// Whether an exception thrown at the faulting instruction can leave its
// function.
bool IsUnwindable(const CONTEXT* context) {
#if defined(__i386__)
    UnwindBases bases;
    return _Unwind_Find_FDE(reinterpret_cast<void*>(context->Eip), &bases) != nullptr;
#else
    // The function table entry that covers the faulting instruction (a leaf
    // function has none: its return address is not known to the unwinder).
    DWORD64 imageBase = 0;
    return RtlLookupFunctionEntry(context->Rip, &imageBase, nullptr) != nullptr;
#endif
}

void KeepFault(ThreadFaultState* state, const EXCEPTION_POINTERS* pointers) {
    state->record = *pointers->ExceptionRecord;
    state->record.ExceptionRecord = nullptr;
    state->context = *pointers->ContextRecord;
    state->pointers.ExceptionRecord = &state->record;
    state->pointers.ContextRecord = &state->context;
}

// Where the way back to a guard may run: below the faulting stack pointer
// when that lies in the thread's stack with room to spare, else below the
// guard.
UINT_PTR StackForTheWayBack(UINT_PTR faultingSp, UINT_PTR spareStack) {
    const NT_TIB* tib;
#if defined(__i386__)
    asm("movl %%fs:0x18, %0" : "=r"(tib));
#else
    asm("movq %%gs:0x30, %0" : "=r"(tib));
#endif
    const UINT_PTR low = reinterpret_cast<UINT_PTR>(tib->StackLimit) + 8192;
    const UINT_PTR high = reinterpret_cast<UINT_PTR>(tib->StackBase);
    UINT_PTR sp = faultingSp > low + 256 && faultingSp < high ? faultingSp - 256 : spareStack;
    // Aligned as right after a call, with a null return address.
    sp = (sp & ~static_cast<UINT_PTR>(15)) - sizeof(void*);
    *reinterpret_cast<UINT_PTR*>(sp) = 0;
    return sp;
}

// Bytes of stack left below the faulting stack pointer.
UINT_PTR StackLeft(const CONTEXT* context) {
#if defined(__i386__)
    const UINT_PTR sp = context->Esp;
#else
    const UINT_PTR sp = context->Rsp;
#endif
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(reinterpret_cast<const void*>(sp), &info, sizeof info))
        return 0;
    const UINT_PTR base = reinterpret_cast<UINT_PTR>(info.AllocationBase);
    return sp > base ? sp - base : 0;
}

// Set at the first fault seen on any thread (other than a dump writer's),
// before anything else is done about it; the event, when named, is set too.
volatile LONG g_lFaultSeen = 0;
HANDLE g_hFaultSeenEvent = nullptr;
// Which came first: a fault seen, or a run's complete values (one atomic
// exchange decides).
enum : LONG { kNeitherFirst, kFaultFirst, kResultsFirst };
volatile LONG g_lFirst = kNeitherFirst;

// The processor's own faults: not the exceptions that code raises to be
// handled (C++ throws, debugger texts, thread names, delay-load errors).
bool IsMachineFault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: case EXCEPTION_IN_PAGE_ERROR: case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION: case EXCEPTION_STACK_OVERFLOW: case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW: case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: case EXCEPTION_FLT_INEXACT_RESULT: case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW: case EXCEPTION_FLT_STACK_CHECK: case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: case EXCEPTION_INVALID_DISPOSITION:
        return true;
    default:
        return false;
    }
}

// A fault of a thread without a translator, for the handler named by
// SetUntranslatedFaultHandler: the first one only; a thread that faults
// while it is handled waits for the process's end.
UntranslatedFaultHandler g_pfnUntranslatedFault = nullptr;
volatile LONG g_lUntranslatedFaults = 0;
EXCEPTION_RECORD g_untranslatedRecord;
CONTEXT g_untranslatedContext;
EXCEPTION_POINTERS g_untranslatedPointers;

LONG HandleUntranslatedFault(EXCEPTION_POINTERS* pointers) {
    NoteFaultSeen();
    if (InterlockedIncrement(&g_lUntranslatedFaults) != 1) {
        for (;;)
            Sleep(INFINITE);
    }
    g_untranslatedRecord = *pointers->ExceptionRecord;
    g_untranslatedRecord.ExceptionRecord = nullptr;
    g_untranslatedContext = *pointers->ContextRecord;
    g_untranslatedPointers.ExceptionRecord = &g_untranslatedRecord;
    g_untranslatedPointers.ContextRecord = &g_untranslatedContext;
    // What this thread held is given back before others need it.
    for (CRITICAL_SECTION* lock : g_faultReleasedLocks)
        for (LONG n = lock ? HeldByThisThread(lock) : 0; n > 0; --n)
            LeaveCriticalSection(lock);
    for (void (*call)() : g_faultReturnCalls)
        if (call)
            call();
    g_pfnUntranslatedFault(&g_untranslatedPointers, GetCurrentThreadId());
    for (;;)
        Sleep(INFINITE);
}

// A thread that ends abnormally without a fault (std::terminate, abort):
// handed on as a fault of its own code at the caller, with the thread's
// context as it is here.
[[noreturn]] __attribute__((noinline)) void EndAbnormally() {
    static EXCEPTION_RECORD record;
    static CONTEXT context;
    static EXCEPTION_POINTERS pointers;
    static volatile LONG lTaken = 0;
    // One thread at a time uses the copies; any other waits for the end.
    if (InterlockedExchange(&lTaken, 1) != 0) {
        NoteFaultSeen();
        for (;;)
            Sleep(INFINITE);
    }
    RtlCaptureContext(&context);
    record = EXCEPTION_RECORD{};
    record.ExceptionCode = kAbnormalEndCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = __builtin_return_address(0);
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = &context;
    HandleUntranslatedFault(&pointers);
    for (;;)
        Sleep(INFINITE);
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
    ThreadFaultState* state = CurrentFaultState();
    CONTEXT* context = pointers->ContextRecord;
    if (!state || !state->translator) {
        if (g_pfnUntranslatedFault)
            return HandleUntranslatedFault(pointers);
        return g_pfnPreviousFilter ? g_pfnPreviousFilter(pointers) : EXCEPTION_CONTINUE_SEARCH;
    }
    if (!state->bWritesDump)
        NoteFaultSeen();
    // Thrown from the faulting instruction where the code there can be
    // unwound: the frames on the way run their destructors. Not with little
    // stack left: the report, the dump and the throw need more than that.
    const bool bDeferred = pointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW ||
                           StackLeft(context) < kStackForAReport;
    if (!state->bBusy && !bDeferred && IsUnwindable(context)) {
        state->bBusy = true;
        KeepFault(state, pointers);
#if defined(__i386__)
        context->Eax = context->Eip + 1;
        context->Eip = reinterpret_cast<DWORD>(&TranslatedFaultStub);
#else
        context->Rax = context->Rip + 1;
        context->Rip = reinterpret_cast<DWORD64>(&TranslatedFaultStub);
#endif
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // Elsewhere, under a guard: the exception is built here, on the faulting
    // thread with its stack as it was, and the thread goes back to the guard.
    FaultGuard* guard = state->guard;
    if (guard && guard->escaped == FaultGuard::kNone) {
        KeepFault(state, pointers);
        if (bDeferred) {
            guard->escaped = FaultGuard::kDeferred;
        } else {
            guard->escaped = FaultGuard::kFault;
            new (guard->fault) SE_Exception(state->record.ExceptionCode, &state->pointers);
        }
#if defined(__i386__)
        context->Esp = StackForTheWayBack(context->Esp, guard->spareStack);
        context->Eip = reinterpret_cast<DWORD>(&ReturnToFaultGuard);
#else
        context->Rsp = StackForTheWayBack(context->Rsp, guard->spareStack);
        context->Rip = reinterpret_cast<DWORD64>(&ReturnToFaultGuard);
#endif
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return g_pfnPreviousFilter ? g_pfnPreviousFilter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

// An exception that would end the program on a guarded thread: a fault
// thrown where the compiler expected none, or one that found no handler on
// its way. It goes back to the guard instead.
void TerminateOnGuardedThread() {
    ThreadFaultState* state = CurrentFaultState();
    FaultGuard* guard = state ? state->guard : nullptr;
    if (guard && guard->escaped == FaultGuard::kNone) {
        guard->escaped = FaultGuard::kOther;
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const SE_Exception& e) {
                new (guard->fault) SE_Exception(e);
                guard->escaped = FaultGuard::kFault;
            } catch (...) {
            }
            // The exception the runtime took for the program's end is done.
            __cxxabiv1::__cxa_end_catch();
        }
        ReturnToFaultGuard();
    }
    // Any other thread of an instance that ends after a crash: as a fault.
    if (g_pfnUntranslatedFault)
        EndAbnormally();
    if (g_pfnPreviousTerminate)
        g_pfnPreviousTerminate();
    std::abort();
}

// abort() (also the C++ runtime's own, after its terminate handler): on a
// guarded thread back to the guard, on any other thread of an instance that
// ends after a crash as a fault there. Elsewhere the runtime's end follows
// (exit code 3).
void OnAbortSignal(int) {
    std::signal(SIGABRT, OnAbortSignal);
    ThreadFaultState* state = CurrentFaultState();
    FaultGuard* guard = state ? state->guard : nullptr;
    if (guard && guard->escaped == FaultGuard::kNone) {
        guard->escaped = FaultGuard::kOther;
        ReturnToFaultGuard();
    }
    if (g_pfnUntranslatedFault)
        EndAbnormally();
}

// The last machine fault seen on a thread with a translator, copied as the
// system begins to dispatch it (little stack needed): when the system then
// ends the thread before the fault reaches the filter (no stack left for
// the dispatch), the report is made from this copy elsewhere.
struct SeenFault {
    volatile DWORD dwThread;
    EXCEPTION_RECORD record;
    CONTEXT context;
};
SeenFault g_lastSeenFault;

// Whether code lies in this program's own image. System code may raise a
// machine fault and handle it itself (a probe of a pointer, say): such a
// fault counts once it reaches the filter unhandled, not at its dispatch.
const BYTE* g_pProgramStart = nullptr;
const BYTE* g_pProgramEnd = nullptr;
bool InThisProgram(const void* address) {
    const BYTE* at = static_cast<const BYTE*>(address);
    return at >= g_pProgramStart && at < g_pProgramEnd;
}
// Notes where this program's image lies (read from its headers once, before
// any fault is looked at).
void NoteProgramImage() {
    const BYTE* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    g_pProgramStart = base;
    g_pProgramEnd = base + headers->OptionalHeader.SizeOfImage;
}

LONG WINAPI NoteFault(EXCEPTION_POINTERS* pointers) {
    const ThreadFaultState* state = CurrentFaultState();
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    // A machine fault on a thread without a translator, in an instance that
    // ends after one: seen from its dispatch's first step, not only once it
    // reaches the filter (milliseconds later, while other threads go on).
    if ((!state || (!state->translator && !state->bWritesDump)) && g_pfnUntranslatedFault && IsMachineFault(code) &&
        InThisProgram(pointers->ExceptionRecord->ExceptionAddress)) {
        NoteFaultSeen();
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Errors only: not the C++ runtime's own exceptions, breakpoints or
    // debugger messages.
    if (!state || !state->translator || state->bWritesDump || (code & 0xC0000000u) != 0xC0000000u)
        return EXCEPTION_CONTINUE_SEARCH;
    // A stack overflow below a fault seen on this thread is its dispatch
    // running out of stack: the fault itself is what the report shows.
#if defined(__i386__)
    const UINT_PTR sp = pointers->ContextRecord->Esp, seenSp = g_lastSeenFault.context.Esp;
#else
    const UINT_PTR sp = pointers->ContextRecord->Rsp, seenSp = g_lastSeenFault.context.Rsp;
#endif
    if (code == EXCEPTION_STACK_OVERFLOW && g_lastSeenFault.dwThread == GetCurrentThreadId() && sp < seenSp &&
        seenSp - sp < kStackForAReport)
        return EXCEPTION_CONTINUE_SEARCH;
    g_lastSeenFault.dwThread = 0;
    g_lastSeenFault.record = *pointers->ExceptionRecord;
    g_lastSeenFault.record.ExceptionRecord = nullptr;
    g_lastSeenFault.context = *pointers->ContextRecord;
    g_lastSeenFault.dwThread = GetCurrentThreadId();
    return EXCEPTION_CONTINUE_SEARCH;
}

// A pure virtual call goes to the C++ runtime's handler (its message, then
// std::terminate, handled above). The tables only refer to that handler
// weakly: without a reference of this program's own, the static link leaves
// their slots empty and the call jumps to address 0.
extern "C" void __cxa_pure_virtual();
void (*volatile g_pfnPureCall)() = &__cxa_pure_virtual;

void PrepareFaultHandling() {
    static const bool bPrepared = [] {
        g_dwFaultSlot = TlsAlloc();
        NoteProgramImage();
        AddVectoredExceptionHandler(1, NoteFault);
        g_pfnPreviousFilter = SetUnhandledExceptionFilter(CrashFilter);
        g_pfnPreviousTerminate = std::set_terminate(TerminateOnGuardedThread);
        std::signal(SIGABRT, OnAbortSignal);
        return true;
    }();
    (void)bPrepared;
}

#if defined(__i386__)
// The guard's own frame on the exception list only marks how far the way
// back unwinds: it handles nothing.
EXCEPTION_DISPOSITION __cdecl PassOn(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}

EXCEPTION_REGISTRATION_RECORD* ExceptionListHead() {
    EXCEPTION_REGISTRATION_RECORD* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head) : : "memory");
    return head;
}

void SetExceptionListHead(EXCEPTION_REGISTRATION_RECORD* head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}
#endif

// The guard's body, in a frame of its own below the guard's.
__attribute__((noinline)) void CallGuarded(FaultGuard* guard, void (*body)(void*), void* argument) {
    guard->spareStack = reinterpret_cast<UINT_PTR>(__builtin_frame_address(0)) - 512;
    body(argument);
}

bool IsReadable(const void* address, size_t size) {
    const BYTE* p = static_cast<const BYTE*>(address);
    const BYTE* end = p + size;
    if (end < p)
        return false;
    while (p < end) {
        MEMORY_BASIC_INFORMATION info;
        if (!VirtualQuery(p, &info, sizeof info) || info.State != MEM_COMMIT ||
            (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) ||
            !(info.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)))
            return false;
        p = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

// Appends a formatted piece when the report's length plus the margin stays
// below the limit; the write itself is cut at the limit. False when it did
// not fit.
__attribute__((format(gnu_printf, 3, 4))) bool AppendPiece(char* report, size_t margin,
                                                          const char* format, ...) {
    const size_t length = std::strlen(report);
    if (length + margin >= kReportLimit)
        return false;
    va_list args;
    va_start(args, format);
    std::vsnprintf(report + length, kReportLimit + 1 - length, format, args);
    va_end(args);
    return true;
}

// An address in the report: as many hex digits as a pointer has.
#if defined(__i386__)
#define ADDRESS_FORMAT "%08X"
typedef unsigned AddressValue;
#else
#define ADDRESS_FORMAT "%016llX"
typedef unsigned long long AddressValue;
#endif

AddressValue Hex(const void* pointer) {
    return static_cast<AddressValue>(reinterpret_cast<UINT_PTR>(pointer));
}

typedef BOOL(WINAPI* MiniDumpWriteDumpFunction)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                 PMINIDUMP_EXCEPTION_INFORMATION,
                                                 PMINIDUMP_USER_STREAM_INFORMATION,
                                                 PMINIDUMP_CALLBACK_INFORMATION);

// Loads a debugging help library that has MiniDumpWriteDump.
MiniDumpWriteDumpFunction LoadMiniDumpWriter(const char* folder, HMODULE* phLibrary) {
    char szPath[kPathSize];
    if (folder) {
        if (!*folder || std::strlen(folder) >= 248)
            return nullptr;
        std::snprintf(szPath, sizeof szPath, "%s\\dbghelp.dll", folder);
    } else {
        std::strcpy(szPath, "dbghelp.dll");
    }
    HMODULE hLibrary = LoadLibraryA(szPath);
    if (!hLibrary)
        return nullptr;
    auto function = reinterpret_cast<MiniDumpWriteDumpFunction>(
        reinterpret_cast<void*>(GetProcAddress(hLibrary, "MiniDumpWriteDump")));
    if (!function) {
        FreeLibrary(hLibrary);
        return nullptr;
    }
    *phLibrary = hLibrary;
    return function;
}

struct ExceptionName {
    DWORD code;
    const char* name;
};

const ExceptionName kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

}  // namespace

// Called by the stub on the faulting thread's own stack.
extern "C" __attribute__((used, noinline)) void RaiseTranslatedFault() {
    ThreadFaultState* state = CurrentFaultState();
    BusyUntilLeft busy = {state};
    state->translator(state->record.ExceptionCode, &state->pointers);
    // A translator that returns leaves nowhere to go.
    std::abort();
}

// Resumed in place of a faulting instruction, or called on the way to the
// program's end: back to the innermost guard.
extern "C" __attribute__((used, noinline)) void ReturnToFaultGuard() {
    FaultGuard* guard = CurrentFaultState()->guard;
#if defined(__i386__)
    // Frames registered inside the guarded call are unwound (their handlers
    // release what they hold) and taken off the list.
    RtlUnwind(&guard->registration, nullptr, nullptr, nullptr);
#else
    asm volatile("movq %0, %%gs:0" : : "r"(guard->exceptionList) : "memory");
#endif
    __builtin_longjmp(guard->jump, 1);
}

namespace {

// Leaves the guard: off the exception list, the outer guard current again.
void LeaveFaultGuard(ThreadFaultState* state, FaultGuard* guard) {
#if defined(__i386__)
    SetExceptionListHead(guard->registration.Next);
#endif
    state->guard = reinterpret_cast<FaultGuard*>(guard->outer);
    state->bBusy = false;
}

// Calls the body; leaves the guard when an exception passes through.
__attribute__((noinline)) void EnterFaultGuard(ThreadFaultState* state, FaultGuard* guard,
                                               void (*body)(void*), void* argument) {
    try {
        CallGuarded(guard, body, argument);
    } catch (...) {
        LeaveFaultGuard(state, guard);
        throw;
    }
    LeaveFaultGuard(state, guard);
}

// True when the body returned, false when it went back to the guard. No
// exception handling here: only the jump.
__attribute__((noinline)) bool RunGuarded(ThreadFaultState* state, FaultGuard* guard,
                                          void (*body)(void*), void* argument) {
    if (__builtin_setjmp(guard->jump)) {
        LeaveFaultGuard(state, guard);
        return false;
    }
    EnterFaultGuard(state, guard, body, argument);
    return true;
}

}  // namespace

void RunWithFaultGuard(void (*body)(void*), void* argument) {
    ThreadFaultState* const state = CurrentFaultState();
    if (!state) {
        body(argument);
        return;
    }
    // On this stack: the system accepts exception registrations only there.
    FaultGuard guard = {};
    guard.outer = state->guard;
    state->guard = &guard;
#if defined(__i386__)
    guard.registration.Next = ExceptionListHead();
    guard.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&PassOn);
    SetExceptionListHead(&guard.registration);
#else
    asm volatile("movq %%gs:0, %0" : "=r"(guard.exceptionList) : : "memory");
#endif
    for (int i = 0; i < 4; ++i)
        guard.lockDepth[i] = g_faultReleasedLocks[i] ? HeldByThisThread(g_faultReleasedLocks[i]) : 0;
    if (RunGuarded(state, &guard, body, argument))
        return;
    if (guard.escaped == FaultGuard::kDeferred) {
        new (guard.fault) SE_Exception(state->record.ExceptionCode, &state->pointers);
        guard.escaped = FaultGuard::kFault;
    }
    // The skipped frames ran no destructors: their locks are left here.
    for (int i = 0; i < 4; ++i) {
        CRITICAL_SECTION* const lock = g_faultReleasedLocks[i];
        for (LONG n = lock ? HeldByThisThread(lock) : 0; n > guard.lockDepth[i]; --n)
            LeaveCriticalSection(lock);
    }
    for (void (*call)() : g_faultReturnCalls)
        if (call)
            call();
    if (guard.escaped != FaultGuard::kFault)
        throw std::runtime_error("an exception ended the guarded call");
    SE_Exception* fault = reinterpret_cast<SE_Exception*>(guard.fault);
    const SE_Exception copy(*fault);
    fault->~SE_Exception();
    throw copy;
}

void ReleaseOnFaultReturn(CRITICAL_SECTION* lock) {
    for (CRITICAL_SECTION*& slot : g_faultReleasedLocks) {
        if (slot == lock)
            return;
        if (!slot) {
            slot = lock;
            return;
        }
    }
}

void CallOnFaultReturn(void (*call)()) {
    for (void (*&slot)() : g_faultReturnCalls) {
        if (slot == call)
            return;
        if (!slot) {
            slot = call;
            return;
        }
    }
}

void InitCrashHandler(HMODULE module, const char* debugKey) {
    g_crash.szDebugKey[0] = '\0';
    g_crash.szModuleFolder[0] = '\0';
    g_crash.szModuleFileName[0] = '\0';
    g_crash.hModule = module;
    if (!g_crash.bLockCreated) {
        InitializeCriticalSection(&g_crash.lock);
        g_crash.bLockCreated = true;
    }
    if (debugKey && std::strlen(debugKey) < kPathSize)
        std::strcpy(g_crash.szDebugKey, debugKey);
    char szPath[MAX_PATH + 1] = {};
    const DWORD cch = GetModuleFileNameA(module, szPath, MAX_PATH);
    if (cch > 0 && cch < MAX_PATH) {
        if (char* pszSlash = std::strrchr(szPath, '\\')) {
            std::strcpy(g_crash.szModuleFileName, pszSlash + 1);
            *pszSlash = '\0';
            std::strcpy(g_crash.szModuleFolder, szPath);
        }
    }
}

bool LastFaultSeenOn(DWORD dwThread, EXCEPTION_POINTERS* pointers) {
    static EXCEPTION_RECORD record;
    static CONTEXT context;
    if (!dwThread || g_lastSeenFault.dwThread != dwThread)
        return false;
    record = g_lastSeenFault.record;
    context = g_lastSeenFault.context;
    pointers->ExceptionRecord = &record;
    pointers->ContextRecord = &context;
    return true;
}

void NoteFaultSeen() {
    InterlockedCompareExchange(&g_lFirst, kFaultFirst, kNeitherFirst);
    if (InterlockedExchange(&g_lFaultSeen, 1) == 0 && g_hFaultSeenEvent)
        SetEvent(g_hFaultSeenEvent);
}

bool ClaimResultsBeforeAnyFault() {
    return InterlockedCompareExchange(&g_lFirst, kResultsFirst, kNeitherFirst) != kFaultFirst;
}

bool HasAFaultBeenSeen() {
    return g_lFaultSeen != 0;
}

void SetFaultSeenEvent(HANDLE hEvent) {
    g_hFaultSeenEvent = hEvent;
    if (g_lFaultSeen && hEvent)
        SetEvent(hEvent);
}

void SetUntranslatedFaultHandler(UntranslatedFaultHandler handler) {
    PrepareFaultHandling();
    g_pfnUntranslatedFault = handler;
}

void CloseCrashHandler() {
    if (g_crash.bLockCreated) {
        DeleteCriticalSection(&g_crash.lock);
        g_crash.bLockCreated = false;
    }
}

SeTranslatorFunction InstallSeTranslator() {
    PrepareFaultHandling();
    ThreadFaultState* state = CurrentFaultState();
    if (!state) {
        state = new ThreadFaultState();
        TlsSetValue(g_dwFaultSlot, state);
    }
    const SeTranslatorFunction previous = state->translator;
    state->translator = SeTranslator;
    return previous;
}

void RestoreSeTranslator(SeTranslatorFunction previous) {
    ThreadFaultState* state = CurrentFaultState();
    if (!state)
        return;
    state->translator = previous;
    if (!previous && !state->bBusy) {
        TlsSetValue(g_dwFaultSlot, nullptr);
        delete state;
    }
}

void SeTranslator(unsigned code, EXCEPTION_POINTERS* pointers) {
    throw SE_Exception(code, pointers);
}

SE_Exception::SE_Exception(unsigned code, EXCEPTION_POINTERS* pointers, DWORD faultingThread) : m_code(code) {
    m_report[0] = '\0';
    m_dumpPath[0] = '\0';
    WriteCrashDump(pointers, m_dumpPath, faultingThread);
    BuildCrashReport(pointers, m_dumpPath, m_report);
}

HANDLE(WINAPI* g_pfnCreateCrashDumpFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                           HANDLE) = ::CreateFileA;

std::string CrashDumpFileSddl(const std::string& ownSid) {
    std::string sddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    if (!ownSid.empty() && ownSid != "S-1-5-18" && ownSid != "S-1-5-32-544")
        sddl += "(A;;FA;;;" + ownSid + ")";
    return sddl;
}

DWORD g_dwCrashDumpWaitMs = 30000;

namespace {

// One dump, from the faulting thread to the thread that writes it.
struct DumpJob {
    EXCEPTION_POINTERS* pointers;
    DWORD dwFaultingThread;
    char path[kPathSize];
    HANDLE hFile;            // the dump file while it is open
    bool bFileMade;          // the file was made by this job
    bool bWritten;           // and the dump written into it
    volatile LONG lGivenUp;  // the faulting thread no longer waits
};
// The job of the last writer; while that writer runs (given up, not ended)
// no other dump is begun.
DumpJob g_dumpJob;
HANDLE g_hDumpWriter = nullptr;
// Between the writer closing its file and the faulting thread giving it up.
CRITICAL_SECTION g_dumpFileLock;

void PrepareDumpFileLock() {
    static const bool bPrepared = [] {
        InitializeCriticalSection(&g_dumpFileLock);
        return true;
    }();
    (void)bPrepared;
}

// The open file of a dump is deleted when its last handle closes (when its
// writer ends, or with the process, also one ended from outside) until the
// dump in it is complete and kept.
bool DeleteWhenClosed(HANDLE hFile, bool bDelete = true) {
    FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(bDelete)};
    return SetFileInformationByHandle(hFile, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// Writes the dump the job describes.
void WriteDumpOf(DumpJob* job) {
    const int type = ReadCrashDumpSettings(job->path);
    if (type < 0)
        return;
    HMODULE hLibrary = nullptr;
    MiniDumpWriteDumpFunction writeDump = LoadMiniDumpWriter(g_crash.szModuleFolder, &hLibrary);
    if (!writeDump)
        writeDump = LoadMiniDumpWriter(GetCommonFolder(), &hLibrary);
    if (!writeDump)
        writeDump = LoadMiniDumpWriter(nullptr, &hLibrary);
    if (!writeDump) {
        job->path[0] = '\0';
        return;
    }
    // A new file that only LocalSystem, the Administrators and the
    // launcher's own account may open: never one found there.
    qv::security::SecurityDescriptor security(CrashDumpFileSddl(OwnAccountSidText()));
    const HANDLE hFile = g_pfnCreateCrashDumpFileA(job->path, GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                                   security.attributes(), CREATE_NEW,
                                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        job->path[0] = '\0';
        FreeLibrary(hLibrary);
        return;
    }
    DeleteWhenClosed(hFile);
    // Made after the faulting thread gave up: never written.
    EnterCriticalSection(&g_dumpFileLock);
    job->hFile = hFile;
    job->bFileMade = true;
    const bool bGivenUp = job->lGivenUp != 0;
    LeaveCriticalSection(&g_dumpFileLock);
    if (bGivenUp) {
        FreeLibrary(hLibrary);
        return;
    }
    MINIDUMP_EXCEPTION_INFORMATION info = {job->dwFaultingThread, job->pointers, FALSE};
    job->bWritten = writeDump(GetCurrentProcess(), GetCurrentProcessId(), job->hFile,
                              static_cast<MINIDUMP_TYPE>(type), job->pointers ? &info : nullptr, nullptr,
                              nullptr) != FALSE;
    FreeLibrary(hLibrary);
}

// The dump writer's thread: a stack of its own (the faulting one may have
// none left); a fault inside the writer ends only the dump. 0: written.
DWORD WINAPI DumpWriterThread(void* argument) {
    DumpJob* job = static_cast<DumpJob*>(argument);
    const SeTranslatorFunction previous = InstallSeTranslator();
    CurrentFaultState()->bWritesDump = true;
    bool bWritten = false;
    try {
        RunWithFaultGuard([](void* j) { WriteDumpOf(static_cast<DumpJob*>(j)); }, job);
        bWritten = job->bWritten;
    } catch (...) {
    }
    // A dump that failed, or that nobody waits for any more, is not kept.
    EnterCriticalSection(&g_dumpFileLock);
    if (InterlockedExchange(&job->lGivenUp, 1) != 0 || !bWritten) {
        if (job->hFile != INVALID_HANDLE_VALUE)
            DeleteWhenClosed(job->hFile);
        bWritten = false;
    }
    if (bWritten && !DeleteWhenClosed(job->hFile, false))
        bWritten = false;
    if (job->hFile != INVALID_HANDLE_VALUE)
        CloseHandle(job->hFile);
    job->hFile = INVALID_HANDLE_VALUE;
    if (!bWritten && job->bFileMade)
        DeleteFileA(job->path);
    LeaveCriticalSection(&g_dumpFileLock);
    RestoreSeTranslator(previous);
    return bWritten ? 0 : 1;
}

}  // namespace

void WriteCrashDump(EXCEPTION_POINTERS* pointers, char* dumpPath, DWORD faultingThread) {
    dumpPath[0] = '\0';
    const ThreadFaultState* state = CurrentFaultState();
    if (state && state->bWritesDump)
        return;
    PrepareDumpFileLock();
    if (g_crash.bLockCreated)
        EnterCriticalSection(&g_crash.lock);
    // A writer given up earlier that still runs keeps its job.
    if (g_hDumpWriter && WaitForSingleObject(g_hDumpWriter, 0) == WAIT_OBJECT_0) {
        CloseHandle(g_hDumpWriter);
        g_hDumpWriter = nullptr;
    }
    if (!g_hDumpWriter) {
        g_dumpJob = DumpJob{pointers, faultingThread ? faultingThread : GetCurrentThreadId(), {},
                            INVALID_HANDLE_VALUE, false, false, 0};
        HANDLE hThread = CreateThread(nullptr, 0, DumpWriterThread, &g_dumpJob, 0, nullptr);
        // Not ended in time: the dump is skipped, and its file, once made,
        // goes when its handle closes (when the writer ends, or with the
        // process); unless the writer was ending just then.
        bool bEnded = hThread && WaitForSingleObject(hThread, g_dwCrashDumpWaitMs) == WAIT_OBJECT_0;
        if (hThread && !bEnded) {
            EnterCriticalSection(&g_dumpFileLock);
            if (InterlockedExchange(&g_dumpJob.lGivenUp, 1) == 0) {
                if (g_dumpJob.hFile != INVALID_HANDLE_VALUE)
                    DeleteWhenClosed(g_dumpJob.hFile);
                LeaveCriticalSection(&g_dumpFileLock);
            } else {
                LeaveCriticalSection(&g_dumpFileLock);
                bEnded = WaitForSingleObject(hThread, 1000) == WAIT_OBJECT_0;
            }
        }
        DWORD dwResult = 1;
        if (bEnded && GetExitCodeThread(hThread, &dwResult) && dwResult == 0)
            std::strcpy(dumpPath, g_dumpJob.path);
        if (bEnded)
            CloseHandle(hThread);
        else
            g_hDumpWriter = hThread;
    }
    if (g_crash.bLockCreated)
        LeaveCriticalSection(&g_crash.lock);
}

int ReadCrashDumpSettings(char* dumpPath) {
    dumpPath[0] = '\0';
    HKEY hKey = nullptr;
    if (!g_crash.szDebugKey[0] ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, g_crash.szDebugKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &hKey) !=
            ERROR_SUCCESS)
        return -1;
    int type = -1;
    DWORD dwValue = 0, dwType = 0, cb = sizeof dwValue;
    if (RegQueryValueExA(hKey, "MiniDumpType", nullptr, &dwType, reinterpret_cast<BYTE*>(&dwValue),
                         &cb) == ERROR_SUCCESS &&
        dwType == REG_DWORD && cb == sizeof dwValue) {
        if (dwValue == 1)
            type = MiniDumpNormal;
        else if (dwValue >= 2 && dwValue <= 12)
            type = 1 << (dwValue - 2);
    }
    char szFolder[MAX_PATH + 1] = {};
    cb = MAX_PATH;
    if (RegQueryValueExA(hKey, "MiniDumpDirectory", nullptr, &dwType,
                         reinterpret_cast<BYTE*>(szFolder), &cb) == ERROR_SUCCESS &&
        (dwType == REG_SZ || dwType == REG_EXPAND_SZ))
        std::strcpy(dumpPath, szFolder);
    RegCloseKey(hKey);
    if (type < 0) {
        dumpPath[0] = '\0';
        return -1;
    }
    if (!MakeCrashDumpFileName(dumpPath)) {
        bool bMade = false;
        if (std::strlen(g_crash.szModuleFolder) < MAX_PATH) {
            std::strcpy(dumpPath, g_crash.szModuleFolder);
            bMade = MakeCrashDumpFileName(dumpPath);
        }
        if (!bMade) {
            dumpPath[0] = '\0';
            return -1;
        }
    }
    return type;
}

bool MakeCrashDumpFileName(char* folder) {
    size_t length = std::strlen(folder);
    if (length > 0 && (folder[length - 1] == '\\' || folder[length - 1] == '/'))
        folder[--length] = '\0';
    if (length == 0 || length >= 232)
        return false;
    const DWORD dwAttributes = GetFileAttributesA(folder);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // A dump of the whole process goes only into a folder of the launcher's
    // accounts, never through a link.
    const char* pszWhy = "";
    if (!IsLauncherFolder(folder, false, &pszWhy))
        return false;
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::snprintf(folder + length, kPathSize - length, "\\Mini%04d%02d%02d%u.DMP", now.wYear,
                  now.wMonth, now.wDay, static_cast<unsigned>(GetTickCount() & 0x0FFFFFFF));
    return true;
}

const char* GetCommonFolder() {
    if (!g_crash.szCommonFolder[0]) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ostrand\\Quovex", 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                          &hKey) == ERROR_SUCCESS) {
            char szRoot[511] = {};
            DWORD dwType = 0, cb = 510;
            if (RegQueryValueExA(hKey, "InstallationRootDirectory", nullptr, &dwType,
                                 reinterpret_cast<BYTE*>(szRoot), &cb) == ERROR_SUCCESS &&
                (dwType == REG_SZ || dwType == REG_EXPAND_SZ) && szRoot[0]) {
                char szFolder[kPathSize];
                const size_t length = std::strlen(szRoot);
                const bool bSeparator = szRoot[length - 1] == '\\' || szRoot[length - 1] == '/';
                std::snprintf(szFolder, sizeof szFolder, "%s%s", szRoot, bSeparator ? "" : "\\");
                if (std::strlen(szFolder) + std::strlen("Common") < MAX_PATH) {
                    std::strcat(szFolder, "Common");
                    std::strcpy(g_crash.szCommonFolder, szFolder);
                }
            }
            RegCloseKey(hKey);
        }
    }
    return g_crash.szCommonFolder;
}

const char* ExceptionCodeName(DWORD code) {
    for (const ExceptionName& entry : kExceptionNames)
        if (entry.code == code)
            return entry.name;
    return "(unknown)";
}

bool LocateAddressInModule(const void* address, char* modulePath, DWORD* section, DWORD* offset,
                           DWORD* rva) {
    modulePath[0] = '\0';
    *section = *offset = *rva = 0;
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(address, &info, sizeof info) || !info.AllocationBase)
        return false;
    HMODULE hModule = static_cast<HMODULE>(info.AllocationBase);
    char szPath[MAX_PATH + 1] = {};
    const DWORD cch = GetModuleFileNameA(hModule, szPath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH)
        return false;
    const size_t cchFolder = std::strlen(g_crash.szModuleFolder);
    const char* pszShown = szPath;
    if (cchFolder && _strnicmp(szPath, g_crash.szModuleFolder, cchFolder) == 0 &&
        szPath[cchFolder] == '\\')
        pszShown = szPath + cchFolder + 1;
    std::strcpy(modulePath, pszShown);

    const BYTE* base = static_cast<const BYTE*>(info.AllocationBase);
    if (!IsReadable(base, 0x40))
        return false;
    const LONG lfanew = *reinterpret_cast<const LONG*>(base + 0x3C);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + lfanew);
    if (lfanew <= 0 || !IsReadable(nt, sizeof *nt))
        return false;
    const DWORD dwRva = static_cast<DWORD>(static_cast<const BYTE*>(address) - base);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    const WORD count = nt->FileHeader.NumberOfSections;
    if (!IsReadable(sections, count * sizeof *sections))
        return false;
    for (WORD i = 0; i < count; ++i) {
        const IMAGE_SECTION_HEADER& s = sections[i];
        const DWORD dwSize = s.SizeOfRawData > s.Misc.VirtualSize ? s.SizeOfRawData
                                                                   : s.Misc.VirtualSize;
        if (dwRva >= s.VirtualAddress && dwRva <= s.VirtualAddress + dwSize) {
            *section = i + 1;
            *offset = dwRva - s.VirtualAddress;
            *rva = dwRva;
            return true;
        }
    }
    return false;
}

void BuildCrashReport(EXCEPTION_POINTERS* pointers, const char* dumpPath, char* report) {
    report[0] = '\0';
    AppendPiece(report, 0, "\n");
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    const CONTEXT* context = pointers ? pointers->ContextRecord : nullptr;
    const void* faultAddress = record ? record->ExceptionAddress : nullptr;
    char szModule[MAX_PATH + 1];
    DWORD dwSection = 0, dwOffset = 0, dwRva = 0;
    LocateAddressInModule(faultAddress, szModule, &dwSection, &dwOffset, &dwRva);

    if (g_crash.szModuleFileName[0])
        AppendPiece(report, 64 + std::strlen(g_crash.szModuleFileName), "Module: %s\n",
                    g_crash.szModuleFileName);
    if (dumpPath && dumpPath[0]) {
        AppendPiece(report, 64 + std::strlen(dumpPath), "MiniDump File: %s\n", dumpPath);
        return;
    }
    if (!record || !context)
        return;
    AppendPiece(report, 256 + std::strlen(szModule),
                "Exception Code:  %s (%08X)\nException Flags: %08X\n"
                "Fault address:   " ADDRESS_FORMAT " %03X:%08X(rva:%08X) %s\n",
                ExceptionCodeName(record->ExceptionCode),
                static_cast<unsigned>(record->ExceptionCode),
                static_cast<unsigned>(record->ExceptionFlags), Hex(faultAddress),
                static_cast<unsigned>(dwSection), static_cast<unsigned>(dwOffset),
                static_cast<unsigned>(dwRva), szModule);
#if defined(__i386__)
    AppendPiece(report, 128,
                "Registers:\nEAX:%08X EBX:%08X ECX:%08X\nEDX:%08X ESI:%08X EDI:%08X\n",
                static_cast<unsigned>(context->Eax), static_cast<unsigned>(context->Ebx),
                static_cast<unsigned>(context->Ecx), static_cast<unsigned>(context->Edx),
                static_cast<unsigned>(context->Esi), static_cast<unsigned>(context->Edi));
    AppendPiece(report, 160,
                "CS :%08X EIP:%08X SS :%08X ESP:%08X\nDS :%08X ES :%08X FS :%08X GS :%08X\n"
                "EBP:%08X Flags:%08X\n",
                static_cast<unsigned>(context->SegCs), static_cast<unsigned>(context->Eip),
                static_cast<unsigned>(context->SegSs), static_cast<unsigned>(context->Esp),
                static_cast<unsigned>(context->SegDs), static_cast<unsigned>(context->SegEs),
                static_cast<unsigned>(context->SegFs), static_cast<unsigned>(context->SegGs),
                static_cast<unsigned>(context->Ebp), static_cast<unsigned>(context->EFlags));
#else
    AppendPiece(report, 192,
                "Registers:\nRAX:%016llX RBX:%016llX RCX:%016llX\n"
                "RDX:%016llX RSI:%016llX RDI:%016llX\n"
                "R8 :%016llX R9 :%016llX R10:%016llX\n"
                "R11:%016llX R12:%016llX R13:%016llX\n"
                "R14:%016llX R15:%016llX\n",
                context->Rax, context->Rbx, context->Rcx, context->Rdx, context->Rsi,
                context->Rdi, context->R8, context->R9, context->R10, context->R11, context->R12,
                context->R13, context->R14, context->R15);
    AppendPiece(report, 192,
                "CS :%08X RIP:%016llX SS :%08X RSP:%016llX\nDS :%08X ES :%08X FS :%08X GS :%08X\n"
                "RBP:%016llX Flags:%08X\n",
                static_cast<unsigned>(context->SegCs), context->Rip,
                static_cast<unsigned>(context->SegSs), context->Rsp,
                static_cast<unsigned>(context->SegDs), static_cast<unsigned>(context->SegEs),
                static_cast<unsigned>(context->SegFs), static_cast<unsigned>(context->SegGs),
                context->Rbp, static_cast<unsigned>(context->EFlags));
#endif
    AppendCallStack(context, report);
}

#if defined(__i386__)
void AppendCallStack(const CONTEXT* context, char* report) {
    if (!AppendPiece(report, 128,
                     "Call stack:\nAddress   Frame     Logical Addr               Module\n"))
        return;
    const DWORD* frame = reinterpret_cast<const DWORD*>(context->Ebp);
    const BYTE* address = reinterpret_cast<const BYTE*>(context->Eip);
    for (;;) {
        char szModule[MAX_PATH + 1];
        DWORD dwSection = 0, dwOffset = 0, dwRva = 0;
        if (!IsReadable(frame, 8) ||
            !LocateAddressInModule(address, szModule, &dwSection, &dwOffset, &dwRva))
            return;
        if (!AppendPiece(report, 128 + std::strlen(szModule), "%08X  %08X  %03X:%08X(rva:%08X) %s\n",
                         Hex(address), Hex(frame), static_cast<unsigned>(dwSection),
                         static_cast<unsigned>(dwOffset), static_cast<unsigned>(dwRva), szModule))
            return;
        if (IsReadable(address, 8))
            AppendPiece(report, 64, "Code: %02X %02X %02X %02X %02X %02X %02X %02X\n", address[0],
                        address[1], address[2], address[3], address[4], address[5], address[6],
                        address[7]);
        const DWORD* next = reinterpret_cast<const DWORD*>(frame[0]);
        address = reinterpret_cast<const BYTE*>(frame[1]);
        if ((reinterpret_cast<UINT_PTR>(next) & 3) != 0 || next <= frame || !IsReadable(next, 8))
            return;
        frame = next;
    }
}

#else  // x64: the frames are left through the function tables

namespace {

// Frames a call stack shows at most.
const int kMaxStackFrames = 256;

// Whether leaving a frame through its unwind information, as the system's
// unwinder does it, reads only readable stack: the saved registers and the
// return address, found from the stack pointer or, once the prologue has set
// it, from the frame register. A corrupt stack ends the walk instead of
// faulting inside the report. False too for unwind information this does
// not know (machine frames, unknown operations or versions).
bool CanLeaveFrame(const CONTEXT& context, DWORD64 imageBase, const RUNTIME_FUNCTION* function) {
    if (!IsReadable(reinterpret_cast<const void*>(context.Rsp), 8))
        return false;
    // The integer registers by their numbers in the unwind information.
    static DWORD64 CONTEXT::*const kRegisters[16] = {
        &CONTEXT::Rax, &CONTEXT::Rcx, &CONTEXT::Rdx, &CONTEXT::Rbx, &CONTEXT::Rsp, &CONTEXT::Rbp,
        &CONTEXT::Rsi, &CONTEXT::Rdi, &CONTEXT::R8,  &CONTEXT::R9,  &CONTEXT::R10, &CONTEXT::R11,
        &CONTEXT::R12, &CONTEXT::R13, &CONTEXT::R14, &CONTEXT::R15};
    DWORD64 rsp = context.Rsp;
    // The stack that the unwinder reads lies in [low, high).
    DWORD64 low = ~0ull, high = 0;
    bool bWraps = false;
    auto read = [&](DWORD64 at, DWORD64 size) {
        if (at > ~0ull - size)
            bWraps = true;
        else if (at < low)
            low = at;
        if (!bWraps && at + size > high)
            high = at + size;
    };
    for (int depth = 0;; ++depth) {
        if (depth == 32)
            return false;
        // Version and flags, prologue size, count of codes, frame register
        // and its offset in 16 bytes; the codes, padded to an even count,
        // then the chained entry when there is one.
        const BYTE* info = reinterpret_cast<const BYTE*>(imageBase + function->UnwindData);
        if (!IsReadable(info, 4))
            return false;
        const unsigned version = info[0] & 7, flags = info[0] >> 3;
        const unsigned count = info[2], frameRegister = info[3] & 15, frameOffset = info[3] >> 4;
        const BYTE* codes = info + 4;
        const unsigned slotsWithPadding = (count + 1) & ~1u;
        if ((version != 1 && version != 2) || !IsReadable(codes, 2 * slotsWithPadding))
            return false;
        const DWORD64 frame =
            frameRegister ? context.*kRegisters[frameRegister] - 16 * frameOffset : rsp;
        // Inside the prologue only the steps already taken are undone.
        const DWORD64 begin = imageBase + function->BeginAddress;
        const DWORD64 prologOffset =
            context.Rip >= begin && context.Rip < begin + info[1] ? context.Rip - begin : ~0ull;
        auto slot = [&](unsigned at) -> DWORD64 {
            return at < count ? static_cast<DWORD64>(codes[2 * at] | codes[2 * at + 1] << 8) : 0;
        };
        unsigned slots = 1;
        for (unsigned i = 0; i < count; i += slots) {
            const unsigned op = codes[2 * i + 1] & 15, opInfo = codes[2 * i + 1] >> 4;
            slots = op == 1 ? (opInfo ? 3 : 2)
                    : op == 4 || op == 6 || op == 8 ? 2
                    : op == 5 || op == 7 || op == 9 ? 3
                                                    : 1;
            if (prologOffset < codes[2 * i])
                continue;
            switch (op) {
            case 0:  // push of a register
                read(rsp, 8);
                rsp += 8;
                break;
            case 1:  // large allocation
                rsp += opInfo ? (slot(i + 1) | slot(i + 2) << 16) : 8 * slot(i + 1);
                break;
            case 2:  // small allocation
                rsp += 8 * opInfo + 8;
                break;
            case 3:  // frame register set
                rsp = frame;
                break;
            case 4:  // register saved in the allocation
                read(frame + 8 * slot(i + 1), 8);
                break;
            case 5:
                read(frame + (slot(i + 1) | slot(i + 2) << 16), 8);
                break;
            case 8:  // vector register saved in the allocation
                read(frame + 16 * slot(i + 1), 16);
                break;
            case 9:
                read(frame + (slot(i + 1) | slot(i + 2) << 16), 16);
                break;
            case 6:  // an epilogue's description (version 2)
                if (version == 2)
                    break;
                return false;
            default:
                return false;
            }
        }
        if (!(flags & UNW_FLAG_CHAININFO))
            break;
        function = reinterpret_cast<const RUNTIME_FUNCTION*>(codes + 2 * slotsWithPadding);
        if (!IsReadable(function, sizeof *function))
            return false;
    }
    read(rsp, 8);  // the return address
    return !bWraps && high > low && IsReadable(reinterpret_cast<const void*>(low), high - low);
}

}  // namespace

void AppendCallStack(const CONTEXT* context, char* report) {
    if (!AppendPiece(report, 128,
                     "Call stack:\nAddress           Frame             Logical Addr               "
                     "Module\n"))
        return;
    // Each line: the frame's address and stack pointer.
    CONTEXT frame = *context;
    for (int n = 0; n < kMaxStackFrames; ++n) {
        const BYTE* address = reinterpret_cast<const BYTE*>(frame.Rip);
        char szModule[MAX_PATH + 1];
        DWORD dwSection = 0, dwOffset = 0, dwRva = 0;
        if (!LocateAddressInModule(address, szModule, &dwSection, &dwOffset, &dwRva))
            return;
        if (!AppendPiece(report, 160 + std::strlen(szModule),
                         ADDRESS_FORMAT "  " ADDRESS_FORMAT "  %03X:%08X(rva:%08X) %s\n",
                         Hex(address), frame.Rsp, static_cast<unsigned>(dwSection),
                         static_cast<unsigned>(dwOffset), static_cast<unsigned>(dwRva), szModule))
            return;
        if (IsReadable(address, 8))
            AppendPiece(report, 64, "Code: %02X %02X %02X %02X %02X %02X %02X %02X\n", address[0],
                        address[1], address[2], address[3], address[4], address[5], address[6],
                        address[7]);
        // A frame without a function table entry (a leaf, or no code at
        // all) cannot be left.
        DWORD64 imageBase = 0;
        RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(frame.Rip, &imageBase, nullptr);
        if (!function || !CanLeaveFrame(frame, imageBase, function))
            return;
        const DWORD64 previousRsp = frame.Rsp;
        void* handlerData = nullptr;
        DWORD64 establisherFrame = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, frame.Rip, function, &frame, &handlerData,
                         &establisherFrame, nullptr);
        // The stack only grows towards the callers.
        if (frame.Rip == 0 || frame.Rsp <= previousRsp || (frame.Rsp & 7) != 0)
            return;
    }
}

#endif
