// Sequential reading of one deflated member through the archive API in
// 10,240-byte reads, as the launcher extracts: MB/s, and how many bytes the
// decoder made per byte delivered. Prints figures; asserts nothing.
//   inflate_read_bench.exe ARCHIVE MEMBER
// Links decode_counter.cpp, which counts the bytes the block decoder makes.
#include "decode_counter.h"

#include <qvarchive/vfs.h>

#include <windows.h>

#include <cstdio>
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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("usage: inflate_read_bench ARCHIVE MEMBER\n");
        return 2;
    }
    VfsInitialize(0);
    VfsOpenInfo info;
    std::memset(&info, 0, sizeof info);
    VfsHandle a = 0;
    if (!VfsOpenA(&a, 0, argv[1], 0, 0, 0, 0, 0, &info) || !info.isArchive) {
        std::printf("cannot open %s (%u)\n", argv[1], VfsGetLastError());
        return 1;
    }
    // list up to the member: the listing decodes it once in full
    const double t0 = now();
    VfsFindData d;
    VfsFindHandle f = 0;
    int ok = VfsFindFirst(&f, a, &d);
    while (ok && std::strcmp(d.name, argv[2]) != 0)
        ok = VfsFindNext(f, &d);
    const double t1 = now();
    if (!ok) {
        std::printf("no member %s\n", argv[2]);
        return 1;
    }
    const uint64_t listed = qvtest::decodedBytes;
    qvtest::decodedBytes = qvtest::decodedBlocks = 0;

    VfsHandle m = 0;
    if (!VfsOpenA(&m, a, argv[2], 0, 0, 0, 0, 0, &info)) {
        std::printf("cannot open member (%u)\n", VfsGetLastError());
        return 1;
    }
    std::vector<uint8_t> buf(10240);
    uint64_t delivered = 0;
    uint32_t got = 0;
    const double t2 = now();
    while (VfsRead(m, buf.data(), 10240, &got) && got)
        delivered += got;
    const double t3 = now();
    const double mb = static_cast<double>(delivered) / 1e6;
    std::printf("%s %s: %.1f MB (%u packed)\n", argv[1], argv[2], static_cast<double>(d.size) / 1e6, d.packedSize);
    std::printf("  listing (decodes the member once):   %.3f s, %.2f bytes decoded per member byte\n", t1 - t0,
                static_cast<double>(listed) / d.size);
    std::printf("  reading in 10,240-byte reads:        %.3f s, %.1f MB/s\n", t3 - t2, mb / (t3 - t2));
    std::printf("  bytes decoded per byte delivered:    %.2f (%llu blocks decoded)\n",
                static_cast<double>(qvtest::decodedBytes) / static_cast<double>(delivered),
                static_cast<unsigned long long>(qvtest::decodedBlocks));
    std::printf("  listing and reading together:        %.3f s, %.1f MB/s\n", t3 - t2 + t1 - t0,
                mb / (t3 - t2 + t1 - t0));
    VfsClose(m);
    VfsClose(a);
    VfsFinalize();
    return delivered == d.size ? 0 : 1;
}
