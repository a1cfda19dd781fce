// Keeps a plugin of the plugin host stopped for the guard's lifetime.
#pragma once

#include <string>

class PluginStopGuard {
public:
    // Loads the plugin host's API and stops the plugin; throws qv::BaseException
    // when the API does not load or the host refuses the stop (an absent
    // plugin is no refusal).
    PluginStopGuard(const std::wstring& pluginName, const std::wstring& ns);
    // Starts the plugin again; a refusal is only logged.
    ~PluginStopGuard();
    PluginStopGuard(const PluginStopGuard&) = delete;
    PluginStopGuard& operator=(const PluginStopGuard&) = delete;

private:
    std::wstring m_pluginName;
    std::wstring m_namespace;
};
