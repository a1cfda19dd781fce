// Shared owning holders of system handles and waits on kernel objects.
#pragma once

#include <windows.h>

#include <memory>

namespace qv {

inline bool notNullAndValidHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

inline BOOL WINAPI closeKernelHandle(HANDLE handle)
{
    return ::CloseHandle(handle);
}

// One handle, closed by Close when its holder ends unless IsValid says no.
// Held through std::shared_ptr, so the last owner closes it.
template <class Handle, int Tag, BOOL(WINAPI* Close)(Handle), bool (*IsValid)(Handle)>
class AutomaticHandle {
public:
    explicit AutomaticHandle(Handle handle = Handle()) : m_handle(handle) {}
    ~AutomaticHandle()
    {
        if (IsValid(m_handle))
            Close(m_handle);
    }
    AutomaticHandle(const AutomaticHandle&) = delete;
    AutomaticHandle& operator=(const AutomaticHandle&) = delete;

    Handle get() const { return m_handle; }

    static std::shared_ptr<AutomaticHandle> make(Handle handle)
    {
        return std::make_shared<AutomaticHandle>(handle);
    }

private:
    Handle m_handle;
};

using KernelHandle = AutomaticHandle<HANDLE, 0, &closeKernelHandle, &notNullAndValidHandle>;
using SharedKernelHandle = std::shared_ptr<KernelHandle>;

namespace sync {
namespace details {

// True when the object is signalled (an abandoned mutex too), false on
// time-out; a failed wait throws qv::Win32Exception "wait failed".
bool waitForSingleObject(const SharedKernelHandle& handle, DWORD milliseconds);

}  // namespace details
}  // namespace sync
}  // namespace qv
