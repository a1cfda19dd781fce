// A structured-exception frame for code compiled without __try/__except.
#pragma once

#include <windows.h>

namespace qv::delayload {

using GuardedCall = void (*)(void* argument);
// Returns true to take the exception: the guarded call ends there.
using ExceptionFilter = bool (*)(const EXCEPTION_RECORD& record, void* argument);
// Runs when an outer handler unwinds through the frame.
using UnwindHook = void (*)(void* argument);

// The thread's innermost guard registration: on x86 the head of the
// thread's exception list (fs:0), on x64 (table-based handlers) the
// innermost guard frame still active on the thread. Each guarded call
// leaves it as it found it, however the call ends.
const void* exceptionListHead();

// Calls call(callArgument) under a frame whose filter sees every structured
// exception raised inside. Returns true when the call returned, false when
// the filter took an exception. Exceptions the filter declines pass on;
// C++ exceptions pass through and leave the frame unregistered.
bool runUnderExceptionFrame(GuardedCall call, void* callArgument, ExceptionFilter filter,
                            UnwindHook onUnwind, void* hookArgument);

}  // namespace qv::delayload
