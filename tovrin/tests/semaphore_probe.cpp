// A launcher-like process for the semaphore tests: takes the semaphore like
// an install thread, holds it, releases it, and writes when it held it.
//   tovrin_semaphore_probe NAME HOLD_MS COMPONENT RESULT_FILE
// Sets the event NAME + "_held" once it holds the semaphore. The result file
// gets "<held> <acquired> <released>" with times in 100 ns units.
#include <ProtectingSemaphore.h>

#include <qvlogging/QvLumoLog.h>

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

unsigned long long Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5)
        return 2;
    const std::wstring name = argv[1];
    const DWORD holdMs = static_cast<DWORD>(_wtoi(argv[2]));
    QvLumoLogInitNsW(nullptr, argv[3], L"probe", 6, 0);
    g_ProtectingSemaphoreTimings.dwReleasePauseMs = 0;

    unsigned long long acquired = 0, released = 0;
    bool held = false;
    {
        CProtectingSemaphore semaphore(name.c_str());
        acquired = Now();
        held = semaphore.m_hSemaphore != nullptr && semaphore.m_hSemaphore != INVALID_HANDLE_VALUE;
        if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + L"_held").c_str())) {
            SetEvent(event);
            CloseHandle(event);
        }
        Sleep(holdMs);
        released = Now();
    }
    if (FILE* f = _wfopen(argv[4], L"w")) {
        std::fprintf(f, "%d %llu %llu\n", held ? 1 : 0, acquired, released);
        std::fclose(f);
    }
    return held ? 0 : 1;
}
