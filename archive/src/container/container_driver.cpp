// Container driver: recognises ZIP (also self-extracting), LHA (also
// self-extracting) and single-member gzip, lists their members and serves
// member bytes. Archives are read only through VfsSeek/VfsRead/VfsTell/
// VfsGetSize, so an archive can itself be a member of another archive.
#include "container.h"

#include <algorithm>

namespace {

// Slots of the driver's tables. A slot's handle carries its generation
// (bumped at every claim), so a handle kept after its close never reaches
// the slot's next user. A slot whose archive was closed stays claimed, with
// no archive, until its own close frees it.
struct MemberSlot {
    uint32_t inUse;
    uint32_t generation;
    VfsArchiveContext* ctx;       // null once the archive was closed
    VfsMember* member;
    uint32_t memberGeneration;    // the record's generation at the open
    VfsHandle parent;
};

struct ListingEntry {
    uint32_t inUse;
    uint32_t generation;
    VfsArchiveContext* ctx;       // null once the archive was closed
    uint16_t slot;
};

// Per thread: each thread reads the codes of its own operations.
thread_local uint32_t gLastError;
VfsLock gMemberLock;
VfsLock gListingLock;
bool gMemberLockMade;
bool gListingLockMade;
MemberSlot* gMembers;     // kMemberSlots entries
ListingEntry* gListings;  // kDriverListings entries

// Ends a driver operation: the code becomes the driver's last error. Codes
// are set only here, after every nested library call, because reading a
// nested archive re-enters this driver.
int Done(int code)
{
    gLastError = static_cast<uint32_t>(code);
    return code == 0;
}

VfsArchiveContext* ContextOf(VfsHandle h)
{
    VfsObjectEntry* e = VfsObjectAt(h);
    return e ? static_cast<VfsArchiveContext*>(e->context) : nullptr;
}

// A driver handle: the slot index in the low 8 bits, its generation above.
int32_t HandleOf(int32_t index, uint32_t generation)
{
    return static_cast<int32_t>(((generation & 0x7FFFFFu) << 8) | static_cast<uint32_t>(index));
}

// The claimed slot that `handle` names in its current generation, or null.
template <class Slot>
Slot* Claimed(Slot* table, int32_t count, int32_t handle)
{
    if (!table || handle < 0)
        return nullptr;
    const int32_t index = handle & 0xFF;
    if (index >= count || !table[index].inUse || HandleOf(index, table[index].generation) != handle)
        return nullptr;
    return &table[index];
}

// Claims the first free slot under `lock`: its index, or -1.
template <class Slot>
int32_t Claim(Slot* table, int32_t count, VfsLock* lock)
{
    int32_t index = -1;
    vfsPlatform.enterLock(lock);
    for (int32_t i = 0; i < count && index < 0; ++i)
        if (!table[i].inUse) {
            table[i].inUse = 1;
            ++table[i].generation;
            index = i;
        }
    vfsPlatform.leaveLock(lock);
    return index;
}

// Frees a slot, keeping its generation, under its table's lock (another
// thread may be claiming a slot of the table).
template <class Slot>
void Free(Slot* s, VfsLock* lock)
{
    vfsPlatform.enterLock(lock);
    const uint32_t generation = s->generation;
    *s = Slot{};
    s->generation = generation;
    vfsPlatform.leaveLock(lock);
}

// The member of a live handle: its archive open and the (ZIP: shared)
// record still holding the entry that was opened.
MemberSlot* SlotAt(int32_t handle)
{
    MemberSlot* s = Claimed(gMembers, kMemberSlots, handle);
    if (!s || !s->ctx || !s->member || s->member->generation != s->memberGeneration)
        return nullptr;
    return s;
}

ListingEntry* ListingAt(int32_t find)
{
    ListingEntry* e = Claimed(gListings, kDriverListings, find);
    return e && e->ctx ? e : nullptr;
}

void SetType(VfsOpenInfo* info, uint32_t typeId, const char* name, uint32_t subtype)
{
    info->typeId = typeId;
    info->subtype = subtype;
    vfsPlatform.copy(info->typeName, name, sizeof info->typeName);
}

// ---------------------------------------------------------------------------
// Members.

void MemberClose(VfsArchiveContext* ctx, VfsMember* m)
{
    if (ctx->kind == kKindLha)
        LhaStateRelease(m);
    else
        DecoderReset(ctx, m->decoder, false);
    m->restartsMade = 0;
    m->restartMemory = 0;
    CacheReset(&m->memberCache);
    m->isOpen = 0;
}

int MemberOpen(VfsArchiveContext* ctx, const char* name, VfsMember** out)
{
    if (!ctx || ctx->archive < 0 || !name || !*name || !out)
        return VFS_E_BAD_ARGUMENT;
    VfsMember* m = nullptr;
    if (ctx->kind == kKindZip) {
        // The one record: the entry listed last (ZIP) or the gzip member.
        if (ctx->subtype != kSubtypeGzip && ctx->zip->entriesRead == 0)
            return VFS_E_NOT_FOUND;
        // The record holds the entry that the listing refused.
        if (ctx->zip->listingRefused)
            return VFS_E_DAMAGED_ARCHIVE;
        m = ctx->zip->member;
        // The record holds only the entry listed last: any other name is an
        // entry the listing has moved past (or not reached yet).
        if (ctx->subtype != kSubtypeGzip && std::strcmp(m->name, name) != 0)
            return VFS_E_NOT_FOUND;
    } else {
        for (m = ctx->head; m && std::strcmp(m->name, name) != 0; m = m->next) {
        }
        if (!m)
            return VFS_E_NOT_FOUND;
    }
    if (m->isOpen)
        return VFS_E_NOT_ALLOWED;
    if (m->storedAttributes & 0x10)
        return VFS_E_INVALID_PARAMETER;
    if (m->method < 0)
        return VFS_E_DAMAGED_ARCHIVE;
    if (m->encrypted)
        return VFS_E_ENCRYPTED;
    if (m->openRefused)
        return static_cast<int>(m->openRefused);
    if (ctx->kind == kKindZip && ctx->zip->passPending) {
        ctx->zip->passPending = 0;
        WholeMemberPass(ctx, m);
    }
    const int code = ctx->kind == kKindLha ? LhaMemberOpen(ctx->archive, m) : ZipMemberOpenData(ctx, m);
    if (code)
        return code;
    m->isOpen = 1;
    m->position = 0;
    m->checkedUpTo = 0;
    m->runningCrc = 0;
    m->crcChecked = 0;
    CacheReset(&m->memberCache);
    const uint32_t budget = VfsReadOptions().chunkBudget;
    m->memberCache.budget = budget ? budget : kDefaultCacheBudget;
    *out = m;
    return 0;
}

// ---------------------------------------------------------------------------
// ZIP listing.

uint32_t SpanRotateRight(VfsSpanNode* n, uint32_t r)
{
    const uint32_t l = n[r].left;
    n[r].left = n[l].right;
    n[l].right = r;
    return l;
}

uint32_t SpanRotateLeft(VfsSpanNode* n, uint32_t r)
{
    const uint32_t l = n[r].right;
    n[r].right = n[l].left;
    n[l].left = r;
    return l;
}

// Puts node x into the subtree at root; the subtree's new root.
uint32_t SpanInsert(VfsSpanNode* n, uint32_t root, uint32_t x)
{
    if (root == kNoSpan)
        return x;
    if (n[x].start < n[root].start) {
        n[root].left = SpanInsert(n, n[root].left, x);
        if (n[n[root].left].priority > n[root].priority)
            root = SpanRotateRight(n, root);
    } else {
        n[root].right = SpanInsert(n, n[root].right, x);
        if (n[n[root].right].priority > n[root].priority)
            root = SpanRotateLeft(n, root);
    }
    return root;
}

// Whether [start, end) meets a range that an earlier entry took; if not,
// the range is added. A range that cannot be recorded (no memory) is let
// through unchecked.
bool SpanOverlaps(VfsZipState* zs, uint32_t start, uint32_t end)
{
    VfsSpanNode* n = zs->spans;
    // the ranges that start last at or before start, and first behind it
    uint32_t before = kNoSpan, after = kNoSpan;
    for (uint32_t at = zs->spanCount ? zs->spanRoot : kNoSpan; at != kNoSpan;) {
        if (n[at].start <= start) {
            before = at;
            at = n[at].right;
        } else {
            after = at;
            at = n[at].left;
        }
    }
    if ((before != kNoSpan && n[before].end > start) || (after != kNoSpan && n[after].start < end))
        return true;
    if (before != kNoSpan && n[before].end == start) {
        n[before].end = end;
        return false;
    }
    if (zs->spanCount == zs->spanCapacity) {
        const uint32_t capacity = zs->spanCapacity ? zs->spanCapacity * 2 : 64;
        VfsSpanNode* grown = static_cast<VfsSpanNode*>(vfsPlatform.allocate(capacity * sizeof(VfsSpanNode)));
        if (!grown)
            return false;
        if (zs->spanCount)
            std::memcpy(grown, zs->spans, zs->spanCount * sizeof(VfsSpanNode));
        VfsRelease(zs->spans);
        zs->spans = n = grown;
        zs->spanCapacity = capacity;
    }
    // xorshift32: priorities that the archive's order of entries cannot shape
    uint32_t x = zs->spanSeed ? zs->spanSeed : 0x9E3779B9u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(zs));
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    zs->spanSeed = x ? x : 1;
    const uint32_t id = zs->spanCount++;
    n[id] = VfsSpanNode{start, end, kNoSpan, kNoSpan, x};
    zs->spanRoot = SpanInsert(n, zs->spanCount == 1 ? kNoSpan : zs->spanRoot, id);
    return false;
}

// Central directories up to this size are read whole for the entries' local
// offsets.
constexpr uint64_t kLocalOffsetScanLimit = 64u << 20;

// Reads the local-record offset of every central record (zip64 ones from the
// extra field), sorted, into the ZIP state; nothing when the directory
// cannot be read whole or memory is short (the check is then skipped).
void ReadLocalOffsets(VfsArchiveContext* ctx)
{
    VfsZipState* zs = ctx->zip;
    const uint64_t length = zs->centralEnd - zs->centralOffset;
    if (length < 46 || length > kLocalOffsetScanLimit)
        return;
    uint8_t* dir = static_cast<uint8_t*>(vfsPlatform.allocate(static_cast<uint32_t>(length)));
    const uint32_t most = static_cast<uint32_t>(length / 46);
    uint32_t* offsets = static_cast<uint32_t*>(vfsPlatform.allocate(most * sizeof(uint32_t)));
    if (!dir || !offsets || !VfsSeek(ctx->archive, static_cast<int32_t>(zs->centralOffset), 0) ||
        !VfsReadExact(ctx->archive, dir, static_cast<uint32_t>(length))) {
        VfsRelease(dir);
        VfsRelease(offsets);
        return;
    }
    uint32_t n = 0;
    for (uint64_t at = 0; n < most && at + 46 <= length && Le32(dir + at) == 0x02014B50u;) {
        const uint8_t* r = dir + at;
        const uint32_t nameLength = Le16(r + 28), extraLength = Le16(r + 30);
        uint32_t local = Le32(r + 42);
        if (local == 0xFFFFFFFFu && at + 46 + nameLength + extraLength <= length) {
            uint32_t size = Le32(r + 24), packed = Le32(r + 20);
            ZipApplyZip64Extra(r + 46 + nameLength, extraLength, &size, &packed, &local);
        }
        offsets[n++] = local;
        at += 46u + nameLength + extraLength + Le16(r + 32);
    }
    VfsRelease(dir);
    std::sort(offsets, offsets + n);
    zs->localOffsets = offsets;
    zs->localOffsetCount = n;
}

// Whether an entry recorded at `local` whose record and data end at `end`
// (both as the central directory counts) reaches another entry's record.
bool ReachesNextLocal(const VfsZipState* zs, uint32_t local, uint64_t end)
{
    const uint32_t* first = zs->localOffsets;
    const uint32_t* last = first + zs->localOffsetCount;
    const uint32_t* next = std::upper_bound(first, last, local);
    return zs->localOffsets && next != last && *next < end;
}

// Whether the archive range [start, end) meets the central directory.
bool MeetsCentral(const VfsZipState* zs, uint64_t start, uint64_t end)
{
    return start < zs->centralEnd && end > zs->centralOffset;
}

// Reads the next central-directory entry into the shared member; null when
// there is none, it cannot be read (*code 0) or it is refused (*code 20: its
// local record or data meets an earlier entry's, as in archives built to
// decode one stretch of data many times, or the central directory).
VfsMember* NextCentralEntry(VfsArchiveContext* ctx, int* code)
{
    VfsZipState* zs = ctx->zip;
    VfsMember* m = zs->member;
    *code = 0;
    if (zs->listingRefused) {
        *code = VFS_E_DAMAGED_ARCHIVE;
        return nullptr;
    }
    if (zs->directoryEnded) {
        *code = zs->directoryEnded == kDirectoryShort ? VFS_E_DAMAGED_ARCHIVE : 0;
        return nullptr;
    }
    if (!zs->central) {
        ReadLocalOffsets(ctx);
        zs->central = CentralReaderCreate(ctx->archive, zs->centralOffset);
        if (!zs->central)
            return nullptr;
    }
    // The end record's count can fall short of the directory: a count kept
    // in 16 bits (65,536 entries and more without zip64, or a zip64 count
    // written so), or the 0xFFFF marker whose zip64 record was not found.
    // Past the count, a record that begins with its signature inside the
    // directory is listed as well; the listing ends (18) at the first that
    // does not. A counted record that lies beyond the directory must begin
    // with its signature: where none follows, the count claims entries that
    // the directory does not hold, and the listing ends with 20. So does a
    // listing past the count that finds a central record behind the
    // directory's end: the end record leaves out an entry the archive has.
    const bool pastCount = zs->entriesRead >= zs->entryCount;
    VfsCentralReader* r = zs->central;
    const bool outside = static_cast<uint64_t>(r->fileOffset) - r->left + 46 > zs->centralEnd;
    bool signatureRead = false;
    if (pastCount || outside) {
        uint8_t peek[4];
        const bool signature = CentralReaderRead(r, peek, 4) == 4 && Le32(peek) == 0x02014B50u;
        if (pastCount && outside) {
            zs->directoryEnded = signature ? kDirectoryShort : kDirectoryEnded;
            *code = signature ? VFS_E_DAMAGED_ARCHIVE : 0;
            return nullptr;
        }
        if (!signature) {
            zs->directoryEnded = pastCount ? kDirectoryEnded : kDirectoryShort;
            *code = pastCount ? 0 : VFS_E_DAMAGED_ARCHIVE;
            return nullptr;
        }
        signatureRead = true;
    }
    if (m->isOpen)
        MemberClose(ctx, m);
    ++m->generation;   // handles of the entry it held become stale
    zs->wholeMemberLength = 0;
    zs->passPending = 0;
    uint8_t signature[4];
    ZipCentralRecord rec;
    // A record that the archive cuts short (its fixed part, or its name,
    // extra field and comment running past the archive's end) is damaged:
    // the listing ends there with 20, never as if the directory had ended.
    if ((!signatureRead && CentralReaderRead(zs->central, signature, 4) != 4) ||
        !ZipReadCentralRecord(zs->central, &rec) ||
        static_cast<uint64_t>(r->fileOffset) - r->left + rec.nameLength + rec.extraLength + rec.commentLength >
            r->archiveSize) {
        zs->directoryEnded = kDirectoryShort;
        *code = VFS_E_DAMAGED_ARCHIVE;
        return nullptr;
    }
    const uint32_t kept = rec.nameLength < 259 ? rec.nameLength : 259;
    if (CentralReaderRead(zs->central, m->name, kept) != kept) {
        zs->directoryEnded = kDirectoryShort;
        *code = VFS_E_DAMAGED_ARCHIVE;
        return nullptr;
    }
    m->name[kept] = '\0';
    Zip64Result zip64 = kZip64Absent;
    const bool marked = rec.compressedSize == 0xFFFFFFFFu || rec.uncompressedSize == 0xFFFFFFFFu ||
                        rec.localOffset == 0xFFFFFFFFu;
    if (marked && rec.extraLength) {
        // Zip64 values in the extra field.
        CentralReaderSkip(zs->central, rec.nameLength - kept);
        uint8_t* extra = static_cast<uint8_t*>(vfsPlatform.allocate(rec.extraLength));
        if (!extra)
            return nullptr;
        if (CentralReaderRead(zs->central, extra, rec.extraLength) == rec.extraLength)
            zip64 = ZipApplyZip64Extra(extra, rec.extraLength, &rec.uncompressedSize, &rec.compressedSize,
                                       &rec.localOffset);
        VfsRelease(extra);
        CentralReaderSkip(zs->central, rec.commentLength);
    } else {
        CentralReaderSkip(zs->central, rec.nameLength - kept + rec.extraLength + rec.commentLength);
    }

    m->storedAttributes = static_cast<uint16_t>(rec.externalAttributes & 0xFFFF);
    m->timeStamp = (static_cast<uint32_t>(rec.date) << 16) | rec.time;
    m->method = static_cast<int16_t>(rec.method);
    m->compressed = m->method > 0;
    m->encrypted = rec.flags & 1;
    m->packedSize = m->encrypted ? rec.compressedSize - 12 : rec.compressedSize;
    m->size = rec.uncompressedSize;
    m->crc32 = rec.crc32;
    m->crc32Valid = 1;
    m->crc16Valid = 0;
    m->crc16 = 0;
    m->dataOffset = rec.localOffset;
    m->versionMadeBy = static_cast<uint8_t>(rec.versionMadeBy & 0xFF);
    // An entry whose zip64 values this library cannot hold (a size or an
    // offset of 4 GiB or more), or that marks a value without a zip64 field
    // to give it (none, one cut short, one that runs past the extra field),
    // is listed with what its record gives and refused when opened; the
    // entries around it are listed and read as usual.
    m->openRefused = zip64 == kZip64TooLarge                                   ? VFS_E_NOT_SUPPORTED
                     : zip64 == kZip64Short || (marked && zip64 == kZip64Absent) ? VFS_E_DAMAGED_ARCHIVE
                                                                               : 0;
    m->position = 0;
    m->isOpen = 0;
    DecoderReset(ctx, m->decoder, false);
    m->decoder->flags = rec.flags;
    RestartParamsZip(m);
    // The local header (30 bytes at least) and the data.
    const uint64_t end = static_cast<uint64_t>(rec.localOffset) + 30 + rec.compressedSize;
    // The record lies at its offset, or, behind a program whose offsets
    // count from the file's start, without the archive offset: it meets the
    // central directory when it does so in both places. (The member open
    // checks the exact range once the local record is read.)
    const uint64_t shifted = static_cast<uint64_t>(static_cast<uint32_t>(zs->archiveOffset));
    const bool meetsCentral =
        MeetsCentral(zs, rec.localOffset, end) && MeetsCentral(zs, rec.localOffset + shifted, end + shifted);
    // (an entry refused at its open is never read: where its data lie is
    // known only when both its offset and its packed size were taken)
    const bool rangeKnown = !m->openRefused || (rec.compressedSize != 0xFFFFFFFFu && rec.localOffset != 0xFFFFFFFFu);
    if (rangeKnown && (meetsCentral || SpanOverlaps(zs, rec.localOffset,
                                                    end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end)))) {
        zs->listingRefused = 1;
        *code = VFS_E_DAMAGED_ARCHIVE;
        return nullptr;
    }
    // Stored entries get their size check at once; with sizes as recorded a
    // compressed entry is decoded only if it is opened.
    zs->passPending = zs->passAtOpen && m->compressed && !m->encrypted && !m->openRefused;
    if (!m->encrypted && !m->openRefused && !zs->passPending)
        WholeMemberPass(ctx, m);
    ++zs->entriesRead;
    return m;
}

VfsMember* FindFrom(VfsMember* m, const char* pattern)
{
    for (; m; m = m->next)
        if (WildcardMatch(pattern, m->name, 0))
            return m;
    return nullptr;
}

bool IsZipListing(const VfsArchiveContext* ctx)
{
    return ctx->kind == kKindZip && ctx->subtype == 0;
}

int SearchStart(VfsArchiveContext* ctx, const char* pattern, uint16_t* slotIndex, VfsMember** found)
{
    if (!ctx || !slotIndex || !found || !pattern || !*pattern)
        return VFS_E_BAD_ARGUMENT;
    int index = 0;
    while (index < kListingSlots && ctx->slots[index])
        ++index;
    if (index == kListingSlots)
        return VFS_E_INVALID_PARAMETER;
    VfsListingSlot* slot = VfsNewZeroed<VfsListingSlot>();
    if (!slot)
        return VFS_E_OUT_OF_MEMORY;
    int code = 0;
    VfsMember* m = IsZipListing(ctx) ? NextCentralEntry(ctx, &code) : FindFrom(ctx->head, pattern);
    if (!m) {
        VfsRelease(slot);
        return code ? code : VFS_E_NOT_FOUND;
    }
    if (!IsZipListing(ctx))
        slot->next = m->next;
    vfsPlatform.copy(slot->pattern, pattern, sizeof slot->pattern);
    ctx->slots[index] = slot;
    *slotIndex = static_cast<uint16_t>(index);
    *found = m;
    return 0;
}

int SearchNext(VfsArchiveContext* ctx, uint16_t slotIndex, VfsMember** found)
{
    if (!ctx || slotIndex >= kListingSlots || !ctx->slots[slotIndex])
        return VFS_E_BAD_ARGUMENT;
    VfsListingSlot* slot = ctx->slots[slotIndex];
    int code = 0;
    VfsMember* m = IsZipListing(ctx) ? NextCentralEntry(ctx, &code) : FindFrom(slot->next, slot->pattern);
    if (!m)
        return code ? code : VFS_E_NO_MORE_FILES;
    if (!IsZipListing(ctx))
        slot->next = m->next;
    *found = m;
    return 0;
}

void FillFindData(VfsFindData* data, const VfsMember* m)
{
    vfsPlatform.copy(data->name, m->name, sizeof data->name);
    data->isDirectory = (m->storedAttributes & 0x10) ? 1 : 0;
    data->modificationTime = m->timeStamp;
    data->packedSize = m->packedSize;
    data->size = m->size;
    uint32_t mask = VFS_FIND_VALID_BASIC | VFS_FIND_VALID_ATTRIBUTES;
    if (m->crc32Valid) {
        data->crc32 = m->crc32;
        mask |= VFS_FIND_VALID_CRC32;
    }
    if (m->crc16Valid) {
        data->crc16 = m->crc16;
        mask |= VFS_FIND_VALID_CRC16;
    }
    data->attributes = m->storedAttributes & (1 | 2 | 4 | 16 | 32);
    data->validMask = mask;
}

// ---------------------------------------------------------------------------
// Archive contexts.

void ReleaseZipState(VfsArchiveContext* ctx)
{
    VfsZipState* zs = ctx->zip;
    if (!zs)
        return;
    if (VfsMember* m = zs->member) {
        if (m->isOpen)
            MemberClose(ctx, m);
        DecoderReset(ctx, m->decoder, false);
        ZipMemberDestroy(m);
    }
    ReleaseListedRecord(zs);
    VfsRelease(zs->firstRestart.zip.window);
    VfsRelease(zs->blockRecord.zip.window);
    VfsRelease(zs->blockOutput);
    VfsRelease(zs->wholeMemberBuffer);
    VfsRelease(zs->spans);
    VfsRelease(zs->localOffsets);
    CentralReaderDestroy(zs->central);
    VfsRelease(zs);
    ctx->zip = nullptr;
}

void ReleaseContext(void* context)
{
    VfsArchiveContext* ctx = static_cast<VfsArchiveContext*>(context);
    if (!ctx)
        return;
    // Member handles and listings still bound to this archive become stale:
    // they fail with 21 until their own close frees them. The tables are
    // walked under their locks: other threads use slots of other archives.
    if (gMemberLockMade)
        vfsPlatform.enterLock(&gMemberLock);
    for (int i = 0; gMembers && i < kMemberSlots; ++i)
        if (gMembers[i].inUse && gMembers[i].ctx == ctx) {
            gMembers[i].ctx = nullptr;
            gMembers[i].member = nullptr;
        }
    if (gMemberLockMade)
        vfsPlatform.leaveLock(&gMemberLock);
    if (gListingLockMade)
        vfsPlatform.enterLock(&gListingLock);
    for (int i = 0; gListings && i < kDriverListings; ++i)
        if (gListings[i].inUse && gListings[i].ctx == ctx)
            gListings[i].ctx = nullptr;
    if (gListingLockMade)
        vfsPlatform.leaveLock(&gListingLock);
    ReleaseZipState(ctx);
    if (ctx->kind == kKindLha) {
        for (VfsMember* m = ctx->head; m;) {
            VfsMember* next = m->next;
            if (m->isOpen)
                MemberClose(ctx, m);
            LhaStateRelease(m);
            CacheReset(&m->memberCache);
            VfsRelease(m->lhaParams);
            VfsRelease(m);
            m = next;
        }
    }
    for (VfsListingSlot*& s : ctx->slots) {
        VfsRelease(s);
        s = nullptr;
    }
    VfsRelease(ctx);
}

// Builds the context of a recognised ZIP or gzip archive (taking the gzip
// header record); 0 or a code.
int BuildZipContext(VfsArchiveContext* ctx, const ZipArchiveInfo* zi, GzipHeaderInfo* gz)
{
    VfsZipState* zs = VfsNewZeroed<VfsZipState>();
    if (zs) {
        ctx->zip = zs;
        zs->member = ZipMemberCreate();
        zs->firstRestart.zip.window = static_cast<uint8_t*>(vfsPlatform.allocate(kZipWindowSize));
    }
    if (!zs || !zs->member || !zs->firstRestart.zip.window) {
        VfsRelease(gz);
        return VFS_E_OUT_OF_MEMORY;
    }
    const uint8_t local[4] = {0x50, 0x4B, 0x03, 0x04};
    std::memcpy(zs->localSignature, local, 4);
    if (gz) {
        GzipAddMember(ctx, gz);
    } else {
        zs->archiveOffset = zi->archiveOffset;
        zs->entryCount = zi->totalEntries;
        zs->centralOffset = zi->centralOffset + static_cast<uint32_t>(zi->archiveOffset);
        zs->centralEnd = static_cast<uint64_t>(zs->centralOffset) + zi->centralSize;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Driver operations.

uint32_t OpGetLastError()
{
    return gLastError;
}

int OpShutdown()
{
    VfsRelease(gMembers);
    VfsRelease(gListings);
    gMembers = nullptr;
    gListings = nullptr;
    if (gMemberLockMade)
        vfsPlatform.deleteLock(&gMemberLock);
    if (gListingLockMade)
        vfsPlatform.deleteLock(&gListingLock);
    gMemberLockMade = gListingLockMade = false;
    return Done(0);
}

int OpIdentify(VfsHandle object, VfsOpenInfo* info, const uint8_t* first, uint32_t count)
{
    if (!info) {
        Done(VFS_E_INVALID_PARAMETER);
        return 0;
    }
    ZipArchiveInfo zi;
    GzipHeaderInfo* gz = nullptr;
    uint16_t kind = 0;
    uint32_t lhaStart = 0;
    if (ZipIdentify(object, &zi, first, count)) {
        kind = kKindZip;
    } else {
        LhaHeader* scratch = VfsNewZeroed<LhaHeader>();
        if (scratch && LhaIdentify(object, scratch, &lhaStart, first, count))
            kind = kKindLha;
        VfsRelease(scratch);
        if (!kind && GzipIdentify(object, first, count, &gz))
            kind = kKindZip;
    }
    int code = 0;
    VfsArchiveContext* ctx = nullptr;
    if (kind) {
        ctx = VfsNewZeroed<VfsArchiveContext>();
        if (!ctx) {
            VfsRelease(gz);
            code = VFS_E_OUT_OF_MEMORY;
        }
    }
    if (ctx) {
        ctx->archive = object;
        ctx->kind = kind;
        ctx->subtype = gz ? kSubtypeGzip : 0;
        if (kind == kKindZip) {
            code = BuildZipContext(ctx, &zi, gz);
            if (code) {
                ReleaseContext(ctx);
                ctx = nullptr;
            }
        } else {
            ctx->lhaStart = lhaStart;
            LhaBuildMemberList(ctx);
        }
    }
    VfsObjectEntry* entry = ctx ? VfsObjectAt(object) : nullptr;
    if (ctx && entry) {
        entry->context = ctx;
        if (ctx->zip && ctx->subtype != kSubtypeGzip)
            ctx->zip->passAtOpen = (entry->openOptions & VFS_OPEN_SIZES_AS_RECORDED) != 0;
        if (kind == kKindLha)
            SetType(info, VFS_TYPE_LHA, "LHA", 0);
        else
            SetType(info, VFS_TYPE_PKZIP, "PKZIP", 0);
    } else if (ctx) {
        ReleaseContext(ctx);
        ctx = nullptr;
    }
    VfsSeek(object, 0, 0);
    Done(code);
    return ctx != nullptr;
}

int OpFindFirst(int32_t* find, VfsHandle container, VfsFindData* data)
{
    if (!find || !data)
        return Done(VFS_E_INVALID_PARAMETER);
    VfsArchiveContext* ctx = ContextOf(container);
    if (!ctx)
        return Done(VFS_E_OTHER);
    const int32_t index = Claim(gListings, kDriverListings, &gListingLock);
    if (index < 0)
        return Done(VFS_E_NO_FREE_HANDLE);
    uint16_t slot = 0;
    VfsMember* m = nullptr;
    const int code = SearchStart(ctx, "*.*", &slot, &m);
    if (code) {
        Free(&gListings[index], &gListingLock);
        return Done(code);
    }
    gListings[index].ctx = ctx;
    gListings[index].slot = slot;
    *find = HandleOf(index, gListings[index].generation);
    FillFindData(data, m);
    return Done(0);
}

int OpFindNext(int32_t find, VfsFindData* data)
{
    if (!data)
        return Done(VFS_E_INVALID_PARAMETER);
    ListingEntry* e = ListingAt(find);
    if (!e)
        return Done(VFS_E_BAD_HANDLE);
    VfsMember* m = nullptr;
    const int code = SearchNext(e->ctx, e->slot, &m);
    if (code)
        return Done(code);
    FillFindData(data, m);
    return Done(0);
}

int OpFindClose(int32_t find)
{
    // A listing whose archive was closed only gives up its slot.
    ListingEntry* e = Claimed(gListings, kDriverListings, find);
    if (!e)
        return Done(VFS_E_BAD_HANDLE);
    if (e->ctx && e->slot < kListingSlots) {
        VfsRelease(e->ctx->slots[e->slot]);
        e->ctx->slots[e->slot] = nullptr;
    }
    Free(e, &gListingLock);
    return Done(0);
}

int OpOpen(int32_t* handle, VfsHandle parent, const VfsName* name, uint32_t flags, uint32_t, uint32_t,
           VfsOpenInfo* info, uint32_t)
{
    if (!name || name->kind != VFS_NAME_NARROW || !handle || !name->narrow || !*name->narrow)
        return Done(VFS_E_INVALID_PARAMETER);
    if (flags & (VFS_OPEN_WRITE | VFS_OPEN_CREATE))
        return Done(VFS_E_NOT_SUPPORTED);
    VfsArchiveContext* ctx = ContextOf(parent);
    if (!ctx)
        return Done(VFS_E_OTHER);
    const int32_t index = Claim(gMembers, kMemberSlots, &gMemberLock);
    if (index < 0)
        return Done(VFS_E_NO_FREE_HANDLE);
    VfsMember* m = nullptr;
    const int code = MemberOpen(ctx, name->narrow, &m);
    if (code) {
        Free(&gMembers[index], &gMemberLock);
        return Done(code);
    }
    gMembers[index].ctx = ctx;
    gMembers[index].member = m;
    gMembers[index].memberGeneration = m->generation;
    gMembers[index].parent = parent;
    *handle = HandleOf(index, gMembers[index].generation);
    if (info)
        info->isArchive = 0;
    return Done(0);
}

int OpClose(int32_t handle)
{
    MemberSlot* s = Claimed(gMembers, kMemberSlots, handle);
    if (!s)
        return Done(VFS_E_BAD_HANDLE);
    // A member whose archive was closed, or whose record the listing moved
    // on to the next entry, only gives up its slot.
    if (SlotAt(handle))
        MemberClose(s->ctx, s->member);
    Free(s, &gMemberLock);
    return Done(0);
}

int OpSeek(int32_t handle, int32_t offset, uint32_t origin)
{
    MemberSlot* s = SlotAt(handle);
    if (!s)
        return Done(VFS_E_BAD_HANDLE);
    return Done(MemberSeek(s->ctx, s->member, offset, origin));
}

int OpTell(int32_t handle, uint32_t* position)
{
    MemberSlot* s = SlotAt(handle);
    if (!s)
        return Done(VFS_E_BAD_HANDLE);
    return Done(MemberTell(s->ctx, s->member, position));
}

int OpRead(int32_t handle, void* buffer, int32_t count, uint32_t* bytesRead)
{
    if (!buffer || !bytesRead)
        return Done(VFS_E_INVALID_PARAMETER);
    MemberSlot* s = SlotAt(handle);
    if (!s)
        return Done(VFS_E_BAD_HANDLE);
    return Done(MemberRead(s->ctx, s->member, static_cast<uint8_t*>(buffer),
                           count < 0 ? 0u : static_cast<uint32_t>(count), bytesRead));
}

int OpWrite(int32_t handle, const void* buffer, uint32_t, uint32_t* written)
{
    if (!buffer || !written)
        return Done(VFS_E_INVALID_PARAMETER);
    *written = 0;
    Done(SlotAt(handle) ? VFS_E_NOT_SUPPORTED : VFS_E_BAD_HANDLE);
    return 0;
}

int OpTypeInfo(int32_t handle, VfsOpenInfo* info)
{
    if (!info)
        return Done(VFS_E_INVALID_PARAMETER);
    MemberSlot* s = SlotAt(handle);
    if (!s)
        return Done(VFS_E_BAD_HANDLE);
    if (s->ctx->kind == kKindLha)
        SetType(info, VFS_TYPE_LHA, "LHA", 0);
    else
        SetType(info, VFS_TYPE_PKZIP, "PKZIP", s->ctx->subtype == kSubtypeGzip ? 0 : s->member->versionMadeBy);
    return Done(0);
}

int OpGetSize(int32_t handle, uint32_t* size)
{
    if (!size)
        return Done(VFS_E_INVALID_PARAMETER);
    MemberSlot* s = SlotAt(handle);
    if (!s)
        return Done(VFS_E_BAD_HANDLE);
    *size = s->member->size;
    return Done(0);
}

int OpTruncate(int32_t handle, uint32_t)
{
    Done(SlotAt(handle) ? VFS_E_NOT_SUPPORTED : VFS_E_BAD_HANDLE);
    return 0;
}

int OpSetOption(int32_t handle, uint32_t option, uint32_t value)
{
    MemberSlot* s = SlotAt(handle);
    if (!s)
        return 0;
    VfsDecodedCache& cache = s->member->memberCache;
    switch (option) {
    case 1: cache.budget = value; return 1;
    case 2: cache.disabled = 1; return 1;
    case 8: cache.disabled = 0; return 1;
    default: return 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------

namespace {

bool MatchFrom(const char* pattern, const char* name, int foldCase)
{
    auto fold = [foldCase](char c) {
        return (foldCase && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    };
    for (;; ++pattern, ++name) {
        if (*pattern == '*') {
            for (const char* rest = name;; ++rest) {
                if (MatchFrom(pattern + 1, rest, foldCase))
                    return true;
                if (!*rest)
                    return false;
            }
        }
        if (!*pattern || !*name)
            return !*pattern && !*name;
        if (*pattern != '?' && fold(*pattern) != fold(*name))
            return false;
    }
}

} // namespace

int WildcardMatch(const char* pattern, const char* name, int foldCase)
{
    if (std::strcmp(pattern, "*.*") == 0)
        return 1;
    return MatchFrom(pattern, name, foldCase) ? 1 : 0;
}

int ZipMemberOpenData(VfsArchiveContext* ctx, VfsMember* m)
{
    VfsDecoderBlock* d = m->decoder;
    VfsZipState* zs = ctx->zip;
    if (!d || !zs || d->restartHead || !ZipMethodSupported(m))
        return VFS_E_DAMAGED_ARCHIVE;
    const VfsHandle archive = ctx->archive;
    if (ctx->subtype == kSubtypeGzip) {
        d->dataOffset = m->dataOffset;
    } else {
        const int32_t relative = static_cast<int32_t>(m->dataOffset);
        int64_t at = static_cast<int64_t>(relative) + zs->archiveOffset;
        bool dropped = false;
        if (at < 0) {
            if (zs->archiveOffset == 0 || relative < 0)
                return VFS_E_DAMAGED_ARCHIVE;
            at = relative;
            dropped = true;
        }
        uint8_t sig[4];
        if (!VfsSeek(archive, static_cast<int32_t>(at), 0) || !VfsReadExact(archive, sig, 4))
            return VFS_E_DAMAGED_ARCHIVE;
        if (std::memcmp(sig, zs->localSignature, 4) != 0) {
            if (zs->archiveOffset == 0 || dropped || relative < 0)
                return VFS_E_DAMAGED_ARCHIVE;
            if (!VfsSeek(archive, relative, 0) || !VfsReadExact(archive, sig, 4) ||
                std::memcmp(sig, zs->localSignature, 4) != 0)
                return VFS_E_DAMAGED_ARCHIVE;
        }
        ZipLocalHeader local;
        const uint32_t listedCrc = m->crc32;
        if (!ZipReadLocalHeader(archive, m, &local) ||
            !VfsSeek(archive, local.nameLength + local.extraLength, 1))
            return VFS_E_DAMAGED_ARCHIVE;
        // Records that disagree on the CRC: no data can agree with both.
        if (m->crc32 != listedCrc)
            return VFS_E_DAMAGED_ARCHIVE;
        uint32_t pos = 0;
        if (!VfsTell(archive, &pos))
            return VFS_E_DAMAGED_ARCHIVE;
        // The local record and the data must end before the central
        // directory (or lie behind it): bytes of its records are no
        // member's data.
        const uint32_t recordLength = 30u + local.nameLength + local.extraLength;
        if (MeetsCentral(zs, static_cast<uint64_t>(pos) - recordLength, static_cast<uint64_t>(pos) + m->packedSize))
            return VFS_E_DAMAGED_ARCHIVE;
        // nor reach the local record of the entry behind it (which the
        // listing refuses only once it gets there)
        if (ReachesNextLocal(zs, m->dataOffset, static_cast<uint64_t>(m->dataOffset) + recordLength + m->packedSize))
            return VFS_E_DAMAGED_ARCHIVE;
        d->dataOffset = pos;
    }
    if (!ZipDataInit(ctx, m))
        return VFS_E_DAMAGED_ARCHIVE;
    if (m->method == 6) {
        if (!ExplodeInit(archive, m)) {
            DecoderReset(ctx, d, true);
            return VFS_E_DAMAGED_ARCHIVE;
        }
        // Decoding starts behind the trees; the data still ends at
        // dataOffset + packedSize.
        zs->firstRestart.zip.inputPosition = static_cast<uint32_t>(InputPosition(m));
    }
    AppendListedRecord(zs, m);
    return 0;
}

namespace {

// A whole-member buffer of at least `capacity` bytes (none for 0); false
// when it cannot be allocated.
bool WholeMemberBufferFor(VfsZipState* zs, uint32_t capacity)
{
    if (capacity == 0 || (zs->wholeMemberBuffer && zs->wholeMemberCapacity >= capacity))
        return true;
    VfsRelease(zs->wholeMemberBuffer);
    zs->wholeMemberBuffer = static_cast<uint8_t*>(vfsPlatform.allocate(capacity));
    zs->wholeMemberCapacity = zs->wholeMemberBuffer ? capacity : 0;
    return zs->wholeMemberBuffer != nullptr;
}

} // namespace

int VfsContainerBudgetSpent(void* context)
{
    const VfsZipState* zs = static_cast<VfsArchiveContext*>(context)->zip;
    return zs && (zs->listingSteps >= kListingStepBudget || zs->listingDecoded >= kListingDecodeBudget) ? 1 : 0;
}

int VfsContainerBudgetParts(void* context, uint32_t parts)
{
    VfsZipState* zs = static_cast<VfsArchiveContext*>(context)->zip;
    if (!zs || parts == 0)
        return 0;
    // Counted as spent already: the checks below see only the part left.
    zs->listingSteps += kListingStepBudget - kListingStepBudget / parts;
    zs->listingDecoded += kListingDecodeBudget - kListingDecodeBudget / parts;
    return 1;
}

int WholeMemberPass(VfsArchiveContext* ctx, VfsMember* m)
{
    VfsZipState* zs = ctx->zip;
    if (ctx->damaged)
        return 1;
    if (!m->compressed) {
        if (m->size < m->packedSize)
            m->size = m->packedSize;
        return 1;
    }
    // A method without a decoder is left for the open to reject, so that the
    // entries after it are still listed. Past the archive's budget, and
    // without a buffer, entries are listed as recorded.
    if (m->size >= kWholeMemberDecodeLimit || !ZipMethodSupported(m) || zs->listingSteps >= kListingStepBudget ||
        zs->listingDecoded >= kListingDecodeBudget)
        return 1;
    const uint32_t capacity = m->size < kWholeMemberBufferSize ? m->size : kWholeMemberBufferSize;
    if (!WholeMemberBufferFor(zs, capacity))
        return 1;
    zs->wholeMemberLimit = capacity;
    // An entry whose local header cannot be read fails its own open; the
    // entries after it are still listed.
    if (ZipMemberOpenData(ctx, m) != 0)
        return 1;
    VfsDecoderBlock* d = m->decoder;
    VfsZipDecodeState& live = d->liveState;
    ZipStateCopy(&live, &zs->firstRestart.zip);
    m->position = 0;
    uint8_t* out = zs->wholeMemberBuffer;
    uint32_t count = 0;
    // A pass that reaches the step limit, or the archive's budget, gives up:
    // the entry is listed as recorded, as one of kWholeMemberDecodeLimit and
    // more.
    bool gaveUp = false;
    uint32_t steps = 0;
    const uint32_t stepsLeft = kListingStepBudget - zs->listingSteps;
    const uint32_t stepLimit = stepsLeft < kWholeMemberStepLimit ? stepsLeft : kWholeMemberStepLimit;
    const uint64_t outputLeft = kListingDecodeBudget - zs->listingDecoded;
    auto overBudget = [&count, outputLeft]() { return count > outputLeft; };
    // Output past the whole-member decoding limit ends the pass as an error.
    auto tooLong = [&count]() { return count > kWholeMemberDecodeLimit; };
    auto keep = [&](const uint8_t* data, uint32_t n) {
        if (count < capacity) {
            const uint32_t room = capacity - count;
            std::memcpy(out + count, data, n < room ? n : room);
        }
        count += n;
    };
    // Inflate: the state before the last block that started within the buffer.
    VfsZipDecodeState before = {};
    bool haveBefore = false;
    if (InputSetPosition(ctx->archive, m, live.inputPosition, d->dataOffset)) {
        if (m->method == 8 || m->method == 9) {
            // A block that passes the limit stops there rather than at its end.
            d->stopAtLimit = 1;
            while (live.finished == 0) {
                if (++steps > stepLimit) {
                    gaveUp = true;
                    break;
                }
                if (count <= capacity) {
                    before = live;
                    haveBefore = true;
                }
                if (DeflateDecodeBlock(ctx->archive, m, out, kWholeMemberDecodeLimit + 1, &count, capacity) != 0 ||
                    tooLong()) {
                    ctx->damaged = 1;
                    break;
                }
                if (overBudget()) {
                    gaveUp = true;
                    break;
                }
            }
            d->stopAtLimit = 0;
        } else if (m->method == 6) {
            while (live.phase != 0 && !tooLong()) {
                if (++steps > stepLimit || overBudget()) {
                    gaveUp = true;
                    break;
                }
                const int32_t n = ExplodeStep(ctx->archive, m);
                if (n <= 0)
                    break;
                keep(m->window, static_cast<uint32_t>(n));
                if (capacity && count >= capacity && live.phase != 0)
                    KeepListedRecord(zs, live);
            }
        } else if (m->method == 1) {
            uint8_t* scratch = static_cast<uint8_t*>(vfsPlatform.allocate(kUnshrinkStepSize));
            while (scratch && live.phase != 0 && !tooLong()) {
                if (++steps > stepLimit || overBudget()) {
                    gaveUp = true;
                    break;
                }
                const int32_t n = UnshrinkStep(ctx->archive, m, scratch, kUnshrinkStepSize);
                if (n <= 0)
                    break;
                keep(scratch, static_cast<uint32_t>(n));
                if (capacity && count >= capacity && live.phase != 0)
                    KeepListedRecord(zs, live);
            }
            vfsPlatform.release(scratch);
        }
    }
    zs->listingSteps += steps < stepsLeft ? steps : stepsLeft;
    zs->listingDecoded += count;
    if (!gaveUp && !tooLong()) {
        if (count > m->size)
            m->size = count;
        zs->wholeMemberLength = count < capacity ? count : capacity;
        if (haveBefore && count > capacity)
            KeepListedRecordFromBuffer(zs, before, m->method == 9 ? 65536u : 32768u);
    } else {
        zs->wholeMemberLength = 0;
        ReleaseListedRecord(zs);
    }
    DecoderReset(ctx, d, true);
    return 1;
}

int VfsContainerRegister(int slot)
{
    if (slot < 0 || slot >= VFS_DRIVER_SLOTS)
        return 0;
    if (!gMemberLockMade) {
        if (!vfsPlatform.createLock(&gMemberLock)) {
            Done(VFS_E_INIT_FAILED);
            return 0;
        }
        gMemberLockMade = true;
    }
    if (!gListingLockMade) {
        if (!vfsPlatform.createLock(&gListingLock)) {
            Done(VFS_E_INIT_FAILED);
            return 0;
        }
        gListingLockMade = true;
    }
    if (!gMembers)
        gMembers = static_cast<MemberSlot*>(vfsPlatform.allocate(sizeof(MemberSlot) * kMemberSlots));
    if (!gListings)
        gListings = static_cast<ListingEntry*>(vfsPlatform.allocate(sizeof(ListingEntry) * kDriverListings));
    if (!gMembers || !gListings) {
        OpShutdown();
        Done(VFS_E_OUT_OF_MEMORY);
        return 0;
    }
    std::memset(gMembers, 0, sizeof(MemberSlot) * kMemberSlots);
    std::memset(gListings, 0, sizeof(ListingEntry) * kDriverListings);
    VfsDriver& d = vfsDrivers[slot];
    std::memset(&d, 0, sizeof d);
    d.formatId = 1;
    d.getLastError = OpGetLastError;
    d.shutdown = OpShutdown;
    d.identify = OpIdentify;
    d.findFirst = OpFindFirst;
    d.findNext = OpFindNext;
    d.findClose = OpFindClose;
    d.open = OpOpen;
    d.close = OpClose;
    d.seek = OpSeek;
    d.tell = OpTell;
    d.read = OpRead;
    d.write = OpWrite;
    d.typeInfo = OpTypeInfo;
    d.getSize = OpGetSize;
    d.truncate = OpTruncate;
    d.releaseContext = ReleaseContext;
    d.setOption = OpSetOption;
    d.isWritable = nullptr;
    return Done(0);
}
