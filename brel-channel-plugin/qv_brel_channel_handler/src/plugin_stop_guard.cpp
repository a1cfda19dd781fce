/*
 * Stops a plugin through the plugin host's DLL on construction and starts it again on destruction.
 * The DLL is loaded for the namespace first. When the load or the stop fails the constructor
 * throws, so no guard exists and no start follows.
 */
#include "plugin_stop_guard.h"

#include <delayload/delay_load.h>
#include <product_api/qv_vantor_api.h>
#include <qvlogging/LogStatement.h>
#include <qvlogging/Logger.h>
#include <qvtl/Exception.h>
#include <qvtl/Str.h>

namespace {

void DelayLoadVantorApi(const std::wstring& ns)
{
    LumoDelayLoadError error = {};
    const int code = LumoDelayLoadInvoke(ns.c_str(), lumoDelayLoadEntry(&QvVantorApi_Initialize), &error);
    if (code != 0) {
        const std::wstring reason = L"Failed to delay load '" + qv::str::toUnicodeNoThrow(error.moduleName, CP_ACP) +
                                    L"' from namespace '" + ns + L"'. Error code:" + std::to_wstring(code);
        QV_THROW(reason.c_str(), L"DelayLoadVantorApi");
    }
}

}  // namespace

PluginStopGuard::PluginStopGuard(const std::wstring& pluginName, const std::wstring& ns)
    : m_pluginName(pluginName), m_namespace(ns)
{
    DelayLoadVantorApi(m_namespace);
    QV_LOG(QvLumoLogging::Information, "PluginStopGuard::PluginStopGuard")
        << "Stopping brel plugin '" << m_pluginName << "' ...";
    // The last argument makes the call return only once the plugin has stopped, so the caller can
    // replace its files afterwards.
    const int result = QvVantorApi_StopPlugin(m_namespace.c_str(), nullptr, m_pluginName.c_str(), 1);
    if (result == QvVantorApiOk)
        return;
    if (result == QvVantorApiPluginNotPresent) {
        QV_LOG(QvLumoLogging::Warning, "PluginStopGuard::PluginStopGuard") << "The brel plugin isn't present, skip";
        // The guard counts as built, so its destructor still asks for a start of the absent
        // plugin.
        return;
    }
    const std::wstring reason = L"Unable to stop the brel plugin. Error code: " + std::to_wstring(result);
    QV_THROW(reason.c_str(), L"PluginStopGuard::PluginStopGuard");
}

PluginStopGuard::~PluginStopGuard()
{
    QV_LOG(QvLumoLogging::Information, "PluginStopGuard::~PluginStopGuard")
        << "Starting brel plugin '" << m_pluginName << "' ...";
    const int result = QvVantorApi_StartPlugin(m_namespace.c_str(), nullptr, m_pluginName.c_str(), 1);
    // A destructor must not throw here, so the result of the guarded work stands even if the start
    // fails.
    if (result != QvVantorApiOk) {
        QV_LOG(QvLumoLogging::Warning, "PluginStopGuard::~PluginStopGuard")
            << "Unable to start the brel plugin. Error code:" << result;
    }
}
