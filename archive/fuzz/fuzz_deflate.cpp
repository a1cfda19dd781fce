// Raw Deflate and Deflate64 through the inflate core. Byte 0: bit 0 selects
// Deflate64; bits 1..7 give the size of the input pieces (0: all at once).
// Deflate streams that the host's zlib decodes must decode here to the
// same bytes.
#include "decoders/raw_inflate.h"

#include <zlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

const size_t kCapacity = 16u << 20;   // output bytes compared

// zlib's raw inflate: true when the stream ends properly; out keeps the
// first kCapacity bytes.
bool zlibInflate(const uint8_t* in, size_t size, std::vector<uint8_t>& out, size_t* total)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK)
        abort();
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(size);
    std::vector<uint8_t> chunk(1 << 16);
    int r;
    *total = 0;
    do {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        r = inflate(&z, Z_NO_FLUSH);
        const size_t n = chunk.size() - z.avail_out;
        if (out.size() < kCapacity)
            out.insert(out.end(), chunk.data(), chunk.data() + (n < kCapacity - out.size() ? n : kCapacity - out.size()));
        *total += n;
    } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool deflate64 = data[0] & 1;
    const size_t piece = data[0] >> 1;
    const uint8_t* in = data + 1;
    const size_t n = size - 1;

    qvtest::RawInflate ours(in, n, deflate64, piece);
    static std::vector<uint8_t> out(kCapacity);
    uint32_t count = 0;
    uint16_t r = 0;
    while (!ours.stream().lastBlock) {
        r = ours.block(out.data(), 0xFFFFFFFFu, &count, static_cast<uint32_t>(kCapacity));
        if (r)
            break;
    }
    if (r > 3)
        abort();
    if (deflate64)
        return 0;

    static std::vector<uint8_t> theirs;
    theirs.clear();
    size_t total = 0;
    if (!zlibInflate(in, n, theirs, &total))
        return 0;
    if (r != 0) {
        fprintf(stderr, "qvfuzz: zlib decodes %zu bytes, inflate fails with %u after %u\n", total, r, count);
        abort();
    }
    if (total != count) {
        fprintf(stderr, "qvfuzz: zlib decodes %zu bytes, inflate %u\n", total, count);
        abort();
    }
    if (!theirs.empty() && memcmp(theirs.data(), out.data(), theirs.size()) != 0) {
        fprintf(stderr, "qvfuzz: decoded bytes differ from zlib's\n");
        abort();
    }
    return 0;
}
