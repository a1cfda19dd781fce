/*
 * Connects to the update agent's DLL and turns its notifications into an outcome that a thread can
 * wait for. A connection loads the DLL for its namespace, looks up an initialise function by name
 * and keeps the API handle. A progress object registers itself on that connection; the agent calls
 * back, perhaps on its own thread, and notify stores the result and sets an event for which wait
 * blocks. The progress object shares ownership of the connection, so the DLL stays loaded until it
 * has unregistered. Before another check, reset has to clear the previous outcome.
 */
#include <zep/QVZepApi.h>

#include <delayload/delay_load.h>
#include <qvtl/Str.h>

#include <cstring>

namespace Zep {
namespace Api {

namespace {

const wchar_t kApiDll[] = L"qvzep_api_dll.dll";
const wchar_t kDefaultNamespace[] = L"default";

// The result may point into ns, so it is valid only while that string lives unchanged.
const wchar_t* namespaceOrDefault(const std::wstring& ns)
{
    return ns.empty() ? kDefaultNamespace : ns.c_str();
}

}  // namespace

DWORD waitMilliseconds(int64_t seconds)
{
    if (seconds == 0)
        return INFINITE;
    const int64_t largest = INFINITE - 1;
    // Dividing the limit avoids an overflow of seconds * 1000. 4294967 seconds still give
    // 4294967000 ms; 4294968 would not fit and are held at 4294967294, one below INFINITE.
    if (seconds < 0 || seconds > largest / 1000)
        return static_cast<DWORD>(largest);
    return static_cast<DWORD>(seconds * 1000);
}

// ---------------------------------------------------------------------------

std::shared_ptr<QVZepHandle> QVZepHandle::create(const std::wstring& applicationName, const std::wstring& version,
                                                 const std::wstring& ns)
{
    return std::make_shared<QVZepHandle>(applicationName, version, ns);
}

QVZepHandle::QVZepHandle(const std::wstring& applicationName, const std::wstring& version, const std::wstring& ns)
    : m_applicationName(applicationName), m_version(version), m_namespace(ns)
{
    // The result is not needed here: after a failure m_apiHandle stays 0, which isInitialized
    // reports, and initialize may be called again.
    initialize();
}

QVZepHandle::~QVZepHandle()
{
    // The DLL is unloaded after this, when the module holder ends.
    if (m_apiHandle != 0)
        QVZEP_Uninitialize(m_apiHandle);
}

bool QVZepHandle::isInitialized() const
{
    return m_apiHandle != 0;
}

HMODULE QVZepHandle::getModule() const
{
    return m_module.get();
}

qvzep_handle_t QVZepHandle::getApiHandle() const
{
    return m_apiHandle;
}

bool QVZepHandle::load()
{
    if (m_module)
        return true;
    // The guarded first call loads the DLL from where the namespace's
    // settings place it; the named load below then finds it loaded.
    if (LumoDelayLoadInvoke(namespaceOrDefault(m_namespace),
                            reinterpret_cast<LumoDelayLoadEntry>(&QVZEP_DelayLoadInitialize), nullptr) != 0)
        return false;
    // Takes a reference of its own on the loaded DLL, which the module holder gives back when it
    // ends.
    m_module.reset(LoadLibraryW(kApiDll));
    return m_module.valid();
}

bool QVZepHandle::initialize()
{
    if (m_apiHandle != 0)
        return true;
    if (!load())
        return false;
    // Named strings, because the API receives pointers into them that must stay valid during the
    // call.
    const std::string name = qv::str::unicodeToUtf8(m_applicationName);
    const std::string version = qv::str::unicodeToUtf8(m_version);
    // The API writes into a handle of our own: what it left there after a
    // failure is no connection and is never kept.
    qvzep_handle_t handle = 0;
    // Any value but 0 serves: it remains when the DLL exports neither function, and initialisation
    // then fails.
    int result = 2;
    if (auto initializeNs = reinterpret_cast<QVZEP_InitializeNS_t>(
            reinterpret_cast<void*>(GetProcAddress(m_module.get(), "QVZEP_InitializeNS")))) {
        result = initializeNs(name.c_str(), namespaceOrDefault(m_namespace), &handle);
    } else if (auto initializeOld = reinterpret_cast<QVZEP_Initialize_t>(
                   reinterpret_cast<void*>(GetProcAddress(m_module.get(), "QVZEP_Initialize")))) {
        result = initializeOld(name.c_str(), version.c_str(), name.c_str(), version.c_str(), &handle);
    }
    if (result == 0)
        m_apiHandle = handle;
    return result == 0;
}

// ---------------------------------------------------------------------------

namespace detail {
decltype(&::CreateEventW) createEvent = &::CreateEventW;
}  // namespace detail

std::shared_ptr<QVZepProgress> QVZepProgress::create(const std::shared_ptr<QVZepHandle>& handle,
                                                     StatusFunction statusFunction)
{
    return std::make_shared<QVZepProgress>(handle, std::move(statusFunction));
}

// Registration comes last, since a notification may arrive at once on another thread and needs the
// event and the function. The event is manual-reset, so an outcome stays visible to repeated waits
// until reset is called.
QVZepProgress::QVZepProgress(const std::shared_ptr<QVZepHandle>& handle, StatusFunction statusFunction)
    : m_handle(handle),
      m_event(detail::createEvent(nullptr, TRUE, FALSE, nullptr)),
      m_statusFunction(std::move(statusFunction))
{
    // Without the event no outcome could be waited for: that is a failed
    // registration, not a failed update check.
    if (!m_event)
        return;
    // The agent keeps the bare this pointer as context, so the object must stay at its address
    // until it unregisters.
    m_registered = QVZEP_RegisterForProgressNotification(m_handle->getApiHandle(), &QVZepProgress::callback,
                                                         this) == 0;
}

// Unregisters first, while the function and event that a notification uses still exist. The
// connection goes last, as its release may unload the DLL.
QVZepProgress::~QVZepProgress()
{
    if (m_registered)
        QVZEP_UnRegisterProgressNotification(m_handle->getApiHandle());
    m_statusFunction = nullptr;
    m_event.reset();
    m_handle.reset();
}

bool QVZepProgress::isRegistered() const
{
    return m_registered;
}

void QVZepProgress::reset()
{
    m_succeeded = false;
    m_code = 0;
    ResetEvent(m_event.get());
}

bool QVZepProgress::wait(int64_t seconds, int& code)
{
    // Without a registration no event would ever be set, so this returns at once, with code 0 to
    // set it apart from a time-out.
    if (!m_registered) {
        code = 0;
        return false;
    }
    switch (WaitForSingleObject(m_event.get(), waitMilliseconds(seconds))) {
    case WAIT_OBJECT_0:
        code = m_code;
        return m_succeeded;
    case WAIT_TIMEOUT:
        code = 1;
        return false;
    default:
        code = 0;
        return false;
    }
}

int QVZEP_CALL QVZepProgress::callback(qvzep_handle_t, int type, uint32_t, const void* data, void* context)
{
    static_cast<QVZepProgress*>(context)->notify(type, data);
    return 0;
}

void QVZepProgress::notify(int type, const void* data)
{
    switch (type) {
    case QVZEP_NOTIFY_CHECK_SUCCEEDED:
        finish(true);
        break;
    case QVZEP_NOTIFY_CHECK_FAILED:
        // This notification brings no error number, so wait reports the code stored by an earlier
        // status record, or 0 if there was none.
        finish(false);
        break;
    case QVZEP_NOTIFY_STATUS: {
        if (!data)
            break;
        qvzep_status_t status;
        // Copied into a local record, so the agent's pointer need not be aligned for it.
        std::memcpy(&status, data, sizeof(status));
        // Called before the outcome is set, so the final status has been delivered by the time a
        // waiting thread wakes.
        if (m_statusFunction)
            m_statusFunction(status);
        // Three states end the check well and one ends it badly; the others, such as downloading,
        // leave the event alone and the wait goes on.
        switch (status.state) {
        case QVZEP_STATE_CHECKED_NO_UPDATES:
        case QVZEP_STATE_CHECKED_UPDATES_DOWNLOADED:
        case QVZEP_STATE_READY:
            finish(true);
            break;
        case QVZEP_STATE_CHECK_FAILED:
            // Stored before finish sets the event, so the woken thread reads this error and not an
            // older one.
            m_code = status.error;
            finish(false);
            break;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
}

void QVZepProgress::finish(bool succeeded)
{
    // Written before the event is set, for the same reason. A later outcome replaces an earlier
    // one.
    m_succeeded = succeeded;
    SetEvent(m_event.get());
}

}  // namespace Api
}  // namespace Zep
