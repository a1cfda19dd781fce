// Member positions past 2 GiB in the inflate decoder: a block decoded with
// its member position set near 2 GiB, past 3 GiB or just below 4 GiB keeps
// its output, its window start and its history start right, with no
// undefined arithmetic (this program is built with the sanitizers: a signed
// overflow ends it with a report). Members may hold up to 4 GiB - 1 bytes,
// while the start fields are signed 32-bit words (-1: none); a stream that
// goes on to 4 GiB fails without wrapping its positions.
#include "container/decoder.h"
#include "decoders/inflate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Bits least significant first; Huffman codes go in from their first bit.
struct Bits {
    Bytes bytes;
    uint32_t used = 8;
    void put(uint32_t value, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i, ++used) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() = static_cast<uint8_t>(bytes.back() | ((value >> i) & 1) << used);
        }
    }
    void code(uint32_t code, uint32_t n)
    {
        for (uint32_t i = n; i-- > 0;)
            put(code >> i, 1);
    }
};

constexpr uint32_t kOutput = 256u << 10;   // 8 window loads of Deflate, 4 of Deflate64

// One final fixed-code block of `size` bytes (256 or more), byte i = i mod
// 256: the literals 0..255, matches of 258 at distance 256 (length code 284
// and distance code 15, the same in Deflate and Deflate64), literals to the
// end.
Bytes FixedBlock(uint32_t size = kOutput)
{
    Bits b;
    b.put(1, 1);   // final
    b.put(1, 2);   // fixed codes
    auto literal = [&b](uint32_t v) { v < 144 ? b.code(0x30 + v, 8) : b.code(0x190 + v - 144, 9); };
    uint32_t made = 0;
    for (; made < 256; ++made)
        literal(made);
    for (; made + 258 <= size; made += 258) {
        b.code(0xC0 + 284 - 280, 8);
        b.put(31, 5);   // 227 + 31
        b.code(15, 5);
        b.put(63, 6);   // 193 + 63
    }
    for (; made < size; ++made)
        literal(made % 256);
    b.code(0, 7);   // end of block
    return b.bytes;
}

// One final stored block of `size` bytes (up to 65535), byte i = i mod 256.
Bytes StoredBlock(uint32_t size)
{
    Bytes b{1, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(~size),
            static_cast<uint8_t>(~size >> 8)};
    for (uint32_t i = 0; i < size; ++i)
        b.push_back(static_cast<uint8_t>(i));
    return b;
}

uint16_t NoMoreInput(InflateStream*)
{
    return kInflateEndOfInput;
}

struct Start {
    const char* name;
    uint32_t position;   // member position of the block's first byte (window-aligned)
    bool deflate64;
};

template <typename Param>
class WithStream : public ::testing::TestWithParam<Param> {
protected:
    // the fixed tables the block builds stay with the stream
    void TearDown() override
    {
        for (int i = 0; i < 2; ++i) {
            HuffmanDecodeTableFree(nullptr, s.fixedLiteral[i]);
            HuffmanDecodeTableFree(nullptr, s.fixedDistance[i]);
        }
    }
    InflateStream s{};
};

using InflatePositions = WithStream<Start>;

TEST_P(InflatePositions, OutputWindowAndHistoryPastTwoGiB)
{
    const uint32_t start = GetParam().position;
    const Bytes packed = FixedBlock();
    Bytes window(65536), history(131072), out(kOutput);
    s.next = packed.data();
    s.left = static_cast<uint32_t>(packed.size());
    s.fetch = NoMoreInput;
    s.totalDecoded = start;
    s.windowStart = static_cast<int32_t>(start);
    s.window = window.data();
    s.deflate64 = GetParam().deflate64;
    s.position = start;   // every byte is wanted
    s.history = history.data();
    s.historyStart = -1;
    uint32_t count = 0;
    ASSERT_EQ(0, InflateBlock(&s, out.data(), kOutput, &count, kOutput));
    EXPECT_EQ(1u, s.lastBlock);
    // the bytes, and the positions: total, window start, history start
    ASSERT_EQ(kOutput, count);
    for (uint32_t i = 0; i < kOutput; ++i)
        ASSERT_EQ(static_cast<uint8_t>(i), out[i]) << i;
    const uint64_t end = static_cast<uint64_t>(start) + kOutput;
    EXPECT_EQ(static_cast<uint32_t>(end), s.totalDecoded);
    EXPECT_EQ(static_cast<int64_t>(end), MemberPosition(s.windowStart));
    // the history keeps the last two window loads: [end - 2 x window, end)
    const uint32_t kept = 2 * s.windowSize;
    ASSERT_EQ(kept, s.historyLength);
    EXPECT_EQ(static_cast<int64_t>(end - kept), MemberPosition(s.historyStart));
    EXPECT_EQ(0, std::memcmp(history.data(), out.data() + kOutput - kept, kept));
}

INSTANTIATE_TEST_SUITE_P(
    Members, InflatePositions,
    ::testing::Values(Start{"FromTheStart", 0, false}, Start{"Across2GiB", 0x80000000u - 0x10000u, false},
                      Start{"From2GiB", 0x80000000u, false}, Start{"Past3GiB", 0xC0010000u, false},
                      Start{"Below4GiB", 0xFFF00000u, false}, Start{"Deflate64FromTheStart", 0, true},
                      Start{"Deflate64Across2GiB", 0x80000000u - 0x10000u, true},
                      Start{"Deflate64Past3GiB", 0xC0010000u, true}, Start{"Deflate64Below4GiB", 0xFFF00000u, true}),
    [](const ::testing::TestParamInfo<Start>& p) { return std::string(p.param.name); });

// The last window load of a member: a member of the largest size, 4 GiB - 1
// bytes, decodes whole; a stream that goes on to 4 GiB or past it fails,
// with its positions kept at 4 GiB - 1 (never wrapped to 0) and its output
// up to there right.
struct LastWindow {
    const char* name;
    bool deflate64;
    bool stored;
    uint32_t start;   // member position of the block's first byte
    uint32_t size;    // the block's output
};

using InflateLastWindow = WithStream<LastWindow>;

TEST_P(InflateLastWindow, MembersUpTo4GiBMinus1DecodeAndNoFurther)
{
    const LastWindow& p = GetParam();
    const Bytes packed = p.stored ? StoredBlock(p.size) : FixedBlock(p.size);
    const uint32_t ws = p.deflate64 ? 65536u : 32768u;
    Bytes window(65536), history(131072), out(p.size);
    s.next = packed.data();
    s.left = static_cast<uint32_t>(packed.size());
    s.fetch = NoMoreInput;
    s.totalDecoded = p.start;
    s.windowPosition = p.start % ws;   // window loads start at multiples of the window size
    s.windowStart = static_cast<int32_t>(p.start - s.windowPosition);
    s.window = window.data();
    s.deflate64 = p.deflate64;
    s.position = p.start;
    s.history = history.data();
    s.historyStart = -1;
    uint32_t count = 0;
    const uint16_t r = InflateBlock(&s, out.data(), p.size, &count, p.size);
    const uint64_t end = static_cast<uint64_t>(p.start) + p.size;
    const uint32_t made = end < (1ull << 32) ? p.size : 0xFFFFFFFFu - p.start;
    if (end < (1ull << 32))
        EXPECT_EQ(0, r);
    else
        EXPECT_NE(0, r) << "a member of 4 GiB or more";
    // the output up to 4 GiB - 1, and the positions
    ASSERT_EQ(made, count);
    for (uint32_t i = 0; i < made; ++i)
        ASSERT_EQ(static_cast<uint8_t>(i), out[i]) << i;
    EXPECT_EQ(p.start + made, s.totalDecoded);
    EXPECT_EQ(static_cast<int64_t>((1ull << 32) - ws), MemberPosition(s.windowStart));
    if (r == 0) {
        // the history: the full load before the last, and the last one's bytes
        EXPECT_EQ(static_cast<int64_t>((1ull << 32) - 2 * ws), MemberPosition(s.historyStart));
        ASSERT_EQ(2 * ws - 1, s.historyLength);
        EXPECT_EQ(0, std::memcmp(history.data(), out.data() + made - s.historyLength, s.historyLength));
    }
}

constexpr uint32_t kLast256KiB = 0xFFFC0000u;   // 4 GiB - 256 KiB

INSTANTIATE_TEST_SUITE_P(
    Members, InflateLastWindow,
    ::testing::Values(LastWindow{"EndsAt4GiBMinus1", false, false, kLast256KiB, kOutput - 1},
                      LastWindow{"Deflate64EndsAt4GiBMinus1", true, false, kLast256KiB, kOutput - 1},
                      LastWindow{"EndsAt4GiB", false, false, kLast256KiB, kOutput},
                      LastWindow{"Deflate64EndsAt4GiB", true, false, kLast256KiB, kOutput},
                      LastWindow{"GoesPast4GiB", false, false, kLast256KiB + 0x100, kOutput},
                      LastWindow{"Deflate64GoesPast4GiB", true, false, kLast256KiB + 0x100, kOutput},
                      LastWindow{"StoredEndsAt4GiB", false, true, 0xFFFF0001u, 65535},
                      LastWindow{"Deflate64StoredGoesPast4GiB", true, true, 0xFFFF0002u, 65535}),
    [](const ::testing::TestParamInfo<LastWindow>& p) { return std::string(p.param.name); });

} // namespace
