// Decodes one raw Deflate stream once, for instruction counts under
// emulation (scripts/count-i686-inflate.sh):
//             inflate_count pack RAW PACKED   (zlib level 6, raw)
//             inflate_count none|zlib|ours PACKED RAW
// Every mode reads both files, fills the output with a copy of RAW and
// compares at the end, so that `none` counts what the others do besides
// decoding.
#include "host_zlib.h"
#include "raw_inflate.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static std::vector<uint8_t> slurp(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string mode = argv[1];
    if (mode == "pack") {
        const std::vector<uint8_t> out = qvtest::rawDeflate(slurp(argv[2]), 6);
        std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
        return 0;
    }
    const std::vector<uint8_t> packed = slurp(argv[2]);
    const std::vector<uint8_t> raw = slurp(argv[3]);
    std::vector<uint8_t> out(raw.size() + 16);
    std::memcpy(out.data(), raw.data(), raw.size());
    size_t n = raw.size();
    if (mode == "zlib") {
        if (!qvtest::zlibInflate(packed, out, raw.size()))
            n = 0;
    } else if (mode == "ours") {
        qvtest::RawInflate d(packed.data(), packed.size(), false);
        uint32_t count = 0;
        while (!d.stream().lastBlock)
            if (d.block(out.data(), 0xFFFFFFFFu, &count, static_cast<uint32_t>(out.size()))) {
                count = 0;
                break;
            }
        n = count;
    } else if (mode != "none") {
        return 2;
    }
    if (n != raw.size() || std::memcmp(out.data(), raw.data(), n) != 0) {
        std::fprintf(stderr, "%s: wrong output\n", mode.c_str());
        return 1;
    }
    return 0;
}
