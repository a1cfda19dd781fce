// Shared-owned wrappers over the update agent's API DLL: one connection
// (the loaded DLL and its API handle) and one progress registration that
// turns the agent's notifications into a waitable outcome.
#pragma once

#include <windows.h>

#include <qvtl/Handle.h>
#include <zep/qvzep_api.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Zep {
namespace Api {

class IZepHandle {
public:
    virtual ~IZepHandle() = default;
    virtual bool isInitialized() const = 0;
    virtual HMODULE getModule() const = 0;
    virtual qvzep_handle_t getApiHandle() const = 0;
    virtual bool load() = 0;
};

// One connection to the API. The last owner uninitialises the API handle
// and unloads the DLL.
class QVZepHandle : public IZepHandle {
public:
    // Loads and initialises at once (as the constructor does); check
    // isInitialized.
    static std::shared_ptr<QVZepHandle> create(const std::wstring& applicationName, const std::wstring& version,
                                               const std::wstring& ns);

    // ns: empty for the default installation.
    QVZepHandle(const std::wstring& applicationName, const std::wstring& version, const std::wstring& ns);
    ~QVZepHandle() override;
    QVZepHandle(const QVZepHandle&) = delete;
    QVZepHandle& operator=(const QVZepHandle&) = delete;

    bool isInitialized() const override;
    HMODULE getModule() const override;
    qvzep_handle_t getApiHandle() const override;
    // Loads the DLL through the delay-load resolver for the namespace.
    bool load() override;
    bool initialize();

private:
    std::wstring m_applicationName;
    std::wstring m_version;
    std::wstring m_namespace;
    qv::ModuleHandle m_module;
    qvzep_handle_t m_apiHandle = 0;
};

class IZepProgress {
public:
    virtual ~IZepProgress() = default;
    virtual bool isRegistered() const = 0;
    virtual void reset() = 0;
    virtual bool wait(int64_t seconds, int& code) = 0;
};

// A registration for the agent's progress notifications. Keeps its handle
// object alive; unregisters when destroyed.
class QVZepProgress : public IZepProgress {
public:
    using StatusFunction = std::function<void(const qvzep_status_t&)>;

    // Registers at once; check isRegistered. statusFunction may be empty.
    static std::shared_ptr<QVZepProgress> create(const std::shared_ptr<QVZepHandle>& handle,
                                                 StatusFunction statusFunction);

    QVZepProgress(const std::shared_ptr<QVZepHandle>& handle, StatusFunction statusFunction);
    ~QVZepProgress() override;
    QVZepProgress(const QVZepProgress&) = delete;
    QVZepProgress& operator=(const QVZepProgress&) = delete;

    bool isRegistered() const override;
    // Forgets an outcome: not succeeded, code 0, event reset.
    void reset() override;
    // Waits for an outcome; seconds 0 waits without limit. True when the
    // check succeeded. code: the failed check's error code, 1 on time-out,
    // 0 otherwise.
    bool wait(int64_t seconds, int& code) override;

private:
    static int QVZEP_CALL callback(qvzep_handle_t source, int type, uint32_t dataSize, const void* data,
                                   void* context);
    void notify(int type, const void* data);
    void finish(bool succeeded);

    std::shared_ptr<QVZepHandle> m_handle;
    qv::KernelHandle m_event;
    StatusFunction m_statusFunction;
    std::atomic<int32_t> m_code{0};
    bool m_registered = false;
    std::atomic<bool> m_succeeded{false};
};

// The wait's limit in milliseconds: INFINITE for 0 seconds; otherwise
// seconds * 1000, held below INFINITE for values too large for 32 bits (and
// for negative ones).
DWORD waitMilliseconds(int64_t seconds);

namespace detail {
// The event creation of QVZepProgress; tests replace it.
extern decltype(&::CreateEventW) createEvent;
}  // namespace detail

}  // namespace Api
}  // namespace Zep
