// Reads every member of an archive through the library as the legacy
// decoders benchmark does (10,240-byte reads, the member's CRC checked by the
// library) from an in-memory copy of the file, and prints the bytes read and
// the members that failed; with "check" also a CRC-32 of everything read.
// Built for the host, -m32 the way the i686 build compiles, it is the program
// whose instructions count_reads.sh counts under qemu-i386.
#include <qvarchive/vfs.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "memory_file.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: member_reads ARCHIVE [check]\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "rb");
    if (!f) return 1;
    const bool check = argc > 2 && std::strcmp(argv[2], "check") == 0;
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    VfsMemoryFileSet("in.arc", data.data(), static_cast<uint32_t>(data.size()));
    if (!VfsInitialize(0)) return 2;
    VfsHandle a;
    VfsOpenInfo info;
    if (!VfsOpenA(&a, 0, "in.arc", 0, 0, VFS_SHARE_ALL, 0, 0, &info)) return 3;
    VfsFindHandle fh;
    VfsFindData fd;
    unsigned long long total = 0;
    uLong crc = 0;
    int failures = 0, members = 0;
    std::vector<uint8_t> buf(10240);
    if (VfsFindFirst(&fh, a, &fd)) {
        do {
            if (fd.isDirectory) continue;
            ++members;
            VfsHandle m;
            if (!VfsOpenA(&m, a, fd.name, 0, 0, VFS_SHARE_ALL, 0, 0, &info)) {
                ++failures;
                continue;
            }
            uint32_t got = 0;
            bool ok;
            while ((ok = VfsRead(m, buf.data(), static_cast<int32_t>(buf.size()), &got) != 0) && got) {
                total += got;
                if (check) crc = crc32(crc, buf.data(), got);
            }
            if (!ok) ++failures;
            VfsClose(m);
        } while (VfsFindNext(fh, &fd));
        VfsFindClose(fh);
    }
    VfsClose(a);
    VfsFinalize();
    std::printf("%llu bytes, %d members, %d failures, crc %08lx\n", total, members, failures, crc);
    return 0;
}
