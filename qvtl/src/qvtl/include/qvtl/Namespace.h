// The product namespace of a module: the installation whose install path is
// the longest prefix of the module's path, else the text of a namespace.txt
// above a module under a Program Files folder. Empty means the default
// installation.
#pragma once

#include <windows.h>

#include <map>
#include <string>

class NamespaceResolver {
public:
    virtual ~NamespaceResolver();

    // Namespace name -> install path (with a trailing backslash).
    virtual void readInstallPaths(std::map<std::wstring, std::wstring>& out);
    // Walks up from startPath's folder to stopFolder; the first non-empty
    // namespace.txt wins.
    virtual std::wstring findNamespaceFile(const std::wstring& startPath, const std::wstring& stopFolder);
    // The UTF-16 text of folder\namespace.txt after its byte-order mark.
    virtual std::wstring readNamespaceFile(const std::wstring& folder);
    virtual std::wstring getProgramFilesDir();
    virtual std::wstring getProgramFilesX86Dir();
    // folderId 5: the native Program Files folder, else the 32-bit one.
    // On a match `base` is that folder with a trailing backslash.
    virtual bool isPathUnderFolder(const std::wstring& path, int folderId, std::wstring& base);

    std::wstring findNamespaceByInstallPath(const std::wstring& modulePath);
    std::wstring findNamespaceUnderProgramFiles(const std::wstring& modulePath);
};

// Cached for the process once a namespace was found; an empty result is
// computed again on the next call.
std::wstring getModuleNamespace(HMODULE module);
// "SOFTWARE\Quovex" or "SOFTWARE\Quovex\NS\<ns>".
std::wstring getNamespaceRegistryRoot(const std::wstring& ns);
std::wstring getModuleRegistryRoot(HMODULE module);
// Uncached; a name with '\', '/' or '.' is rejected (empty).
std::wstring computeModuleNamespace(HMODULE module);
