// Speed of explode, unshrink and the LHA decoders through the archive API.
//
//   legacy_decoders_bench make-zip DIR     writes implode.zip and shrink.zip
//   legacy_decoders_bench read ARCHIVE...  reads every member of each archive
//                                          in 10,240-byte reads into one buffer
//                                          (bytes counted, not kept), prints MB/s
// run_bench.sh makes the inputs and puts the figures beside lhasa and unzip.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "decoder_test_support.h"

using namespace qvtest;

namespace {

Bytes textLike(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    const char* words[] = {"the ", "archive ", "member ", "window ", "explode ", "shrink ", "tree ", "\r\n",
                           "0123456789 ", "position ", "length ", "quovex "};
    Bytes b;
    while (b.size() < size) {
        const uint32_t kind = rng() % 10;
        if (kind < 7 || b.size() < 1000) {
            for (int i = 0; i < 10; ++i) {
                const char* w = words[rng() % (sizeof words / sizeof *words)];
                b.insert(b.end(), w, w + strlen(w));
            }
        } else {
            const size_t len = 3 + rng() % 300;
            const size_t from = rng() % (b.size() - len);
            for (size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
        }
    }
    b.resize(size);
    return b;
}

int makeZip(const std::string& dir) {
    const Bytes big = textLike(16u << 20, 1);
    const ZipMember imploded{"implode.bin", 6, 2, implodeFixed(big, true), static_cast<uint32_t>(big.size()),
                             crc32(big)};
    if (!writeFile(dir + "/implode.zip", zipArchive({imploded}))) return 1;
    // Shrink members stay within one code table: many members of 24 KiB.
    std::vector<ZipMember> members;
    for (int i = 0; i < 400; ++i) {
        const Bytes part = textLike(24576, 100 + i);
        Bytes packed = shrinkLzw(part);
        if (packed.empty()) continue;
        members.push_back({"part" + std::to_string(i) + ".bin", 1, 0, packed, static_cast<uint32_t>(part.size()),
                           crc32(part)});
    }
    if (!writeFile(dir + "/shrink.zip", zipArchive(members))) return 1;
    std::printf("wrote implode.zip (%u bytes) and shrink.zip (%zu members)\n",
                static_cast<unsigned>(big.size()), members.size());
    return 0;
}

int readArchives(int argc, char** argv) {
    if (!VfsInitialize(0)) return 1;
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    for (int i = 2; i < argc; ++i) {
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        uint64_t bytes = 0;
        int failures = 0;
        {
            Archive a(argv[i]);
            if (!a.ok()) {
                std::printf("%s: not opened (error %u)\n", argv[i], VfsGetLastError());
                continue;
            }
            // Each read goes to one buffer and is dropped, as a program
            // that writes the member to a pipe would.
            Bytes buf(10240);
            a.each([&](const VfsFindData& fd, VfsHandle m) {
                uint64_t got = 0;
                uint32_t n = 0;
                bool ok = m != 0;
                while (ok && (ok = VfsRead(m, buf.data(), static_cast<int32_t>(buf.size()), &n) != 0) && n != 0)
                    got += n;
                if (!ok || got != fd.size) ++failures;
                bytes += got;
            });
        }
        QueryPerformanceCounter(&t1);
        const double s = double(t1.QuadPart - t0.QuadPart) / double(freq.QuadPart);
        std::printf("%s: %llu bytes in %.3f s = %.1f MB/s%s\n", argv[i], static_cast<unsigned long long>(bytes), s,
                    bytes / s / 1e6, failures ? " (READ FAILURES)" : "");
    }
    VfsFinalize();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "make-zip") == 0) return makeZip(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return readArchives(argc, argv);
    std::fprintf(stderr, "usage: legacy_decoders_bench make-zip DIR | read ARCHIVE...\n");
    return 2;
}
