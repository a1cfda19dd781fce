// A stand-in debugging help library: its MiniDumpWriteDump writes a marker
// instead of a dump, so a test sees which library the crash handler chose.
// With QV_FAKE_DBGHELP=fault it faults instead; with "hang" it waits until
// the event QvFakeDbghelpRelease is set (at most a minute), then fails.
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
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "QvFakeDbghelpRelease");
        WaitForSingleObject(release, 60000);
        CloseHandle(release);
        return FALSE;
    }
    DWORD written = 0;
    return WriteFile(file, "FAKE", 4, &written, nullptr);
}
