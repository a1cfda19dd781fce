#include "exercise.h"

#include "memory_file.h"
#include "vfs_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace qvfuzz {
namespace {

// Bounds that keep one input fast whatever sizes it claims.
// bytes read straight through per member: mostly a short stretch, now and
// then far enough to pass the first restart points
const uint32_t kShortRead = 128u << 10;
const uint32_t kLongRead = 3u << 19;
const uint32_t kTotalLimit = 4u << 20;   // bytes read per input (one request may pass it)
const int kRandomReads = 16;
const uint32_t kMaxPiece = 4u << 20;     // largest request
const int kMaxDepth = 3;
const int kMaxMembers = 64;
const size_t kOracleCap = 64u << 20;     // zlib output kept per member

struct Random {
    uint64_t state;
    uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    // A request size: mostly small, now and then up to 64 KiB, rarely up to
    // kMaxPiece (past the block output a read keeps).
    uint32_t piece(uint32_t small)
    {
        const uint32_t kind = below(64);
        if (kind == 0)
            return 1 + below(kMaxPiece);
        return 1 + below(kind < 16 ? 65536 : small);
    }
    // A request from `pos` that ends at, or a byte before or after, the next
    // multiple of a window size (2 to 64 KiB): where decoders stop a window
    // load and the next read resumes them.
    uint32_t toWindowEnd(uint32_t pos)
    {
        const uint32_t window = 2048u << below(6);
        const uint32_t want = window - pos % window;
        const uint32_t shift = below(3);
        return shift == 0 && want > 1 ? want - 1 : shift == 2 ? want + 1 : want;
    }
};

// What the host's zlib makes of a deflated ZIP member of the input (at most
// kOracleCap bytes): the independent oracle of the library's inflate on the
// whole read path.
using Expected = Reference;

bool zlibInflate(const uint8_t* in, size_t size, Expected& out)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK)
        abort();
    // A distance that reaches before the member's first byte reads zero
    // bytes in the library: zlib gets a dictionary of zeros for it.
    static const uint8_t zeros[32768] = {};
    if (inflateSetDictionary(&z, zeros, sizeof zeros) != Z_OK)
        abort();
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(size);
    static uint8_t chunk[1 << 16];
    int r;
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        r = inflate(&z, Z_NO_FLUSH);
        out.bytes.insert(out.bytes.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (r == Z_OK && out.bytes.size() < kOracleCap);
    out.ended = r == Z_STREAM_END;
    // at the stream's end, or where the input ends inside it (a code the
    // library rejects or takes otherwise is no stop of the library's)
    out.stopped = r == Z_STREAM_END || (r == Z_BUF_ERROR && z.avail_in == 0);
    inflateEnd(&z);
    return out.ended;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

// Per central-directory entry, in listing order, of a plain ZIP input (its
// central directory right before the end record): zlib's result for
// deflated entries. `sound` counts the leading entries whose listing cannot
// mark the archive damaged (not deflated, or decoded by zlib to their end),
// for which a failing read is a finding.
struct ZipOracle {
    std::vector<Expected> entries;
    size_t sound = 0;
};

void zipOracle(const uint8_t* data, size_t size, ZipOracle& o)
{
    if (size < 100 || data[0] != 'P' || data[1] != 'K')
        return;
    size_t end = size - 22;
    const size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    while (le32(data + end) != 0x06054B50) {
        if (end == lowest)
            return;
        --end;
    }
    const uint32_t count = le16(data + end + 10);
    const uint32_t centralSize = le32(data + end + 12);
    const uint32_t central = le32(data + end + 16);
    if (static_cast<uint64_t>(central) + centralSize != end)
        return;
    size_t at = central;
    bool sound = true;
    for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(kMaxMembers); ++i) {
        if (at + 46 > end || le32(data + at) != 0x02014B50)
            return;
        const uint16_t flags = le16(data + at + 8), method = le16(data + at + 10);
        const uint32_t packed = le32(data + at + 20), local = le32(data + at + 42);
        const size_t next = at + 46 + le16(data + at + 28) + le16(data + at + 30) + le16(data + at + 32);
        o.entries.emplace_back();
        Expected& e = o.entries.back();
        if (method == 8 && !(flags & 1) && static_cast<uint64_t>(local) + 30 <= central &&
            le32(data + local) == 0x04034B50) {
            const uint64_t start = static_cast<uint64_t>(local) + 30 + le16(data + local + 26) + le16(data + local + 28);
            // the library's data ends where the local record says unless
            // a data descriptor follows: zlib is given the same bytes
            const bool samePacked = (le16(data + local + 6) & 8) || le32(data + local + 18) == packed;
            if (start + packed <= size && samePacked) {
                e.known = true;
                zlibInflate(data + start, packed, e);
                // a read to the end compares the local CRC (the central one
                // with a data descriptor); records that disagree fail the open
                const uint32_t stored = le32(data + at + 16);
                const uint32_t localCrc = (le16(data + local + 6) & 8) ? stored : le32(data + local + 14);
                const uint32_t made = static_cast<uint32_t>(
                    crc32(0, e.bytes.data(), static_cast<uInt>(e.bytes.size())));
                e.crcAgrees = e.ended && stored == localCrc && made == stored;
                e.givesSize = e.crcAgrees && le32(data + at + 24) <= e.bytes.size();
            }
        }
        if (method == 8 || method == 9)
            sound = sound && e.known && e.crcAgrees;
        if (sound)
            o.sound = i + 1;
        at = next;
    }
}

struct Walk {
    Random random;
    uint32_t totalRead = 0;
    std::vector<MemberRead>* reads = nullptr;
    bool randomFirst = false;
    bool readFailed = false;     // a read failed: the archive may be marked damaged
    const uint8_t* input = nullptr;
    size_t inputSize = 0;
    const Reference* firstMember = nullptr;
};

// The oracle of one member: what the reference decoder made of it, and
// whether every read of it must succeed as far as the reference decoded.
struct MemberOracle {
    const Expected* expected = nullptr;
    bool mustRead = false;
    // the stored CRC of the listing: a read to the member's end that succeeds
    // must have delivered bytes of that CRC
    bool crcKnown = false;
    bool crc16 = false;
    uint32_t crc = 0;
};

uint16_t Crc16(const uint8_t* p, size_t n)
{
    uint32_t c = 0;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    }
    return static_cast<uint16_t>(c);
}

// Reads up to `want` bytes at `pos` of a member of `size` bytes; false on a
// failed read. A read that succeeds gives all it was asked below the size:
// one that ends short of the size is a finding.
bool readSome(VfsHandle h, uint8_t* out, uint32_t want, uint32_t* got, uint32_t pos, uint32_t size)
{
    *got = 0;
    uint32_t n = 0;
    if (!VfsRead(h, out, static_cast<int32_t>(want), &n))
        return false;
    if (n > want)
        Fail("read returned more than asked", n, want);
    if (n < want && pos < size && n < size - pos)
        Fail("a read succeeded short of the member's size", pos + n, size);
    *got = n;
    return true;
}

// The first index below n where a and b differ, or n.
size_t firstDifference(const uint8_t* a, const uint8_t* b, size_t n)
{
    if (n == 0 || memcmp(a, b, n) == 0)
        return n;
    size_t k = 0;
    while (a[k] == b[k])
        ++k;
    return k;
}

// Compares the bytes a read delivered at `pos` with the reference's; where
// the reference stopped short, the read must not have gone past its bytes.
void checkExpected(const MemberOracle& o, uint32_t pos, const uint8_t* got, uint32_t n, const char* what)
{
    if (!o.expected || n == 0)
        return;
    const std::vector<uint8_t>& e = o.expected->bytes;
    if (o.expected->stopped && static_cast<uint64_t>(pos) + n > e.size()) {
        const std::vector<uint8_t>& b = o.expected->beyond;
        const size_t from = std::max<size_t>(pos, e.size());
        const size_t end = static_cast<size_t>(pos) + n;
        if (end > b.size() || memcmp(got + (from - pos), b.data() + from, end - from) != 0)
            Fail("a read succeeds past where the reference decoder stopped", pos + n, static_cast<uint32_t>(e.size()));
    }
    if (pos >= e.size() || !o.expected->sameBytes)
        return;
    const size_t common = std::min<size_t>(n, e.size() - pos);
    const size_t k = firstDifference(got, e.data() + pos, common);
    if (k < common)
        Fail(what, static_cast<uint32_t>(pos + k), static_cast<uint32_t>(e.size()));
}

// True when the reference decoded what a read of n bytes at pos of a member
// of `size` bytes asks for (a read stops at the member's end) and the
// member's reads must succeed.
bool referenceCovers(const MemberOracle& o, uint32_t pos, uint32_t n, uint32_t size)
{
    if (!o.mustRead || !o.expected->crcAgrees)
        return false;
    const uint64_t made = o.expected->bytes.size();
    // (where the reference gives the member's size, a listed size that
    // differs from it is no end of the member's reads)
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(pos) + n, o.expected->givesSize ? made : size);
    return end <= made;
}

struct RandomReads {
    uint32_t reach = 0;      // end of the furthest request that succeeded
    uint32_t failEnd = 0;    // end of the request that failed, 0 when none did
};

// Reads at random positions of [0, span]; with `known` bytes of a straight
// read, what each read gives must match them. Stops at the first failure.
RandomReads randomReads(Walk& w, VfsHandle h, uint32_t size, const std::vector<uint8_t>& whole, bool complete,
                        uint32_t span, int reads, const MemberOracle& o, std::vector<uint8_t>& piece)
{
    RandomReads result;
    const uint32_t known = static_cast<uint32_t>(whole.size());
    for (int i = 0; i < reads && w.totalRead < kTotalLimit; ++i) {
        uint32_t pos = w.random.below(span + 1);
        // one read starts just before where the reference stopped: the
        // bytes behind that point are no decoder's to give
        if (i == 1 && o.expected && o.expected->stopped) {
            const uint32_t stop = static_cast<uint32_t>(std::min<size_t>(o.expected->bytes.size(), size));
            pos = stop - w.random.below(std::min<uint32_t>(stop, 300) + 1);
        }
        bool placed;
        switch (w.random.below(3)) {
        case 0: placed = VfsSeek(h, static_cast<int32_t>(pos), VFS_SEEK_SET); break;
        case 1: {
            uint32_t now = 0;
            placed = VfsTell(h, &now) &&
                     VfsSeek(h, static_cast<int32_t>(static_cast<int64_t>(pos) - now), VFS_SEEK_CUR);
            break;
        }
        default:
            placed = pos <= size &&
                     VfsSeek(h, static_cast<int32_t>(-static_cast<int64_t>(size - pos)), VFS_SEEK_END);
            break;
        }
        if (!placed)
            continue;
        uint32_t at = 0;
        if (VfsTell(h, &at) && at != pos)
            Fail("position after a seek", at, pos);
        // zlib checks every byte of a deflated member: one large request
        const uint32_t want = o.expected && i == 0 ? 1 + w.random.below(kMaxPiece) : w.random.piece(512);
        uint32_t got = 0;
        if (!readSome(h, piece.data(), want, &got, pos, size)) {
            w.readFailed = true;
            const uint64_t end = static_cast<uint64_t>(pos) + want;
            // the straight read went through these bytes without failing
            if (complete || end <= known)
                Fail("random read fails where the straight read succeeded", pos, known);
            if (referenceCovers(o, pos, want, size))
                Fail("random read fails where the reference decodes", pos, want);
            result.failEnd = static_cast<uint32_t>(end < 0xFFFFFFFFu ? end : 0xFFFFFFFFu);
            break;
        }
        w.totalRead += got;
        if (got && static_cast<uint64_t>(pos) + want > result.reach)
            result.reach = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(pos) + want, 0xFFFFFFFFu));
        if (pos < known) {
            const size_t common = std::min<size_t>(got, known - pos);
            const size_t k = firstDifference(piece.data(), whole.data() + pos, common);
            if (k < common)
                Fail("random read differs from the straight read at", static_cast<uint32_t>(pos + k), known);
        }
        checkExpected(o, pos, piece.data(), got, "random read differs from the reference at");
    }
    return result;
}

uintptr_t skipIdentification(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t)
{
    return 0;
}

// While it lives, objects open without identification (whose read of their
// first bytes decodes a member's first window load before any read of the
// caller's): a member open starts from its first state, with an empty cache.
class NoIdentification {
public:
    NoIdentification() : previous_(vfsNotifyHook) { vfsNotifyHook = skipIdentification; }
    ~NoIdentification() { vfsNotifyHook = previous_; }
    NoIdentification(const NoIdentification&) = delete;
    NoIdentification& operator=(const NoIdentification&) = delete;

private:
    VfsNotifyHook previous_;
};

// A member whose reads must succeed, read again from its start in pieces of
// 2 KiB: every read ends at a multiple of each window size (2 to 64 KiB),
// where a decoder stops a window load, and the next read resumes it there
// (with every packed byte taken when the last match crosses the member's
// last window end). Each read must succeed with the reference's bytes.
// The member is opened afresh for it, without identification (whose reads
// would fill the member's cache, which serves a read again without decoding).
void windowEndReads(Walk& w, VfsHandle parent, const char* name, const MemberOracle& o)
{
    if (!o.expected || !o.mustRead || !o.expected->crcAgrees)
        return;
    VfsOpenInfo info;
    VfsHandle h = 0;
    uint32_t size = 0;
    int opened;
    {
        NoIdentification plain;
        opened = VfsOpenA(&h, parent, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info);
    }
    if (!opened)
        Fail("a member whose reads must succeed does not open again", VfsGetLastError(), 0);
    static std::vector<uint8_t> piece(2048);
    if (!VfsGetSize(h, &size))
        Fail("a member whose reads must succeed has no size", VfsGetLastError(), 0);
    const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(size, o.expected->bytes.size()));
    for (uint32_t pos = 0; pos < limit && w.totalRead < kTotalLimit;) {
        uint32_t got = 0;
        if (!readSome(h, piece.data(), 2048, &got, pos, size))
            Fail("a read that ends at a window's end fails where the reference decodes", pos, size);
        checkExpected(o, pos, piece.data(), got, "a read that ends at a window's end differs from the reference at");
        w.totalRead += got;
        pos += got;
    }
    VfsClose(h);
}

void readMember(Walk& w, VfsHandle h, const MemberOracle& o)
{
    uint32_t size = 0;
    if (!VfsGetSize(h, &size))
        return;
    // A member that the reference decodes to its end with the stored CRC, to
    // its recorded size or further, has the size of what it decoded.
    if (o.mustRead && o.expected && o.expected->givesSize && size != o.expected->bytes.size())
        Fail("the member's size differs from what the reference decodes", size,
             static_cast<uint32_t>(o.expected->bytes.size()));
    static std::vector<uint8_t> piece(kMaxPiece + 1);
    const bool longRead = w.random.below(8) == 0;
    const int reads = longRead ? kRandomReads / 4 : kRandomReads;
    const uint32_t most = longRead ? kLongRead : kShortRead;
    const uint32_t limit = size < most ? size : most;
    std::vector<uint8_t> whole;

    // Second order: random positions first, then the straight read from 0.
    RandomReads early;
    if (w.randomFirst) {
        early = randomReads(w, h, size, whole, false, limit, reads, o, piece);
        if (!VfsSeek(h, 0, VFS_SEEK_SET) && size)
            early.failEnd = early.failEnd ? early.failEnd : 1;
    }

    // Straight through, in pieces of changing size.
    bool complete = false;
    bool failed = false;
    uint32_t failEnd = 0;
    while (whole.size() < limit && w.totalRead < kTotalLimit) {
        const uint32_t got0 = static_cast<uint32_t>(whole.size());
        const uint32_t want = w.random.below(4) == 0 ? w.random.toWindowEnd(got0) : w.random.piece(4096);
        uint32_t got = 0;
        if (!readSome(h, piece.data(), want, &got, got0, size)) {
            failed = true;
            w.readFailed = true;
            failEnd = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(got0) + want, 0xFFFFFFFFu));
            if (referenceCovers(o, got0, want, size) && !early.failEnd)
                Fail("straight read fails where the reference decodes", got0, want);
            break;
        }
        w.totalRead += got;
        if (got == 0) {
            complete = true;
            break;
        }
        checkExpected(o, got0, piece.data(), got, "straight read differs from the reference at");
        whole.insert(whole.end(), piece.data(), piece.data() + got);
        uint32_t at = 0;
        if (VfsTell(h, &at) && at != got0 + got)
            Fail("position after a read", at, got0 + got);
    }
    // All bytes read: one read more finds the end (a member of size 0 gets
    // its only read here), or fails where the stored CRC disagrees.
    if (!failed && !complete && whole.size() == size) {
        uint32_t got = 0;
        if (!readSome(h, piece.data(), 1, &got, size, size)) {
            failed = true;
            w.readFailed = true;
            failEnd = size + (size < 0xFFFFFFFFu ? 1 : 0);
        } else if (got == 0) {
            complete = true;
        } else {
            Fail("read past the member's size", got, size);
        }
    }
    // Random reads that went further than where the straight read failed
    // decoded what the straight read could not.
    // (Unless the failing request reached the member's end, where the read
    // compares the stored CRC: random reads that skipped bytes compare none.)
    if (failed && !early.failEnd && early.reach >= failEnd && !(o.crcKnown && failEnd >= size))
        Fail("straight read fails where a random read succeeded", failEnd, early.reach);
    // A success to the end is a success of the stored CRC.
    if (!failed && o.crcKnown && whole.size() == size) {
        const uint32_t made =
            o.crc16 ? Crc16(whole.data(), whole.size())
                    : static_cast<uint32_t>(crc32(0, whole.data(), static_cast<uInt>(whole.size())));
        if (made != o.crc)
            Fail("a member read to its end disagrees with its stored CRC", made, o.crc);
    }
    if (w.reads) {
        w.reads->push_back(MemberRead{complete ? MemberRead::kComplete : failed ? MemberRead::kFailed
                                                                                  : MemberRead::kStopped,
                                      whole, early.failEnd});
    }
    // A member never ends as a success before its size: the read that comes
    // short fails (the archive is damaged).
    if (complete && whole.size() < size)
        Fail("member ended before its size", static_cast<uint32_t>(whole.size()), size);
    if (complete && o.expected && o.expected->ended && whole.size() < o.expected->bytes.size() &&
        whole.size() < size)
        Fail("member ended before the reference's end", static_cast<uint32_t>(whole.size()), size);

    // At random positions: what a read gives must match the straight pass,
    // and the reference's output as far as it decoded the member.
    uint32_t span = whole.empty() ? size : static_cast<uint32_t>(whole.size());
    if (o.expected)
        span = std::max<uint32_t>(span, std::min<uint32_t>(size, static_cast<uint32_t>(o.expected->bytes.size())));
    if (!w.randomFirst && !failed)
        randomReads(w, h, size, whole, complete, span, reads, o, piece);
}

void walkObject(Walk& w, VfsHandle parent, const char* name, int depth,
                const MemberOracle& oracle = MemberOracle())
{
    VfsOpenInfo info;
    VfsHandle h = 0;
    if (!VfsOpenA(&h, parent, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info))
        return;
    if (parent != 0) {
        readMember(w, h, oracle);
        if (oracle.mustRead && !w.readFailed) {
            VfsClose(h);
            windowEndReads(w, parent, name, oracle);
            if (!VfsOpenA(&h, parent, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info))
                Fail("a member whose reads must succeed does not open again", VfsGetLastError(), 0);
        }
    }
    if (info.isArchive && depth < kMaxDepth) {
        // zlib's view of the input's own deflated members
        ZipOracle zip;
        if (depth == 0 && info.typeId == VFS_TYPE_PKZIP)
            zipOracle(w.input, w.inputSize, zip);
        VfsFindData found;
        memset(&found, 0, sizeof found);
        VfsFindHandle f = 0;
        int members = 0;
        if (VfsFindFirst(&f, h, &found)) {
            do {
                if (memchr(found.name, 0, sizeof found.name) == nullptr)
                    Fail("listed name without an end", 0, 0);
                MemberOracle o;
                if (found.validMask & 16) {
                    o.crcKnown = true;
                    o.crc = found.crc32;
                } else if (found.validMask & 32) {
                    o.crcKnown = o.crc16 = true;
                    o.crc = found.crc16;
                }
                if (depth == 0 && members == 0 && w.firstMember && w.firstMember->known) {
                    o.expected = w.firstMember;
                    o.mustRead = w.firstMember->crcAgrees && !w.readFailed;
                } else if (static_cast<size_t>(members) < zip.entries.size() && zip.entries[members].known) {
                    o.expected = &zip.entries[members];
                    o.mustRead = static_cast<size_t>(members) < zip.sound && !w.readFailed;
                }
                if (!found.isDirectory && found.name[0])
                    walkObject(w, h, found.name, depth + 1, o);
                memset(&found, 0x5A, sizeof found);
            } while (++members < kMaxMembers && VfsFindNext(f, &found));
            VfsFindClose(f);
        }
    }
    char path[VFS_PATH_SIZE];
    if (VfsGetFullPath(h, path) && memchr(path, 0, sizeof path) == nullptr)
        Fail("full path without an end", 0, 0);
    const char* stored = VfsGetName(h);
    if (!stored || strlen(stored) >= VFS_NAME_SIZE)
        Fail("stored name", 0, 0);
    if (!VfsClose(h))
        Fail("close failed", VfsGetLastError(), 0);
}

// The first member of an archive object that opens, with its listing left
// where it found it; 0 when none does.
VfsHandle firstMember(VfsHandle archive, VfsFindHandle* f, VfsFindData* found, bool* listing)
{
    VfsOpenInfo info;
    VfsHandle member = 0;
    memset(found, 0, sizeof *found);
    *listing = VfsFindFirst(f, archive, found) != 0;
    for (int i = 0; *listing && i < kMaxMembers; ++i) {
        if (!found->isDirectory && found->name[0] &&
            VfsOpenA(&member, archive, found->name, 0, 0, VFS_SHARE_ALL, 0, 0, &info))
            return member;
        *listing = VfsFindNext(*f, found) != 0;
    }
    return 0;
}

// A handle that must be stale: every call fails with 21 (20 when it was
// marked damaged before), and the close succeeds.
void expectStale(VfsHandle member, bool damaged, const char* what)
{
    uint8_t b[64];
    uint32_t got = 0;
    if (VfsRead(member, b, sizeof b, &got))
        Fail(what, member, got);
    const uint32_t code = VfsGetLastError();
    if (code != VFS_E_BAD_HANDLE && !(damaged && code == VFS_E_DAMAGED_ARCHIVE))
        Fail(what, member, code);
    if (VfsGetSize(member, &got) || VfsGetLastError() != VFS_E_BAD_HANDLE)
        Fail(what, member, VfsGetLastError());
}

// Calls in an order a careless caller might use, over two archive objects
// of the input: the listing goes on while a member is open (a ZIP member is
// then stale), the first archive is closed before its member and listing,
// the stale handles are used and closed, and the second archive's member
// reads the same bytes throughout.
void careless(Walk& w, const char* name)
{
    VfsOpenInfo info;
    VfsHandle a = 0, b = 0;
    if (!VfsOpenA(&a, 0, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info))
        return;
    if (!info.isArchive) {
        VfsClose(a);
        return;
    }
    const bool zip = info.typeId == VFS_TYPE_PKZIP;
    VfsFindData found;
    VfsFindHandle fa = 0, fb = 0;
    bool listing = false;
    const VfsHandle ma = firstMember(a, &fa, &found, &listing);
    uint8_t buffer[512];
    uint32_t got = 0;
    bool damaged = false;
    if (ma && !VfsRead(ma, buffer, static_cast<int32_t>(1 + w.random.below(sizeof buffer)), &got))
        damaged = true;
    bool stale = false;
    if (listing && VfsFindNext(fa, &found) && ma && zip) {
        expectStale(ma, damaged, "member read after the listing moved its record on");
        stale = true;
    }

    VfsFindData other;
    VfsHandle mb = 0;
    uint8_t before[512], after[512];
    uint32_t gotBefore = 0, gotAfter = 0;
    bool readBefore = false;
    if (VfsOpenA(&b, 0, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info) && info.isArchive) {
        mb = firstMember(b, &fb, &other, &listing);
        // (an empty member has no position to seek back to)
        readBefore = mb && VfsRead(mb, before, sizeof before, &gotBefore) && gotBefore > 0;
    }
    VfsClose(a);
    if (ma && !stale)
        expectStale(ma, damaged, "member read after its archive was closed");
    if (fa && (VfsFindNext(fa, &found) || VfsGetLastError() != VFS_E_BAD_HANDLE))
        Fail("listing after its archive was closed", fa, VfsGetLastError());
    // a third archive object takes the freed object slot
    VfsHandle c = 0;
    VfsOpenA(&c, 0, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info);
    if (ma) {
        expectStale(ma, damaged, "member read after another archive took its slot");
        if (!VfsClose(ma))
            Fail("close of a member whose archive was closed", ma, VfsGetLastError());
    }
    if (fa)
        VfsFindClose(fa);
    if (mb && readBefore) {
        if (!VfsSeek(mb, 0, VFS_SEEK_SET) || !VfsRead(mb, after, sizeof after, &gotAfter))
            Fail("member of the second archive after the first closed", mb, VfsGetLastError());
        if (gotAfter != gotBefore || memcmp(before, after, gotBefore) != 0)
            Fail("member of the second archive reads other bytes", gotBefore, gotAfter);
    }
    if (mb)
        VfsClose(mb);
    if (fb)
        VfsFindClose(fb);
    for (VfsHandle h : {c, b})
        if (h)
            VfsClose(h);
}

} // namespace

Session::Session()
{
    if (!VfsInitialize(0))
        Fail("initialize failed", VfsGetLastError(), 0);
}

Session::~Session()
{
    if (!VfsFinalize())
        Fail("finalize failed", VfsGetLastError(), 0);
}

uint64_t SeedOf(const uint8_t* data, size_t size)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

void ExerciseInput(const char* name, const uint8_t* data, size_t size, std::vector<MemberRead>* reads,
                   uint64_t seed, bool randomFirst, const Reference* firstMember)
{
    static const uint8_t empty[1] = {0};
    Session session;
    VfsMemoryFileSet(name, size ? data : empty, static_cast<uint32_t>(size));
    Walk w;
    w.random.state = seed ? seed : SeedOf(data, size);
    w.reads = reads;
    w.randomFirst = randomFirst;
    w.input = size ? data : empty;
    w.inputSize = size;
    w.firstMember = firstMember;
    walkObject(w, 0, name, 0);
    if (w.random.below(4) == 0)
        careless(w, name);
    VfsMemoryFileSet(name, nullptr, 0);
}

namespace {

// The first member of an archive held in memory, opened with the given open
// options; everything is closed and the file forgotten at the end.
struct FirstMember {
    const char* name;
    uint32_t options;
    VfsOpenInfo info;
    VfsHandle a = 0, m = 0;
    VfsFindData found;
    VfsFindHandle f = 0;
    uint32_t size = 0;

    FirstMember(const char* n, const uint8_t* data, size_t length, uint32_t o) : name(n), options(o)
    {
        VfsMemoryFileSet(name, data, static_cast<uint32_t>(length));
    }
    ~FirstMember()
    {
        if (m)
            VfsClose(m);
        if (f)
            VfsFindClose(f);
        if (a)
            VfsClose(a);
        VfsMemoryFileSet(name, nullptr, 0);
    }
    bool plainMember = false;   // the member opens without identification

    bool open()
    {
        if (!VfsOpenA(&a, 0, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info) || !info.isArchive ||
            !VfsFindFirst(&f, a, &found))
            return false;
        int opened;
        if (plainMember) {
            NoIdentification plain;
            opened = VfsOpenA(&m, a, found.name, 0, 0, VFS_SHARE_ALL, options, 0, &info);
        } else {
            opened = VfsOpenA(&m, a, found.name, 0, 0, VFS_SHARE_ALL, options, 0, &info);
        }
        return opened && VfsGetSize(m, &size);
    }
    // The member's last byte, read after a reopen and a seek: a read that
    // skipped bytes compares no CRC.
    bool lastByte(uint8_t* to)
    {
        uint32_t got = 0;
        return size > 0 && VfsClose(m) && (m = 0, VfsOpenA(&m, a, found.name, 0, 0, VFS_SHARE_ALL, options, 0, &info)) &&
               VfsSeek(m, static_cast<int32_t>(size - 1), VFS_SEEK_SET) && VfsRead(m, to, 1, &got) && got == 1;
    }
};

} // namespace

bool MemberContent(const char* name, const uint8_t* data, size_t size, uint32_t cap, std::vector<uint8_t>& out)
{
    out.clear();
    Session session;
    FirstMember first(name, data, size, 0);
    if (!first.open() || first.size > cap)
        return false;
    const uint32_t memberSize = first.size;
    out.resize(memberSize);
    uint32_t got = 0;
    return memberSize == 0 ||
           (VfsRead(first.m, out.data(), static_cast<int32_t>(memberSize - 1), &got) && got == memberSize - 1 &&
            first.lastByte(out.data() + memberSize - 1));
}

void MemberPrefix(const char* name, const uint8_t* data, size_t size, uint32_t cap, std::vector<uint8_t>& out)
{
    out.clear();
    Session session;
    FirstMember first(name, data, size, 1);
    if (!first.open())
        return;
    const uint32_t memberSize = first.size;
    // The straight reads stop one byte before the member's end. The read
    // that reaches the end compares the stored CRC, and the caller's
    // archive carries none that counts (the LHA target's has a CRC of 0
    // over data that differs from the member's): that read failed, the
    // prefix lost its whole last piece, and a member that its own data
    // decodes to the end looked as if its tail were no decoder's to
    // give. The last byte comes after a reopen and a skip, which compare
    // no CRC (as in MemberContent).
    static uint8_t piece[1 << 16];
    uint32_t got = 0;
    const uint32_t straight = memberSize == 0 ? 0 : std::min(memberSize - 1, cap);
    while (out.size() < straight) {
        const uint32_t want = std::min<uint32_t>(sizeof piece, straight - static_cast<uint32_t>(out.size()));
        if (!VfsRead(first.m, piece, static_cast<int32_t>(want), &got) || got == 0)
            break;
        out.insert(out.end(), piece, piece + got);
    }
    if (memberSize > 0 && out.size() == memberSize - 1 && memberSize <= cap && first.lastByte(piece))
        out.push_back(piece[0]);
}

bool MemberReadsInOnePiece(const char* name, const uint8_t* data, size_t size, const std::vector<uint8_t>& expected)
{
    Session session;
    FirstMember first(name, data, size, 0);
    first.plainMember = true;
    if (!first.open() || first.size != expected.size())
        return false;
    std::vector<uint8_t> out(expected.size() + 1);
    uint32_t got = 0;
    return VfsRead(first.m, out.data(), static_cast<int32_t>(out.size()), &got) && got == expected.size() &&
           std::equal(expected.begin(), expected.end(), out.begin());
}

uint16_t LhaCrc16(const uint8_t* data, size_t size)
{
    return Crc16(data, size);
}

void CompareReads(const std::vector<MemberRead>& a, const std::vector<MemberRead>& b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const MemberRead& x = a[i];
        const MemberRead& y = b[i];
        const uint32_t index = static_cast<uint32_t>(i);
        if ((x.status == MemberRead::kComplete && y.status == MemberRead::kFailed) ||
            (x.status == MemberRead::kFailed && y.status == MemberRead::kComplete))
            Fail("a member read to its end in one run fails in the other", index, x.status);
        // A read fails only on damage in what it decodes, which lies before
        // the end of the failing request: the other run cannot have read
        // further than that request reached.
        // Random reads made first: one that failed must lie past what the
        // other run read; the straight read after it is not compared.
        for (const MemberRead* r : {&x, &y}) {
            const MemberRead& o = r == &x ? y : x;
            if (r->randomFailEnd && !o.randomFailEnd &&
                (o.status == MemberRead::kComplete || r->randomFailEnd <= o.bytes.size()))
                Fail("a random read fails where the other run read on", index, r->randomFailEnd);
        }
        if (x.randomFailEnd || y.randomFailEnd)
            continue;
        if ((x.status == MemberRead::kFailed && y.bytes.size() > x.bytes.size() + kMaxPiece) ||
            (y.status == MemberRead::kFailed && x.bytes.size() > y.bytes.size() + kMaxPiece))
            Fail("a member read fails in one run where the other read on", index,
                 static_cast<uint32_t>(x.bytes.size()));
        if (x.status == MemberRead::kComplete && y.status == MemberRead::kComplete && x.bytes.size() != y.bytes.size())
            Fail("a member read to its end has another length in the other run", index, 0);
        const size_t common = x.bytes.size() < y.bytes.size() ? x.bytes.size() : y.bytes.size();
        const size_t k = firstDifference(x.bytes.data(), y.bytes.data(), common);
        if (k < common)
            Fail("a member's bytes differ between the runs at", index, static_cast<uint32_t>(k));
    }
}

void Fail(const char* what, uint32_t a, uint32_t b)
{
    fprintf(stderr, "qvfuzz: %s (%u, %u)\n", what, a, b);
    abort();
}

} // namespace qvfuzz
