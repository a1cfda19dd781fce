// Archive access library: native files and archive members behind one flat
// function interface over small integer handles.
//
// Every function returns 1 for success and 0 for failure (VfsGetName: a
// pointer or null) and leaves a code in the library's last error, read with
// VfsGetLastError. Text is narrow (ANSI code page); wide names are accepted
// at open. Use the library from one thread at a time.
#ifndef QVARCHIVE_VFS_H
#define QVARCHIVE_VFS_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Index into the object table. 0 is the root (the native file system);
// opened objects get 1..100.
typedef int32_t VfsHandle;
// Index into the listing table; listings get 1..30.
typedef int32_t VfsFindHandle;

enum {
    VFS_MAX_OBJECTS = 101,   // object table entries, root included
    VFS_MAX_LISTINGS = 31,   // listing table entries, entry 0 reserved
    VFS_NAME_SIZE = 260,     // bytes of a stored object name
    VFS_PATH_SIZE = 520,     // bytes of a full path or a listing name
    VFS_TYPE_NAME_SIZE = 256
};

// Name kinds of VfsName.
enum { VFS_NAME_NARROW = 1, VFS_NAME_WIDE = 2 };

typedef struct VfsName {
    uint32_t kind;           // VFS_NAME_NARROW or VFS_NAME_WIDE
    const char* narrow;      // used when kind is VFS_NAME_NARROW
    const wchar_t* wide;     // used when kind is VFS_NAME_WIDE
} VfsName;

typedef enum VfsType {
    VFS_TYPE_NONE = 0,           // "None": no container format
    VFS_TYPE_PKZIP = 1,          // "PKZIP": ZIP, self-extracting ZIP, gzip
    VFS_TYPE_LHA = 2,            // "LHA"
    VFS_TYPE_GENERIC_ROOT = 15   // "GENERIC/ROOT" (never reported)
} VfsType;

// Filled by every successful open.
typedef struct VfsOpenInfo {
    uint32_t isArchive;      // 1 when a format driver recognised a container
    uint32_t typeId;         // a VfsType
    uint32_t subtype;        // always 0
    char typeName[VFS_TYPE_NAME_SIZE];
} VfsOpenInfo;

// validMask bits of VfsFindData.
enum {
    VFS_FIND_VALID_BASIC = 13,        // name, time, packed size and size
    VFS_FIND_VALID_CRC32 = 16,
    VFS_FIND_VALID_CRC16 = 32,
    VFS_FIND_VALID_ATTRIBUTES = 0x100
};

// attributes bits of VfsFindData.
enum {
    VFS_ATTR_READONLY = 1,
    VFS_ATTR_HIDDEN = 2,
    VFS_ATTR_SYSTEM = 4,
    VFS_ATTR_DIRECTORY = 16,
    VFS_ATTR_ARCHIVE = 32
};

// Filled by the listing functions; fields a listing does not write keep
// what the buffer held. On entry to VfsFindFirst, name carries the pattern.
typedef struct VfsFindData {
    char name[VFS_PATH_SIZE];    // member name with its folder part
    uint32_t isDirectory;        // 1 when attribute bit 16 is set
    uint32_t validMask;          // VFS_FIND_VALID_* bits
    uint32_t modificationTime;   // time stamp as the format stores it
    uint32_t packedSize;
    uint32_t size;
    uint32_t crc32;
    uint16_t crc16;
    uint32_t attributes;         // VFS_ATTR_* bits
} VfsFindData;

typedef enum VfsError {
    VFS_OK = 0,
    VFS_OPENED_FILE = 1,             // open succeeded, no container format
    VFS_OPENED_ARCHIVE = 2,          // open succeeded, container recognised
    VFS_E_OUT_OF_MEMORY = 3,
    VFS_E_OPEN_FAILED = 4,
    VFS_E_NO_FREE_HANDLE = 5,
    VFS_E_IO_FAILED = 6,
    VFS_E_ALREADY_INITIALIZED = 7,
    VFS_E_INIT_FAILED = 8,
    VFS_E_FINALIZE_FAILED = 9,
    VFS_E_NO_MORE_FILES = 18,
    VFS_E_NOT_FOUND = 19,
    VFS_E_DAMAGED_ARCHIVE = 20,
    VFS_E_BAD_HANDLE = 21,
    VFS_E_BAD_SEEK = 22,
    VFS_E_ENCRYPTED = 23,
    VFS_E_BAD_ARGUMENT = 24,
    VFS_E_NOT_ALLOWED = 32,
    VFS_E_NOT_SUPPORTED = 41,
    VFS_E_INVALID_PARAMETER = 121,
    VFS_E_OTHER = 65535
} VfsError;

// Open flags; none means read-only access to an existing object.
enum {
    VFS_OPEN_READWRITE = 0x1,    // implies VFS_OPEN_WRITE
    VFS_OPEN_WRITE = 0x2,
    VFS_OPEN_CREATE = 0x100      // create, replacing an existing file
};

// Share codes; any other value means VFS_SHARE_ALL.
enum {
    VFS_SHARE_EXCLUSIVE = 0x10,
    VFS_SHARE_READ = 0x20,
    VFS_SHARE_WRITE = 0x30,
    VFS_SHARE_ALL = 0x40
};

// Seek origins.
enum { VFS_SEEK_SET = 0, VFS_SEEK_CUR = 1, VFS_SEEK_END = 2 };

// VfsInitialize disable-mask bit and open-option bit for the container
// driver (driver number 1, format id 1).
enum { VFS_EXCLUDE_CONTAINER = 0x1 };

// Open-option bit for a ZIP archive: its listing gives each entry's size as
// the central directory records it and decodes nothing; a compressed entry
// is decoded whole (its size then exact, its first 10 MiB kept) when it is
// opened. For listing an archive's names cheaply before reading any member.
// Two consequences: an entry whose data are damaged marks the archive
// damaged only when it is opened (without the bit, when it is listed), so
// the entries listed after it can still be opened until then; and where an
// entry's local record and its central record disagree on the packed size,
// the listing gives the central record's (without the bit, the local one,
// which the listing reads to decode the entry). Once the entry is open, its
// data are read by the local record either way.
enum { VFS_OPEN_SIZES_AS_RECORDED = 0x10000 };

// "KMR Library Light version 1.7.12380.0"
extern const char* vfsVersion;

// Bit (n - 1) of disableMask keeps driver number n from registering.
int VfsInitialize(uint32_t disableMask);
int VfsFinalize(void);

// Success leaves VFS_OPENED_FILE or VFS_OPENED_ARCHIVE as the last error.
// Bit (n - 1) of options keeps format driver n from identifying the object.
int VfsOpenA(VfsHandle* handle, VfsHandle parent, const char* name,
             uint32_t flags, uint32_t createReadOnly, uint32_t share,
             uint32_t options, uint32_t reserved, VfsOpenInfo* info);
int VfsOpenEx(VfsHandle* handle, VfsHandle parent, const VfsName* name,
              uint32_t flags, uint32_t createReadOnly, uint32_t share,
              uint32_t options, uint32_t reserved, VfsOpenInfo* info);
int VfsClose(VfsHandle handle);

int VfsFindFirst(VfsFindHandle* find, VfsHandle container, VfsFindData* data);
int VfsFindNext(VfsFindHandle find, VfsFindData* data);
int VfsFindClose(VfsFindHandle find);

int VfsSeek(VfsHandle handle, int32_t offset, uint32_t origin);
int VfsTell(VfsHandle handle, uint32_t* position);
int VfsRead(VfsHandle handle, void* buffer, int32_t count, uint32_t* bytesRead);
int VfsGetSize(VfsHandle handle, uint32_t* size);

// The name given at open (empty when it did not fit); null with last error
// 21 for a bad handle. Success leaves the last error unchanged.
const char* VfsGetName(VfsHandle handle);
// Fills a buffer of VFS_PATH_SIZE bytes; success leaves the last error
// unchanged.
int VfsGetFullPath(VfsHandle handle, char* buffer);

// Whether an archive's whole-member decoding budget (the output and decoder
// steps that the passes of its listing and of its members' opens may spend
// together) has run out: *spent 1 when a pass was cut short by it or will
// be skipped for it, else 0 (also for an archive without one). 0 with last
// error 21 for a handle that is no open archive.
int VfsDecodeBudgetSpent(VfsHandle archive, int* spent);

// Options of an open object. VFS_OPTION_CACHE_OFF (a member; value not
// used) keeps its decoded data out of its cache (for a member read once
// from its start to its end; the bytes read are the same).
// VFS_OPTION_BUDGET_PARTS (a ZIP archive, once, before any of its members
// is opened) leaves it 1/value of its whole-member decoding budget, so that
// value handles of one archive, reading its members side by side, spend no
// more together than one handle alone. 0 with last error 21 for a bad
// handle, 121 for an option the object does not take.
enum { VFS_OPTION_CACHE_OFF = 2, VFS_OPTION_BUDGET_PARTS = 3 };
int VfsSetOption(VfsHandle handle, uint32_t option, uint32_t value);

// The code of the calling thread's last library operation. Handles may be
// used on several threads at once, an archive with its members and
// listings by one thread at a time.
uint32_t VfsGetLastError(void);

#ifdef __cplusplus
}
#endif

#endif
