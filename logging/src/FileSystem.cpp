#include <qvlogging/FileSystem.h>

namespace QvLumoLogging {
namespace FileSystem {

File::File() = default;

File::~File() {
    close();
}

bool File::open(const std::wstring& path, SECURITY_ATTRIBUTES* security) {
    if (isOpen())
        return true;
    plainText_ = true;
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!check()) {
        close();
        return false;
    }
    return true;
}

void File::close() {
    if (isOpen()) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

void File::write(const void* bytes, std::uint32_t length) {
    if (!isOpen())
        return;
    DWORD written = 0;
    WriteFile(handle_, bytes, length, &written, nullptr);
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
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle_, &info) && info.nNumberOfLinks > 1)
        return false;  // reached through a hard link
    unsigned char head[2] = {0, 0};
    DWORD read = 0;
    if (ReadFile(handle_, head, sizeof head, &read, nullptr) && read == 2 && head[0] == 0xFF &&
        head[1] == 0xFE)
        plainText_ = false;
    return true;
}

bool File::isFileAt(const std::wstring& path) {
    if (!isOpen())
        return false;
    BY_HANDLE_FILE_INFORMATION mine{}, named{};
    if (!GetFileInformationByHandle(handle_, &mine))
        return false;
    // No access rights: only the identity is read, whoever holds the file.
    HANDLE other = CreateFileW(path.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    const bool read = GetFileInformationByHandle(other, &named) != FALSE;
    CloseHandle(other);
    return read && mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           mine.nFileIndexHigh == named.nFileIndexHigh &&
           mine.nFileIndexLow == named.nFileIndexLow;
}

Path::~Path() = default;

File* Path::newFile() {
    return new File();
}

bool Path::fileExists(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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
    return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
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

}  // namespace FileSystem
}  // namespace QvLumoLogging
