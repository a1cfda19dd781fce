/*
 * Looks up exported functions and module paths through the Windows loader. A failed function
 * lookup is thrown as a Win32 exception that names the function, while a failed path query gives
 * an empty string.
 */
#include <qvtl/Dll.h>

#include <qvtl/Exception.h>

#include <algorithm>
#include <vector>

namespace qv {
namespace dll {

namespace details {

ProcAddress::ProcAddress(HMODULE module, const char* name)
    : m_address(GetProcAddress(module, name))
{
    if (m_address)
        return;
    // The code is read first because building the message allocates memory, which may change the
    // thread's last error.
    const DWORD code = GetLastError();
    // The message is cut to a buffer of 512 characters.
    std::wstring message(L"Failure to get address of function ");
    for (const char* p = name; p && *p; ++p)
        message += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    if (message.size() > 511)
        message.resize(511);
    QV_THROW_WIN32_AT_LINE(80, code, message.c_str(), L"qv::dll::details::ProcAddress::ProcAddress");
}

}  // namespace details

details::ProcAddress getProcAddress(HMODULE module, const char* name)
{
    return details::ProcAddress(module, name);
}

std::wstring getModuleFileName(HMODULE module)
{
    std::vector<wchar_t> buffer(256);
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), L'\0');
        const DWORD capacity = static_cast<DWORD>(buffer.size());
        const DWORD result = GetModuleFileNameW(module, buffer.data(), capacity);
        if (result == 0)
            return std::wstring();
        if (result < capacity)
            return std::wstring(buffer.data());
        // A result equal to the capacity means the path was cut, so the buffer doubles, from 256
        // to 512 and so on, until it fits.
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace dll
}  // namespace qv
