// Platform layer: memory, locks, files and bounded strings over the Win32
// API and the C runtime.
#include "vfs_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

void* allocate(size_t size) { return malloc(size); }

// free ignores null, and the native driver counts on it: open releases a null path when there is
// no parent, and freeFile a null cache.
void release(void* pointer) { free(pointer); }

// Never raises on the systems we run on; reports failure by its result.
int createLock(VfsLock* lock) { return InitializeCriticalSectionAndSpinCount(lock, 0) ? 1 : 0; }

void deleteLock(VfsLock* lock) { DeleteCriticalSection(lock); }
void enterLock(VfsLock* lock) { EnterCriticalSection(lock); }
void leaveLock(VfsLock* lock) { LeaveCriticalSection(lock); }

HANDLE osHandle(VfsOsFile file) { return reinterpret_cast<HANDLE>(file); }

VfsOsFile openFile(const VfsName* name, uint32_t access, uint32_t createReadOnly, uint32_t share)
{
    DWORD desired;
    // The first match wins: READWRITE counts only when neither the READ nor the WRITE bit is set.
    // With none of the three the open fails.
    if (access & VFS_ACCESS_READ)
        desired = GENERIC_READ;
    else if (access & VFS_ACCESS_WRITE)
        desired = GENERIC_WRITE;
    else if (access & VFS_ACCESS_READWRITE)
        desired = GENERIC_READ | GENERIC_WRITE;
    else
        return -1;

    const bool create = (access & VFS_ACCESS_CREATE) != 0;
    // CREATE_ALWAYS empties a file that already exists; OPEN_EXISTING fails when there is none.
    DWORD disposition = create ? CREATE_ALWAYS : OPEN_EXISTING;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (create && createReadOnly == 1)
        attributes |= FILE_ATTRIBUTE_READONLY;

    // No mode adds FILE_SHARE_DELETE, so others cannot delete or rename the file while it is open.
    DWORD shareMode;
    switch (share) {
    case VFS_SHARE_EXCLUSIVE: shareMode = 0; break;
    case VFS_SHARE_READ: shareMode = FILE_SHARE_READ; break;
    case VFS_SHARE_WRITE: shareMode = FILE_SHARE_WRITE; break;
    default: shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    }

    HANDLE h;
    if (name->kind == VFS_NAME_WIDE)
        h = CreateFileW(name->wide, desired, shareMode, nullptr, disposition, attributes, nullptr);
    else
        h = CreateFileA(name->narrow, desired, shareMode, nullptr, disposition, attributes, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<VfsOsFile>(h);
}

int32_t readFile(VfsOsFile file, void* buffer, uint32_t count)
{
    DWORD done = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, so callers can tell that from a
    // failure, which is -1.
    if (!ReadFile(osHandle(file), buffer, count, &done, nullptr))
        return -1;
    return static_cast<int32_t>(done);
}

int32_t writeFile(VfsOsFile file, const void* buffer, uint32_t count)
{
    DWORD done = 0;
    if (!WriteFile(osHandle(file), buffer, count, &done, nullptr))
        return -1;
    return static_cast<int32_t>(done);
}

// Turns the Win32 result round: 0 is success, as the driver's close expects.
int closeFile(VfsOsFile file) { return CloseHandle(osHandle(file)) ? 0 : 1; }

// Sizes are 32-bit and -1 means failure: a file of 2 GiB or more has no
// size here (its low 32 bits would name another, smaller file).
int32_t fileSize(VfsOsFile file)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(osHandle(file), &size) || size.QuadPart < 0 || size.QuadPart > INT32_MAX)
        return -1;
    return static_cast<int32_t>(size.QuadPart);
}

int32_t seekFile(VfsOsFile file, int32_t offset, uint32_t origin)
{
    static const DWORD methods[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    // origin indexes methods, so a value past its last element is refused first.
    if (origin > 2)
        return -1;
    // SetFilePointer joins both halves into a 64-bit distance, so the upper one must carry the
    // sign: offset -10 with an upper half of 0 would mean 4294967286 forward.
    LONG high = offset < 0 ? -1 : 0;
    return static_cast<int32_t>(SetFilePointer(osHandle(file), offset, &high, methods[origin]));
}

int32_t tellFile(VfsOsFile file)
{
    return static_cast<int32_t>(SetFilePointer(osHandle(file), 0, nullptr, FILE_CURRENT));
}

int truncateFile(VfsOsFile file, uint32_t size)
{
    // SetEndOfFile cuts or extends the file at the current pointer, so the pointer moves first and
    // stays at size. A size above INT32_MAX turns into a negative offset from the start, which the
    // seek refuses.
    if (seekFile(file, static_cast<int32_t>(size), 0) == -1)
        return -1;
    return SetEndOfFile(osHandle(file)) ? 0 : 1;
}

#if defined(__i386__)
intptr_t findFirst(const char* pattern, _finddata32_t* record) { return _findfirst32(pattern, record); }
int findNext(intptr_t listing, _finddata32_t* record) { return _findnext32(listing, record); }
#else
// The 64-bit runtime lists with 64-bit times and sizes: hand the driver the
// same record as on x86 (sizes past 4 GiB are cut as there).
void toRecord32(const __finddata64_t& wide, _finddata32_t* record)
{
    record->attrib = wide.attrib;
    record->time_create = static_cast<__time32_t>(wide.time_create);
    record->time_access = static_cast<__time32_t>(wide.time_access);
    record->time_write = static_cast<__time32_t>(wide.time_write);
    record->size = static_cast<_fsize_t>(wide.size);
    memcpy(record->name, wide.name, sizeof(record->name));
}

intptr_t findFirst(const char* pattern, _finddata32_t* record)
{
    __finddata64_t wide;
    intptr_t listing = _findfirst64(pattern, &wide);
    // wide is filled only when something was found; on failure the caller's record is left
    // untouched.
    if (listing != -1) toRecord32(wide, record);
    return listing;
}

int findNext(intptr_t listing, _finddata32_t* record)
{
    __finddata64_t wide;
    int result = _findnext64(listing, &wide);
    if (result == 0) toRecord32(wide, record);
    return result;
}
#endif
int findClose(intptr_t listing) { return _findclose(listing); }

}  // namespace

// The entries are matched to the fields of VfsPlatform by position, so their order must follow
// that declaration; tellFile, for one, comes before seekFile here.
VfsPlatform vfsPlatform = {
    allocate, release, createLock, deleteLock, enterLock, leaveLock,
    openFile, readFile, writeFile, closeFile, fileSize, tellFile, seekFile, truncateFile,
    findFirst, findNext, findClose, VfsBoundedCopy, VfsBoundedAppend,
};
