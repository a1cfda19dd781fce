// How long the shortcut search before each toast takes: a Start-menu-like
// tree of shortcuts, none of them the product's, searched to its end.
//   tovrin_shortcut_search_benchmark [FOLDERS] [SHORTCUTS_PER_FOLDER]
// Needs the toast library double beside it in the folder named by the
// product GUI key (the program sets the key for its run and restores it).
#include "LauncherTestSupport.h"

#include <ToastNotifications.h>

#include <objbase.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : 20;
    const int perFolder = argc > 2 ? std::atoi(argv[2]) : 10;
    CoInitialize(NULL);
    const std::wstring root = launchertest::tempFolder() + launchertest::uniqueName(L"menu");
    CreateDirectoryW(root.c_str(), NULL);

    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring selfFolder(self);
    selfFolder.resize(selfFolder.find_last_of(L'\\'));
    launchertest::RegistryValue gui(HKEY_LOCAL_MACHINE, L"Software\\Ostrand\\Quovex\\Quovex GUI",
                                    L"InstallationDirectory");
    gui.setText(selfFolder);

    for (int f = 0; f < folders; ++f) {
        const std::wstring folder = root + L"\\Group" + std::to_wstring(f);
        CreateDirectoryW(folder.c_str(), NULL);
        for (int s = 0; s < perFolder; ++s) {
            IShellLinkA* link = nullptr;
            if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                        reinterpret_cast<void**>(&link))))
                return 1;
            link->SetPath("C:\\windows\\notepad.exe");
            link->SetDescription("Other.Application");
            IPersistFile* file = nullptr;
            link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
            file->Save((folder + L"\\Item" + std::to_wstring(s) + L".lnk").c_str(), TRUE);
            file->Release();
            link->Release();
        }
    }

    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    const int rounds = 5;
    QueryPerformanceCounter(&start);
    bool found = false;
    for (int i = 0; i < rounds; ++i)
        found |= FindProductShortcut(root);
    QueryPerformanceCounter(&end);
    const double ms = 1000.0 * (end.QuadPart - start.QuadPart) / frequency.QuadPart / rounds;
    std::printf("shortcut search: %d shortcuts in %d folders, %.1f ms per search, %.3f ms per shortcut%s\n",
                folders * perFolder, folders, ms, ms / (folders * perFolder), found ? " (found!)" : "");
    CoUninitialize();
    return 0;
}
