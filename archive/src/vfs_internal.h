// Internal interface of the archive access library: the format-driver
// descriptor, the object and listing tables, the options, the open
// notification hook and the platform layer.
#ifndef QVARCHIVE_VFS_INTERNAL_H
#define QVARCHIVE_VFS_INTERNAL_H

#include <qvarchive/vfs.h>

#include <windows.h>
#include <io.h>
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Platform layer: the library's only contact with the system and the runtime.
// Positions and sizes are 32-bit; -1 always means failure.

typedef CRITICAL_SECTION VfsLock;
typedef intptr_t VfsOsFile;               // Windows file handle, -1 invalid

// Access codes of VfsPlatform::open.
enum {
    VFS_ACCESS_READ = 0x1,
    VFS_ACCESS_WRITE = 0x2,
    VFS_ACCESS_READWRITE = 0x4,
    VFS_ACCESS_CREATE = 0x100
};

struct VfsPlatform {
    void* (*allocate)(size_t size);
    void (*release)(void* pointer);                    // null is ignored
    int (*createLock)(VfsLock* lock);                  // 1, or 0 on failure
    void (*deleteLock)(VfsLock* lock);
    void (*enterLock)(VfsLock* lock);
    void (*leaveLock)(VfsLock* lock);
    // name: narrow or wide; share: a VFS_SHARE_* code.
    VfsOsFile (*open)(const VfsName* name, uint32_t access,
                      uint32_t createReadOnly, uint32_t share);
    int32_t (*read)(VfsOsFile file, void* buffer, uint32_t count);
    int32_t (*write)(VfsOsFile file, const void* buffer, uint32_t count);
    int (*close)(VfsOsFile file);                      // 0, or non-zero
    int32_t (*size)(VfsOsFile file);
    int32_t (*tell)(VfsOsFile file);
    int32_t (*seek)(VfsOsFile file, int32_t offset, uint32_t origin);
    int (*truncate)(VfsOsFile file, uint32_t size);    // 0, or non-zero
    intptr_t (*findFirst)(const char* pattern, _finddata32_t* record);
    int (*findNext)(intptr_t listing, _finddata32_t* record);
    int (*findClose)(intptr_t listing);
    // Bounded narrow-string copy and append: when the result does not fit
    // in size bytes (or a pointer is null, or size is 0) the destination is
    // left unchanged. Return 1 when done, 0 when skipped.
    int (*copy)(char* destination, const char* source, size_t size);
    int (*append)(char* destination, const char* source, size_t size);
};

// The operations the library uses; a host program may replace entries.
extern VfsPlatform vfsPlatform;

// The default bounded copy and append (portable; every platform layer uses them).
int VfsBoundedCopy(char* destination, const char* source, size_t size);
int VfsBoundedAppend(char* destination, const char* source, size_t size);

// ---------------------------------------------------------------------------
// Format drivers. Every operation leaves its code in the driver's own last
// error; handles are the driver's own unless typed VfsHandle.

struct VfsDriver {
    uint32_t formatId;   // native 0, container 1
    uint32_t (*getLastError)(void);
    int (*shutdown)(void);
    int (*identify)(VfsHandle object, VfsOpenInfo* info,
                    const uint8_t* firstBytes, uint32_t count);
    int (*findFirst)(int32_t* find, VfsHandle container, VfsFindData* data);
    int (*findNext)(int32_t find, VfsFindData* data);
    int (*findClose)(int32_t find);
    int (*open)(int32_t* handle, VfsHandle parent, const VfsName* name,
                uint32_t flags, uint32_t createReadOnly, uint32_t share,
                VfsOpenInfo* info, uint32_t reserved);
    int (*close)(int32_t handle);
    int (*seek)(int32_t handle, int32_t offset, uint32_t origin);
    int (*tell)(int32_t handle, uint32_t* position);
    int (*read)(int32_t handle, void* buffer, int32_t count, uint32_t* bytesRead);
    int (*write)(int32_t handle, const void* buffer, uint32_t count,
                 uint32_t* bytesWritten);
    int (*typeInfo)(int32_t handle, VfsOpenInfo* info);
    int (*getSize)(int32_t handle, uint32_t* size);
    int (*truncate)(int32_t handle, uint32_t size);
    void (*releaseContext)(void* context);
    int (*setOption)(int32_t handle, uint32_t option, uint32_t value);
    uint32_t (*isWritable)(int32_t handle);
};

enum { VFS_DRIVER_SLOTS = 2 };
enum { VFS_DRIVER_NATIVE = 0, VFS_DRIVER_CONTAINER = 1 };

// Registration functions, in driver-number order: each fills
// vfsDrivers[slot] and returns 1, or returns 0.
int VfsNativeRegister(int slot);
int VfsContainerRegister(int slot);

extern VfsDriver vfsDrivers[VFS_DRIVER_SLOTS];
extern int16_t vfsDriverSlot[VFS_DRIVER_SLOTS];   // driver number -> slot, -1
extern uint16_t vfsDriverCount;

// ---------------------------------------------------------------------------
// Object and listing tables.

struct VfsObjectEntry {
    uint32_t inUse;
    int32_t driverHandle;     // the opener driver's handle (root: -1)
    int32_t formatDriver;     // slot that lists and opens children inside
    VfsHandle parent;
    int32_t openerDriver;     // slot that reads, seeks and closes the object
    char name[VFS_NAME_SIZE];
    uint32_t damaged;
    uint32_t openOptions;     // as given to the open (format drivers read them)
    // Owned by formatDriver: for a plain object the address of driverHandle,
    // for a container the driver's archive context, null for the root.
    void* context;
};

struct VfsFindEntry {
    uint32_t inUse;
    int32_t driverFind;
    int32_t driverSlot;
};

// Null while the library is not initialised.
// The container driver's answer for VfsDecodeBudgetSpent on its archive
// context.
int VfsContainerBudgetSpent(void* context);
// Leaves a ZIP archive context 1/parts of its decoding budget; 0 for an
// archive without one.
int VfsContainerBudgetParts(void* context, uint32_t parts);

extern VfsObjectEntry* vfsObjects;      // VFS_MAX_OBJECTS entries
extern VfsFindEntry* vfsListings;       // VFS_MAX_LISTINGS entries

// The entry of an object in use (the root included), or null.
VfsObjectEntry* VfsObjectAt(VfsHandle handle);

// ---------------------------------------------------------------------------
// Options, process-wide, read and written under the options lock.

struct VfsOptions {
    uint32_t allowDamaged;    // 0: operations on damaged objects give 20
    uint32_t chunkBudget;     // decoded-data cache budget, 0 = 20 MiB
};

enum { VFS_DEFAULT_CHUNK_BUDGET = 20u * 1024u * 1024u };

// A copy of the current options, taken under the options lock.
VfsOptions VfsReadOptions(void);

// ---------------------------------------------------------------------------
// Open notification: called as hook(1, 1, 0, record, 0) after an object has
// been opened; non-zero allows format identification.

typedef uintptr_t (*VfsNotifyHook)(uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                   uintptr_t);

struct VfsNotifyRecord {
    uint32_t size;            // sizeof(VfsNotifyRecord) on the target, 24 (x64: 32)
    VfsHandle handle;
    const void* name;         // the narrow or the wide name
    uint32_t isWide;
    uint32_t options;         // the open options
    uint32_t reserved;
};

extern VfsNotifyHook vfsNotifyHook;
uintptr_t VfsDefaultNotify(uintptr_t event, uintptr_t, uintptr_t, uintptr_t,
                           uintptr_t);
// Calls the hook for a new object, then seeks the object to 0.
uintptr_t VfsNotifyOpen(VfsHandle handle, const VfsName* name, uint32_t options);

#endif
