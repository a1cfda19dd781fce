// A small product DLL for tests: records each call and answers as the
// environment says.
//   QV_FAKE_LOG            file that the calls are appended to
//   QV_SAMPLE_INIT_RESULT  what QvSampleInit returns (default 0)
#include <windows.h>

#include <cstdint>

#include "fakes/fake_recorder.h"

using qv::fake::record;
using qv::fake::utf8;

namespace {

// Layouts that the loading program hands to the notification exports.
struct DependencySettings {
    uint32_t size;
    uint32_t flags;
    const wchar_t* ns;
    const wchar_t* directory;
};

struct LegacyDependencySettings {
    uint32_t size;
    uint32_t productNumber;
    uint32_t searchProgramFolder;
    const wchar_t* directory;
};

}  // namespace

extern "C" {

int __stdcall QvSampleInit() {
    record("QvSampleInit");
    return qv::fake::settingInt("QV_SAMPLE_INIT_RESULT", 0);
}

int __cdecl QvSampleAdd(int a, int b) {
    record("QvSampleAdd %d %d", a, b);
    return a + b;
}

// Exported by ordinal only.
int __stdcall QvSampleByOrdinal() {
    record("QvSampleByOrdinal");
    return 42;
}

void __stdcall LumoDelayLoadDependencies(const DependencySettings* settings) {
    record("LumoDelayLoadDependencies size=%u flags=%u ns=%s dir=%s", settings->size, settings->flags,
           utf8(settings->ns).c_str(), utf8(settings->directory).c_str());
}

void __cdecl QVDelayLoadDependencies(const LegacyDependencySettings* settings) {
    record("QVDelayLoadDependencies size=%u product=%u programFolder=%u dir=%s", settings->size,
           settings->productNumber, settings->searchProgramFolder, utf8(settings->directory).c_str());
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH];
        DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
        path[length < MAX_PATH ? length : MAX_PATH - 1] = L'\0';
        record("attach %s", utf8(path).c_str());
    } else if (reason == DLL_PROCESS_DETACH) {
        record("detach");
    }
    return TRUE;
}

}  // extern "C"
