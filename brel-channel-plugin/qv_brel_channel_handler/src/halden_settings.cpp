/*
 * Opens a settings-store handle on construction, keeps the error beside it, and closes the handle
 * on destruction.
 */
#include "halden_settings.h"

namespace LumoHalden {

Settings::Settings(const std::wstring& ns, const std::wstring& user, const std::wstring& clientName)
{
    int error = 0;
    m_handle = LumoHalden_OpenHandle(ns.c_str(), user.c_str(), clientName.c_str(), &error);
    m_lastError = error;
    m_close = &LumoHalden_CloseHandle;
}

Settings::~Settings()
{
    // A failed open leaves 0, which is not closed.
    if (m_handle != 0 && m_close)
        m_close(m_handle);
}

}  // namespace LumoHalden
