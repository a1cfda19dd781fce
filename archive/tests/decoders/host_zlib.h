// The host's zlib as a raw-Deflate encoder and decoder, for the programs
// built for the host (benchmarks and counts beside the Windows build).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace qvtest {

inline std::vector<uint8_t> rawDeflate(const std::vector<uint8_t>& data, int level)
{
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, data.size()));
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Inflates into out; true when the stream ends with `expect` bytes.
inline bool zlibInflate(const std::vector<uint8_t>& packed, std::vector<uint8_t>& out, size_t expect)
{
    z_stream z = {};
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    const size_t n = z.total_out;
    inflateEnd(&z);
    return r == Z_STREAM_END && n == expect;
}

} // namespace qvtest
