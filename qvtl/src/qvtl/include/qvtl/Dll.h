// Module file names and procedure addresses.
#pragma once

#include <windows.h>

#include <string>

namespace qv {
namespace dll {

namespace details {

// A procedure address that converts to any function-pointer type.
class ProcAddress {
public:
    // Throws qv::Win32Exception when the module does not export the name.
    ProcAddress(HMODULE module, const char* name);

    template <class Function>
    operator Function*() const
    {
        return reinterpret_cast<Function*>(reinterpret_cast<void*>(m_address));
    }

private:
    FARPROC m_address;
};

}  // namespace details

// Usage: BOOL (WINAPI *f)(DWORD) = qv::dll::getProcAddress(module, "Name");
details::ProcAddress getProcAddress(HMODULE module, const char* name);

// Full path of a module (null: the program's own file); empty on failure.
std::wstring getModuleFileName(HMODULE module);

}  // namespace dll
}  // namespace qv
