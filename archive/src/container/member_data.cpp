// Member data: the compressed-byte source, the table pool, the decoded-data
// cache, restart points and the member read, seek and tell.
#include "container.h"
#include "../crc.h"
#include "../decoders/lha_decoders.h"

// ---------------------------------------------------------------------------
// Compressed-byte source.

namespace {

uint32_t InputDataStart(const VfsMember* m)
{
    return m->decoder ? m->decoder->dataOffset : m->dataOffset;
}

// Cuts the valid bytes of a buffer loaded at `blockStart` so that it never
// passes `end`.
uint32_t CutToEnd(uint32_t blockStart, uint32_t got, uint32_t end)
{
    if (blockStart >= end)
        return 0;
    return end - blockStart < got ? end - blockStart : got;
}

} // namespace

uint16_t nextInputByte(int32_t archive, VfsMember* m)
{
    if (!m || !m->inputBuffer)
        return kVfsEndOfInput;
    if (m->inputLeft == 0) {
        // The next block follows the current one; the archive may have been
        // moved by another reader in between, so position it explicitly.
        const uint32_t blockStart = m->inputBlockStart + kVfsInputBufferSize;
        const uint32_t end = InputDataStart(m) + m->packedSize;
        // Past the member's data (decoders that pad the input with bits ask
        // again and again): no read.
        if (blockStart >= end)
            return kVfsEndOfInput;
        uint32_t got = 0;
        if (!VfsSeek(archive, static_cast<int32_t>(blockStart), 0) ||
            !VfsRead(archive, m->inputBuffer, kVfsInputBufferSize, &got) || got == 0) {
            m->inputLeft = 0;
            return kVfsEndOfInput;
        }
        m->inputBlockStart = blockStart;
        m->inputNext = m->inputBuffer;
        m->inputLeft = CutToEnd(blockStart, got, end);
        if (m->inputLeft == 0)
            return kVfsEndOfInput;
    }
    --m->inputLeft;
    return *m->inputNext++;
}

int InputSetPosition(int32_t archive, VfsMember* m, uint32_t position, uint32_t dataStart)
{
    if (!m || !m->inputBuffer)
        return 0;
    const uint32_t blockStart = position & ~(kVfsInputBufferSize - 1);
    if (blockStart == m->inputBlockStart && m->inputLeft != 0) {
        const uint32_t validEnd = static_cast<uint32_t>(m->inputNext - m->inputBuffer) + m->inputLeft;
        const uint32_t at = position - blockStart;
        if (at < validEnd) {
            m->inputNext = m->inputBuffer + at;
            m->inputLeft = validEnd - at;
            return 1;
        }
    }
    uint32_t got = 0;
    if (!VfsSeek(archive, static_cast<int32_t>(blockStart), 0) ||
        !VfsRead(archive, m->inputBuffer, kVfsInputBufferSize, &got) || got == 0) {
        m->inputLeft = 0;
        return 0;
    }
    m->inputBlockStart = blockStart;
    const uint32_t valid = CutToEnd(blockStart, got, dataStart + m->packedSize);
    const uint32_t at = position - blockStart;
    m->inputNext = m->inputBuffer + (at < valid ? at : valid);
    m->inputLeft = at < valid ? valid - at : 0;
    return m->inputLeft != 0;
}

int ResumeInput(int32_t archive, VfsMember* m, uint32_t position, uint32_t dataStart)
{
    if (InputSetPosition(archive, m, position, dataStart))
        return 1;
    if (!m || !m->inputBuffer || position < static_cast<uint64_t>(dataStart) + m->packedSize)
        return 0;
    // Every packed byte is taken: the next one asked for is the end of the
    // input (the next block starts past the data).
    m->inputBlockStart = position & ~(kVfsInputBufferSize - 1);
    m->inputNext = m->inputBuffer + (position - m->inputBlockStart);
    m->inputLeft = 0;
    return 1;
}

int32_t InputPosition(const VfsMember* m)
{
    if (!m || !m->inputBuffer)
        return -1;
    return static_cast<int32_t>(m->inputBlockStart + static_cast<uint32_t>(m->inputNext - m->inputBuffer));
}

// ---------------------------------------------------------------------------
// Table pool: every request goes to the allocator; the slots only release
// what they would hold.

struct VfsTablePool {
    struct Slot {
        void* block;
        uint32_t inUse;
        uint32_t size;
    } slots[100];
};

VfsTablePool* VfsTablePoolCreate()
{
    return VfsNewZeroed<VfsTablePool>();
}

void* VfsTablePoolAllocate(VfsTablePool*, uint32_t size)
{
    return vfsPlatform.allocate(size);
}

void VfsTablePoolFree(VfsTablePool* pool, void* block)
{
    if (!block)
        return;
    if (pool)
        for (auto& s : pool->slots)
            if (s.block == block) {
                s.inUse = 0;
                return;
            }
    vfsPlatform.release(block);
}

void VfsTablePoolDestroy(VfsTablePool* pool)
{
    if (!pool)
        return;
    for (auto& s : pool->slots)
        if (s.inUse)
            vfsPlatform.release(s.block);
    vfsPlatform.release(pool);
}

// ---------------------------------------------------------------------------
// Decoded-data cache.

void CacheReset(VfsDecodedCache* cache)
{
    for (VfsCachePiece* p = cache->head; p;) {
        VfsCachePiece* next = p->next;
        VfsRelease(p->data);
        VfsRelease(p);
        p = next;
    }
    std::memset(cache, 0, sizeof *cache);
}

int CacheLookup(VfsDecodedCache* cache, uint32_t position, uint32_t count, uint8_t* out)
{
    if (cache->disabled)
        return 0;
    const uint64_t end = static_cast<uint64_t>(position) + count;
    uint64_t cur = position;
    for (VfsCachePiece* p = cache->head; p;) {
        // no piece holds a byte at or past the reach: a miss without a walk
        if (cur >= cache->reach)
            return 0;
        const uint64_t pend = static_cast<uint64_t>(p->start) + p->length;
        if (p->start <= cur && cur < pend) {
            const uint64_t stop = pend < end ? pend : end;
            std::memcpy(out + (cur - position), p->data + (cur - p->start), static_cast<size_t>(stop - cur));
            cur = stop;
            if (cur == end)
                return 1;
            p = cache->head;   // look the remainder up from the head
            continue;
        }
        p = p->next;
    }
    return 0;
}

void CacheStore(VfsDecodedCache* cache, uint32_t start, uint32_t length, const uint8_t* data)
{
    if (!data || length == 0)
        return;
    if (cache->bytes > cache->budget || cache->count > kCacheMaxPieces) {
        cache->full = 1;
        for (int i = 0; i < 2 && cache->head; ++i) {
            VfsCachePiece* p = cache->head;
            cache->head = p->next;
            if (!cache->head)
                cache->tail = nullptr;
            --cache->count;
            cache->bytes -= p->length;
            VfsRelease(p->data);
            VfsRelease(p);
        }
        return;
    }
    uint64_t s = start, e = static_cast<uint64_t>(start) + length;
    // The newest piece holds the range's start and ends at the reach: the
    // trims below would end there too (or leave nothing), in any order.
    const VfsCachePiece* t = cache->tail;
    if (t && static_cast<uint64_t>(t->start) + t->length == cache->reach && t->start <= s && s < cache->reach) {
        if (e <= cache->reach)
            return;
        s = cache->reach;
    }
    // a range at or past the reach meets no piece
    for (VfsCachePiece* p = s < cache->reach ? cache->head : nullptr; p;) {
        const uint64_t ps = p->start, pe = ps + p->length;
        if (ps <= s && e <= pe)
            return;
        if (ps <= s && s < pe) {
            s = pe;
            p = cache->head;
            continue;
        }
        if (s < ps && ps < e && pe > e) {
            e = ps;
            p = cache->head;
            continue;
        }
        p = p->next;
    }
    if (s >= e)
        return;
    VfsCachePiece* piece = VfsNewZeroed<VfsCachePiece>();
    const uint32_t n = static_cast<uint32_t>(e - s);
    uint8_t* copy = piece ? static_cast<uint8_t*>(vfsPlatform.allocate(n)) : nullptr;
    if (!copy) {
        VfsRelease(piece);
        return;
    }
    std::memcpy(copy, data + (s - start), n);
    piece->start = static_cast<uint32_t>(s);
    piece->length = n;
    piece->data = copy;
    if (cache->tail)
        cache->tail->next = piece;
    else
        cache->head = piece;
    cache->tail = piece;
    ++cache->count;
    cache->bytes += n;
    if (e > cache->reach)
        cache->reach = static_cast<uint32_t>(e);
}

// ---------------------------------------------------------------------------
// Restart parameters and state copies.

void RestartParamsZip(VfsMember* m)
{
    m->restartSpacing = 1500000;
    m->restartLimit = m->size / 1500000 + 1;
    if (static_cast<uint64_t>(m->restartLimit) * kZipWindowSize > kRestartMemoryLimit) {
        m->restartLimit = 4;
        m->restartSpacing = static_cast<uint32_t>(2ull * m->size / 7);
    }
}

void RestartParamsLha(VfsMember* m)
{
    const uint32_t dict = m->lhaParams->dictSize;
    m->restartSpacing = 500000;
    m->restartLimit = m->size / 500000 + 1;
    if (static_cast<uint64_t>(dict) * m->restartLimit > kRestartMemoryLimit) {
        m->restartLimit = kRestartMemoryLimit / dict;
        m->restartSpacing = static_cast<uint32_t>(2ull * m->size / (2ull * m->restartLimit - 1));
    }
}

void ZipStateCopy(VfsZipDecodeState* to, const VfsZipDecodeState* from)
{
    uint8_t* window = to->window;
    *to = *from;
    to->window = window;
    if (window && from->window && window != from->window)
        std::memcpy(window, from->window, kZipWindowSize);
}

namespace {

void LhaStateCopy(VfsLhaState* to, const VfsLhaState* from, const VfsLhaParams* lp)
{
    uint8_t* window = to->window;
    VfsLhaStaticTables* st = to->staticTables;
    VfsLhaAdaptiveTables* at = to->adaptiveTables;
    *to = *from;
    to->window = window;
    to->staticTables = st;
    to->adaptiveTables = at;
    if (window && from->window)
        std::memcpy(window, from->window, lp->dictSize);
    if (st && from->staticTables)
        std::memcpy(st, from->staticTables, sizeof *st);
    if (at && from->adaptiveTables)
        std::memcpy(at, from->adaptiveTables, sizeof *at);
}

void FreeLhaRecord(VfsRestartPoint* r)
{
    VfsRelease(r->lha.window);
    VfsRelease(r->lha.staticTables);
    VfsRelease(r->lha.adaptiveTables);
    VfsRelease(r);
}

// A record with its own window and tables copies for an LHA member, or null.
VfsRestartPoint* NewLhaRecord(const VfsLhaParams* lp)
{
    VfsRestartPoint* r = VfsNewZeroed<VfsRestartPoint>();
    if (!r)
        return nullptr;
    r->lha.window = static_cast<uint8_t*>(vfsPlatform.allocate(lp->dictSize));
    bool ok = r->lha.window != nullptr;
    if (ok && (lp->tableFlags & 1))
        ok = (r->lha.staticTables = VfsNewZeroed<VfsLhaStaticTables>()) != nullptr;
    if (ok && (lp->tableFlags & 2))
        ok = (r->lha.adaptiveTables = VfsNewZeroed<VfsLhaAdaptiveTables>()) != nullptr;
    if (!ok) {
        FreeLhaRecord(r);
        return nullptr;
    }
    return r;
}

bool OnlyFirstRecord(const VfsRestartPoint* head, const VfsRestartPoint* tail)
{
    return head == tail;
}

// A ZIP record holding a copy of `state` in its own window; null when it
// cannot be allocated.
VfsRestartPoint* NewZipRecord(const VfsZipDecodeState& state)
{
    VfsRestartPoint* r = VfsNewZeroed<VfsRestartPoint>();
    uint8_t* window = r ? static_cast<uint8_t*>(vfsPlatform.allocate(kZipWindowSize)) : nullptr;
    if (!window) {
        VfsRelease(r);
        return nullptr;
    }
    r->zip.window = window;
    ZipStateCopy(&r->zip, &state);
    return r;
}

// Appends a record to the member's restart list and counts it.
void AppendZipRecord(VfsMember* m, VfsRestartPoint* r)
{
    VfsDecoderBlock* d = m->decoder;
    d->restartTail->next = r;
    d->restartTail = r;
    ++m->restartsMade;
    m->restartMemory += kZipWindowSize;
}

void ConsiderRestartZip(VfsMember* m)
{
    VfsDecoderBlock* d = m->decoder;
    const VfsZipDecodeState& live = d->liveState;
    if (!d->restartTail)
        return;
    const uint32_t base = OnlyFirstRecord(d->restartHead, d->restartTail) ? 0 : d->restartTail->zip.totalDecoded;
    if (live.totalDecoded < base || live.totalDecoded - base < m->restartSpacing ||
        m->restartsMade >= m->restartLimit || m->restartMemory + kZipWindowSize > kRestartMemoryLimit ||
        live.finished == 1)
        return;
    if (VfsRestartPoint* r = NewZipRecord(live))
        AppendZipRecord(m, r);
}

void ConsiderRestartLha(VfsMember* m)
{
    VfsLhaParams* lp = m->lhaParams;
    const VfsLhaState& live = lp->liveState;
    if (!lp->restartTail)
        return;
    const uint32_t base = OnlyFirstRecord(lp->restartHead, lp->restartTail) ? 0 : lp->restartTail->lha.totalDecoded;
    if (live.totalDecoded < base || live.totalDecoded - base < m->restartSpacing ||
        m->restartsMade >= m->restartLimit || m->restartMemory + lp->dictSize > kRestartMemoryLimit ||
        live.phase == 0)
        return;
    VfsRestartPoint* r = NewLhaRecord(lp);
    if (!r)
        return;
    LhaStateCopy(&r->lha, &live, lp);
    lp->restartTail->next = r;
    lp->restartTail = r;
    ++m->restartsMade;
    m->restartMemory += lp->dictSize;
}

// Sets a ZIP state to the start of the member: zeroed window, decoding from
// the data offset.
void ZipStartState(VfsZipDecodeState* s, uint32_t dataOffset)
{
    uint8_t* window = s->window;
    std::memset(s, 0, sizeof *s);
    s->window = window;
    if (window)
        std::memset(window, 0, kZipWindowSize);
    s->inputPosition = dataOffset;
    s->windowStart = -1;
    s->phase = 1;
}

} // namespace

// ---------------------------------------------------------------------------
// ZIP and gzip member records.

VfsMember* ZipMemberCreate()
{
    VfsMember* m = VfsNewZeroed<VfsMember>();
    if (!m)
        return nullptr;
    m->decoder = VfsNewZeroed<VfsDecoderBlock>();
    m->inputBuffer = static_cast<uint8_t*>(vfsPlatform.allocate(kVfsInputBufferSize));
    m->window = static_cast<uint8_t*>(vfsPlatform.allocate(kZipWindowSize));
    if (!m->decoder || !m->inputBuffer || !m->window) {
        ZipMemberDestroy(m);
        return nullptr;
    }
    m->inputNext = m->inputBuffer;
    m->tablePool = VfsTablePoolCreate();
    VfsDecoderBlock* d = m->decoder;
    d->history = static_cast<uint8_t*>(vfsPlatform.allocate(kHistorySize));
    d->historyStart = -1;
    d->windowSize = 32768;
    d->liveState.finished = 1;
    d->liveState.windowStart = -1;
    return m;
}

void ZipMemberDestroy(VfsMember* m)
{
    if (!m)
        return;
    CacheReset(&m->memberCache);
    if (m->decoder)
        VfsRelease(m->decoder->history);
    VfsRelease(m->decoder);
    VfsRelease(m->inputBuffer);
    VfsRelease(m->window);
    VfsTablePoolDestroy(m->tablePool);
    VfsRelease(m);
}

int ZipDataInit(VfsArchiveContext* ctx, VfsMember* m)
{
    VfsDecoderBlock* d = m->decoder;
    if (!d || !ctx->zip)
        return 0;
    m->inputLeft = 0;
    m->inputBlockStart = 0;
    m->inputNext = m->inputBuffer;
    m->restartMemory = 0;
    m->readFailed = 0;   // the record may have served a damaged entry before
    if (!m->compressed)
        return 1;
    VfsRestartPoint* first = &ctx->zip->firstRestart;
    ZipStartState(&first->zip, d->dataOffset);
    first->next = nullptr;
    d->restartHead = d->restartTail = first;
    ctx->zip->blockRecord.zip.finished = 1;
    ctx->zip->blockOutputLength = 0;
    d->liveState.finished = 1;
    d->liveState.phase = 0;
    d->liveState.windowStart = -1;
    d->liveState.window = m->window;
    m->restartsMade = 1;
    m->restartMemory = kZipWindowSize;
    return 1;
}

void ReleaseListedRecord(VfsZipState* zs)
{
    if (!zs->listedRecord)
        return;
    VfsRelease(zs->listedRecord->zip.window);
    VfsRelease(zs->listedRecord);
    zs->listedRecord = nullptr;
}

void KeepListedRecord(VfsZipState* zs, const VfsZipDecodeState& live)
{
    if (!zs->listedRecord)
        zs->listedRecord = NewZipRecord(live);
}

void KeepListedRecordFromBuffer(VfsZipState* zs, const VfsZipDecodeState& before, uint32_t windowSize)
{
    ReleaseListedRecord(zs);
    const uint32_t filled = before.windowPosition;
    const uint32_t total = before.totalDecoded;
    if (!zs->wholeMemberBuffer || total > zs->wholeMemberLimit || filled > windowSize || filled > total ||
        windowSize > kZipWindowSize)
        return;
    VfsRestartPoint* r = VfsNewZeroed<VfsRestartPoint>();
    uint8_t* window = r ? static_cast<uint8_t*>(vfsPlatform.allocate(kZipWindowSize)) : nullptr;
    if (!window) {
        VfsRelease(r);
        return;
    }
    r->zip = before;
    r->zip.window = window;
    std::memset(window, 0, kZipWindowSize);
    // window[0, filled) holds the current load, the rest the load before it
    // (zeros before the first wrap).
    const uint32_t loadStart = total - filled;
    const uint8_t* out = zs->wholeMemberBuffer;
    std::memcpy(window, out + loadStart, filled);
    if (loadStart >= windowSize)
        std::memcpy(window + filled, out + loadStart - windowSize + filled, windowSize - filled);
    zs->listedRecord = r;
}

void AppendListedRecord(VfsZipState* zs, VfsMember* m)
{
    VfsDecoderBlock* d = m->decoder;
    VfsRestartPoint* r = zs->listedRecord;
    if (!r || zs->wholeMemberLength == 0 || zs->wholeMemberLength != zs->wholeMemberLimit || !d->restartTail ||
        m->restartsMade >= m->restartLimit || m->restartMemory + kZipWindowSize > kRestartMemoryLimit)
        return;
    zs->listedRecord = nullptr;
    AppendZipRecord(m, r);
}

void DecoderReset(VfsArchiveContext* ctx, VfsDecoderBlock* d, bool keepWholeMember)
{
    if (!d)
        return;
    VfsZipState* zs = ctx->zip;
    if (zs && !keepWholeMember) {
        zs->wholeMemberLength = 0;
        ReleaseListedRecord(zs);
    }
    VfsRestartPoint* first = zs ? &zs->firstRestart : nullptr;
    for (VfsRestartPoint* r = d->restartHead; r;) {
        VfsRestartPoint* next = r->next;
        if (r != first) {
            VfsRelease(r->zip.window);
            VfsRelease(r);
        }
        r = next;
    }
    if (first)
        first->next = nullptr;
    if (zs) {
        zs->blockRecord.zip.finished = 1;
        zs->blockOutputLength = 0;
    }
    d->restartHead = d->restartTail = nullptr;
    VfsTablePool* pool = zs && zs->member ? zs->member->tablePool : nullptr;
    VfsHuffmanEntry** tables[] = {&d->fixedLiteral,   &d->fixedDistance,  &d->fixed64Literal, &d->fixed64Distance,
                                  &d->explodeLiteral, &d->explodeLength, &d->explodeDistance};
    for (VfsHuffmanEntry** t : tables) {
        if (*t)
            HuffmanDecodeTableFree(pool, *t);
        *t = nullptr;
    }
    d->historyLength = 0;
    d->historyStart = -1;
    d->liveState.finished = 1;
    d->liveState.windowStart = -1;
    d->liveState.window = nullptr;
}

// ---------------------------------------------------------------------------
// LHA member state.

int LhaMemberOpen(VfsHandle archive, VfsMember* m)
{
    VfsLhaParams* lp = m->lhaParams;
    if (!lp || (lp->unixMode & 0xF000) != 0x8000 || lp->restartHead ||
        !VfsSeek(archive, static_cast<int32_t>(m->dataOffset), 0))
        return VFS_E_DAMAGED_ARCHIVE;
    if (!m->compressed)
        return 0;
    m->inputBuffer = static_cast<uint8_t*>(vfsPlatform.allocate(kVfsInputBufferSize));
    m->window = static_cast<uint8_t*>(vfsPlatform.allocate(lp->dictSize));
    VfsLhaState& live = lp->liveState;
    std::memset(&live, 0, sizeof live);
    if ((lp->tableFlags & 1))
        live.staticTables = VfsNewZeroed<VfsLhaStaticTables>();
    if ((lp->tableFlags & 2))
        live.adaptiveTables = VfsNewZeroed<VfsLhaAdaptiveTables>();
    VfsRestartPoint* first = NewLhaRecord(lp);
    if (!m->inputBuffer || !m->window || !first || ((lp->tableFlags & 1) && !live.staticTables) ||
        ((lp->tableFlags & 2) && !live.adaptiveTables)) {
        if (first)
            FreeLhaRecord(first);
        LhaStateRelease(m);
        return VFS_E_OUT_OF_MEMORY;
    }
    m->inputNext = m->inputBuffer;
    m->inputLeft = 0;
    m->inputBlockStart = 0;
    live.window = m->window;
    live.windowStart = -1;
    live.phase = 0;
    first->lha.inputPosition = m->dataOffset;
    first->lha.windowStart = -1;
    first->lha.bytesToFeed = m->packedSize;
    first->lha.phase = 1;
    std::memset(first->lha.window, 0x20, lp->dictSize);
    lp->restartHead = lp->restartTail = first;
    lp->errorFlag = 0;
    m->readFailed = 0;
    m->restartsMade = 1;
    m->restartMemory = lp->dictSize;
    return 0;
}

void LhaStateRelease(VfsMember* m)
{
    VfsLhaParams* lp = m->lhaParams;
    if (lp) {
        for (VfsRestartPoint* r = lp->restartHead; r;) {
            VfsRestartPoint* next = r->next;
            FreeLhaRecord(r);
            r = next;
        }
        lp->restartHead = lp->restartTail = nullptr;
        VfsRelease(lp->liveState.staticTables);
        VfsRelease(lp->liveState.adaptiveTables);
        lp->liveState.staticTables = nullptr;
        lp->liveState.adaptiveTables = nullptr;
        lp->liveState.window = nullptr;
        lp->liveState.windowStart = -1;
    }
    VfsRelease(m->inputBuffer);
    VfsRelease(m->window);
    m->inputBuffer = nullptr;
    m->inputNext = nullptr;
    m->inputLeft = 0;
    m->window = nullptr;
}

// ---------------------------------------------------------------------------
// Reads.

namespace {

struct Part {
    int64_t start;
    uint32_t length;
    const uint8_t* data;
};

// Copies the bytes of [position, end) that `window` holds for member
// positions [windowStart, windowEnd), from `position` on; returns the count.
uint32_t CopyFromOutput(uint8_t* out, uint32_t position, uint32_t want, int64_t windowStart, uint32_t produced,
                        const uint8_t* window)
{
    if (windowStart < 0 || !window || want == 0)
        return 0;
    const int64_t end = windowStart + produced;
    if (position < windowStart || position >= end)
        return 0;
    uint32_t n = static_cast<uint32_t>(end - position);
    if (n > want)
        n = want;
    std::memcpy(out, window + (position - windowStart), n);
    return n;
}

int StoredRead(VfsArchiveContext* ctx, VfsMember* m, uint8_t* buf, uint32_t count, uint32_t* delivered)
{
    const uint32_t base = ctx->kind == kKindZip ? m->decoder->dataOffset : m->dataOffset;
    uint32_t got = 0;
    if (!VfsSeek(ctx->archive, static_cast<int32_t>(base + m->position), 0) ||
        !VfsRead(ctx->archive, buf, static_cast<int32_t>(count), &got))
        return VFS_E_DAMAGED_ARCHIVE;
    m->position += got;
    *delivered = got;
    return 0;
}

int ZipRead(VfsArchiveContext* ctx, VfsMember* m, uint8_t* buf, uint32_t count, uint32_t* deliveredOut)
{
    VfsDecoderBlock* d = m->decoder;
    if (!d || !d->restartHead || !m->window || !m->inputBuffer)
        return VFS_E_DAMAGED_ARCHIVE;
    VfsZipDecodeState& live = d->liveState;
    const VfsHandle archive = ctx->archive;
    const uint32_t pos0 = m->position;
    VfsRestartPoint* chosen = d->restartHead;
    for (VfsRestartPoint* r = d->restartHead; r; r = r->next)
        if (r->zip.totalDecoded <= pos0)
            chosen = r;
    uint32_t delivered = 0;
    auto valid = [&live]() { return live.finished != 1; };
    if (m->method == 8 || m->method == 9 || m->method == 6) {
        VfsRestartPoint* succ = chosen->next;
        const int64_t succStart = succ ? MemberPosition(succ->zip.windowStart) : -1;
        if (succStart >= 0 && succStart <= static_cast<int64_t>(pos0))
            chosen = succ;
        // Bytes already decoded: the record's window, the live window, the
        // history and the output of the last blocks read.
        Part parts[4];
        int n = 0;
        auto add = [&](int64_t start, uint32_t end, const uint8_t* data) {
            if (start >= 0 && data && end > start)
                parts[n++] = Part{start, static_cast<uint32_t>(end - start), data};
        };
        add(MemberPosition(chosen->zip.windowStart), chosen->zip.totalDecoded, chosen->zip.window);
        add(MemberPosition(live.windowStart), live.totalDecoded, live.window);
        if (d->history && d->historyStart != -1)
            add(MemberPosition(d->historyStart), static_cast<uint32_t>(d->historyStart) + d->historyLength, d->history);
        if (ctx->zip->blockOutputLength)
            add(ctx->zip->blockOutputStart, ctx->zip->blockOutputStart + ctx->zip->blockOutputLength,
                ctx->zip->blockOutput);
        for (int i = 1; i < n; ++i)
            for (int j = i; j > 0 && parts[j].start < parts[j - 1].start; --j) {
                Part t = parts[j];
                parts[j] = parts[j - 1];
                parts[j - 1] = t;
            }
        uint32_t cur = pos0;
        const uint32_t end = pos0 + count;
        for (int i = 0; i < n && cur < end; ++i)
            cur += CopyFromOutput(buf + (cur - pos0), cur, end - cur, parts[i].start, parts[i].length,
                                  parts[i].data);
        if (cur == end) {
            m->position = end;
            *deliveredOut = count;
            return 0;
        }
        const VfsZipDecodeState& block = ctx->zip->blockRecord.zip;
        if (valid() && chosen->zip.totalDecoded <= live.totalDecoded && live.totalDecoded <= cur) {
            // go on from the live state
        } else if (m->method != 6 && block.window && block.finished == 0 &&
                   chosen->zip.totalDecoded <= block.totalDecoded && block.totalDecoded <= cur) {
            ZipStateCopy(&live, &block);   // the block that ran past the read
        } else {
            ZipStateCopy(&live, &chosen->zip);
        }
        const uint32_t upTo = live.totalDecoded < cur ? live.totalDecoded : cur;
        delivered = upTo > pos0 ? upTo - pos0 : 0;
    } else if (!(valid() && chosen->zip.totalDecoded <= live.totalDecoded && live.totalDecoded <= pos0)) {
        ZipStateCopy(&live, &chosen->zip);
    }
    m->position = pos0 + delivered;
    *deliveredOut = delivered;

    if (!ResumeInput(archive, m, live.inputPosition, d->dataOffset))
        return (delivered && m->inputLeft == 0) ? 0 : VFS_E_DAMAGED_ARCHIVE;

    int result = 0;
    if (m->method == 8 || m->method == 9) {
        VfsZipState* zs = ctx->zip;
        VfsRestartPoint& block = zs->blockRecord;
        if (!block.zip.window) {
            block.zip.window = static_cast<uint8_t*>(vfsPlatform.allocate(kZipWindowSize));
            block.zip.finished = 1;
        }
        if (!zs->blockOutput)
            zs->blockOutput = static_cast<uint8_t*>(vfsPlatform.allocate(kBlockOutputSize));
        while (live.finished == 0 && delivered < count) {
            if (block.zip.window)
                ZipStateCopy(&block.zip, &live);
            uint16_t r;
            // A block can make more than blockOutput holds: the bytes past
            // it would be lost, so a request of that size or more takes the
            // block's output straight into the caller's buffer.
            if (zs->blockOutput && count - delivered < kBlockOutputSize) {
                // the whole block from the read's position on, then its part
                zs->blockOutputLength = 0;
                m->position = pos0 + delivered;
                uint32_t made = 0;
                r = DeflateDecodeBlock(archive, m, zs->blockOutput, kBlockOutputSize, &made, kBlockOutputSize);
                const uint32_t take = made < count - delivered ? made : count - delivered;
                std::memcpy(buf + delivered, zs->blockOutput, take);
                zs->blockOutputStart = pos0 + delivered;
                zs->blockOutputLength = r == 0 ? made : 0;
                delivered += take;
            } else {
                zs->blockOutputLength = 0;
                m->position = pos0 + delivered;
                r = DeflateDecodeBlock(archive, m, buf, count, &delivered, count);
            }
            if (r != 0) {
                result = VFS_E_DAMAGED_ARCHIVE;
                break;
            }
            ConsiderRestartZip(m);
        }
        if (result == 0 && ctx->subtype == kSubtypeGzip && live.totalDecoded >= m->size)
            result = GzipStreamEnd(ctx, m);   // the stream ends at the size, its trailer there
    } else if (m->method == 6) {
        while (live.phase != 0 && delivered < count) {
            const int32_t got = ExplodeStep(archive, m);
            if (got < 0)
                result = VFS_E_DAMAGED_ARCHIVE;
            if (got <= 0)
                break;
            delivered += CopyFromOutput(buf + delivered, pos0 + delivered, count - delivered,
                                        MemberPosition(live.windowStart), static_cast<uint32_t>(got), m->window);
            if (live.phase != 0)
                ConsiderRestartZip(m);
        }
    } else if (m->method == 1) {
        uint8_t* scratch = static_cast<uint8_t*>(vfsPlatform.allocate(kUnshrinkStepSize));
        if (!scratch)
            return VFS_E_OUT_OF_MEMORY;
        VfsRestartPoint* first = d->restartHead;
        bool stepped = false;
        while (live.phase != 0 && delivered < count) {
            ZipStateCopy(&first->zip, &live);
            stepped = true;
            const uint32_t before = live.totalDecoded;
            const int32_t got = UnshrinkStep(archive, m, scratch, kUnshrinkStepSize);
            if (got < 0)
                result = VFS_E_DAMAGED_ARCHIVE;
            if (got <= 0)
                break;
            delivered += CopyFromOutput(buf + delivered, pos0 + delivered, count - delivered, before,
                                        static_cast<uint32_t>(got), scratch);
            ConsiderRestartZip(m);
        }
        if (stepped) {
            // Resume at the start of the last step next time; the first
            // record goes back to the member's start.
            ZipStateCopy(&live, &first->zip);
            ZipStartState(&first->zip, d->dataOffset);
        }
        vfsPlatform.release(scratch);
    } else {
        result = VFS_E_DAMAGED_ARCHIVE;
    }
    m->position = pos0 + delivered;
    *deliveredOut = delivered;
    return result;
}

// The symbols of a window load through the method's operations.
struct LhaOpsSymbols {
    // lh2's tree grows with the decoded count, lzs and lz5 positions are
    // relative to the window position
    static constexpr bool kReadsProgress = true;
    const VfsLhaDecodeOps& ops;
    VfsHandle archive;
    VfsMember* m;
    VfsLhaState* live;
    uint16_t character() { return ops.decodeChar(archive, m, live); }
    uint16_t position() { return ops.decodePosition(archive, m, live); }
};

// Copies the pending match into window[w, dict) in runs up to the end of
// the window or of the source; a run that overlaps its source goes byte by
// byte, in order.
inline void LhaCopyMatch(VfsLhaState& live, uint8_t* window, uint32_t dict, uint32_t& w)
{
    const uint32_t mask = dict - 1;
    while (live.matchCopied < live.matchLength && w < dict) {
        const uint32_t src = live.matchSource & mask;
        uint32_t run = live.matchLength - live.matchCopied;
        if (run > dict - w)
            run = dict - w;
        if (run > dict - src)
            run = dict - src;
        if (src + run <= w || w + run <= src) {
            std::memcpy(window + w, window + src, run);
        } else {
            for (uint32_t i = 0; i < run; ++i)
                window[w + i] = window[src + i];
        }
        w += run;
        live.matchSource = (src + run) & mask;
        live.matchCopied += run;
    }
}

// Matches up to this length are copied in the symbol loop.
constexpr uint32_t kLhaShortMatch = 32;

// Decodes symbols into window[w, dict) until it is full, the member's size
// is reached or the error flag is set (a decode error: readFailed). Each
// symbol adds its length to both w and the decoded count, so one bound on w
// stands for both ends; only a match cut by the window's end counts more
// than it writes (the rest is written from the next load). w and the count
// are brought up to date after each symbol when the method reads them
// (Symbols::kReadsProgress), else once at the end.
template <class Symbols>
void LhaDecodeSymbols(Symbols& symbols, VfsMember* m, uint8_t* window, uint32_t dict, uint32_t& w)
{
    VfsLhaParams* lp = m->lhaParams;
    VfsLhaState& live = lp->liveState;
    if (w >= dict || live.charsDecoded >= m->size || lp->errorFlag)
        return;
    const uint32_t w0 = w;
    const uint32_t decoded0 = live.charsDecoded;
    const uint32_t toSize = m->size - decoded0;
    uint8_t* out = window + w;
    uint8_t* const end = window + (toSize < dict - w ? w + toSize : dict);
    uint32_t cut = 0;  // match bytes counted but left for the next load
    for (;;) {
        const uint16_t c = symbols.character();
        if (lp->errorFlag) {
            m->readFailed = 1;
            break;
        }
        if (c < 256) {
            *out++ = static_cast<uint8_t>(c);
        } else {
            const uint32_t length = static_cast<uint32_t>(c - lp->matchAdjust);
            const uint16_t p = symbols.position();
            if (lp->errorFlag) {
                m->readFailed = 1;
                break;
            }
            const uint32_t at = static_cast<uint32_t>(out - window);
            const uint32_t src = (at - p - 1) & (dict - 1);
            live.matchLength = length;
            if (length <= kLhaShortMatch && at + length <= dict && src + length <= dict) {
                // a short match that wraps neither end: copied here, words
                // (8 bytes, then 4) where the source is 8 or more bytes away
                // (behind, or ahead in the window's previous load), else
                // byte by byte in order
                const uint8_t* from = window + src;
                uint32_t n = length;
                if (src + 8 <= at || at + 8 <= src) {
                    for (; n >= 8; n -= 8, out += 8, from += 8) {
                        uint64_t v;
                        std::memcpy(&v, from, 8);
                        std::memcpy(out, &v, 8);
                    }
                    if (n >= 4) {
                        uint32_t v;
                        std::memcpy(&v, from, 4);
                        std::memcpy(out, &v, 4);
                        n -= 4;
                        out += 4;
                        from += 4;
                    }
                }
                for (; n; --n)
                    *out++ = *from++;
                live.matchSource = (src + length) & (dict - 1);
                live.matchCopied = length;
            } else {
                live.matchSource = src;
                live.matchCopied = 0;
                uint32_t to = at;
                LhaCopyMatch(live, window, dict, to);
                out = window + to;
                cut += length - (to - at);
            }
        }
        if (Symbols::kReadsProgress) {
            w = static_cast<uint32_t>(out - window);
            live.charsDecoded = decoded0 + (w - w0) + cut;
        }
        if (out >= end)
            break;
    }
    w = static_cast<uint32_t>(out - window);
    live.charsDecoded = decoded0 + (w - w0) + cut;
}

// The static methods' symbol loop as a function of its own, its decoder a
// local: the bit input's fields stay in registers or its own stack slots.
[[gnu::noinline]] uint32_t LhaDecodeStaticSymbols(VfsHandle archive, VfsMember* m, uint8_t* window, uint32_t dict,
                                                  uint32_t w)
{
    LhaStaticSymbols symbols(archive, m, &m->lhaParams->liveState);
    LhaDecodeSymbols(symbols, m, window, dict, w);
    return w;
}

// Decodes the next window load of an LHA member; returns its byte count.
uint32_t LhaDecodeWindow(VfsHandle archive, VfsMember* m)
{
    VfsLhaParams* lp = m->lhaParams;
    VfsLhaState& live = lp->liveState;
    if (live.phase == 0)
        return 0;
    if (m->method < 1 || m->method > 9) {
        m->readFailed = 1;
        return 0;
    }
    const VfsLhaDecodeOps& ops = LhaDecodeOps[m->method - 1];
    uint8_t* window = live.window;
    const uint32_t dict = lp->dictSize;
    if (live.phase == 1) {
        std::memset(window, 0x20, dict);
        ops.start(archive, m, &live);
    }
    lp->windowPosition = 0;
    live.windowStart = static_cast<int32_t>(live.totalDecoded);
    if (live.phase == 3)
        LhaCopyMatch(live, window, dict, lp->windowPosition);
    if (ops.decodeChar == LhaDecodeCharStatic) {
        // the static methods read no window position: it stays in a local
        lp->windowPosition = LhaDecodeStaticSymbols(archive, m, window, dict, lp->windowPosition);
    } else {
        LhaOpsSymbols symbols{ops, archive, m, &live};
        LhaDecodeSymbols(symbols, m, window, dict, lp->windowPosition);
    }
    const uint32_t w = lp->windowPosition;
    if (w == dict && !m->readFailed) {
        live.phase = live.matchCopied < live.matchLength ? 3 : 2;
        live.inputPosition = static_cast<uint32_t>(InputPosition(m));
        live.totalDecoded += dict;
        return dict;
    }
    live.totalDecoded += w;
    live.phase = 0;
    lp->errorFlag = 0;
    return w;
}

int LhaRead(VfsArchiveContext* ctx, VfsMember* m, uint8_t* buf, uint32_t count, uint32_t* deliveredOut)
{
    VfsLhaParams* lp = m->lhaParams;
    if (!lp || !lp->restartHead || !m->window || !m->inputBuffer)
        return VFS_E_DAMAGED_ARCHIVE;
    VfsLhaState& live = lp->liveState;
    const uint32_t pos0 = m->position;
    VfsRestartPoint* chosen = lp->restartHead;
    for (VfsRestartPoint* r = lp->restartHead; r; r = r->next)
        if (MemberPosition(r->lha.windowStart) <= static_cast<int64_t>(pos0))
            chosen = r;
    const int64_t liveStart = MemberPosition(live.windowStart);
    const bool keep = liveStart >= 0 && liveStart <= static_cast<int64_t>(pos0) &&
                      liveStart >= MemberPosition(chosen->lha.windowStart);
    if (!keep)
        LhaStateCopy(&live, &chosen->lha, lp);
    uint32_t delivered = CopyFromOutput(buf, pos0, count, MemberPosition(live.windowStart),
                                        live.totalDecoded - static_cast<uint32_t>(live.windowStart), live.window);
    int result = 0;
    if (delivered < count) {
        m->position = pos0 + delivered;
        if (!ResumeInput(ctx->archive, m, live.inputPosition, m->dataOffset)) {
            *deliveredOut = delivered;
            return (delivered && m->inputLeft == 0) ? 0 : VFS_E_DAMAGED_ARCHIVE;
        }
        while (live.phase != 0 && delivered < count) {
            const uint32_t got = LhaDecodeWindow(ctx->archive, m);
            if (m->readFailed) {
                result = VFS_E_DAMAGED_ARCHIVE;
                break;
            }
            delivered += CopyFromOutput(buf + delivered, pos0 + delivered, count - delivered,
                                        MemberPosition(live.windowStart), got, live.window);
            if (live.phase != 0)
                ConsiderRestartLha(m);
        }
    }
    m->position = pos0 + delivered;
    *deliveredOut = delivered;
    return result;
}

} // namespace

namespace {

int ReadRange(VfsArchiveContext* ctx, VfsMember* m, uint8_t* buf, uint32_t count, uint32_t* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    if (!ctx || !m || !bytesRead)
        return VFS_E_BAD_ARGUMENT;
    if (!m->isOpen)
        return VFS_E_INVALID_PARAMETER;
    // An empty member without packed data reads as empty.
    if (m->packedSize == 0 && m->size == 0)
        return 0;
    if (!buf)
        return VFS_E_BAD_ARGUMENT;
    if (ctx->damaged)
        return VFS_E_DAMAGED_ARCHIVE;
    if (count == 0 || m->position >= m->size)
        return 0;
    if (count > m->size - m->position)
        count = m->size - m->position;
    // Bytes below the size with no packed data to come from: damaged.
    if (m->packedSize == 0) {
        ctx->damaged = 1;
        return VFS_E_DAMAGED_ARCHIVE;
    }
    // What the read must deliver; fewer bytes below the size fail it.
    const uint32_t asked = count;
    // A stored member's data ends at its packed size, whatever its size
    // says: the bytes behind it belong to other records.
    if (!m->compressed) {
        const uint32_t left = m->position < m->packedSize ? m->packedSize - m->position : 0;
        if (count > left)
            count = left;
        if (count == 0) {
            ctx->damaged = 1;
            return VFS_E_DAMAGED_ARCHIVE;
        }
    }
    const bool zip = ctx->kind == kKindZip;
    if (zip && !ZipMethodSupported(m)) {
        ctx->damaged = 1;
        return VFS_E_NOT_SUPPORTED;
    }
    const uint32_t pos0 = m->position;
    VfsZipState* zs = ctx->zip;
    if (zip && zs && zs->wholeMemberBuffer && count == asked && zs->wholeMemberLength >= pos0 &&
        zs->wholeMemberLength - pos0 >= count) {
        std::memcpy(buf, zs->wholeMemberBuffer + pos0, count);
        m->position += count;
        *bytesRead = count;
        return 0;
    }
    // Stored data is read from the archive directly: a copy in the cache
    // would only cost time.
    const bool cached = m->compressed != 0;
    if (cached && CacheLookup(&m->memberCache, pos0, count, buf)) {
        m->position += count;
        *bytesRead = count;
        return 0;
    }
    uint32_t delivered = 0;
    int result;
    if (!m->compressed)
        result = StoredRead(ctx, m, buf, count, &delivered);
    else if (zip)
        result = ZipRead(ctx, m, buf, count, &delivered);
    else
        result = LhaRead(ctx, m, buf, count, &delivered);
    if (result == VFS_E_OUT_OF_MEMORY)
        return result;
    if (result == 0 && cached && !m->memberCache.disabled) {
        VfsDecoderBlock* d = m->decoder;
        const bool useHistory = zip && d && d->history && d->historyStart != -1 &&
                                (m->memberCache.full ? d->historyLength < delivered : d->historyLength > delivered);
        if (useHistory)
            CacheStore(&m->memberCache, static_cast<uint32_t>(d->historyStart), d->historyLength, d->history);
        else
            CacheStore(&m->memberCache, pos0, delivered, buf);
    }
    if (result != 0 || (delivered < asked && m->position < m->size)) {
        ctx->damaged = 1;
        return VFS_E_DAMAGED_ARCHIVE;
    }
    *bytesRead = delivered;
    return 0;
}

// Carries the CRC over the bytes a successful read delivered at pos0 that
// continue the in-order run from the start; once that run reaches the
// member's end the stored CRC is compared. Reads behind a skip leave the run
// where it is (a later read from its end goes on with it).
int CheckDelivered(VfsArchiveContext* ctx, VfsMember* m, const uint8_t* buf, uint32_t pos0, uint32_t* bytesRead)
{
    const bool lha = ctx->kind == kKindLha;
    if (lha ? !m->crc16Valid : !m->crc32Valid)
        return 0;
    const uint32_t n = *bytesRead;
    const uint32_t done = m->checkedUpTo;
    if (n != 0 && pos0 <= done && done - pos0 < n) {
        const uint8_t* p = buf + (done - pos0);
        const uint32_t k = n - (done - pos0);
        m->runningCrc = lha ? VfsCrc16(static_cast<uint16_t>(m->runningCrc), p, k) : VfsCrc32(m->runningCrc, p, k);
        m->checkedUpTo = done + k;
    }
    if (m->crcChecked || m->checkedUpTo < m->size)
        return 0;
    m->crcChecked = 1;
    if (m->runningCrc == (lha ? m->crc16 : m->crc32))
        return 0;
    *bytesRead = 0;
    ctx->damaged = 1;
    return VFS_E_DAMAGED_ARCHIVE;
}

} // namespace

int MemberRead(VfsArchiveContext* ctx, VfsMember* m, uint8_t* buf, uint32_t count, uint32_t* bytesRead)
{
    const uint32_t pos0 = m ? m->position : 0;
    const int result = ReadRange(ctx, m, buf, count, bytesRead);
    if (result != 0)
        return result;
    return CheckDelivered(ctx, m, buf, pos0, bytesRead);
}

int MemberSeek(VfsArchiveContext* ctx, VfsMember* m, int32_t offset, uint32_t origin)
{
    if (!ctx || !m)
        return VFS_E_BAD_ARGUMENT;
    if (!m->isOpen || m->size == 0)
        return VFS_E_INVALID_PARAMETER;
    int64_t base;
    switch (origin) {
    case 0: base = 0; break;
    case 1: base = m->position; break;
    case 2: base = m->size; break;
    default: return VFS_E_BAD_ARGUMENT;
    }
    const int64_t target = base + offset;
    if (target < 0 || target > m->size)
        return VFS_E_BAD_SEEK;
    m->position = static_cast<uint32_t>(target);
    return 0;
}

int MemberTell(VfsArchiveContext* ctx, VfsMember* m, uint32_t* position)
{
    if (!ctx || !m || !position)
        return VFS_E_BAD_ARGUMENT;
    if (!m->isOpen || m->size == 0)
        return VFS_E_INVALID_PARAMETER;
    *position = m->position;
    return 0;
}
