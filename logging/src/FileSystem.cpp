#include <qvlogging/FileSystem.h>

#include <aclapi.h>
#include <winternl.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace QvLumoLogging {
namespace FileSystem {

namespace {

// The path an open handle really names, without the "\\?\" prefix; empty on failure.
std::wstring finalPath(HANDLE handle) {
    std::vector<wchar_t> buffer(MAX_PATH + 8);
    for (int tries = 0; tries < 2; ++tries) {
        const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(),
                                                  static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return std::wstring();
        if (n < buffer.size()) {
            std::wstring path(buffer.data(), n);
            if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
                return L"\\" + path.substr(7);
            if (path.compare(0, 4, L"\\\\?\\") == 0)
                return path.substr(4);
            return path;
        }
        buffer.resize(n + 1);
    }
    return std::wstring();
}

}  // namespace

// The full form of a path as the caller named it, for comparison with finalPath.
std::wstring fullPath(const std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 8);
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(),
                               nullptr);
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(),
                             nullptr);
    }
    return n == 0 || n >= buffer.size() ? path : std::wstring(buffer.data(), n);
}

namespace {

// The file's index on its volume; 0 when it cannot be read. (The Win32 query
// also reads the volume's serial number, which costs far more on some systems.)
std::uint64_t fileIndex(HANDLE handle) {
    IO_STATUS_BLOCK status{};
    FILE_INTERNAL_INFORMATION info{};
    if (NtQueryInformationFile(handle, &status, &info, sizeof info, FileInternalInformation) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.IndexNumber.QuadPart);
}

// A folder's volume serial number and index, opened without access rights;
// false when it cannot be opened.
bool folderIdentity(const std::wstring& folder, std::uint32_t& volume, std::uint64_t& index) {
    HANDLE handle = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(handle, &info) != FALSE;
    CloseHandle(handle);
    volume = info.dwVolumeSerialNumber;
    index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return read && index != 0;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A file of the log folder opened to change its content: shared for
// everything, a link opened as itself; a link, a folder or a file with a
// second name is refused.
FileHandle openContent(const std::wstring& path, DWORD access, DWORD disposition,
                       SECURITY_ATTRIBUTES* security) {
    FileHandle file(CreateFileW(path.c_str(), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                                disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file && (!GetFileInformationByHandle(file.get(), &info) || info.nNumberOfLinks > 1 ||
                 (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))))
        file.reset();
    return file;
}

// Cuts the file at its current position.
bool cut(const FileHandle& file) {
    return SetEndOfFile(file.get()) != FALSE;
}

// The owner that a security query returned, as a SID string (empty when the
// query failed or named none); frees the descriptor.
std::wstring ownerText(DWORD status, PSID owner, PSECURITY_DESCRIPTOR descriptor) {
    if (status != ERROR_SUCCESS)
        return std::wstring();
    std::wstring result;
    wchar_t* text = nullptr;
    if (owner && ConvertSidToStringSidW(owner, &text)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

const wchar_t* const kSessionManagerKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

}  // namespace

File::File() = default;

File::~File() {
    close();
}

bool File::open(const std::wstring& path, SECURITY_ATTRIBUTES* security) {
    if (isOpen())
        return true;
    plainText_ = true;
    // A link planted at the log file's name is opened as the link itself.
    handle_ = createHandle(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, security);
    if (!check()) {
        close();
        return false;
    }
    // Whatever was followed on the way (a link in the folders, a link the file
    // system resolves by itself), the file must be the one asked for.
    const std::wstring reached = openedPath();
    if (reached.empty() || !(samePath(reached, expectedPath(path)) || inLogFolder(reached, path))) {
        close();
        return false;
    }
    return true;
}

bool File::inLogFolder(const std::wstring& reached, const std::wstring& path) const {
    // Another spelling of the same folder: the folder reached is the one set
    // up, and the file has the name asked for (a link on the way to another
    // folder, or at the name, still fails).
    const std::size_t cut = reached.find_last_of(L'\\');
    const std::wstring asked = fullPath(path);
    const std::size_t askedCut = asked.find_last_of(L"\\/");
    std::uint32_t volume = 0;
    std::uint64_t index = 0;
    return folderIndex_ != 0 && cut != std::wstring::npos && askedCut != std::wstring::npos &&
           samePath(reached.substr(cut + 1), asked.substr(askedCut + 1)) &&
           folderIdentity(reached.substr(0, cut), volume, index) && volume == folderVolume_ &&
           index == folderIndex_;
}

void File::setFolder(const std::wstring& folder) {
    if (!folderIdentity(folder, folderVolume_, folderIndex_))
        folderIndex_ = 0;
}

void File::setRoot(const std::wstring& root, const std::wstring& realRoot) {
    root_.clear();
    realRoot_.clear();
    if (root.empty() || realRoot.empty())
        return;
    root_ = fullPath(root);
    realRoot_ = realRoot;
    while (!root_.empty() && (root_.back() == L'\\' || root_.back() == L'/'))
        root_.pop_back();
    while (!realRoot_.empty() && (realRoot_.back() == L'\\' || realRoot_.back() == L'/'))
        realRoot_.pop_back();
    if (root_.empty() || realRoot_.empty())
        root_.clear();
}

std::wstring File::expectedPath(const std::wstring& path) const {
    const std::wstring asked = fullPath(path);
    if (root_.empty() || asked.size() <= root_.size() || asked[root_.size()] != L'\\' ||
        !samePath(asked.substr(0, root_.size()), root_))
        return asked;
    return realRoot_ + asked.substr(root_.size());
}

void File::close() {
    if (isOpen()) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

void File::write(const void* bytes, std::uint32_t length) {
    lastWriteWhole_ = false;
    if (!isOpen())
        return;
    DWORD written = 0;
    lastWriteWhole_ = WriteFile(handle_, bytes, length, &written, nullptr) && written == length;
}

std::uint32_t File::seekEnd() {
    if (!isOpen())
        return 0;
    LARGE_INTEGER zero{}, position{};
    if (!SetFilePointerEx(handle_, zero, &position, FILE_END))
        return 0;
    return static_cast<std::uint32_t>(position.QuadPart);
}

void File::flush() {
    if (isOpen())
        FlushFileBuffers(handle_);
}

bool File::isOpen() const {
    return handle_ != INVALID_HANDLE_VALUE;
}

bool File::isPlainText() const {
    return plainText_;
}

bool File::check() {
    if (!isOpen())
        return false;
    index_ = fileIndex(handle_);
    BY_HANDLE_FILE_INFORMATION info{};
    if (information(info) &&
        (info.nNumberOfLinks > 1 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;  // reached through a hard link, or a link itself
    unsigned char head[2] = {0, 0};
    DWORD read = 0;
    if (ReadFile(handle_, head, sizeof head, &read, nullptr) && read == 2 && head[0] == 0xFF &&
        head[1] == 0xFE)
        plainText_ = false;
    return true;
}

std::wstring File::openedPath() {
    return finalPath(handle_);
}

HANDLE File::createHandle(const std::wstring& path, DWORD flags, SECURITY_ATTRIBUTES* security) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security, OPEN_ALWAYS,
                       flags, nullptr);
}

bool File::information(BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileInformationByHandle(handle_, &info) != FALSE;
}

bool File::isFileAt(const std::wstring& path) {
    if (!isOpen())
        return false;
    // No access rights: only the identity is read, whoever holds the file.
    HANDLE other = CreateFileW(path.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    const std::uint64_t index = fileIndex(other);
    CloseHandle(other);
    // Both lie in the log folder, whose volume open() has checked: the index decides.
    return index != 0 && index == index_;
}

Path::~Path() = default;

File* Path::newFile() {
    return new File();
}

bool Path::fileExists(const std::wstring& path) {
    // By the name's attributes, not by a search of the folder: a process that
    // holds the folder open without sharing makes every search of it fail.
    const DWORD attr = attributes(path);
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Path::createDirectories(const std::wstring& path, std::size_t start,
                             SECURITY_ATTRIBUTES* security) {
    // Each prefix ending before a separator at or after start, then the whole path.
    for (std::size_t end = start; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != L'\\' && path[end] != L'/')
            continue;
        const std::wstring level = path.substr(0, end);
        const DWORD attr = attributes(level);
        const bool exists = attr != INVALID_FILE_ATTRIBUTES;
        const bool link = exists && (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (link && !removeLink(level, attr))
            return false;
        if ((!exists || link) && !makeDirectory(level, security))
            return false;
    }
    return true;
}

bool Path::move(const std::wstring& from, const std::wstring& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool Path::remove(const std::wstring& path) {
    if (DeleteFileW(path.c_str()))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return true;
    // Each scheduling adds an entry to the registry: once per file is enough.
    if (deletionScheduled(path))
        return true;
    return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
}

bool Path::deletionScheduled(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    std::vector<wchar_t> data;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size > 0) {
        data.resize(size / sizeof(wchar_t) + 2, L'\0');
        if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
            data.clear();
    }
    RegCloseKey(key);
    // Pairs of texts: "\??\" and the file's full path, then its new name,
    // which is empty for a deletion (so an empty text does not end the list).
    const std::wstring full = fullPath(path);
    const std::size_t count = std::min<std::size_t>(data.size(), size / sizeof(wchar_t));
    for (std::size_t at = 0; at < count;) {
        std::wstring source(data.data() + at);
        at += source.size() + 1;
        if (source.empty() || at >= count)
            break;
        const std::wstring target(data.data() + at);
        at += target.size() + 1;
        if (source.compare(0, 4, L"\\??\\") == 0)
            source.erase(0, 4);
        if (target.empty() && samePath(source, full))
            return true;
    }
    return false;
}

bool Path::moveContent(const std::wstring& from, const std::wstring& to,
                       SECURITY_ATTRIBUTES* security) {
    FileHandle source = openContent(from, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, nullptr);
    if (!source)
        return false;
    FileHandle target = openContent(to, GENERIC_WRITE, OPEN_ALWAYS, security);
    // The target is emptied first: a copy cut short leaves only a beginning
    // of the source there, which the next rotation recognises.
    if (!target || !cut(target))
        return false;
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD read = 0, written = 0;
        if (!ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return false;
        if (read == 0)
            break;
        if (!WriteFile(target.get(), buffer.data(), read, &written, nullptr) || written != read)
            return false;
    }
    // Only a whole copy empties the source.
    LARGE_INTEGER start{};
    return SetFilePointerEx(source.get(), start, nullptr, FILE_BEGIN) && cut(source);
}

bool Path::makeWritable(const std::wstring& path) {
    const DWORD attr = attributes(path);
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_READONLY))
        return attr != INVALID_FILE_ATTRIBUTES;
    return SetFileAttributesW(path.c_str(), attr & ~FILE_ATTRIBUTE_READONLY) != FALSE;
}

bool Path::truncate(const std::wstring& path) {
    const FileHandle file = openContent(path, GENERIC_WRITE, OPEN_EXISTING, nullptr);
    return file && cut(file);
}

FileHandle Path::pin(const std::wstring& path) {
    // A rename needs the right to delete; a folder does not open without
    // backup semantics, a link is held as itself.
    FileHandle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file)
        return file;
    return openContent(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, nullptr);
}

bool Path::taken(const std::wstring& path) {
    return attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool Path::isBeginningOf(const std::wstring& part, const std::wstring& whole) {
    const FileHandle a = openContent(part, GENERIC_READ, OPEN_EXISTING, nullptr);
    const FileHandle b = openContent(whole, GENERIC_READ, OPEN_EXISTING, nullptr);
    LARGE_INTEGER sizeA{}, sizeB{};
    if (!a || !b || !GetFileSizeEx(a.get(), &sizeA) || !GetFileSizeEx(b.get(), &sizeB) ||
        sizeA.QuadPart == 0 || sizeA.QuadPart > sizeB.QuadPart)
        return false;
    // Generations of one log differ in their first line (its time and
    // thread), so the first block nearly always decides.
    std::vector<char> bufferA(16384), bufferB(16384);
    for (LONGLONG left = sizeA.QuadPart; left > 0;) {
        const DWORD want = static_cast<DWORD>(std::min<LONGLONG>(left, 16384));
        DWORD readA = 0, readB = 0;
        if (!ReadFile(a.get(), bufferA.data(), want, &readA, nullptr) ||
            !ReadFile(b.get(), bufferB.data(), want, &readB, nullptr) || readA != want ||
            readB != want || std::memcmp(bufferA.data(), bufferB.data(), want) != 0)
            return false;
        left -= want;
    }
    return true;
}

std::wstring Path::owner(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                               &owner, nullptr, nullptr, nullptr, &descriptor);
    return ownerText(status, owner, descriptor);
}

std::wstring Path::realPath(const std::wstring& folder) {
    // No access rights: only the name is read.
    HANDLE handle = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::wstring();
    const std::wstring result = finalPath(handle);
    CloseHandle(handle);
    return result;
}

std::wstring Path::listedName(const std::wstring& path) {
    // The folder is searched with a wildcard for the name's last character:
    // a search for the plain name may answer with the name as asked.
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring leaf = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
    if (leaf.empty() || leaf.find_first_of(L"*?") != std::wstring::npos)
        return std::wstring();
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW((path.substr(0, path.size() - 1) + L"?").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return std::wstring();
    std::wstring found;
    do
        if (samePath(data.cFileName, leaf) || (data.cAlternateFileName[0] && samePath(data.cAlternateFileName, leaf)))
            found = data.cFileName;
    while (found.empty() && FindNextFileW(search, &data));
    FindClose(search);
    return found;
}

std::vector<std::wstring> Path::filesLike(const std::wstring& pattern) {
    std::vector<std::wstring> found;
    const std::wstring folder = pattern.substr(0, pattern.find_last_of(L"\\/") + 1);
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return found;
    do
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            found.push_back(folder + data.cFileName);
    while (FindNextFileW(search, &data));
    FindClose(search);
    return found;
}

DWORD Path::attributes(const std::wstring& path) {
    return GetFileAttributesW(path.c_str());
}

bool Path::removeLink(const std::wstring& path, DWORD attributes) {
    // A junction or directory link goes with RemoveDirectory, a file link with DeleteFile.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return RemoveDirectoryW(path.c_str()) != FALSE;
    return DeleteFileW(path.c_str()) != FALSE;
}

bool Path::makeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* security) {
    if (CreateDirectoryW(path.c_str(), security))
        return true;
    // Another process may have made it between the test and the creation.
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    const DWORD attr = GetFileAttributesW(path.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring objectOwner(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
    return ownerText(status, owner, descriptor);
}

}  // namespace FileSystem
}  // namespace QvLumoLogging
