// A stand-in debugging help library: its MiniDumpWriteDump writes a marker
// instead of a dump, so a test sees which library the crash handler chose.
// With QV_FAKE_DBGHELP=fault it faults instead; with "hang" it sets the
// event QvFakeDbghelpEntered (when there is one) and waits until the event
// QvFakeDbghelpRelease is set (at most a minute), then fails; both names end
// with QV_FAKE_DBGHELP_TAG.
#include <windows.h>

#include <cstring>

extern "C" __declspec(dllexport) BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD, HANDLE file, int,
                                                             void*, void*, void*) {
    char how[16] = "";
    GetEnvironmentVariableA("QV_FAKE_DBGHELP", how, sizeof how);
    if (std::strcmp(how, "fault") == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (std::strcmp(how, "hang") == 0) {
        // The events of the test program that asked, when several share one
        // wineserver.
        char tag[32] = "";
        GetEnvironmentVariableA("QV_FAKE_DBGHELP_TAG", tag, sizeof tag);
        char name[64];
        wsprintfA(name, "QvFakeDbghelpEntered%s", tag);
        HANDLE entered = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        if (entered) {
            SetEvent(entered);
            CloseHandle(entered);
        }
        wsprintfA(name, "QvFakeDbghelpRelease%s", tag);
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, name);
        WaitForSingleObject(release, 60000);
        CloseHandle(release);
        return FALSE;
    }
    DWORD written = 0;
    return WriteFile(file, "FAKE", 4, &written, nullptr);
}
