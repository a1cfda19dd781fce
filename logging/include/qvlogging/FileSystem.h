// Windows file-system calls used by the log files: one open file and the
// path operations (existence, folders, rename, delete).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QvLumoLogging {
namespace FileSystem {

// Owner of one Windows file handle (INVALID_HANDLE_VALUE when empty).
class FileHandle {
public:
    explicit FileHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE get() const { return handle_; }
    void reset() {
        if (valid())
            CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

class File {
public:
    File();
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens or creates the file for appending; false if it cannot be opened
    // or check() refuses it. A reparse point at path is opened as itself, not
    // followed, and refused; so is a file whose final path is not path.
    virtual bool open(const std::wstring& path, SECURITY_ATTRIBUTES* security);
    virtual void close();
    virtual void write(const void* bytes, std::uint32_t length);
    // Whether the last write wrote all its bytes (not on a full disk, say).
    bool lastWriteWhole() const { return lastWriteWhole_; }
    // Moves to the end and returns the file size (low 32 bits); 0 on failure.
    virtual std::uint32_t seekEnd();
    virtual void flush();
    virtual bool isOpen() const;
    virtual bool isPlainText() const;
    // Refuses a file with more than one hard link; notes a UTF-16 byte-order mark.
    virtual bool check();
    // True when the open file is the one that path names now (same volume and
    // file index): false once another process has renamed or deleted it.
    virtual bool isFileAt(const std::wstring& path);
    // The folder that paths below root really lie in (root reached through
    // its 8.3 name or a substituted drive, say): open() then compares only
    // the part of the final path below it. Empty realRoot: the whole path.
    void setRoot(const std::wstring& root, const std::wstring& realRoot);
    // The log's folder as set up: a file whose final path names another
    // spelling of it (an 8.3 name, a drive letter made later) is taken when
    // the folder it lies in is that very folder (same volume and index) and
    // its name is the one asked for.
    void setFolder(const std::wstring& folder);

protected:
    // The path the system reports for the open file, without "\\?\"; empty on failure.
    virtual std::wstring openedPath();
    // The platform's open or create of path for reading and writing, shared
    // for everything, with the given flags; INVALID_HANDLE_VALUE on failure.
    virtual HANDLE createHandle(const std::wstring& path, DWORD flags, SECURITY_ATTRIBUTES* security);
    // The open file's attributes and link count.
    virtual bool information(BY_HANDLE_FILE_INFORMATION& info);

    // The path the final path must be: below the real root when path lies below root.
    std::wstring expectedPath(const std::wstring& path) const;
    // Whether the final path reached names the log folder set up (another
    // spelling of it) and the file name asked for.
    bool inLogFolder(const std::wstring& reached, const std::wstring& path) const;

    bool plainText_ = true;
    bool lastWriteWhole_ = false;
    std::uint64_t index_ = 0;  // the open file's index on its volume
    // The log folder's volume serial number and index; 0 when not set.
    std::uint32_t folderVolume_ = 0;
    std::uint64_t folderIndex_ = 0;
    std::wstring root_;        // full form, without a trailing separator
    std::wstring realRoot_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class Path {
public:
    Path() = default;
    virtual ~Path();
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;

    virtual File* newFile();
    // Whether a file (not a folder) has the name, by its attributes.
    virtual bool fileExists(const std::wstring& path);
    // Creates every folder of path from index start on (the part before it is
    // taken as existing). Folder levels are separated by '\' or '/'. A level
    // that is a reparse point (junction, symbolic link) is removed and made a
    // real folder.
    virtual bool createDirectories(const std::wstring& path, std::size_t start,
                                   SECURITY_ATTRIBUTES* security);
    virtual bool move(const std::wstring& from, const std::wstring& to);
    // Deletes the file, or schedules its deletion at the next restart (once:
    // a deletion already waiting for the restart is not added again).
    virtual bool remove(const std::wstring& path);
    // Writes the bytes of from over to (made with security when absent) and
    // empties from; both keep their names. For files whose names another
    // process holds without sharing deletion, so that they can be neither
    // renamed nor replaced. Links (reparse points, second hard links) are
    // refused. to is emptied before the copy, so that a copy cut short
    // leaves only a beginning of from there. False when from could not be
    // emptied after a full copy.
    virtual bool moveContent(const std::wstring& from, const std::wstring& to,
                             SECURITY_ATTRIBUTES* security);
    // Takes the read-only attribute off the file, so that it can be deleted.
    virtual bool makeWritable(const std::wstring& path);
    // Empties the file in place; links are refused.
    virtual bool truncate(const std::wstring& path);
    // Holds the file open so that it can still be moved while the handle
    // lives: for renaming when every holder shares its deletion, else for
    // moving its bytes (moveContent) when every holder shares reading and
    // writing. No process can open it in a way that prevents this meanwhile.
    // Empty when it can be neither, or is no file.
    virtual FileHandle pin(const std::wstring& path);
    // Whether anything (a file, a folder) has the name.
    virtual bool taken(const std::wstring& path);
    // Whether part is not empty and the bytes of whole begin with all of
    // part's: what a copy of whole into part leaves when it is cut short.
    virtual bool isBeginningOf(const std::wstring& part, const std::wstring& whole);
    // The owner of a file or folder as a SID string; empty when unreadable.
    virtual std::wstring owner(const std::wstring& path);
    // The path the system reports for an existing folder (links, 8.3 names
    // and substituted drives resolved), without "\\?\"; empty on failure.
    virtual std::wstring realPath(const std::wstring& folder);
    // The name of whatever stands at path (a file, a folder, a link to
    // nothing, or named by its 8.3 short name) as its folder lists it, the
    // long name in the letter case stored; empty when
    // nothing does or the folder cannot be searched.
    virtual std::wstring listedName(const std::wstring& path);
    // The files (not folders) whose names match a wildcard pattern, with the
    // pattern's folder in front; empty when the folder cannot be searched.
    virtual std::vector<std::wstring> filesLike(const std::wstring& pattern);

protected:
    // The single steps of createDirectories.
    virtual DWORD attributes(const std::wstring& path);  // INVALID_FILE_ATTRIBUTES when absent
    virtual bool removeLink(const std::wstring& path, DWORD attributes);
    virtual bool makeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* security);
    // Whether the deletion of path already waits for the next restart.
    virtual bool deletionScheduled(const std::wstring& path);
};

// The owner of a kernel object (a section, a mutex) as a SID string; empty when unreadable.
std::wstring objectOwner(HANDLE object);
// The full form of a path as the caller named it ("/" as "\\", "." and ".."
// and trailing dots resolved); the path itself on failure.
std::wstring fullPath(const std::wstring& path);

}  // namespace FileSystem
}  // namespace QvLumoLogging
