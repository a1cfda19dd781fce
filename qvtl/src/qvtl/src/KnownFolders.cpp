/*
 * Finds a well-known folder by numeric id, for the machine, the current user or the user with a
 * given SID. The registry is asked first and the variables in its value are expanded; the shell
 * library is asked only when that leaves nothing and no SID was given. Ids up to 7 are
 * machine-wide and higher ones belong to a user. An id is both an index into kValueNames and a key
 * in kCsidls, so the tables and kLastMachineId must change together.
 */
#include <qvtl/KnownFolders.h>

#include <qvtl/Handle.h>
#include <qvtl/Str.h>
#include <qvtl/Win32Registry.h>

#include <windows.h>

namespace qv {
namespace folders {

namespace {

const wchar_t kShellFolders[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

const int kLastMachineId = 7;
const int kNoCsidl = 255;

// Registry value per id (null: no value read).
const wchar_t* const kValueNames[] = {
    L"Common AppData", L"Common Desktop", L"Common Start Menu", L"Common Programs", L"Common Startup",
    L"ProgramFilesDir", L"ProgramFilesDir (x86)", nullptr, L"AppData", L"Local AppData", L"Desktop",
    L"Personal", L"My Pictures", L"My Music", L"My Video", L"Favorites", L"Start Menu", L"Programs",
    L"Startup", L"Cache", nullptr,
};

struct CsidlEntry {
    int id;
    int csidl;
};

// Shell fallback per id, closed by {21, 255}.
const CsidlEntry kCsidls[] = {
    {0, 35}, {1, 25}, {2, 22}, {3, 23}, {4, 24}, {5, 38}, {6, 42}, {7, kNoCsidl}, {8, 26}, {9, 28},
    {10, 0}, {11, 5}, {12, 39}, {13, 13}, {14, 14}, {15, 6}, {16, 11}, {17, 2}, {18, 7}, {19, 32},
    {20, 40}, {21, kNoCsidl},
};

int csidlOf(int folderId)
{
    // The entry with id 21 stops the walk, so an id missing from the table, such as -1, gives 255.
    for (const CsidlEntry* e = kCsidls;; ++e) {
        if (e->id == folderId)
            return e->csidl;
        if (e->id == 21)
            return kNoCsidl;
    }
}

typedef HRESULT(WINAPI* SHGetFolderPathWFn)(HWND, int, HANDLE, DWORD, LPWSTR);

// Current user's folder from the shell library, loaded by full path.
std::wstring shellFolderPath(int csidl)
{
    const std::wstring shell = path::join(str::getApiString(GetSystemDirectoryW), L"shell32.dll");
    const ModuleHandle module(LoadLibraryW(shell.c_str()));
    if (!module)
        return std::wstring();
    std::wstring result;
    auto get = reinterpret_cast<SHGetFolderPathWFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module.get(), "SHGetFolderPathW")));
    if (get) {
        wchar_t buffer[MAX_PATH] = {};
        // S_FALSE, a valid id whose folder does not exist, counts as no answer.
        if (get(nullptr, csidl, nullptr, 0, buffer) == S_OK)
            result = buffer;
    }
    return result;
}

}  // namespace

std::wstring getKnownFolderPath(int folderId, const std::wstring& userSid)
{
    Win32Registry registry;
    std::wstring key = kShellFolders;
    const bool perUser = folderId > kLastMachineId;
    if (perUser) {
        if (!userSid.empty()) {
            registry.setRoot(HKEY_USERS);
            // Under HKEY_USERS each loaded profile is a subkey named by its SID, so the SID goes
            // in front of the path.
            key = userSid + L"\\" + key;
        } else {
            registry.setRoot(HKEY_CURRENT_USER);
        }
        registry.setViewFlags(KEY_WOW64_64KEY);
    }

    std::wstring result;
    if (folderId == ProgramFiles) {
        registry.readString(kCurrentVersion, kValueNames[ProgramFiles], result);
    } else if (folderId == ProgramFilesX86) {
        if (!registry.readString(kCurrentVersion, kValueNames[ProgramFilesX86], result))
            registry.readString(kCurrentVersion, kValueNames[ProgramFiles], result);
    } else if (folderId == UserProfile) {
        // This text takes the same expansion path below as a value read from the registry.
        result = L"%USERPROFILE%";
    } else if (folderId >= 0 && folderId < UserProfile && kValueNames[folderId]) {
        registry.readString(key, kValueNames[folderId], result);
    }

    bool expand = true;
    if (!userSid.empty() && perUser) {
        expandUserProfile(result, userSid);
        expand = !result.empty();
    }
    if (expand) {
        str::expandEnvironmentStrings(result);
        if (!result.empty())
            return result;
    }

    // Another user's folder is never asked from the shell.
    if (!userSid.empty())
        return result;
    const int csidl = csidlOf(folderId);
    if (csidl == kNoCsidl)
        return result;
    return shellFolderPath(csidl);
}

std::wstring getKnownFolderPath(int folderId) { return getKnownFolderPath(folderId, std::wstring()); }

void expandUserProfile(std::wstring& path, const std::wstring& userSid)
{
    Win32Registry registry;
    std::wstring profile;
    if (!registry.readString(std::wstring(kProfileList) + L"\\" + userSid, L"ProfileImagePath", profile)) {
        // If the variable stayed in the text, a later expansion would turn it into the calling
        // user's folder.
        path.clear();
        return;
    }
    path = str::replaceAll(path, L"%USERPROFILE%", profile);
}

}  // namespace folders
}  // namespace qv
