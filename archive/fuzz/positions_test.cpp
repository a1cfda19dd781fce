// Member positions past 2 GiB in the inflate decoder: a block decoded with
// its member position set near 2 GiB, past 3 GiB or just below 4 GiB keeps
// its output, its window start and its history start right, with no
// undefined arithmetic (this program is built with the sanitizers: a signed
// overflow ends it with a report). Members may hold up to 4 GiB - 1 bytes,
// while the start fields are signed 32-bit words (-1: none).
#include "container/decoder.h"
#include "decoders/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// 256 KiB of a pattern of period 4093: eight window loads of 32 KiB, in one
// deflate block (long matches, few symbols).
Bytes Pattern()
{
    Bytes b(256 << 10);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>("0123456789abcdefghijklmnopqrstuvwxyz\n"[(i % 4093) % 37] + (i % 4093) / 37 % 3);
    return b;
}

Bytes RawDeflate(const Bytes& data)
{
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY));
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

uint16_t NoMoreInput(InflateStream*)
{
    return kInflateEndOfInput;
}

struct Start {
    const char* name;
    uint32_t position;   // member position of the block's first byte (window-aligned)
};

class InflatePositions : public ::testing::TestWithParam<Start> {};

TEST_P(InflatePositions, OutputWindowAndHistoryPastTwoGiB)
{
    const uint32_t start = GetParam().position;
    const Bytes data = Pattern();
    const Bytes packed = RawDeflate(data);
    Bytes window(65536), history(131072), out(data.size());
    InflateStream s{};
    s.next = packed.data();
    s.left = static_cast<uint32_t>(packed.size());
    s.fetch = NoMoreInput;
    s.totalDecoded = start;
    s.windowStart = static_cast<int32_t>(start);
    s.window = window.data();
    s.position = start;   // every byte is wanted
    s.history = history.data();
    s.historyStart = -1;
    uint32_t count = 0;
    int blocks = 0;
    while (!s.lastBlock) {
        ASSERT_EQ(0, InflateBlock(&s, out.data(), static_cast<uint32_t>(out.size()), &count,
                                  static_cast<uint32_t>(out.size())));
        ++blocks;
    }
    EXPECT_EQ(1, blocks) << "the history shifts only within one block";
    // the bytes, and the positions: total, window start, history start
    ASSERT_EQ(data.size(), count);
    EXPECT_TRUE(data == out);
    const uint64_t end = static_cast<uint64_t>(start) + data.size();
    EXPECT_EQ(static_cast<uint32_t>(end), s.totalDecoded);
    EXPECT_EQ(static_cast<int64_t>(end), MemberPosition(s.windowStart));
    // the history keeps the last two loads: member positions [end - 64 KiB, end)
    ASSERT_EQ(65536u, s.historyLength);
    EXPECT_EQ(static_cast<int64_t>(end - 65536), MemberPosition(s.historyStart));
    EXPECT_EQ(0, std::memcmp(history.data(), data.data() + data.size() - 65536, 65536));
}

INSTANTIATE_TEST_SUITE_P(Members, InflatePositions,
                         ::testing::Values(Start{"FromTheStart", 0}, Start{"Across2GiB", 0x80000000u - 0x10000u},
                                           Start{"From2GiB", 0x80000000u}, Start{"Past3GiB", 0xC0008000u},
                                           Start{"Below4GiB", 0xFFF00000u}),
                         [](const ::testing::TestParamInfo<Start>& p) { return std::string(p.param.name); });

} // namespace
