// Runs the inflate core over many streams and prints one line per case:
// the result, the byte count and a CRC of what came out. Built for the host
// twice (64-bit, and -m32 run under user-mode emulation) by
// scripts/check-i686-inflate.sh, which compares the two outputs line by
// line; every line must match, and cases with a known answer say "bad" when
// it differs. Asserts nothing itself.
//   inflate_differential [-m FIXTURE-DIR] CORPUS...
// Corpora are cut to 1 MB each and compressed with zlib at levels 1..9 and
// with its strategies; FIXTURE-DIR/manifest (make_inflate_fixtures.sh)
// adds Deflate and Deflate64 streams of other producers.
#include "raw_inflate.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::InflateAll;

Bytes readBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Raw Deflate by zlib; memLevel 9 and windowBits 15.
Bytes compress(const Bytes& data, int level, int strategy)
{
    z_stream z = {};
    Bytes out(deflateBound(nullptr, data.size()) + 1024);
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK)
        return {};
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(r == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

unsigned long crcOf(const Bytes& b)
{
    return crc32(0, b.data(), static_cast<uInt>(b.size()));
}

int bad = 0;

// Decodes `in` with pieces of `piece` bytes (0: whole) and prints the line.
void run(const std::string& name, const Bytes& in, bool deflate64, size_t capacity, size_t piece,
         const Bytes* expected)
{
    Bytes out;
    const unsigned r = InflateAll(in, deflate64, out, capacity, piece);
    const bool wrong = expected && (r != 0 || out != *expected);
    bad += wrong;
    std::printf("%s piece=%zu r=%u n=%zu crc=%08lx%s\n", name.c_str(), piece, r, out.size(), crcOf(out),
                wrong ? " bad" : "");
}

// The cases of one stream with a known answer: whole, in pieces, cut short
// near the end and every 997 bytes, with bits flipped, bytes overwritten.
void stream(const std::string& name, const Bytes& packed, bool deflate64, const Bytes& data, bool damage)
{
    const size_t cap = data.size() + 16;
    for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(33), size_t(4093)})
        if (piece == 0 || piece > 1 || packed.size() < 300000)
            run(name, packed, deflate64, cap, piece, &data);
    if (!damage)
        return;
    // cut at every length of the last 80 bytes, then every 997 bytes
    for (size_t cut = packed.size() > 80 ? packed.size() - 80 : 0; cut < packed.size(); cut++) {
        const Bytes part(packed.begin(), packed.begin() + cut);
        run(name + " cut=" + std::to_string(cut), part, deflate64, cap, 0, nullptr);
        run(name + " cut=" + std::to_string(cut), part, deflate64, cap, 29, nullptr);
    }
    for (size_t cut = 0; cut < packed.size(); cut += 997) {
        const Bytes part(packed.begin(), packed.begin() + cut);
        run(name + " cut=" + std::to_string(cut), part, deflate64, cap, 0, nullptr);
    }
    // single bit flips, and runs of random bytes written over the stream
    std::mt19937 rng(static_cast<unsigned>(packed.size()));
    for (int k = 0; k < 150; k++) {
        Bytes b = packed;
        const size_t at = rng() % b.size();
        b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        run(name + " flip=" + std::to_string(at), b, deflate64, cap * 2, k % 3 ? 0 : 61, nullptr);
    }
    for (int k = 0; k < 50; k++) {
        Bytes b = packed;
        const size_t at = rng() % b.size(), n = 1 + rng() % 64;
        for (size_t i = at; i < at + n && i < b.size(); i++)
            b[i] = static_cast<uint8_t>(rng());
        run(name + " smash=" + std::to_string(at), b, deflate64, cap * 2, 0, nullptr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string fixtures;
    std::vector<std::string> corpora;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "-m" && i + 1 < argc)
            fixtures = argv[++i];
        else
            corpora.push_back(argv[i]);
    }
    for (const std::string& path : corpora) {
        Bytes data = readBytes(path);
        if (data.size() > (1u << 20))
            data.resize(1u << 20);
        const std::string base = path.substr(path.find_last_of('/') + 1);
        for (int level = 1; level <= 9; level++) {
            const Bytes packed = compress(data, level, Z_DEFAULT_STRATEGY);
            // damaged copies of a shorter stream (the emulated run is slow)
            const Bytes head(data.begin(), data.begin() + (data.size() < 65536 ? data.size() : 65536));
            stream(base + " level=" + std::to_string(level), packed, false, data, false);
            stream(base + " head level=" + std::to_string(level), compress(head, level, Z_DEFAULT_STRATEGY), false,
                   head, level == 1 || level == 6 || level == 9);
        }
        const int strategies[] = {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
        for (int st : strategies)
            stream(base + " strategy=" + std::to_string(st), compress(data, 6, st), false, data, st == Z_FIXED);
        const Bytes part(data.begin(), data.begin() + (data.size() < 200000 ? data.size() : 200000));
        stream(base + " stored", compress(part, 0, Z_DEFAULT_STRATEGY), false, part, true);
    }
    if (!fixtures.empty()) {
        std::ifstream manifest(fixtures + "/manifest");
        int method;
        std::string raw, expected;
        while (manifest >> method >> raw >> expected) {
            const Bytes packed = readBytes(fixtures + "/" + raw), data = readBytes(fixtures + "/" + expected);
            stream(raw, packed, method == 9, data, packed.size() < 400000);
        }
    }
    // garbage: random bytes of many lengths
    std::mt19937 rng(4711);
    for (int k = 0; k < 400; k++) {
        Bytes b(1 + rng() % 3000);
        for (uint8_t& c : b)
            c = static_cast<uint8_t>(rng());
        run("garbage " + std::to_string(k), b, k % 2 == 1, 1 << 20, k % 4 < 2 ? 0 : 5, nullptr);
    }
    std::printf("cases with a wrong answer: %d\n", bad);
    return bad ? 1 : 0;
}
