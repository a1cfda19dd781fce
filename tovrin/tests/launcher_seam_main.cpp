// tovrin_seam_32: the launcher with a fault on its install thread at the step
// named by QV_TOVRIN_FAULT_AT (a machine fault) or QV_TOVRIN_THROW_AT (a C++
// exception); otherwise the same program as tovrin_32.
#include "InstallThread.h"
#include "LauncherEntry.h"

#include <windows.h>

#include <cstring>
#include <stdexcept>

namespace {

char g_faultStep[64];
char g_throwStep[64];

void faultAt(const char* step) {
    if (strcmp(step, g_faultStep) == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    if (strcmp(step, g_throwStep) == 0) throw std::runtime_error("thrown on the install thread");
}

}  // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
    GetEnvironmentVariableA("QV_TOVRIN_FAULT_AT", g_faultStep, sizeof g_faultStep);
    GetEnvironmentVariableA("QV_TOVRIN_THROW_AT", g_throwStep, sizeof g_throwStep);
    if (g_faultStep[0] || g_throwStep[0]) g_pfnInstallStepProbe = faultAt;
    return LauncherWinMain(hInstance);
}
