// Native file-system driver (format id 0): opens files under the root and
// reads them through a 4 KiB read-ahead cache. As the lowest-priority
// identifier it accepts every object as type "None".
#include "vfs_internal.h"

#include <string.h>

namespace {
namespace native {

const int kHandles = 100;
const int kListings = 30;
const int32_t kCacheSize = 4096;

// With a cache, position is what counts and the OS file pointer is set before reading or writing;
// without one, the OS pointer itself is the position.
struct NativeFile {
    uint32_t inUse;
    VfsOsFile osHandle;      // -1 when free
    uint32_t isContainer;    // listing needs 1, data operations refuse 1
    // Not updated after open: cached reads stop here and seeks with origin 2 count from here,
    // while getSize asks the platform.
    int32_t sizeAtOpen;
    int32_t position;        // logical position, used with the cache
    uint8_t* cache;          // present exactly when sizeAtOpen > 0
    // File offset of cache[0]; the cacheLength bytes from there on are valid, and a length of 0
    // means an empty cache.
    int32_t cacheStart;
    int32_t cacheLength;
    uint32_t writable;
};

struct NativeListing {
    uint32_t inUse;
    intptr_t search;
    VfsHandle container;
};

thread_local uint32_t lastError;  // per thread
// Each lock covers only the search for a free entry and its claim, not the use of the entry
// afterwards.
VfsLock fileLock, listingLock;
NativeFile* files;
NativeListing* listings;

int fail(uint32_t code)
{
    lastError = code;
    return 0;
}

int succeed()
{
    lastError = VFS_OK;
    return 1;
}

// The entry of a driver handle, or null (last error 21) when it is free.
NativeFile* fileAt(int32_t handle)
{
    NativeFile* f = &files[handle];
    if (!f->inUse) {
        lastError = VFS_E_BAD_HANDLE;
        return nullptr;
    }
    return f;
}

// As fileAt, refusing container entries with 32.
NativeFile* dataFileAt(int32_t handle)
{
    NativeFile* f = fileAt(handle);
    if (f && f->isContainer) {
        lastError = VFS_E_NOT_ALLOWED;
        return nullptr;
    }
    return f;
}

// Does not close the OS file, and sets osHandle to -1, so a caller keeps its own copy to close.
// inUse is cleared last because open may claim the entry as soon as it is 0.
void freeFile(NativeFile* f)
{
    vfsPlatform.release(f->cache);
    f->cache = nullptr;
    f->cacheLength = 0;
    f->osHandle = -1;
    f->isContainer = 0;
    f->inUse = 0;
}

uint32_t getLastError() { return lastError; }

int shutdown()
{
    vfsPlatform.release(files);
    vfsPlatform.release(listings);
    // VfsNativeRegister allocates a table only when its pointer is null, so without this a later
    // registration would use freed memory.
    files = nullptr;
    listings = nullptr;
    vfsPlatform.deleteLock(&fileLock);
    vfsPlatform.deleteLock(&listingLock);
    return succeed();
}

void setNone(VfsOpenInfo* info)
{
    info->typeId = VFS_TYPE_NONE;
    info->subtype = 0;
    vfsPlatform.copy(info->typeName, "None", sizeof info->typeName);
}

int identify(VfsHandle, VfsOpenInfo* info, const uint8_t*, uint32_t)
{
    if (!info)
        return 0;
    setNone(info);
    return succeed();
}

// Fills the record from a runtime search entry, skipping "." and "..".
// Returns 0 at the end of the listing (last error 18).
int nextEntry(NativeListing* l, VfsFindData* data, _finddata32_t* found, bool first)
{
    // findFirst passes first as true because the search has already put an entry in found;
    // fetching another would lose it.
    if (!first && vfsPlatform.findNext(l->search, found) != 0)
        return fail(VFS_E_NO_MORE_FILES);
    while (!strcmp(found->name, ".") || !strcmp(found->name, "..")) {
        if (vfsPlatform.findNext(l->search, found) != 0)
            return fail(VFS_E_NO_MORE_FILES);
    }
    vfsPlatform.copy(data->name, found->name, sizeof data->name);
    data->attributes = found->attrib & (VFS_ATTR_READONLY | VFS_ATTR_HIDDEN | VFS_ATTR_SYSTEM |
                                        VFS_ATTR_DIRECTORY | VFS_ATTR_ARCHIVE);
    data->isDirectory = (found->attrib & VFS_ATTR_DIRECTORY) ? 1 : 0;
    data->modificationTime = static_cast<uint32_t>(found->time_write);
    data->size = found->size;
    return succeed();
}

// The pattern comes in through data->name, which is overwritten with the first match. On success
// the slot and its search stay open until findClose, even after findNext has reported the end.
int findFirst(int32_t* find, VfsHandle container, VfsFindData* data)
{
    if (!find || !data)
        return fail(VFS_E_INVALID_PARAMETER);
    VfsObjectEntry* object = VfsObjectAt(container);
    if (!object || !object->context)
        return fail(VFS_E_OTHER);
    // The context is read below as an index into files, which holds only for this driver's own
    // objects, so the driver is checked first.
    if (object->openerDriver != vfsDriverSlot[VFS_DRIVER_NATIVE])
        return fail(VFS_E_NOT_ALLOWED);
    NativeFile* f = fileAt(*static_cast<int32_t*>(object->context));
    if (!f)
        return 0;
    if (!f->isContainer)
        return fail(VFS_E_NOT_ALLOWED);

    vfsPlatform.enterLock(&listingLock);
    int slot = 0;
    while (slot < kListings && listings[slot].inUse)
        ++slot;
    if (slot == kListings) {
        vfsPlatform.leaveLock(&listingLock);
        return fail(VFS_E_NO_FREE_HANDLE);
    }
    listings[slot].inUse = 1;
    vfsPlatform.leaveLock(&listingLock);

    NativeListing* l = &listings[slot];
    _finddata32_t found;
    l->container = container;
    l->search = vfsPlatform.findFirst(data->name, &found);
    if (l->search == -1) {
        l->inUse = 0;
        return fail(VFS_E_NOT_FOUND);
    }
    // A listing with nothing but "." and ".." ends here: nextEntry has set the last error, and the
    // search and the slot are given back.
    if (!nextEntry(l, data, &found, true)) {
        vfsPlatform.findClose(l->search);
        l->inUse = 0;
        return 0;
    }
    *find = slot;
    return 1;
}

int findNext(int32_t find, VfsFindData* data)
{
    if (!data)
        return fail(VFS_E_INVALID_PARAMETER);
    if (find < 0 || find >= kListings || !listings[find].inUse)
        return fail(VFS_E_BAD_HANDLE);
    _finddata32_t found;
    return nextEntry(&listings[find], data, &found, false);
}

int findClose(int32_t find)
{
    if (find < 0 || find >= kListings || !listings[find].inUse)
        return fail(VFS_E_BAD_HANDLE);
    // The search is closed while the slot is still claimed; once inUse is 0, findFirst may store
    // another search there.
    vfsPlatform.findClose(listings[find].search);
    listings[find].inUse = 0;
    return succeed();
}

// A wide name is accepted only without a parent, because open joins the parent's path and the name
// as narrow strings.
bool validName(const VfsName* name, VfsHandle parent)
{
    if (name->kind == VFS_NAME_NARROW)
        return name->narrow && name->narrow[0];
    if (name->kind == VFS_NAME_WIDE)
        return parent == 0 && name->wide && name->wide[0];
    return false;
}

// Opens the OS file first and claims an entry afterwards, so each failure past that point has to
// close the OS file again.
int open(int32_t* handle, VfsHandle parent, const VfsName* name, uint32_t flags,
         uint32_t createReadOnly, uint32_t share, VfsOpenInfo* info, uint32_t)
{
    if (!handle || !info || !name || !validName(name, parent))
        return fail(VFS_E_INVALID_PARAMETER);

    // A request for writing alone also gets read access, which read needs to fill the cache.
    uint32_t access = (flags & (VFS_OPEN_READWRITE | VFS_OPEN_WRITE)) ? VFS_ACCESS_READWRITE
                                                                       : VFS_ACCESS_READ;
    if (flags & VFS_OPEN_CREATE)
        access |= VFS_ACCESS_CREATE;

    // Under another object the name is relative to that object's full path.
    VfsName pathName = *name;
    char* path = nullptr;
    if (parent != 0) {
        path = static_cast<char*>(vfsPlatform.allocate(VFS_PATH_SIZE));
        if (!path)
            return fail(VFS_E_OUT_OF_MEMORY);
        if (!VfsGetFullPath(parent, path)) {
            vfsPlatform.release(path);
            return fail(VFS_E_OTHER);
        }
        vfsPlatform.append(path, "\\", VFS_PATH_SIZE);
        vfsPlatform.append(path, name->narrow, VFS_PATH_SIZE);
        pathName.narrow = path;
    }

    if (share != VFS_SHARE_EXCLUSIVE && share != VFS_SHARE_READ && share != VFS_SHARE_WRITE &&
        share != VFS_SHARE_ALL)
        share = 0;

    VfsOsFile os = vfsPlatform.open(&pathName, access, createReadOnly, share);
    // pathName.narrow may point into path, so the name must not be used after this line. With no
    // parent, path is null and release does nothing.
    vfsPlatform.release(path);
    info->isArchive = 0;
    if (os == -1)
        return fail(VFS_E_OPEN_FAILED);

    vfsPlatform.enterLock(&fileLock);
    int slot = 0;
    while (slot < kHandles && files[slot].inUse)
        ++slot;
    if (slot == kHandles) {
        vfsPlatform.leaveLock(&fileLock);
        vfsPlatform.close(os);
        return fail(VFS_E_NO_FREE_HANDLE);
    }
    NativeFile* f = &files[slot];
    f->inUse = 1;
    vfsPlatform.leaveLock(&fileLock);

    f->writable = (access & VFS_ACCESS_READWRITE) ? 1 : 0;
    f->osHandle = os;
    f->isContainer = info->isArchive;
    f->sizeAtOpen = vfsPlatform.size(os);
    // Positions and sizes are 32-bit: a file whose size the platform cannot
    // give (2 GiB or more) is not read at all rather than read as a shorter
    // one.
    if (f->sizeAtOpen < 0) {
        freeFile(f);
        vfsPlatform.close(os);
        return fail(VFS_E_NOT_SUPPORTED);
    }
    // A file that is empty at open, such as one just created, gets no cache: its data calls go
    // straight to the OS file, so bytes written later can be read although sizeAtOpen is 0.
    if (f->sizeAtOpen > 0) {
        f->cache = static_cast<uint8_t*>(vfsPlatform.allocate(kCacheSize));
        if (!f->cache) {
            freeFile(f);
            vfsPlatform.close(os);
            return fail(VFS_E_OUT_OF_MEMORY);
        }
        // freeFile leaves position and cacheStart from the entry's last use, so they are reset
        // before the handle is given out.
        f->position = 0;
        f->cacheStart = 0;
        f->cacheLength = 0;
    }
    *handle = slot;
    return succeed();
}

int close(int32_t handle)
{
    NativeFile* f = fileAt(handle);
    if (!f)
        return 0;
    // Saved because freeFile overwrites it. The entry is free again even when closing the OS file
    // then fails.
    VfsOsFile os = f->osHandle;
    freeFile(f);
    if (vfsPlatform.close(os) != 0)
        return fail(VFS_E_OTHER);
    return succeed();
}

int seek(int32_t handle, int32_t offset, uint32_t origin)
{
    NativeFile* f = dataFileAt(handle);
    if (!f)
        return 0;
    if (!f->cache)
        return vfsPlatform.seek(f->osHandle, offset, origin) == -1 ? fail(VFS_E_BAD_SEEK) : succeed();

    int64_t base;
    switch (origin) {
    case 0: base = 0; break;
    case 1: base = f->position; break;
    case 2: base = f->sizeAtOpen; break;
    default: return fail(VFS_E_BAD_SEEK);
    }
    // Summed in 64 bits: position 2000000000 plus offset 2000000000 would overflow 32. A refused
    // target leaves position as it was. A target beyond the end of the file is accepted, and read
    // then returns 0 bytes.
    int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX)
        return fail(VFS_E_BAD_SEEK);
    f->position = static_cast<int32_t>(target);
    return succeed();
}

int tell(int32_t handle, uint32_t* position)
{
    NativeFile* f = dataFileAt(handle);
    if (!f)
        return 0;
    int32_t at = f->cache ? f->position : vfsPlatform.tell(f->osHandle);
    if (at == -1)
        return fail(VFS_E_OTHER);
    if (position)
        *position = static_cast<uint32_t>(at);
    return succeed();
}

int read(int32_t handle, void* buffer, int32_t count, uint32_t* bytesRead)
{
    if (!buffer || !bytesRead)
        return fail(VFS_E_INVALID_PARAMETER);
    NativeFile* f = dataFileAt(handle);
    if (!f)
        return 0;

    if (!f->cache) {
        int32_t got = vfsPlatform.read(f->osHandle, buffer, static_cast<uint32_t>(count));
        if (got == -1)
            return fail(VFS_E_IO_FAILED);
        *bytesRead = static_cast<uint32_t>(got);
        return succeed();
    }

    *bytesRead = 0;
    if (count <= 0 || f->position >= f->sizeAtOpen)
        return succeed();
    int32_t want = count < f->sizeAtOpen - f->position ? count : f->sizeAtOpen - f->position;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;

    // Whatever the cache already holds from the position on.
    if (f->cacheLength > 0 && f->cacheStart <= f->position &&
        f->position < f->cacheStart + f->cacheLength) {
        // With cacheStart 4096, cacheLength 4096 and position 8000, the cache supplies 8192 - 8000
        // = 192 bytes.
        int32_t n = f->cacheStart + f->cacheLength - f->position;
        done = n < want ? n : want;
        memcpy(out, f->cache + (f->position - f->cacheStart), done);
    }
    if (done < want) {
        int32_t at = vfsPlatform.seek(f->osHandle, f->position + done, 0);
        if (at == -1)
            return fail(VFS_E_IO_FAILED);
        bool atEnd = at >= f->sizeAtOpen;
        // Refill the cache block by block from where the last read stopped.
        while (done < want && !atEnd) {
            int32_t got = vfsPlatform.read(f->osHandle, f->cache, kCacheSize);
            if (got == -1) {
                // The failed read may have changed the buffer, so its old range no longer counts
                // as valid. position is not moved and *bytesRead is 0, though earlier blocks may
                // already be in the caller's buffer.
                f->cacheLength = 0;
                return fail(VFS_E_IO_FAILED);
            }
            f->cacheStart = f->position + done;
            f->cacheLength = got;
            // A short block is taken as the end of the file, which also stops the loop when the
            // file has shrunk since open; the call then succeeds with fewer bytes.
            atEnd = got < kCacheSize;
            // Reading 10000 bytes from 0 of a 20000-byte file loads three blocks and copies 1808
            // bytes of the third; the other 2288 stay cached for the next read.
            int32_t n = got < want - done ? got : want - done;
            memcpy(out + done, f->cache, n);
            done += n;
        }
    }
    f->position += done;
    *bytesRead = static_cast<uint32_t>(done);
    return succeed();
}

int write(int32_t handle, const void* buffer, uint32_t count, uint32_t* bytesWritten)
{
    if (!buffer || !bytesWritten)
        return fail(VFS_E_INVALID_PARAMETER);
    NativeFile* f = dataFileAt(handle);
    if (!f)
        return 0;
    // After a read the OS pointer stands behind the block read ahead, not at position, so it is
    // moved back before writing.
    if (f->cache && vfsPlatform.seek(f->osHandle, f->position, 0) == -1)
        return fail(VFS_E_BAD_SEEK);
    int32_t written = vfsPlatform.write(f->osHandle, buffer, count);
    if (written == -1)
        return fail(VFS_E_IO_FAILED);
    if (f->cache) {
        // Keep the cache in step with the bytes just written.
        int64_t from = f->position > f->cacheStart ? f->position : f->cacheStart;
        // from and to bound the overlap of the written range and the cache. A cache of 0 to 4096,
        // position 4000 and 200 bytes written give 4000 to 4096, so 96 bytes are copied. Without
        // an overlap from is not below to, and the cache stays as it is.
        int64_t to = static_cast<int64_t>(f->position) + written;
        if (to > f->cacheStart + f->cacheLength)
            to = f->cacheStart + f->cacheLength;
        if (from < to)
            memcpy(f->cache + (from - f->cacheStart),
                   static_cast<const uint8_t*>(buffer) + (from - f->position), to - from);
        f->position += written;
    }
    *bytesWritten = static_cast<uint32_t>(written);
    return succeed();
}

int typeInfo(int32_t handle, VfsOpenInfo* info)
{
    if (!info)
        return fail(VFS_E_INVALID_PARAMETER);
    NativeFile* f = fileAt(handle);
    if (!f)
        return 0;
    info->isArchive = f->isContainer;
    setNone(info);
    return 1;
}

int getSize(int32_t handle, uint32_t* size)
{
    if (!size)
        return fail(VFS_E_INVALID_PARAMETER);
    NativeFile* f = dataFileAt(handle);
    if (!f)
        return 0;
    // Asked anew, since writes may have changed the size after open. A size over INT32_MAX comes
    // back as -1 and fails.
    int32_t now = vfsPlatform.size(f->osHandle);
    if (now == -1)
        return fail(VFS_E_OTHER);
    *size = static_cast<uint32_t>(now);
    return succeed();
}

int truncate(int32_t handle, uint32_t size)
{
    NativeFile* f = dataFileAt(handle);
    if (!f)
        return 0;
    return vfsPlatform.truncate(f->osHandle, size) != 0 ? fail(VFS_E_OTHER) : succeed();
}

void releaseContext(void*) {}

uint32_t isWritable(int32_t handle) { return files[handle].inUse ? files[handle].writable : 0; }

}  // namespace native
}  // namespace

using namespace native;

int VfsNativeRegister(int slot)
{
    if (!vfsPlatform.createLock(&fileLock))
        return fail(VFS_E_INIT_FAILED);
    if (!vfsPlatform.createLock(&listingLock)) {
        vfsPlatform.deleteLock(&fileLock);
        return fail(VFS_E_INIT_FAILED);
    }
    if (!files) {
        files = static_cast<NativeFile*>(vfsPlatform.allocate(kHandles * sizeof(NativeFile)));
        if (files)
            for (int i = 0; i < kHandles; ++i)
                files[i] = NativeFile{0, -1, 0, 0, 0, nullptr, 0, 0, 0};
    }
    if (!listings) {
        listings = static_cast<NativeListing*>(vfsPlatform.allocate(kListings * sizeof(NativeListing)));
        if (listings)
            for (int i = 0; i < kListings; ++i)
                listings[i] = NativeListing{0, -1, 0};
    }
    if (!files || !listings) {
        // Frees whichever table was allocated and both locks. It must run before fail, because its
        // succeed resets the last error.
        native::shutdown();
        return fail(VFS_E_OUT_OF_MEMORY);
    }
    // Filled in last, so a failed registration leaves vfsDrivers[slot] untouched.
    vfsDrivers[slot] = VfsDriver{
        VFS_DRIVER_NATIVE, native::getLastError, native::shutdown, native::identify,
        native::findFirst, native::findNext, native::findClose, native::open, native::close,
        native::seek, native::tell, native::read, native::write, native::typeInfo,
        native::getSize, native::truncate, native::releaseContext, nullptr, native::isWritable,
    };
    return succeed();
}
