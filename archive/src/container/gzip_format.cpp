// Single-member gzip files as read.
#include "container.h"

namespace {

constexpr uint32_t kHeaderBuffer = 1024;

// Header bytes one at a time through a 1024-byte buffer.
struct ByteSource {
    VfsHandle h;
    uint8_t* buf;
    uint32_t have;
    uint32_t used;
    uint32_t consumed;   // absolute position of the next byte
    bool failed;

    int next()
    {
        if (failed)
            return -1;
        if (used == have) {
            uint32_t got = 0;
            if (!VfsRead(h, buf, kHeaderBuffer, &got) || got == 0) {
                failed = true;
                return -1;
            }
            have = got;
            used = 0;
        }
        ++consumed;
        return buf[used++];
    }
};

bool IsTgz(const char* ext)
{
    const char want[] = "tgz";
    for (int i = 0; i < 3; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i])
            return false;
    }
    return ext[3] == '\0';
}

// True when nothing but zero bytes (padding) follows the current position.
bool OnlyZerosFollow(VfsHandle h)
{
    uint8_t* buf = static_cast<uint8_t*>(vfsPlatform.allocate(kHeaderBuffer));
    bool zeros = buf != nullptr;
    for (uint32_t got = 0; zeros; ) {
        if (!VfsRead(h, buf, kHeaderBuffer, &got)) {
            zeros = false;
            break;
        }
        if (got == 0)
            break;
        for (uint32_t i = 0; i < got && zeros; ++i)
            zeros = buf[i] == 0;
    }
    VfsRelease(buf);
    return zeros;
}

// Whether the file's last 8 bytes can be taken as the member's trailer
// without decoding. A file that does not end in a zero byte has no zero
// padding. One that does is either a member whose size has a zero top byte
// (most members under 16 MiB) or a member behind zero padding, which moves
// the bytes that look like a trailer: they then claim no size at all, or
// one far below what the compressed data makes (a shift of whole bytes
// divides it by 256 or more). Producers expand data by an eighth at most
// (plus a few bytes of block headers); a claim below that is decoded rather
// than trusted. As deflate makes at most 1032 bytes of 1, a shift of 2 or 3
// bytes never passes; a shift of 1 passes only behind data of more than
// about 200:1 (or of 8 bytes at most), whose first read then finds the
// stream going on.
bool EndCanBeTrailer(const GzipHeaderInfo* info)
{
    const uint32_t size = info->size;
    if ((size >> 24) != 0)
        return true;
    if (size == 0)   // an empty member, or padding: decoding finds out
        return false;
    const int64_t packed = static_cast<int64_t>(info->archiveSize) - 8 - info->dataStart;
    return packed <= static_cast<int64_t>(size) + size / 4 + 8;
}

// Decodes blocks from the live state on until the final block is done.
// False on a decoding error, when the blocks make more than `outputLimit`
// bytes (a block stops soon after passing it) or when they pass the step
// limit; `steps` and `made` count what was done.
bool DecodeToStreamEnd(VfsHandle archive, VfsMember* m, uint32_t outputLimit, uint32_t stepLimit, uint32_t* steps,
                       uint32_t* made)
{
    VfsDecoderBlock* d = m->decoder;
    const VfsZipDecodeState& live = d->liveState;
    const uint32_t position = m->position;
    m->position = live.totalDecoded;   // every byte from here on counts
    d->stopAtLimit = 1;
    uint8_t none[1];
    bool ok = true;
    while (ok && live.finished == 0) {
        if (++*steps > stepLimit)
            ok = false;
        else
            ok = DeflateDecodeBlock(archive, m, none, outputLimit + 1, made, 0) == 0 && *made <= outputLimit;
    }
    d->stopAtLimit = 0;
    m->position = position;
    return ok;
}

// The trailer where the live state's stream has ended: its size must be the
// count decoded, and only zero bytes (padding) may follow it to the end of
// the file. Its CRC-32 goes to `crc`; where it lies is remembered, so that
// later checks read nothing.
bool TrailerAtStreamEnd(VfsArchiveContext* ctx, VfsMember* m, uint32_t* crc)
{
    const VfsZipDecodeState& live = m->decoder->liveState;
    // Whole bytes still in the bit buffer lie behind the stream.
    const uint32_t end = live.inputPosition - live.bitCount / 8;
    VfsZipState* zs = ctx->zip;
    if (zs->gzipTrailer != 0) {
        *crc = zs->gzipTrailerCrc;
        return end == zs->gzipTrailer;
    }
    const VfsHandle archive = ctx->archive;
    uint8_t trailer[8];
    if (static_cast<uint64_t>(end) + 8 > m->packedSize || !VfsSeek(archive, static_cast<int32_t>(end), 0) ||
        !VfsReadExact(archive, trailer, 8) || Le32(trailer + 4) != live.totalDecoded ||
        (end + 8 < m->packedSize && !OnlyZerosFollow(archive)))
        return false;
    *crc = zs->gzipTrailerCrc = Le32(trailer);
    zs->gzipTrailer = end;
    return true;
}

// Offset just past the last byte of [from, size) that is not zero, read
// backwards in blocks; `from` when there is none. False when a read fails.
bool EndOfNonZero(VfsHandle h, uint32_t from, uint32_t size, uint32_t* end)
{
    constexpr uint32_t kBlock = 16384;
    uint8_t* buf = static_cast<uint8_t*>(vfsPlatform.allocate(kBlock));
    bool ok = buf != nullptr;
    *end = from;
    for (uint32_t to = size; ok && to > from;) {
        const uint32_t n = to - from < kBlock ? to - from : kBlock;
        ok = VfsSeek(h, static_cast<int32_t>(to - n), 0) && VfsReadExact(h, buf, n);
        uint32_t i = n;
        while (ok && i > 0 && buf[i - 1] == 0)
            --i;
        if (ok && i > 0) {
            *end = to - n + i;
            break;
        }
        to -= n;
    }
    VfsRelease(buf);
    return ok;
}

// Where the end of the file cannot be the trailer: decodes the stream once
// (keeping none of its output) and takes the trailer where it ends. A
// stream that makes more than 2^24 bytes (a size whose top byte is not
// zero) is not decoded further: if the file is one member and zero padding,
// its trailer ends at the file's last byte that is not zero, and the reads
// check it where the stream ends. False when the stream does not decode,
// passes 32 bits, the listing budget or its step limit, is not followed by
// its trailer and padding, or no trailer fits that rule.
bool TakeTrailerAtStreamEnd(VfsArchiveContext* ctx, VfsMember* m)
{
    constexpr uint32_t kSizeTopByte = 1u << 24;
    VfsZipState* zs = ctx->zip;
    if (ZipMemberOpenData(ctx, m) != 0)
        return false;
    VfsDecoderBlock* d = m->decoder;
    VfsZipDecodeState& live = d->liveState;
    ZipStateCopy(&live, &zs->firstRestart.zip);
    m->position = 0;
    const uint64_t budget = kListingDecodeBudget - zs->listingDecoded;
    const uint32_t limit = budget < kSizeTopByte ? static_cast<uint32_t>(budget) : kSizeTopByte;
    uint32_t steps = 0, made = 0, crc = 0, size = 0;
    const bool started = InputSetPosition(ctx->archive, m, live.inputPosition, d->dataOffset) != 0;
    bool ok = started &&
              DecodeToStreamEnd(ctx->archive, m, limit, kListingStepBudget - zs->listingSteps, &steps, &made);
    if (ok) {
        ok = TrailerAtStreamEnd(ctx, m, &crc);
        size = live.totalDecoded;
    } else if (started && limit == kSizeTopByte && made > limit) {
        // The trailer must lie behind the compressed bytes decoded so far
        // (less the 4 the bit buffer may hold) and claim at least the bytes
        // they made.
        const uint32_t decodedTo = live.inputPosition - 4;
        uint32_t end = 0;
        uint8_t trailer[8] = {};
        ok = EndOfNonZero(ctx->archive, decodedTo, m->packedSize, &end) && end >= decodedTo + 8 &&
             VfsSeek(ctx->archive, static_cast<int32_t>(end - 8), 0) && VfsReadExact(ctx->archive, trailer, 8) &&
             Le32(trailer + 4) >= made;
        crc = Le32(trailer);
        size = Le32(trailer + 4);
    }
    zs->listingSteps += steps;
    zs->listingDecoded += made;
    if (ok) {
        m->size = size;
        m->crc32 = crc;
    }
    DecoderReset(ctx, d, false);
    m->position = 0;
    return ok;
}

} // namespace

void GzipNameFromArchive(char* out, VfsHandle archive, size_t capacity)
{
    if (!out || capacity == 0)
        return;
    out[0] = '\0';
    const char* full = VfsGetName(archive);
    if (!full)
        return;
    const char* base = std::strrchr(full, '\\');
    base = base ? base + 1 : full;
    const char* dot = std::strrchr(base, '.');
    if (!dot) {
        vfsPlatform.copy(out, base, capacity);
        return;
    }
    const size_t stem = static_cast<size_t>(dot - base);
    if (stem + 4 >= capacity)   // stem + "." + "tar" + NUL at most
        return;
    std::memcpy(out, base, stem);
    out[stem] = '\0';
    if (IsTgz(dot + 1))
        std::memcpy(out + stem, ".tar", 5);
}

int GzipIdentify(VfsHandle h, const uint8_t*, uint32_t, GzipHeaderInfo** out)
{
    if (!out)
        return 0;
    *out = nullptr;
    uint8_t* buf = static_cast<uint8_t*>(vfsPlatform.allocate(kHeaderBuffer));
    GzipHeaderInfo* info = VfsNewZeroed<GzipHeaderInfo>();
    auto fail = [&]() {
        VfsRelease(buf);
        VfsRelease(info);
        return 0;
    };
    if (!buf || !info || !VfsSeek(h, 0, 0))
        return fail();
    ByteSource src{h, buf, 0, 0, 0, false};
    const int m1 = src.next(), m2 = src.next();
    if (m1 != 0x1F || (m2 != 0x8B && m2 != 0x9E))
        return fail();
    const int method = src.next();
    const int flags = src.next();
    uint32_t time = 0;
    for (int i = 0; i < 4; ++i)
        time |= static_cast<uint32_t>(src.next() & 0xFF) << (8 * i);
    src.next();   // extra flags
    src.next();   // operating system
    if (flags & 0x04) {
        const int lo = src.next(), hi = src.next();
        const uint32_t length = static_cast<uint32_t>((lo & 0xFF) | ((hi & 0xFF) << 8));
        for (uint32_t i = 0; i < length && !src.failed; ++i)
            src.next();
    }
    bool named = false;
    if (flags & 0x08) {
        uint32_t length = 0;
        for (int c; (c = src.next()) > 0;) {
            if (length < sizeof info->name - 1)
                info->name[length] = static_cast<char>(c);
            ++length;
        }
        if (length >= 1 && length <= 258) {
            info->name[length] = '\0';
            named = true;
        }
    }
    if (flags & 0x10)
        while (src.next() > 0) {
        }
    if (flags & 0x02) {   // the header's CRC-16 ends the header
        src.next();
        src.next();
    }
    if (src.failed || method < 0 || flags < 0)
        return fail();
    if (!named) {
        std::memset(info->name, 0, sizeof info->name);
        GzipNameFromArchive(info->name, h, sizeof info->name);
    }
    info->method = static_cast<uint8_t>(method);
    info->flags = static_cast<uint8_t>(flags);
    info->time = time;
    info->dataStart = src.consumed;

    uint32_t end = 0;
    uint8_t trailer[8];
    if (!VfsSeek(h, -8, 2) || !VfsTell(h, &end) || !VfsReadExact(h, trailer, 8))
        return fail();
    info->archiveSize = end + 8;
    info->crc32 = Le32(trailer);
    info->size = Le32(trailer + 4);
    VfsRelease(buf);
    *out = info;
    return 1;
}

void GzipAddMember(VfsArchiveContext* ctx, GzipHeaderInfo* info)
{
    VfsZipState* zs = ctx->zip;
    VfsMember* m = zs->member;
    zs->archiveOffset = 0;
    vfsPlatform.copy(m->name, info->name, sizeof m->name);
    m->storedAttributes = 0;
    m->timeStamp = info->time;
    m->method = info->method;
    m->compressed = info->method > 0;
    m->encrypted = (info->flags & 0x20) ? 1 : 0;
    m->packedSize = info->archiveSize;
    m->size = info->size;
    m->crc32 = info->crc32;
    m->crc32Valid = 1;
    m->crc16Valid = 0;
    m->dataOffset = info->dataStart;
    m->position = 0;
    m->isOpen = 0;
    DecoderReset(ctx, m->decoder, false);
    m->next = nullptr;
    ctx->head = ctx->tail = m;
    // A deflated member whose file ends in its trailer is taken as it is;
    // the trailer is checked where the stream ends when a read gets there.
    const bool deflated = (m->method == 8 || m->method == 9) && !m->encrypted;
    if (deflated && !EndCanBeTrailer(info) && !TakeTrailerAtStreamEnd(ctx, m))
        ctx->damaged = 1;   // every read of the member fails
    VfsRelease(info);
    RestartParamsZip(m);
}

int GzipStreamEnd(VfsArchiveContext* ctx, VfsMember* m)
{
    const VfsZipDecodeState& live = m->decoder->liveState;
    uint32_t steps = 0, made = 0, crc = 0;
    // The stream must end at the member's size (blocks behind its last byte
    // may make no more), with the member's trailer there.
    if (live.totalDecoded != m->size ||
        (live.finished == 0 && !DecodeToStreamEnd(ctx->archive, m, 0, 0xFFFFFFFFu, &steps, &made)) ||
        !TrailerAtStreamEnd(ctx, m, &crc) || crc != m->crc32)
        return VFS_E_DAMAGED_ARCHIVE;
    return 0;
}
