// gzip_bench FILE.gz... [--package ZIP MEMBER]
// For each gzip file: the time to open it (identification included), list
// its member and close it, three times, with the deflate blocks and bytes the
// library decoded meanwhile; then the time to read the member whole. With
// --package: the time to open a gzip member of a ZIP archive as the launcher
// does (identified like any opened object) and to copy its raw bytes, with
// what was decoded. Inputs: make_gzip_bench.sh.
#include <qvarchive/vfs.h>

#include "../decoders/decode_counter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kChunk = 65536;

// Seconds on a steady clock.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ResetCounts()
{
    qvtest::decodedBlocks = 0;
    qvtest::decodedBytes = 0;
}

// Bytes read from `h` to its end in kChunk reads; -1 when a read fails.
int64_t ReadAll(VfsHandle h)
{
    std::vector<char> buf(kChunk);
    int64_t total = 0;
    uint32_t got = 0;
    while (VfsRead(h, buf.data(), kChunk, &got) && got)
        total += got;
    return VfsGetLastError() == 0 ? total : -1;
}

void ListGzip(const std::string& path)
{
    for (int round = 1; round <= 3; ++round) {
        ResetCounts();
        VfsHandle a = 0;
        VfsOpenInfo info;
        VfsFindData d;
        VfsFindHandle f = 0;
        const double t0 = Now();
        const bool ok = VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info) && info.isArchive &&
                        VfsFindFirst(&f, a, &d);
        const double t1 = Now();
        if (!ok) {
            std::printf("%s: open and list failed (error %u)\n", path.c_str(), VfsGetLastError());
            if (a)
                VfsClose(a);
            return;
        }
        VfsFindClose(f);
        std::printf("%-28s open+list %8.4f s  size %10u  decoded %llu blocks, %llu bytes\n", path.c_str(), t1 - t0,
                    d.size, static_cast<unsigned long long>(qvtest::decodedBlocks),
                    static_cast<unsigned long long>(qvtest::decodedBytes));
        if (round == 3) {
            VfsHandle m = 0;
            const double t2 = Now();
            const int64_t bytes = VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info) ? ReadAll(m) : -1;
            const double t3 = Now();
            std::printf("%-28s read      %8.4f s  %lld bytes%s\n", "", t3 - t2, static_cast<long long>(bytes),
                        bytes < 0 ? " (failed)" : "");
            if (m)
                VfsClose(m);
        }
        VfsClose(a);
    }
}

void CopyPackageMember(const std::string& zip, const std::string& member)
{
    for (int round = 1; round <= 3; ++round) {
        VfsHandle a = 0, m = 0;
        VfsOpenInfo info;
        VfsFindData d;
        VfsFindHandle f = 0;
        if (!VfsOpenA(&a, 0, zip.c_str(), 0, 0, 0, 0, 0, &info) || !VfsFindFirst(&f, a, &d)) {
            std::printf("%s: open and list failed (error %u)\n", zip.c_str(), VfsGetLastError());
            return;
        }
        while (member != d.name && VfsFindNext(f, &d)) {
        }
        VfsFindClose(f);
        ResetCounts();
        const double t0 = Now();
        const bool opened = VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info) != 0;
        const double t1 = Now();
        const uint64_t openBlocks = qvtest::decodedBlocks;
        const int64_t bytes = opened ? ReadAll(m) : -1;
        const double t2 = Now();
        std::printf("%s member open %8.4f s (type \"%s\", decoded %llu blocks), raw copy %8.4f s, %lld bytes\n",
                    member.c_str(), t1 - t0, info.typeName, static_cast<unsigned long long>(openBlocks), t2 - t1,
                    static_cast<long long>(bytes));
        if (m)
            VfsClose(m);
        VfsClose(a);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!VfsInitialize(0)) {
        std::printf("VfsInitialize failed: %u\n", VfsGetLastError());
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--package") == 0 && i + 2 < argc) {
            CopyPackageMember(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            ListGzip(argv[i]);
        }
    }
    VfsFinalize();
    return 0;
}
