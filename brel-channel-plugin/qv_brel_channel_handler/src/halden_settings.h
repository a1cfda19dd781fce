// A handle of the product's settings store, closed when the object ends.
#pragma once

#include <product_api/lumo_halden.h>

#include <cstdint>
#include <string>

namespace LumoHalden {

class Settings {
public:
    // Opens the handle; on failure the handle is 0 and lastError() says why.
    Settings(const std::wstring& ns, const std::wstring& user, const std::wstring& clientName);
    virtual ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    LumoHaldenHandle handle() const { return m_handle; }
    int32_t lastError() const { return m_lastError; }
    void setLastError(int32_t error) { m_lastError = error; }

private:
    int32_t m_lastError = 0;
    void(LUMO_HALDEN_CALL* m_close)(LumoHaldenHandle) = nullptr;
    LumoHaldenHandle m_handle = 0;
};

}  // namespace LumoHalden
