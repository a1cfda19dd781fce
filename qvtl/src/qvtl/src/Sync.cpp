/*
 * Waits for a kernel object, returning true once it is signalled, false on timeout, and throwing
 * if the wait fails.
 */
#include <qvtl/Sync.h>

#include <qvtl/Exception.h>

namespace qv {
namespace sync {
namespace details {

bool waitForSingleObject(const SharedKernelHandle& handle, DWORD milliseconds)
{
    const DWORD result = WaitForSingleObject(handle ? handle->get() : nullptr, milliseconds);
    // An abandoned mutex now belongs to this thread, so it counts as acquired.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
        return true;
    if (result == WAIT_TIMEOUT)
        return false;
    const DWORD error = GetLastError();
    QV_THROW_WIN32(error, L"wait failed", L"qv::sync::details::waitForSingleObject");
}

}  // namespace details
}  // namespace sync
}  // namespace qv
