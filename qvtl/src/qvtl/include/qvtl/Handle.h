// The one owning holder of a system handle, and its kinds: kernel objects,
// loaded modules, local memory.
#pragma once

#include <windows.h>

#include <memory>

namespace qv {

inline bool notNullAndValidHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

inline bool notNullModule(HMODULE module)
{
    return module != nullptr;
}

inline bool notNullLocal(HLOCAL memory)
{
    return memory != nullptr;
}

inline BOOL WINAPI closeKernelHandle(HANDLE handle)
{
    return ::CloseHandle(handle);
}

inline BOOL WINAPI freeModule(HMODULE module)
{
    return ::FreeLibrary(module);
}

inline BOOL WINAPI freeLocal(HLOCAL memory)
{
    return ::LocalFree(memory) == nullptr;
}

// One handle, owned: Close runs on it when the holder ends or lets it go,
// unless IsValid says there is nothing to close. Tag tells apart kinds that
// share a handle type and close function. Moves pass ownership; copies do not
// exist. make() gives a holder shared through std::shared_ptr, closed by the
// last owner.
template <class Handle, int Tag, BOOL(WINAPI* Close)(Handle), bool (*IsValid)(Handle)>
class AutomaticHandle {
public:
    explicit AutomaticHandle(Handle handle = Handle()) : m_handle(handle) {}
    AutomaticHandle(AutomaticHandle&& other) noexcept : m_handle(other.release()) {}
    AutomaticHandle& operator=(AutomaticHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    AutomaticHandle(const AutomaticHandle&) = delete;
    AutomaticHandle& operator=(const AutomaticHandle&) = delete;
    ~AutomaticHandle() { reset(); }

    Handle get() const { return m_handle; }
    bool valid() const { return IsValid(m_handle); }
    explicit operator bool() const { return valid(); }

    // Gives the handle up without closing it.
    Handle release()
    {
        const Handle handle = m_handle;
        m_handle = Handle();
        return handle;
    }

    // Takes a new handle; the old one is closed after the swap, so a close
    // that reports back never sees a half-changed holder.
    void reset(Handle handle = Handle())
    {
        const Handle old = m_handle;
        m_handle = handle;
        if (IsValid(old))
            Close(old);
    }

    // Closes what is held and gives the place an API writes a new handle to.
    Handle* receive()
    {
        reset();
        return &m_handle;
    }

    static std::shared_ptr<AutomaticHandle> make(Handle handle)
    {
        return std::make_shared<AutomaticHandle>(handle);
    }

private:
    Handle m_handle;
};

using KernelHandle = AutomaticHandle<HANDLE, 0, &closeKernelHandle, &notNullAndValidHandle>;
using SharedKernelHandle = std::shared_ptr<KernelHandle>;
using ModuleHandle = AutomaticHandle<HMODULE, 0, &freeModule, &notNullModule>;
using LocalMemory = AutomaticHandle<HLOCAL, 0, &freeLocal, &notNullLocal>;

}  // namespace qv
