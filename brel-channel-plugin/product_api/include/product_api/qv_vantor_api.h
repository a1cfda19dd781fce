// The plugin host's API (qv_vantor_api_32.dll). All exports are cdecl.
#pragma once

#define QV_VANTOR_API_CALL __cdecl

extern "C" {

enum QvVantorApiResult {
    QvVantorApiOk = 0,
    QvVantorApiPluginNotPresent = 3,
};

// Does nothing; the first call loads the DLL.
int QV_VANTOR_API_CALL QvVantorApi_Initialize(void);
// reserved: null; wait: 1 to return when the plugin has stopped or started.
int QV_VANTOR_API_CALL QvVantorApi_StopPlugin(const wchar_t* ns, void* reserved, const wchar_t* plugin, int wait);
int QV_VANTOR_API_CALL QvVantorApi_StartPlugin(const wchar_t* ns, void* reserved, const wchar_t* plugin, int wait);

}  // extern "C"
