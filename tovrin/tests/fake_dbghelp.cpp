// A stand-in debugging help library: its MiniDumpWriteDump writes a marker
// instead of a dump, so a test sees which library the crash handler chose.
#include <windows.h>

extern "C" __declspec(dllexport) BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD, HANDLE file, int,
                                                             void*, void*, void*) {
    DWORD written = 0;
    return WriteFile(file, "FAKE", 4, &written, nullptr);
}
