#include "exercise.h"

#include "memory_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace qvfuzz {
namespace {

// Bounds that keep one input fast whatever sizes it claims.
// bytes read straight through per member: mostly a short stretch, now and
// then far enough to pass the first restart points
const uint32_t kShortRead = 128u << 10;
const uint32_t kLongRead = 3u << 19;
const uint32_t kTotalLimit = 4u << 20;   // bytes read per input
const int kRandomReads = 16;
const uint32_t kMaxPiece = 65536;        // largest straight-read request
const int kMaxDepth = 3;
const int kMaxMembers = 64;

struct Random {
    uint64_t state;
    uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

struct Walk {
    Random random;
    uint32_t totalRead = 0;
    std::vector<MemberRead>* reads = nullptr;
};

// Reads up to `want` bytes at the current position; false on a failed read.
bool readSome(VfsHandle h, uint8_t* out, uint32_t want, uint32_t* got)
{
    *got = 0;
    uint32_t n = 0;
    if (!VfsRead(h, out, static_cast<int32_t>(want), &n))
        return false;
    if (n > want)
        Fail("read returned more than asked", n, want);
    *got = n;
    return true;
}

void readMember(Walk& w, VfsHandle h, uint32_t packedSize)
{
    uint32_t size = 0;
    if (!VfsGetSize(h, &size))
        return;
    // Straight through, in pieces of changing size.
    std::vector<uint8_t> whole;
    const bool longRead = w.random.below(8) == 0;
    const uint32_t most = longRead ? kLongRead : kShortRead;
    const uint32_t limit = size < most ? size : most;
    bool complete = false;
    bool failed = false;
    std::vector<uint8_t> piece(65536 + 1);
    while (whole.size() < limit && w.totalRead < kTotalLimit) {
        uint32_t want = 1 + w.random.below(w.random.below(4) == 0 ? kMaxPiece : 4096);
        const uint32_t got0 = static_cast<uint32_t>(whole.size());
        uint32_t got = 0;
        if (!readSome(h, piece.data(), want, &got)) {
            failed = true;
            break;
        }
        w.totalRead += got;
        if (got == 0) {
            complete = true;
            break;
        }
        whole.insert(whole.end(), piece.data(), piece.data() + got);
        uint32_t at = 0;
        if (VfsTell(h, &at) && at != got0 + got)
            Fail("position after a read", at, got0 + got);
    }
    if (w.reads)
        w.reads->push_back(MemberRead{complete ? MemberRead::kComplete : failed ? MemberRead::kFailed
                                                                                  : MemberRead::kStopped,
                                      whole});
    // A member ends early only where its packed data does: stored data ends
    // at the packed size, a member without packed data is empty.
    if (complete && whole.size() < size && whole.size() < packedSize)
        Fail("member ended before its size", static_cast<uint32_t>(whole.size()), size);

    // At random positions: what a read gives must match the straight pass.
    const uint32_t known = static_cast<uint32_t>(whole.size());
    const int reads = longRead ? kRandomReads / 4 : kRandomReads;
    for (int i = 0; i < reads && w.totalRead < kTotalLimit; ++i) {
        const uint32_t span = known ? known : size;
        uint32_t pos = w.random.below(span + 1);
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
        const uint32_t want = 1 + w.random.below(w.random.below(4) == 0 ? 65536 : 512);
        uint32_t got = 0;
        if (!readSome(h, piece.data(), want, &got))
            break;
        w.totalRead += got;
        for (uint32_t k = 0; k < got && pos + k < known; ++k)
            if (piece[k] != whole[pos + k])
                Fail("random read differs from the straight read at", pos + k, known);
    }
}

void walkObject(Walk& w, VfsHandle parent, const char* name, uint32_t packedSize, int depth)
{
    VfsOpenInfo info;
    VfsHandle h = 0;
    if (!VfsOpenA(&h, parent, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info))
        return;
    if (parent != 0)
        readMember(w, h, packedSize);
    if (info.isArchive && depth < kMaxDepth) {
        VfsFindData found;
        memset(&found, 0, sizeof found);
        VfsFindHandle f = 0;
        int members = 0;
        if (VfsFindFirst(&f, h, &found)) {
            do {
                if (memchr(found.name, 0, sizeof found.name) == nullptr)
                    Fail("listed name without an end", 0, 0);
                if (!found.isDirectory && found.name[0])
                    walkObject(w, h, found.name, found.packedSize, depth + 1);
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

// Calls in an order a careless caller might use: the listing goes on while
// a member is open, the archive is closed before its member and its listing,
// and the stale handles are used afterwards. Nothing may break.
void careless(Walk& w, const char* name)
{
    VfsOpenInfo info;
    VfsHandle archive = 0;
    if (!VfsOpenA(&archive, 0, name, 0, 0, VFS_SHARE_ALL, 0, 0, &info))
        return;
    VfsFindData found;
    memset(&found, 0, sizeof found);
    VfsFindHandle f = 0;
    VfsHandle member = 0;
    bool listing = info.isArchive && VfsFindFirst(&f, archive, &found);
    for (int i = 0; listing && i < kMaxMembers && member == 0; ++i) {
        if (!found.isDirectory && found.name[0] &&
            VfsOpenA(&member, archive, found.name, 0, 0, VFS_SHARE_ALL, 0, 0, &info)) {
            uint8_t buffer[512];
            uint32_t got = 0;
            VfsRead(member, buffer, static_cast<int32_t>(1 + w.random.below(sizeof buffer)), &got);
            break;
        }
        listing = VfsFindNext(f, &found);
    }
    if (listing)
        listing = VfsFindNext(f, &found);
    uint8_t buffer[512];
    uint32_t got = 0;
    if (member) {
        VfsSeek(member, static_cast<int32_t>(w.random.below(1024)), VFS_SEEK_SET);
        VfsRead(member, buffer, sizeof buffer, &got);
    }
    VfsClose(archive);
    if (member) {
        VfsSeek(member, 0, VFS_SEEK_SET);
        VfsRead(member, buffer, sizeof buffer, &got);
        VfsGetSize(member, &got);
        VfsClose(member);
    }
    if (f) {
        VfsFindNext(f, &found);
        VfsFindClose(f);
    }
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
                   uint64_t seed)
{
    static const uint8_t empty[1] = {0};
    Session session;
    VfsMemoryFileSet(name, size ? data : empty, static_cast<uint32_t>(size));
    Walk w;
    w.random.state = seed ? seed : SeedOf(data, size);
    w.reads = reads;
    walkObject(w, 0, name, 0, 0);
    if (w.random.below(4) == 0)
        careless(w, name);
    VfsMemoryFileSet(name, nullptr, 0);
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
        if ((x.status == MemberRead::kFailed && y.bytes.size() > x.bytes.size() + kMaxPiece) ||
            (y.status == MemberRead::kFailed && x.bytes.size() > y.bytes.size() + kMaxPiece))
            Fail("a member read fails in one run where the other read on", index,
                 static_cast<uint32_t>(x.bytes.size()));
        if (x.status == MemberRead::kComplete && y.status == MemberRead::kComplete && x.bytes.size() != y.bytes.size())
            Fail("a member read to its end has another length in the other run", index, 0);
        const size_t common = x.bytes.size() < y.bytes.size() ? x.bytes.size() : y.bytes.size();
        for (size_t k = 0; k < common; ++k)
            if (x.bytes[k] != y.bytes[k])
                Fail("a member's bytes differ between the runs at", index, static_cast<uint32_t>(k));
    }
}

void Fail(const char* what, uint32_t a, uint32_t b)
{
    fprintf(stderr, "qvfuzz: %s (%u, %u)\n", what, a, b);
    abort();
}

} // namespace qvfuzz
