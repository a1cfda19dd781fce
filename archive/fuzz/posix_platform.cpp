// Platform layer of the host build: memory, pthread locks, POSIX files and
// directory searches, and the in-memory files of memory_file.h.
#include "memory_file.h"
#include "vfs_internal.h"

#include <sanitizer/asan_interface.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Implements the library's platform table with POSIX calls and a small set of registered in-memory
// files. openFile tries the registered names first and the disk second, and both kinds of handle
// go through the same read, seek and close functions, which branch on whether a descriptor is
// present. Large allocations pass through a table of blocks that are kept after release, and
// directory searches hold an open stream between calls. Memory files must be registered before the
// library opens them, and their bytes must outlive every handle on them.
struct MemoryFile {
    std::string name;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

const int kMemoryFiles = 8;
MemoryFile memoryFiles[kMemoryFiles];

// An open file: a descriptor, or (fd -1) a view of a memory file.
struct HostFile {
    // For a memory view this stays -1, and the handle carries its own copy of the data pointer and
    // size. Registering the name again therefore leaves handles that are already open on the
    // earlier bytes.
    int fd = -1;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t position = 0;
};

HostFile* hostFile(VfsOsFile file) { return reinterpret_cast<HostFile*>(file); }

// Windows separators become '/'.
std::string hostPath(const VfsName* name)
{
    std::string path;
    if (name->kind == VFS_NAME_WIDE) {
        // Characters from 0x100 up become '?', one byte for each wide character, so L"a\\b" gives
        // "a/b" after the separator pass.
        for (const wchar_t* w = name->wide; *w; ++w)
            path += *w < 0x100 ? static_cast<char>(*w) : '?';
    } else {
        path = name->narrow;
    }
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// Large blocks (the whole-member buffer of a ZIP archive, up to 10 MiB)
// are kept for the next request of the same size: the sanitizer maps, fills
// and quarantines each large block anew, which took most of a run's time.
// A kept block is poisoned while it is not handed out.
struct LargeBlock {
    void* pointer;
    size_t size;
    // Tells a block that is handed out from one kept for reuse. Pointer and size stay as they are
    // once a slot is filled.
    bool inUse;
};
const size_t kLargeBlock = 1u << 20;
LargeBlock largeBlocks[8];

void* allocate(size_t size)
{
    if (size < kLargeBlock)
        return malloc(size);
    // The size must match exactly, because callers get the whole block and its redzones fit only
    // that size. A reused block still holds the bytes of its last use, as malloc promises no
    // contents either.
    for (LargeBlock& b : largeBlocks)
        if (b.pointer && !b.inUse && b.size == size) {
            b.inUse = true;
            // Must come before the block is handed out, or the caller's first access would be
            // reported.
            ASAN_UNPOISON_MEMORY_REGION(b.pointer, size);
            return b.pointer;
        }
    void* p = malloc(size);
    // With all eight slots taken the block is still returned, just not tracked; release then finds
    // no slot for it and frees it normally.
    for (LargeBlock& b : largeBlocks)
        if (p && !b.pointer) {
            b = LargeBlock{p, size, true};
            break;
        }
    return p;
}

void release(void* pointer)
{
    for (LargeBlock& b : largeBlocks)
        if (pointer && b.pointer == pointer) {
            b.inUse = false;
            // The memory never goes back to malloc, so poisoning is what makes the sanitizer
            // report a use after release.
            ASAN_POISON_MEMORY_REGION(pointer, b.size);
            return;
        }
    free(pointer);
}

int createLock(VfsLock* lock)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Recursive, so a thread that holds the lock can enter it again; it must leave as many times
    // as it entered.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int r = pthread_mutex_init(&lock->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // Success is 1 here, while closeFile and truncateFile report success as 0.
    return r == 0 ? 1 : 0;
}

void deleteLock(VfsLock* lock) { pthread_mutex_destroy(&lock->mutex); }
void enterLock(VfsLock* lock) { pthread_mutex_lock(&lock->mutex); }
void leaveLock(VfsLock* lock) { pthread_mutex_unlock(&lock->mutex); }

VfsOsFile openFile(const VfsName* name, uint32_t access, uint32_t createReadOnly, uint32_t)
{
    const std::string path = hostPath(name);
    for (const MemoryFile& m : memoryFiles) {
        // The path has had its separators converted but the registered name is compared as given,
        // so names have to be registered with '/'.
        if (m.data && m.name == path) {
            // Memory files open only for plain reading; any further access bit is refused instead
            // of falling through to a disk file of the same name.
            if (access != VFS_ACCESS_READ)
                return -1;
            HostFile* f = new HostFile;
            f->data = m.data;
            f->size = m.size;
            return reinterpret_cast<VfsOsFile>(f);
        }
    }
    int flags;
    if (access & VFS_ACCESS_READ)
        flags = O_RDONLY;
    else if (access & VFS_ACCESS_WRITE)
        flags = O_WRONLY;
    else if (access & VFS_ACCESS_READWRITE)
        flags = O_RDWR;
    else
        return -1;
    if (access & VFS_ACCESS_CREATE)
        flags |= O_CREAT | O_TRUNC;
    // The mode matters only when the call creates the file, and the process's umask still applies
    // to it.
    const int fd = ::open(path.c_str(), flags, createReadOnly == 1 ? 0444 : 0666);
    if (fd < 0)
        return -1;
    HostFile* f = new HostFile;
    f->fd = fd;
    return reinterpret_cast<VfsOsFile>(f);
}

int32_t readFile(VfsOsFile file, void* buffer, uint32_t count)
{
    HostFile* f = hostFile(file);
    if (f->fd < 0) {
        // A seek may leave the position past the end, so the subtraction is guarded and such a
        // read returns 0. With size 10 and position 8, a request for 4 bytes gives 2.
        const uint32_t left = f->position < f->size ? f->size - f->position : 0;
        const uint32_t n = count < left ? count : left;
        memcpy(buffer, f->data + f->position, n);
        f->position += n;
        return static_cast<int32_t>(n);
    }
    const ssize_t n = ::read(f->fd, buffer, count);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t writeFile(VfsOsFile file, const void* buffer, uint32_t count)
{
    HostFile* f = hostFile(file);
    if (f->fd < 0)
        return -1;
    const ssize_t n = ::write(f->fd, buffer, count);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int closeFile(VfsOsFile file)
{
    HostFile* f = hostFile(file);
    const int r = f->fd >= 0 ? ::close(f->fd) : 0;
    // The handle is gone even when close fails and 1 is returned, so it must not be closed again.
    delete f;
    return r == 0 ? 0 : 1;
}

int32_t fileSize(VfsOsFile file)
{
    HostFile* f = hostFile(file);
    if (f->fd < 0)
        return static_cast<int32_t>(f->size);
    struct stat s;
    // Sizes that do not fit the signed 32-bit result are reported as a failure.
    if (fstat(f->fd, &s) != 0 || s.st_size > INT32_MAX)
        return -1;
    return static_cast<int32_t>(s.st_size);
}

int32_t seekFile(VfsOsFile file, int32_t offset, uint32_t origin)
{
    HostFile* f = hostFile(file);
    if (origin > 2)
        return -1;
    if (f->fd < 0) {
        // Worked out in 64 bits so that position plus offset cannot overflow. Size 100, origin 2
        // and offset -30 give 70; a target before the start fails and leaves the position
        // unchanged.
        const int64_t base = origin == 0 ? 0 : origin == 1 ? f->position : f->size;
        const int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX)
            return -1;
        f->position = static_cast<uint32_t>(target);
        return static_cast<int32_t>(target);
    }
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    const off_t at = lseek(f->fd, offset, whence[origin]);
    return at < 0 || at > INT32_MAX ? -1 : static_cast<int32_t>(at);
}

int32_t tellFile(VfsOsFile file) { return seekFile(file, 0, 1); }

int truncateFile(VfsOsFile file, uint32_t size)
{
    HostFile* f = hostFile(file);
    // The seek also leaves the file position at the new end. Its failure gives -1, a failed
    // ftruncate gives 1.
    if (f->fd < 0 || seekFile(file, static_cast<int32_t>(size), 0) == -1)
        return -1;
    return ftruncate(f->fd, size) == 0 ? 0 : 1;
}

// A directory search: the folder, the name pattern and the open stream.
struct Search {
    DIR* dir;
    std::string folder;
    std::string pattern;
};

int nextMatch(Search* s, _finddata32_t* record)
{
    while (dirent* e = readdir(s->dir)) {
        // Without flags fnmatch lets "*" match a leading dot, so "." and ".." are returned as
        // well.
        if (fnmatch(s->pattern.c_str(), e->d_name, 0) != 0)
            continue;
        const std::string full = s->folder + "/" + e->d_name;
        struct stat st;
        // Entries that cannot be examined, or whose name and terminator would overflow the record,
        // are passed over and the search goes on.
        if (stat(full.c_str(), &st) != 0 || strlen(e->d_name) >= sizeof record->name)
            continue;
        memset(record, 0, sizeof *record);
        strcpy(record->name, e->d_name);
        record->attrib = S_ISDIR(st.st_mode) ? VFS_ATTR_DIRECTORY : VFS_ATTR_ARCHIVE;
        // Judged by the owner's write bit alone, not by what this process may do.
        if (!(st.st_mode & S_IWUSR))
            record->attrib |= VFS_ATTR_READONLY;
        record->time_create = record->time_access = record->time_write = static_cast<int32_t>(st.st_mtime);
        record->size = static_cast<uint32_t>(st.st_size);
        return 0;
    }
    return -1;
}

intptr_t findFirst(const char* pattern, _finddata32_t* record)
{
    VfsName name = {VFS_NAME_NARROW, pattern, nullptr};
    const std::string path = hostPath(&name);
    const size_t slash = path.rfind('/');
    Search* s = new Search;
    s->folder = slash == std::string::npos ? "." : path.substr(0, slash);
    s->pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    // "*.*" takes every name, with or without a dot.
    if (s->pattern == "*.*")
        s->pattern = "*";
    s->dir = opendir(s->folder.c_str());
    // The first match is fetched at once. If there is none, everything is released here and -1
    // returned, so there is no listing to pass to findClose.
    if (!s->dir || nextMatch(s, record) != 0) {
        if (s->dir)
            closedir(s->dir);
        delete s;
        return -1;
    }
    return reinterpret_cast<intptr_t>(s);
}

int findNext(intptr_t listing, _finddata32_t* record) { return nextMatch(reinterpret_cast<Search*>(listing), record); }

int findClose(intptr_t listing)
{
    Search* s = reinterpret_cast<Search*>(listing);
    closedir(s->dir);
    delete s;
    return 0;
}

}  // namespace

// Initialized by position, so the order has to follow the fields of VfsPlatform.
VfsPlatform vfsPlatform = {
    allocate, release, createLock, deleteLock, enterLock, leaveLock,
    openFile, readFile, writeFile, closeFile, fileSize, tellFile, seekFile, truncateFile,
    findFirst, findNext, findClose, VfsBoundedCopy, VfsBoundedAppend,
};

void VfsMemoryFileSet(const char* name, const uint8_t* data, uint32_t size)
{
    MemoryFile* free = nullptr;
    // The scan goes through the whole table before settling for an empty slot, since the name may
    // be registered behind one; stopping early would leave two entries for it.
    for (MemoryFile& m : memoryFiles) {
        if (m.data && m.name == name) {
            free = &m;
            break;
        }
        if (!m.data && !free)
            free = &m;
    }
    // With eight other names registered, a further one is dropped without a report.
    if (!free)
        return;
    free->name = name;
    // A null pointer here is what marks the slot as empty again.
    free->data = data;
    free->size = size;
}

int WideCharToMultiByte(UINT, DWORD, const wchar_t* wide, int count, char* narrow, int size, const char*, BOOL*)
{
    if (!wide || !narrow || size <= 0)
        return 0;
    // A negative count includes the terminator, so L"ab" needs 3 bytes and returns 3; an explicit
    // count adds none. If the result does not fit, 0 is returned and nothing is written.
    const int n = count < 0 ? static_cast<int>(wcslen(wide)) + 1 : count;
    if (n > size)
        return 0;
    for (int i = 0; i < n; ++i)
        narrow[i] = wide[i] >= 0 && wide[i] < 0x100 ? static_cast<char>(wide[i]) : '?';
    return n;
}
