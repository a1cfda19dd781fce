// tovrin_32: the install launcher. Its whole logic lives in tovrin_core.
#include "LauncherEntry.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int)
{
    return LauncherWinMain(hInstance);
}
