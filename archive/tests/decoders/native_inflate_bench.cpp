// Raw inflate speed on the host: our decoder, compiled natively, beside the
// host's zlib and libdeflate on the same streams in the same process. Prints
// figures; asserts nothing. Built by scripts/bench.sh with the host compiler:
//   native_inflate_bench CORPUS...   (each file is compressed by zlib at level 6)
// One line per corpus starts with "row|" for the bench script: name, our
// MB/s, then peer=MB/s pairs.
#include "host_zlib.h"
#include "raw_inflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best of `rounds` runs of fn(), in seconds; -1 when a run fails.
template <class F>
double best(int rounds, F fn)
{
    double t = 1e30;
    for (int i = 0; i < rounds; i++) {
        const double a = now();
        if (!fn())
            return -1;
        const double b = now() - a;
        if (b < t)
            t = b;
    }
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 5;
    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    for (int i = 1; i < argc; i++) {
        std::ifstream f(argv[i], std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::vector<uint8_t> packed = qvtest::rawDeflate(data, 6);
        std::vector<uint8_t> out(data.size() + 16);
        const double mb = static_cast<double>(data.size()) / 1e6;

        const double tz = best(rounds, [&] { return qvtest::zlibInflate(packed, out, data.size()); });
        const double tl = best(rounds, [&] {
            size_t n = 0;
            return libdeflate_deflate_decompress(ld, packed.data(), packed.size(), out.data(), out.size(), &n) ==
                       LIBDEFLATE_SUCCESS && n == data.size();
        });
        bool same = true;
        const double to = best(rounds, [&] {
            qvtest::RawInflate d(packed.data(), packed.size(), false);
            uint32_t count = 0;
            while (!d.stream().lastBlock)
                if (d.block(out.data(), 0xFFFFFFFFu, &count, static_cast<uint32_t>(out.size())))
                    return false;
            same = same && count == data.size() && std::equal(data.begin(), data.end(), out.begin());
            return count == data.size();
        });
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        name = name.substr(0, name.find('.'));
        std::printf("%s: %.1f MB, deflated to %.1f MB%s\n", argv[i], mb, static_cast<double>(packed.size()) / 1e6,
                    same ? "" : "  OUTPUT DIFFERS");
        std::printf("  zlib %s       %8.1f MB/s\n", zlibVersion(), mb / tz);
        std::printf("  libdeflate          %8.1f MB/s\n", mb / tl);
        std::printf("  ours                %8.1f MB/s  (%.2f x zlib, %.2f x libdeflate)\n", mb / to, tz / to,
                    tl / to);
        std::printf("row|raw inflate, %s (native)|%.1f|zlib=%.1f|libdeflate=%.1f\n", name.c_str(),
                    same ? mb / to : 0.0, mb / tz, mb / tl);
    }
    libdeflate_free_decompressor(ld);
    return 0;
}
