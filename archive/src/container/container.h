// Container driver internals: archive contexts, format readers (ZIP, gzip,
// LHA) and the member read path with its cache and restart points.
#pragma once

#include "decoder.h"
#include "../vfs_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t kWholeMemberBufferSize = 10485760;   // 10 MiB
constexpr uint32_t kWholeMemberDecodeLimit = 104857600; // 100 MiB
constexpr uint32_t kWholeMemberStepLimit = 1000002;     // steps of one entry's listing pass
// What the listing passes of one archive may decode in all; entries behind
// it are listed as those of kWholeMemberDecodeLimit and more.
constexpr uint64_t kListingDecodeBudget = 1ull << 30;   // 1 GiB of output
constexpr uint32_t kListingStepBudget = 4000000;        // decoder steps
constexpr uint32_t kZipWindowSize = 65536;
constexpr uint32_t kHistorySize = 131072;
constexpr uint32_t kBlockOutputSize = 1 << 20;
constexpr uint32_t kRestartMemoryLimit = 300000;
constexpr uint32_t kDefaultCacheBudget = 20971520;      // 20 MiB
constexpr uint32_t kCacheMaxPieces = 10000;
constexpr uint32_t kUnshrinkStepSize = 8192;

constexpr uint16_t kKindLha = 1;
constexpr uint16_t kKindZip = 2;       // ZIP and gzip
constexpr uint16_t kSubtypeGzip = 101;

constexpr int kListingSlots = 8;
constexpr int kMemberSlots = 100;
constexpr int kDriverListings = 30;

// Zeroed allocation through the platform layer.
template <class T>
T* VfsNewZeroed()
{
    void* p = vfsPlatform.allocate(sizeof(T));
    if (p)
        std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}
inline void VfsRelease(void* p)
{
    vfsPlatform.release(p);
}

inline uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly `count` bytes at the object's current position; 1 or 0.
int VfsReadExact(VfsHandle h, void* buffer, uint32_t count);

// ---------------------------------------------------------------------------
// Buffered sequential reader over the central directory.
struct VfsCentralReader {
    VfsHandle archive;
    uint32_t fileOffset;   // of the next refill
    uint32_t capacity;
    uint8_t* buffer;
    uint32_t left;
    uint8_t* next;
    uint32_t archiveSize;  // where every record must end
};

struct VfsListingSlot {
    char pattern[260];
    VfsMember* next;       // where the next search starts (LHA, gzip)
};

// A node of the listed entries' range tree (a treap: ordered by start,
// heap-ordered by a random priority).
struct VfsSpanNode {
    uint32_t start;
    uint32_t end;
    uint32_t left;
    uint32_t right;
    uint32_t priority;
};
constexpr uint32_t kNoSpan = 0xFFFFFFFFu;

constexpr uint32_t kDirectoryEnded = 1;
constexpr uint32_t kDirectoryShort = 2;

struct VfsZipState {
    uint8_t localSignature[4];
    int32_t archiveOffset;
    VfsMember* member;     // the one shared member record
    uint32_t entriesRead;
    uint32_t entryCount;
    uint32_t centralOffset;
    uint64_t centralEnd;          // centralOffset + the central directory's size
    // Allocated by the first listing pass that needs it, sized to the entry
    // (at most kWholeMemberBufferSize) and grown for a larger one.
    uint8_t* wholeMemberBuffer;
    uint32_t wholeMemberCapacity; // bytes allocated
    uint32_t wholeMemberLimit;    // bytes the listed entry may keep in it
    uint32_t wholeMemberLength;
    VfsRestartPoint firstRestart; // its zip.window is its own 64 KiB
    // The live state before the last deflate block a read decoded (its own
    // 64 KiB window, allocated on first use; finished 1 = none): a read that
    // finds the live state past its first missing byte resumes here instead
    // of at a restart point up to several megabytes back.
    VfsRestartPoint blockRecord;
    // What the last deflate blocks a read decoded made from the read's
    // position on (up to kBlockOutputSize bytes; allocated on first use), so
    // that the next reads take the rest of a block from here.
    uint8_t* blockOutput;
    uint32_t blockOutputStart;    // member position of blockOutput[0]
    uint32_t blockOutputLength;   // 0 = empty
    VfsCentralReader* central;
    // The decoder state (with its own 64 KiB window) where the listing's
    // pass filled the whole-member buffer (inflate: before the block that
    // filled it); null = none.
    // The member open appends it to the restart list, so that the first read
    // behind the buffer goes on from there instead of from the start.
    VfsRestartPoint* listedRecord;
    // Archive ranges [start, end) that the listed entries' local records and
    // data take, in a search tree by start (a range that ends where the next
    // begins extends it); an entry whose range meets one of them is refused,
    // and the listing stays refused.
    VfsSpanNode* spans;
    uint32_t spanRoot;            // kNoSpan when empty
    uint32_t spanCount;
    uint32_t spanCapacity;
    uint32_t spanSeed;            // priorities of the tree's nodes
    // The local-record offsets of all entries as the central directory
    // records them, sorted (read at the first listing step; null when the
    // directory could not be read whole): an entry's record and data must
    // end before the next entry's local record.
    uint32_t* localOffsets;
    uint32_t localOffsetCount;
    uint32_t listingRefused;
    // The listing has met the directory's end (or a record it could not
    // read), or found the end record counting more entries than follow.
    uint32_t directoryEnded;      // 0, kDirectoryEnded or kDirectoryShort
    // Opened with VFS_OPEN_SIZES_AS_RECORDED: the whole-member pass of a
    // compressed entry runs at its open instead of at its listing step.
    uint32_t passAtOpen;
    uint32_t passPending;         // the entry listed last still awaits it
    // What the listing passes of this archive have decoded so far.
    uint64_t listingDecoded;
    uint32_t listingSteps;
    // gzip: archive offset of the trailer once found where the deflate
    // stream ends (0 = not yet), and its CRC-32.
    uint32_t gzipTrailer;
    uint32_t gzipTrailerCrc;
};

struct VfsArchiveContext {
    VfsHandle archive;
    uint16_t kind;
    uint16_t subtype;
    uint32_t damaged;
    uint32_t lhaStart;
    VfsMember* head;
    VfsMember* tail;
    VfsZipState* zip;
    VfsListingSlot* slots[kListingSlots];
};

// ---------------------------------------------------------------------------
// ZIP and gzip (zip_format.cpp, gzip_format.cpp).

struct ZipArchiveInfo {
    int32_t archiveSize;
    uint32_t endPosition;
    uint32_t centralEnd;
    int32_t archiveOffset;
    uint16_t diskNumber;
    uint16_t centralDisk;
    uint16_t entriesOnDisk;
    uint32_t totalEntries;        // from the zip64 end record when the classic one holds its marker
    uint32_t centralSize;
    uint32_t centralOffset;
    uint16_t commentLength;
};

struct ZipCentralRecord {
    uint16_t versionMadeBy;
    uint16_t versionNeeded;
    uint16_t flags;
    uint16_t method;
    uint16_t time;
    uint16_t date;
    uint32_t crc32;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint16_t nameLength;
    uint16_t extraLength;
    uint16_t commentLength;
    uint16_t diskStart;
    uint16_t internalAttributes;
    uint32_t externalAttributes;
    uint32_t localOffset;
};

struct ZipLocalHeader {
    uint16_t versionNeeded;
    uint16_t flags;
    uint16_t method;
    uint16_t time;
    uint16_t date;
    uint32_t crc32;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint16_t nameLength;
    uint16_t extraLength;
};

struct GzipHeaderInfo {
    uint8_t method;
    uint8_t flags;
    uint32_t time;
    uint32_t dataStart;
    char name[260];
    uint32_t archiveSize;
    uint32_t size;
    uint32_t crc32;
};

int ZipIdentify(VfsHandle h, ZipArchiveInfo* info, const uint8_t* first, uint32_t count);
int ZipFindEndRecord(VfsHandle h, ZipArchiveInfo* info, uint32_t searchLength);
int ZipReadCentralRecord(VfsCentralReader* reader, ZipCentralRecord* record);
int ZipReadLocalHeader(VfsHandle h, VfsMember* member, ZipLocalHeader* record);
// Zip64 extended information (extra field tag 1) in an extra field of
// `length` bytes: each 32-bit value that holds its 0xFFFFFFFF marker is
// replaced by its 64-bit counterpart, in the record's order (uncompressed
// size, compressed size, local header offset). A null pointer skips a value
// that the record does not hold. Every marked value is looked at, so that
// one beyond 32 bits does not hide the next; such a value keeps its marker.
enum Zip64Result {
    kZip64Absent = 0,    // no zip64 field: the marked values stand as recorded
    kZip64Applied = 1,   // every marked value taken (or none was marked)
    kZip64TooLarge = 2,  // a marked value does not fit in 32 bits
    kZip64Short = 3      // the field ends before a marked value
};
Zip64Result ZipApplyZip64Extra(const uint8_t* extra, uint32_t length, uint32_t* uncompressed, uint32_t* compressed,
                               uint32_t* localOffset);
int ZipMethodSupported(const VfsMember* member);

VfsCentralReader* CentralReaderCreate(VfsHandle archive, uint32_t offset);
void CentralReaderDestroy(VfsCentralReader* reader);
uint32_t CentralReaderRead(VfsCentralReader* reader, void* out, uint32_t count);
void CentralReaderSkip(VfsCentralReader* reader, uint32_t count);

int GzipIdentify(VfsHandle h, const uint8_t* first, uint32_t count, GzipHeaderInfo** out);
void GzipNameFromArchive(char* out, VfsHandle archive, size_t capacity);
void GzipAddMember(VfsArchiveContext* ctx, GzipHeaderInfo* info);
// A read's decoding has reached the gzip member's size: the deflate stream
// must end there, followed by the member's trailer and nothing but zero
// bytes. 0 or VFS_E_DAMAGED_ARCHIVE.
int GzipStreamEnd(VfsArchiveContext* ctx, VfsMember* member);

// ---------------------------------------------------------------------------
// LHA headers (lha_headers.cpp).

struct LhaHeader {
    uint16_t headerSize;
    char methodId[6];
    uint32_t packedSize;
    uint32_t originalSize;
    uint32_t timeStamp;
    uint8_t attribute;
    uint8_t level;
    char name[260];
    char directory[260];
    uint16_t crc16;
    uint32_t hasCrc;
    uint8_t osId;
    uint32_t unixTime;
    uint16_t unixMode;
    uint16_t unixUid;
    uint16_t unixGid;
};

int LhaIdentify(VfsHandle h, LhaHeader* scratch, uint32_t* start, const uint8_t* first, uint32_t count);
int LhaFindHeaderInExe(VfsHandle h, uint32_t* headerSize);
int LhaReadHeader(VfsHandle h, LhaHeader* header, int* damaged);
int LhaHeaderChecksumOk(VfsHandle h);
int LhaReadExtendedHeader(VfsHandle h, LhaHeader* header, uint16_t* size);
int LhaMethodIndex(const char* methodId);
void LhaAddMember(const LhaHeader* header, VfsArchiveContext* ctx);
void LhaBuildMemberList(VfsArchiveContext* ctx);

// ---------------------------------------------------------------------------
// Member data (member_data.cpp). Functions returning int give 0 for success
// or a VfsError code.

void RestartParamsZip(VfsMember* member);
void RestartParamsLha(VfsMember* member);

VfsMember* ZipMemberCreate();                 // member, buffers, decoder block, pool
void ZipMemberDestroy(VfsMember* member);
int ZipDataInit(VfsArchiveContext* ctx, VfsMember* member);   // 1/0
void DecoderReset(VfsArchiveContext* ctx, VfsDecoderBlock* decoder, bool keepWholeMember);
// The listing's record of where the whole-member buffer ends: kept from the
// live state (once per pass), appended to an opened member's restart list
// (within its restart limits; it then belongs to the list), released.
void KeepListedRecord(VfsZipState* zs, const VfsZipDecodeState& live);
// Inflate, whose blocks end anywhere: the record is the state before the
// block that filled the buffer, kept once when the pass has passed the
// buffer's end. Its window (the last `windowSize` bytes decoded before that
// block, as a ring) is taken from the buffer, which holds all of them.
void KeepListedRecordFromBuffer(VfsZipState* zs, const VfsZipDecodeState& before, uint32_t windowSize);
void AppendListedRecord(VfsZipState* zs, VfsMember* m);
void ReleaseListedRecord(VfsZipState* zs);
int LhaMemberOpen(VfsHandle archive, VfsMember* member);       // 0 or code
void LhaStateRelease(VfsMember* member);

int MemberRead(VfsArchiveContext* ctx, VfsMember* member, uint8_t* buffer, uint32_t count,
               uint32_t* bytesRead);
int MemberSeek(VfsArchiveContext* ctx, VfsMember* member, int32_t offset, uint32_t origin);
int MemberTell(VfsArchiveContext* ctx, VfsMember* member, uint32_t* position);

void CacheReset(VfsDecodedCache* cache);      // frees every piece, zeroes
int CacheLookup(VfsDecodedCache* cache, uint32_t position, uint32_t count, uint8_t* out);
void CacheStore(VfsDecodedCache* cache, uint32_t start, uint32_t length, const uint8_t* data);

void ZipStateCopy(VfsZipDecodeState* to, const VfsZipDecodeState* from);

// ---------------------------------------------------------------------------
// Container driver (container_driver.cpp).
int ZipMemberOpenData(VfsArchiveContext* ctx, VfsMember* member);  // 0 or code
int WholeMemberPass(VfsArchiveContext* ctx, VfsMember* member);    // 1/0
int WildcardMatch(const char* pattern, const char* name, int foldCase);
