#include "seh_guard.h"

#if !defined(__i386__) && !defined(__x86_64__)
#error "the exception guard is written for x86 and x64"
#endif

namespace qv::delayload {

#if defined(__i386__)
namespace {

// Registered on the thread's exception list (fs:0); the registration must
// come first, since the system hands its address back to the handler.
struct GuardFrame {
    EXCEPTION_REGISTRATION_RECORD registration;
    void* resume[5];  // __builtin_setjmp buffer
    ExceptionFilter filter;
    UnwindHook onUnwind;
    void* hookArgument;
};

void setExceptionListHead(EXCEPTION_REGISTRATION_RECORD* head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

EXCEPTION_DISPOSITION __cdecl guardHandler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
    GuardFrame* frame = static_cast<GuardFrame*>(establisher);
    if (IS_UNWINDING(record->ExceptionFlags)) {
        // Code unwound this way runs no destructors: release what the
        // guarded call holds.
        if (frame->onUnwind) frame->onUnwind(frame->hookArgument);
        return ExceptionContinueSearch;
    }
    if (!frame->filter(*record, frame->hookArgument)) return ExceptionContinueSearch;
    // Unwind the frames registered inside the call, then resume after it.
    RtlUnwind(&frame->registration, nullptr, record, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

void unregister(GuardFrame& frame) {
    setExceptionListHead(frame.registration.Next);
}

__attribute__((noinline)) void callRegistered(GuardFrame& frame, GuardedCall call, void* argument) {
    setExceptionListHead(&frame.registration);
    try {
        call(argument);
    } catch (...) {
        unregister(frame);
        throw;
    }
    unregister(frame);
}

}  // namespace

const void* exceptionListHead() {
    EXCEPTION_REGISTRATION_RECORD* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head) : : "memory");
    return head;
}

bool runUnderExceptionFrame(GuardedCall call, void* callArgument, ExceptionFilter filter,
                            UnwindHook onUnwind, void* hookArgument) {
    GuardFrame frame;
    frame.registration.Next = static_cast<EXCEPTION_REGISTRATION_RECORD*>(
        const_cast<void*>(exceptionListHead()));
    frame.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&guardHandler);
    frame.filter = filter;
    frame.onUnwind = onUnwind;
    frame.hookArgument = hookArgument;
    if (__builtin_setjmp(frame.resume)) {
        unregister(frame);
        return false;
    }
    callRegistered(frame, call, callArgument);
    return true;
}

#else  // x64: handlers are found through the function tables (.pdata/.xdata)

struct GuardFrame {
    ExceptionFilter filter;
    UnwindHook onUnwind;
    void* hookArgument;
    GuardFrame* outer;
};

namespace {
thread_local GuardFrame* innermostGuard = nullptr;
}  // namespace

}  // namespace qv::delayload

extern "C" {
// qvGuardedCall(call, argument, frame): calls call(argument) in a small
// function whose unwind information names qvGuardHandler as its exception
// and unwind handler. Returns 1 when the call returned, 0 when the handler
// took an exception and unwound to qvGuardResume.
int qvGuardedCall(qv::delayload::GuardedCall call, void* argument, qv::delayload::GuardFrame* frame);
void qvGuardResume();
EXCEPTION_DISPOSITION qvGuardHandler(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT* context,
                                     DISPATCHER_CONTEXT* dispatch);
}

// The frame: 40 bytes below the return address (32 bytes of home space for
// the callee, then the guard frame pointer at 32(%rsp)), no frame register,
// so the establisher frame the system hands the handler is %rsp after the
// prologue.
asm(R"(
    .text
    .p2align 4
    .globl qvGuardedCall
    .def qvGuardedCall; .scl 2; .type 32; .endef
    .seh_proc qvGuardedCall
qvGuardedCall:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler qvGuardHandler, @except, @unwind
    movq %r8, 32(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
    call *%rax
    movl $1, %eax
    jmp 1f
    .globl qvGuardResume
qvGuardResume:
    xorl %eax, %eax
1:
    nop
    addq $40, %rsp
    ret
    .seh_endproc
)");

extern "C" EXCEPTION_DISPOSITION qvGuardHandler(EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT*,
                                                DISPATCHER_CONTEXT* dispatch) {
    using qv::delayload::GuardFrame;
    GuardFrame* frame = *reinterpret_cast<GuardFrame**>(static_cast<char*>(establisherFrame) + 32);
    if (IS_UNWINDING(record->ExceptionFlags)) {
        // Our own unwind back into the frame ends here; any other unwind
        // leaves the guarded call for good: release what it holds (code
        // unwound by a foreign exception need not run destructors).
        if (!(record->ExceptionFlags & EXCEPTION_TARGET_UNWIND)) {
            qv::delayload::innermostGuard = frame->outer;
            if (frame->onUnwind) frame->onUnwind(frame->hookArgument);
        }
        return ExceptionContinueSearch;
    }
    if (!frame->filter(*record, frame->hookArgument)) return ExceptionContinueSearch;
    // Unwind the frames inside the call, then resume in the guard's frame
    // with 0 in rax. Does not return.
    RtlUnwindEx(establisherFrame, reinterpret_cast<void*>(&qvGuardResume), record, nullptr,
                dispatch->ContextRecord, dispatch->HistoryTable);
    return ExceptionContinueSearch;
}

namespace qv::delayload {

const void* exceptionListHead() {
    return innermostGuard;
}

bool runUnderExceptionFrame(GuardedCall call, void* callArgument, ExceptionFilter filter,
                            UnwindHook onUnwind, void* hookArgument) {
    GuardFrame frame = {filter, onUnwind, hookArgument, innermostGuard};
    innermostGuard = &frame;
    int returned;
    try {
        returned = qvGuardedCall(call, callArgument, &frame);
    } catch (...) {
        innermostGuard = frame.outer;
        throw;
    }
    innermostGuard = frame.outer;
    return returned != 0;
}

#endif

}  // namespace qv::delayload
