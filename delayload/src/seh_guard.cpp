#include "seh_guard.h"

namespace qv::delayload {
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

EXCEPTION_REGISTRATION_RECORD* exceptionListHead() {
    EXCEPTION_REGISTRATION_RECORD* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head) : : "memory");
    return head;
}

bool runUnderExceptionFrame(GuardedCall call, void* callArgument, ExceptionFilter filter,
                            UnwindHook onUnwind, void* hookArgument) {
    GuardFrame frame;
    frame.registration.Next = exceptionListHead();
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

}  // namespace qv::delayload
