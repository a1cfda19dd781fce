// Waits on kernel objects held by shared owning holders.
#pragma once

#include <windows.h>

#include <qvtl/Handle.h>

namespace qv {

namespace sync {
namespace details {

// True when the object is signalled (an abandoned mutex too), false on
// time-out; a failed wait throws qv::Win32Exception "wait failed".
bool waitForSingleObject(const SharedKernelHandle& handle, DWORD milliseconds);

}  // namespace details
}  // namespace sync
}  // namespace qv
