// Double of the product's toast library. Every call is recorded; the answers
// come from the environment:
//   QVTN_FAKE_METRO     result of IsMetroUIActive (default 0 = toasts possible)
//   QVTN_FAKE_SHOW      result of ShowToastNotification (default 0)
//   QVTN_FAKE_OUTCOMES  what becomes of each shown toast, one entry per call,
//                       comma-separated, the last one repeating:
//                       "activate", "dismiss:<reason>", "fail:<hr>", "none"
//                       (default "none": no callback)
//   QVTN_FAKE_DELAY_MS  delay before the callback, on a thread of its own
//                       (default 200)
// GetShortcutApplicationId answers with the shortcut's description, so a test
// marks a shortcut as the product's by its description.
#include <fakes/fake_recorder.h>

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A delegate as the caller lays it out: a table of two operations (destroy,
// invoke) first, invoke called with the object in ECX.
struct DelegateObject {
    void* const* operations;
};
typedef void(__thiscall* Invoke0)(DelegateObject*);
typedef void(__thiscall* Invoke1)(DelegateObject*, long);

struct PendingToast {
    std::string outcome;
    DelegateObject* activated;
    DelegateObject* dismissed;
    DelegateObject* failed;
    DWORD delayMs;
};

volatile LONG g_calls = 0;

std::string outcomeFor(int call) {
    const std::string all = qv::fake::setting("QVTN_FAKE_OUTCOMES", "none");
    std::vector<std::string> entries;
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        entries.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return entries[static_cast<size_t>(call) < entries.size() ? call : entries.size() - 1];
}

DWORD WINAPI callbackThread(LPVOID param) {
    PendingToast* toast = static_cast<PendingToast*>(param);
    Sleep(toast->delayMs);
    const std::string& o = toast->outcome;
    if (o == "activate") {
        qv::fake::record("invoke activated");
        reinterpret_cast<Invoke0>(toast->activated->operations[1])(toast->activated);
    } else if (o.rfind("dismiss:", 0) == 0) {
        const long reason = std::strtol(o.c_str() + 8, nullptr, 0);
        qv::fake::record("invoke dismissed %ld", reason);
        reinterpret_cast<Invoke1>(toast->dismissed->operations[1])(toast->dismissed, reason);
    } else if (o.rfind("fail:", 0) == 0) {
        const long hr = static_cast<long>(std::strtoul(o.c_str() + 5, nullptr, 0));
        qv::fake::record("invoke failed 0x%08lX", static_cast<unsigned long>(hr));
        reinterpret_cast<Invoke1>(toast->failed->operations[1])(toast->failed, hr);
    }
    delete toast;
    return 0;
}

}  // namespace

extern "C" {

HRESULT __stdcall IsMetroUIActive() {
    const HRESULT hr = static_cast<HRESULT>(qv::fake::settingInt("QVTN_FAKE_METRO", 0));
    qv::fake::record("IsMetroUIActive 0x%08lX", static_cast<unsigned long>(hr));
    return hr;
}

HRESULT __stdcall ShowToastNotification(const wchar_t* appId, const wchar_t* const* texts,
                                                              DelegateObject* activated, DelegateObject* dismissed,
                                                              DelegateObject* failed) {
    int count = 0;
    std::string joined;
    for (; texts != nullptr && texts[count] != nullptr; ++count)
        joined += "|" + qv::fake::utf8(texts[count]);
    qv::fake::record("ShowToastNotification %s%s|%d", qv::fake::utf8(appId).c_str(), joined.c_str(), count);
    const HRESULT hr = static_cast<HRESULT>(qv::fake::settingInt("QVTN_FAKE_SHOW", 0));
    if (FAILED(hr))
        return hr;
    const int call = static_cast<int>(InterlockedIncrement(&g_calls)) - 1;
    const std::string outcome = outcomeFor(call);
    if (outcome != "none") {
        PendingToast* toast = new PendingToast{outcome, activated, dismissed, failed,
                                               static_cast<DWORD>(qv::fake::settingInt("QVTN_FAKE_DELAY_MS", 200))};
        HANDLE thread = CreateThread(nullptr, 0, callbackThread, toast, 0, nullptr);
        if (thread != nullptr)
            CloseHandle(thread);
    }
    return hr;
}

HRESULT __stdcall GetShortcutApplicationId(IShellLinkA* link, wchar_t** id) {
    char description[INFOTIPSIZE] = {};
    char path[MAX_PATH] = {};
    link->GetPath(path, MAX_PATH, nullptr, 0);
    if (FAILED(link->GetDescription(description, INFOTIPSIZE))) {
        qv::fake::record("GetShortcutApplicationId %s failed", path);
        return E_FAIL;
    }
    qv::fake::record("GetShortcutApplicationId %s %s", path, description);
    const int n = MultiByteToWideChar(CP_ACP, 0, description, -1, nullptr, 0);
    *id = static_cast<wchar_t*>(CoTaskMemAlloc(n * sizeof(wchar_t)));
    MultiByteToWideChar(CP_ACP, 0, description, -1, *id, n);
    return S_OK;
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        qv::fake::record("qvtn attach");
    else if (reason == DLL_PROCESS_DETACH)
        qv::fake::record("qvtn detach");
    return TRUE;
}
