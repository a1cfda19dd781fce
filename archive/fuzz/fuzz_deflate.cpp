// Raw Deflate and Deflate64 through the inflate core. Byte 0: bit 0 selects
// Deflate64; bits 1..7 give the size of the input pieces (0: all at once).
// Deflate streams that the host's zlib decodes must decode here to the
// same bytes; Deflate64 streams that Info-ZIP's unzip (an inflate of its
// own) decodes without error, within the stream's bytes, likewise.
#include "decoders/raw_inflate.h"
#include "unzip_oracle.h"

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

// A one-member ZIP whose member (method 9) holds the stream.
std::vector<uint8_t> deflate64Zip(const uint8_t* in, size_t n, uint32_t size, uint32_t crc)
{
    return qvfuzz::OneMemberZip({21, 0, 9, crc, size, 0, 0, 0, 0}, in, n);
}

// unzip's decoding of a Deflate64 stream, where it is a reference: it
// decodes the stream without error, to the size and CRC of its own output,
// and the same bytes come out with 8 bytes of 0x00 or of 0xFF behind the
// stream (no code took a bit past its end).
bool unzipDeflate64(const uint8_t* in, size_t n, std::vector<uint8_t>& out)
{
    static bool missing = false;
    if (missing)
        return false;
    int status = 0;
    if (!qvfuzz::UnzipMember(deflate64Zip(in, n, 0, 0), "deflate64", kCapacity, out, &status)) {
        fprintf(stderr, "qvfuzz: unzip cannot be run: Deflate64 streams go without a reference decoder\n");
        missing = true;
        return false;
    }
    if (out.size() > kCapacity)   // more than is compared
        return false;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size())));
    for (const uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> longer(in, in + n), other;
        longer.insert(longer.end(), 8, fill);
        if (!qvfuzz::UnzipMember(deflate64Zip(longer.data(), longer.size(), static_cast<uint32_t>(out.size()), crc),
                                 "deflate64", kCapacity, other, &status) ||
            status != 0 || other != out)
            return false;
    }
    return true;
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

    static std::vector<uint8_t> theirs;
    theirs.clear();
    size_t total = 0;
    if (deflate64) {
        if (!unzipDeflate64(in, n, theirs))
            return 0;
        total = theirs.size();
    } else if (!zlibInflate(in, n, theirs, &total)) {
        return 0;
    }
    const char* reference = deflate64 ? "unzip" : "zlib";
    if (r != 0) {
        fprintf(stderr, "qvfuzz: %s decodes %zu bytes, inflate fails with %u after %u\n", reference, total, r, count);
        abort();
    }
    if (total != count) {
        fprintf(stderr, "qvfuzz: %s decodes %zu bytes, inflate %u\n", reference, total, count);
        abort();
    }
    if (!theirs.empty() && memcmp(theirs.data(), out.data(), theirs.size()) != 0) {
        fprintf(stderr, "qvfuzz: decoded bytes differ from %s's\n", reference);
        abort();
    }
    return 0;
}
