// Sequential reading of one deflated member through the archive API in
// 10,240-byte reads, as the launcher extracts: MB/s, and how many bytes the
// decoder made per byte delivered. Prints figures; asserts nothing.
//   inflate_read_bench.exe ARCHIVE MEMBER [PASSES]
// The first pass runs on fresh memory, as a whole process would; the best
// of the later passes (PASSES, default 2) is printed beside it.
// Links decode_counter.cpp, which counts the bytes the block decoder makes.
#include "decode_counter.h"

#include <qvarchive/vfs.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

struct Pass {
    double listing = 0, reading = 0;
    uint64_t listed = 0, decoded = 0, blocks = 0, delivered = 0;
    uint32_t size = 0, packed = 0;
};

// Lists up to the member (the listing decodes it once in full), then reads it
// from start to end in 10,240-byte reads.
bool runPass(const char* archive, const char* member, Pass& p)
{
    VfsOpenInfo info;
    std::memset(&info, 0, sizeof info);
    VfsHandle a = 0;
    if (!VfsOpenA(&a, 0, archive, 0, 0, 0, 0, 0, &info) || !info.isArchive) {
        std::printf("cannot open %s (%u)\n", archive, VfsGetLastError());
        return false;
    }
    qvtest::decodedBytes = qvtest::decodedBlocks = 0;
    const double t0 = now();
    VfsFindData d;
    VfsFindHandle f = 0;
    int ok = VfsFindFirst(&f, a, &d);
    while (ok && std::strcmp(d.name, member) != 0)
        ok = VfsFindNext(f, &d);
    const double t1 = now();
    if (!ok) {
        std::printf("no member %s\n", member);
        VfsClose(a);
        return false;
    }
    p.listed = qvtest::decodedBytes;
    p.size = d.size;
    p.packed = d.packedSize;
    qvtest::decodedBytes = qvtest::decodedBlocks = 0;

    VfsHandle m = 0;
    if (!VfsOpenA(&m, a, member, 0, 0, 0, 0, 0, &info)) {
        std::printf("cannot open member (%u)\n", VfsGetLastError());
        VfsClose(a);
        return false;
    }
    std::vector<uint8_t> buf(10240);
    uint32_t got = 0;
    p.delivered = 0;
    const double t2 = now();
    while (VfsRead(m, buf.data(), 10240, &got) && got)
        p.delivered += got;
    const double t3 = now();
    p.listing = t1 - t0;
    p.reading = t3 - t2;
    p.decoded = qvtest::decodedBytes;
    p.blocks = qvtest::decodedBlocks;
    VfsClose(m);
    VfsClose(a);
    return p.delivered == p.size;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("usage: inflate_read_bench ARCHIVE MEMBER [PASSES]\n");
        return 2;
    }
    const int passes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    VfsInitialize(0);
    Pass first, warm;
    bool good = runPass(argv[1], argv[2], first);
    for (int i = 1; good && i < passes; ++i) {
        Pass p;
        good = runPass(argv[1], argv[2], p);
        if (i == 1 || p.listing + p.reading < warm.listing + warm.reading)
            warm = p;
    }
    VfsFinalize();
    if (!good)
        return 1;
    const double mb = static_cast<double>(first.delivered) / 1e6;
    std::printf("%s %s: %.1f MB (%u packed)\n", argv[1], argv[2], static_cast<double>(first.size) / 1e6, first.packed);
    std::printf("  listing (decodes the member once):   %.3f s, %.2f bytes decoded per member byte\n", first.listing,
                static_cast<double>(first.listed) / first.size);
    std::printf("  reading in 10,240-byte reads:        %.3f s, %.1f MB/s\n", first.reading, mb / first.reading);
    std::printf("  bytes decoded per byte delivered:    %.2f (%llu blocks decoded)\n",
                static_cast<double>(first.decoded) / static_cast<double>(first.delivered),
                static_cast<unsigned long long>(first.blocks));
    std::printf("  listing and reading together:        %.3f s, %.1f MB/s\n", first.listing + first.reading,
                mb / (first.listing + first.reading));
    if (passes > 1)
        std::printf("  again, in the same process:          %.3f s (listing %.3f s, reading %.3f s), %.1f MB/s\n",
                    warm.listing + warm.reading, warm.listing, warm.reading, mb / (warm.listing + warm.reading));
    return 0;
}
