/*
 * Works out the namespace a module belongs to and the registry root that goes with it. The
 * module's path is compared with the install paths registered for the namespaces, and the longest
 * match gives the name. Without a match, a module below Program Files takes its name from the
 * nearest namespace.txt at or above its folder. An empty namespace is an ordinary result and leads
 * to the default root.
 */
#include <qvtl/Namespace.h>

#include <qvtl/Dll.h>
#include <qvtl/KnownFolders.h>
#include <qvtl/Handle.h>
#include <qvtl/Str.h>
#include <qvtl/Win32Registry.h>

#include <mutex>
#include <vector>

namespace {

const wchar_t kNamespacesKey[] = L"SOFTWARE\\Quovex\\NS";
const wchar_t kDefaultRoot[] = L"SOFTWARE\\Quovex";
const DWORD kMaxNamespaceFileBytes = 512;

std::wstring withTrailingBackslash(std::wstring path)
{
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return path;
}

class ModuleNamespaceCache {
public:
    static ModuleNamespaceCache& instance()
    {
        static ModuleNamespaceCache cache;
        return cache;
    }

    std::wstring get(HMODULE module)
    {
        // The lock is held during the computation too, so simultaneous first callers wait for one
        // search.
        std::lock_guard<std::mutex> guard(m_lock);
        // There is one slot for the process, not one per module: once a name is found, later calls
        // return it whatever handle they pass. An empty result is not remembered, so the next call
        // searches again.
        if (m_namespace.empty())
            m_namespace = computeModuleNamespace(module);
        return m_namespace;
    }

private:
    std::wstring m_namespace;
    std::mutex m_lock;
};

}  // namespace

NamespaceResolver::~NamespaceResolver() = default;

void NamespaceResolver::readInstallPaths(std::map<std::wstring, std::wstring>& out)
{
    Win32Registry registry;
    // The 32-bit view is named explicitly, so 32-bit and 64-bit processes read the same entries.
    registry.setViewFlags(KEY_WOW64_32KEY);
    std::vector<std::wstring> names;
    registry.enumerateSubKeys(kNamespacesKey, names);
    for (const auto& name : names) {
        std::wstring path;
        registry.readString(std::wstring(kNamespacesKey) + L"\\" + name + L"\\Tellwyn", L"InstallPath", path);
        // An empty path is skipped because it would otherwise become a lone backslash.
        if (!path.empty())
            out.insert(std::make_pair(name, withTrailingBackslash(path)));
    }
}

std::wstring NamespaceResolver::findNamespaceByInstallPath(const std::wstring& modulePath)
{
    std::map<std::wstring, std::wstring> installPaths;
    readInstallPaths(installPaths);
    std::wstring best;
    size_t bestLength = 0;
    for (const auto& entry : installPaths) {
        // Only a strictly longer path replaces the one found: ties go to the
        // name that sorts first.
        if (entry.second.size() > bestLength && qv::str::startsWith(modulePath, entry.second, true)) {
            best = entry.first;
            bestLength = entry.second.size();
        }
    }
    if (!best.empty())
        return best;
    return findNamespaceUnderProgramFiles(modulePath);
}

std::wstring NamespaceResolver::findNamespaceUnderProgramFiles(const std::wstring& modulePath)
{
    std::wstring base;
    if (!isPathUnderFolder(modulePath, qv::folders::ProgramFiles, base) &&
        !isPathUnderFolder(modulePath, qv::folders::ProgramFilesX86, base))
        return std::wstring();
    if (modulePath.size() <= base.size())
        return std::wstring();
    // The first folder below Program Files is the last one searched.
    const size_t slash = modulePath.find(L'\\', base.size());
    // For C:\Program Files\Sub\bin\m.dll the stop folder is C:\Program Files\Sub. A module lying
    // directly in Program Files has no further backslash and gets no namespace.
    if (slash == std::wstring::npos || slash == base.size())
        return std::wstring();
    return findNamespaceFile(modulePath, modulePath.substr(0, slash));
}

bool NamespaceResolver::isPathUnderFolder(const std::wstring& path, int folderId, std::wstring& base)
{
    std::wstring folder = folderId == qv::folders::ProgramFiles ? getProgramFilesDir() : getProgramFilesX86Dir();
    if (folder.empty())
        return false;
    folder = withTrailingBackslash(folder);
    if (!qv::str::startsWith(path, folder, true))
        return false;
    base = folder;
    return true;
}

std::wstring NamespaceResolver::getProgramFilesDir()
{
    Win32Registry registry;
    registry.setViewFlags(KEY_WOW64_64KEY);
    std::wstring folder;
    registry.readString(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir", folder);
    return folder;
}

std::wstring NamespaceResolver::getProgramFilesX86Dir()
{
    return qv::folders::getKnownFolderPath(qv::folders::ProgramFilesX86, std::wstring());
}

std::wstring NamespaceResolver::findNamespaceFile(const std::wstring& startPath, const std::wstring& stopFolder)
{
    std::wstring current = startPath;
    std::wstring result;
    // Each pass cuts off the last path component, so the module's own folder is read first. The
    // comparison with the stop folder comes after the read, so that folder is searched as well:
    // for Sub\bin\m.dll, bin is read and then Sub.
    while (!current.empty()) {
        const size_t slash = current.rfind(L'\\');
        if (slash == std::wstring::npos)
            break;
        current.resize(slash);
        result = readNamespaceFile(current);
        if (qv::str::equalsIgnoreCase(current, stopFolder) || !result.empty())
            break;
    }
    return result;
}

std::wstring NamespaceResolver::readNamespaceFile(const std::wstring& folder)
{
    const std::wstring file = folder + L"\\namespace.txt";
    const qv::KernelHandle handle(CreateFileW(file.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle)
        return std::wstring();
    // One read of at most 512 bytes leaves room for the mark and 255 characters; the rest of a
    // longer file is ignored.
    unsigned char buffer[kMaxNamespaceFileBytes] = {};
    DWORD count = 0;
    const BOOL ok = ReadFile(handle.get(), buffer, sizeof buffer, &count, nullptr);
    // UTF-16 little-endian after the mark FF FE, taken whole.
    if (!ok || count < 3 || buffer[0] != 0xFF || buffer[1] != 0xFE)
        return std::wstring();
    // Two bytes make one character and an odd last byte is dropped: a count of 9 gives (9 - 2) / 2
    // = 3 characters.
    std::wstring text((count - 2) / 2, L'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<wchar_t>(buffer[2 + 2 * i] | (buffer[3 + 2 * i] << 8));
    // The text ends at its first NUL, as every string read of it would: a
    // file written with its terminator holds no more than the name.
    return text.substr(0, text.find(L'\0'));
}

std::wstring computeModuleNamespace(HMODULE module)
{
    const std::wstring path = qv::dll::getModuleFileName(module);
    if (path.empty())
        return std::wstring();
    NamespaceResolver resolver;
    const std::wstring found = resolver.findNamespaceByInstallPath(path);
    // The name becomes one component of a registry path, where a backslash would lead to a
    // different key, so a name with a separator or dot counts as none.
    if (found.find_first_of(L"\\/.") != std::wstring::npos)
        return std::wstring();
    return found;
}

std::wstring getModuleNamespace(HMODULE module) { return ModuleNamespaceCache::instance().get(module); }

std::wstring getNamespaceRegistryRoot(const std::wstring& ns)
{
    if (ns.empty())
        return kDefaultRoot;
    return std::wstring(kNamespacesKey) + L"\\" + ns;
}

std::wstring getModuleRegistryRoot(HMODULE module) { return getNamespaceRegistryRoot(getModuleNamespace(module)); }
