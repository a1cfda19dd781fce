// Raw inflate speed: our decoder beside zlib1.dll's inflate on the same
// streams in the same process. Prints figures; asserts nothing.
//   inflate_bench.exe CORPUS...   (each file is compressed by zlib at level 6)
// BENCH_ROUNDS sets how many runs each figure is the best of (3).
#include "raw_inflate.h"
#include "zlib_oracle.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double now()
{
    // Ticks divided by ticks per second: 25,000,000 at a frequency of 10,000,000 gives 2.5
    // seconds.
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Best of `rounds` runs of fn(), in seconds.
template <class F>
double best(int rounds, F fn)
{
    // Larger than any real run, so the first one replaces it.
    double t = 1e30;
    for (int i = 0; i < rounds; i++) {
        const double a = now();
        // One failed run ends the measurement with -1, which then shows up as a negative rate in
        // the output.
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
    qvtest::Zlib zlib;
    if (!zlib.loaded()) {
        std::printf("zlib1.dll not loaded\n");
        return 1;
    }
    const char* roundsText = std::getenv("BENCH_ROUNDS");
    // Text that is not a positive number, such as "0" or "abc", falls back to 3.
    const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 3;
    for (int i = 1; i < argc; i++) {
        std::ifstream f(argv[i], std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::vector<uint8_t> packed = zlib.compress(data, 6);
        // The extra 16 bytes also keep the buffer non-empty for an empty file.
        std::vector<uint8_t> out(data.size() + 16);
        const double mb = static_cast<double>(data.size()) / 1e6;

        const double tz = best(rounds, [&] {
            return zlib.decompress(packed.data(), packed.size(), out.data(), out.size()) ==
                   static_cast<long>(data.size());
        });
        // Shared by the runs of both input sizes: once a run's output differs, it stays false for
        // this file.
        bool same = true;
        // Builds the function to time for one input size. The piece is captured by value because
        // the parameter is gone by the time best() calls the inner lambda.
        auto ours = [&](size_t piece) {
            return [&, piece] {
                qvtest::RawInflate d(packed.data(), packed.size(), false, piece);
                uint32_t count = 0;
                // A nonzero result from a block fails the run; otherwise decoding goes on until
                // the final block has been read.
                while (!d.stream().lastBlock)
                    if (d.block(out.data(), 0xFFFFFFFFu, &count, static_cast<uint32_t>(out.size())))
                        return false;
                // Wrong bytes of the right length only clear the flag, while a wrong length also
                // fails the run.
                same = same && count == data.size() && std::equal(data.begin(), data.end(), out.begin());
                return count == data.size();
            };
        };
        const double to = best(rounds, ours(0));
        const double tp = best(rounds, ours(16384));
        std::printf("%s: %.1f MB, deflated to %.1f MB%s\n", argv[i], mb, static_cast<double>(packed.size()) / 1e6,
                    same ? "" : "  OUTPUT DIFFERS");
        std::printf("  zlib1.dll inflate       %8.1f MB/s\n", mb / tz);
        std::printf("  ours, input at once     %8.1f MB/s  (%.2f x zlib)\n", mb / to, tz / to);
        std::printf("  ours, 16 KiB input      %8.1f MB/s  (%.2f x zlib)\n", mb / tp, tz / tp);
        // the line that scripts/bench.sh collects: workload, ours, peer=MB/s
        std::string name = argv[i];
        // Without a separator, npos + 1 wraps to 0 and the whole name stays. "corpus/text.tar.gz"
        // becomes "text.tar.gz", then "text" at the first dot.
        name = name.substr(name.find_last_of("/\\") + 1);
        name = name.substr(0, name.find('.'));
        // Differing output is reported as 0.0 for our decoder, so a wrong result never shows as a
        // speed.
        std::printf("row|raw inflate, %s (Windows %s, in process)|%.1f|zlib1.dll=%.1f\n", name.c_str(),
                    sizeof(void*) == 8 ? "x64" : "x86", same ? mb / to : 0.0, mb / tz);
    }
    return 0;
}
