// Helpers of the package, setup and result tests: scratch folders, files,
// registry keys read back and removed, the generated test packages.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CommandLineArgs.h"
#include "LauncherResult.h"
#include "LauncherTestSupport.h"
#include "Results.h"

namespace packagetest {

// Wraps the Win32 file and registry calls so that tests can lay out folder trees, read back what a
// program left and clean up again. Paths are byte strings; narrow cuts each wide character to one
// byte, so only text that fits in a byte survives it. ScratchFolder makes a uniquely named folder
// and lets removeTree take it away in its destructor. The registry helpers work below HKLM in the
// 32-bit view, and resetLauncherState puts the launcher's globals back to a starting state.
inline std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// "/a/b" (a Linux path of the build) as Wine sees it: "Z:\a\b".
inline std::string windowsPath(const char* linuxPath) {
    std::string path = std::string("Z:") + linuxPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

inline void writeFile(const std::string& path, const std::string& data) {
    // CREATE_ALWAYS empties a file that already exists. A failed assertion leaves only this
    // helper, not the calling test, and ASSERT macros compile here because the function returns
    // void.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    CloseHandle(h);
}

inline std::string readFile(const std::string& path) {
    // Each char is widened on its own, which is right for ASCII paths.
    return launchertest::readFile(std::wstring(path.begin(), path.end()));
}

inline bool exists(const std::string& path) {
    // Folders count too, since they have attributes just as files do.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes a folder and everything below it.
inline void removeTree(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            std::string path = folder + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(path);
            } else {
                // DeleteFileA refuses a read-only file, so the attribute is cleared first.
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(h, &found));
        FindClose(h);
    }
    // Removes only an empty folder, so it comes after the loop, and after FindClose because an
    // open search can keep the folder in use.
    RemoveDirectoryA(folder.c_str());
}

// Copies a folder tree.
inline void copyTree(const std::string& from, const std::string& to) {
    // Creates just the last level, so the parent of the target must exist. The result is ignored:
    // copying into an existing folder merges the trees, and FALSE below lets CopyFileA overwrite
    // files of the same name.
    CreateDirectoryA(to.c_str(), nullptr);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((from + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            copyTree(from + "\\" + name, to + "\\" + name);
        else
            CopyFileA((from + "\\" + name).c_str(), (to + "\\" + name).c_str(), FALSE);
    } while (FindNextFileA(h, &found));
    FindClose(h);
}

// Relative paths of the files below a folder, with '/' between folders.
inline void listFiles(const std::string& root, const std::string& sub, std::vector<std::string>& out) {
    // Appends to out without clearing it, and names files only, so an empty folder leaves no
    // entry. With sub "a/b" the search is root\a/b\* (Win32 takes either slash) and a file f is
    // listed as a/b/f.
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((root + (sub.empty() ? "" : "\\" + sub) + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        std::string rel = sub.empty() ? name : sub + "/" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            listFiles(root, rel, out);
        else
            out.push_back(rel);
    } while (FindNextFileA(h, &found));
    FindClose(h);
}

// The size of a file, 0 when it cannot be read.
inline uint64_t fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA a = {};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return 0;
    // A high part of 1 and a low part of 5 give 4294967296 + 5 = 4294967301.
    return (static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

// The files below a folder and their total size.
inline uint64_t filesBelow(const std::string& dir, std::vector<std::string>& files) {
    // The list must be empty on entry: the loop below sums all its entries, looking each one up
    // below dir.
    listFiles(dir, "", files);
    uint64_t total = 0;
    for (const std::string& file : files) total += fileSize(dir + "\\" + file);
    return total;
}

// A fresh folder below the temporary folder, removed at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const wchar_t* base = L"pkg") {
        // GetTempPathW ends its result with a backslash, so the unique name is simply appended.
        path_ = narrow(launchertest::tempFolder() + launchertest::uniqueName(base));
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    ~ScratchFolder() { removeTree(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// Registry values under HKLM (32-bit view) read back by the tests.
inline bool readDword(const std::string& key, const char* name, DWORD& value) {
    // A missing key, a missing value and a value of another type all give false.
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS)
        return false;
    DWORD size = sizeof value;
    const LONG result = RegGetValueA(h, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    RegCloseKey(h);
    return result == ERROR_SUCCESS;
}

inline bool readText(const std::string& key, const char* name, std::string& value) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS)
        return false;
    // A text too long for the buffer makes RegGetValueA fail and so counts as unreadable. On
    // success the result is zero-terminated, even if the stored data is not; on failure the
    // caller's value keeps its old contents.
    char buffer[4096];
    DWORD size = sizeof buffer;
    const LONG result = RegGetValueA(h, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    RegCloseKey(h);
    if (result != ERROR_SUCCESS)
        return false;
    value = buffer;
    return true;
}

inline bool keyExists(const std::string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// The key with everything below it; its parent is opened in the 32-bit view.
inline void deleteKey(const std::string& key) {
    std::string path = key;
    while (!path.empty() && path.back() == '\\') path.pop_back();
    const size_t slash = path.find_last_of('\\');
    // A top-level name such as SOFTWARE has no backslash and is left alone.
    if (slash == std::string::npos) return;
    HKEY parent = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.substr(0, slash).c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &parent) != ERROR_SUCCESS)
        return;
    RegDeleteTreeA(parent, path.substr(slash + 1).c_str());
    RegCloseKey(parent);
}

// Writes a value under HKLM (32-bit view), creating the key.
inline void writeValue(const std::string& key, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
}

inline void writeTextValue(const std::string& key, const char* name, const std::string& text) {
    // The size counts the terminating zero, which belongs to REG_SZ data.
    writeValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

inline void writeBinaryValue(const std::string& key, const char* name, const std::string& data) {
    // No terminator is added, and zero bytes inside the data are kept.
    writeValue(key, name, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

inline bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line == text) return true;
    return false;
}

inline bool containsPart(const std::vector<std::string>& lines, const std::string& part) {
    // An empty part matches the first line, whatever it holds; an empty list gives false.
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// The launcher's shared state as a fresh process has it.
inline void resetLauncherState() {
    memset(static_cast<void*>(&g_CommandLineArgs), 0, sizeof g_CommandLineArgs);
    // Runs while launVal still has its old contents; the next statement replaces them with a
    // value-initialized record.
    ReleaseTrapInfo();
    launVal = TrapInfo{};
    g_bPassSetupResult = false;
    g_bSessionEnding = false;
}

}  // namespace packagetest
