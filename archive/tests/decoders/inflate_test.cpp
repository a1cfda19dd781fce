// Inflate and Deflate64 decoding of raw streams, checked against zlib1.dll,
// against streams made by 7zz, zip, gzip and pigz, and on crafted and
// corrupt input.
#include "raw_inflate.h"
#include "sample_data.h"
#include "zlib_oracle.h"

#include <gtest/gtest.h>
#include <qvtest/support.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace qvtest {
// Zero makes the next table allocation fail, and -1 turns that off again. It is one global for the
// whole test program, so a test that sets it must put it back before it ends.
extern int tablePoolFailAfter;
}

namespace {

using qvtest::InflateAll;
using qvtest::MakeSample;
using qvtest::RawInflate;
using qvtest::Sample;
using Bytes = std::vector<uint8_t>;
using qvtest::readBytes;

const qvtest::Zlib& zlib()
{
    // Built at the first call and then shared by the tests of this program. Tests that depend on
    // the library ask loaded() first, so a missing one shows up as that assertion and not as a
    // decoding error.
    static qvtest::Zlib z;
    return z;
}

// ---------------------------------------------------------------------------
// Writing crafted streams

struct BitWriter {
    // Between calls acc holds the n bits not yet written, with n in 0..7; a full byte moves to out
    // at once. Reading out directly therefore loses up to 7 pending bits unless the writer is
    // aligned.
    Bytes out;
    uint32_t acc = 0;
    unsigned n = 0;
    void bits(uint32_t v, unsigned count)   // first bit lowest
    {
        // Bits fill a byte from its lowest place up. For example bits(1, 1) followed by bits(2, 2)
        // adds 1, 0, 1 and leaves acc at 5 with n at 3: the start of a final dynamic block.
        for (unsigned i = 0; i < count; i++) {
            acc |= ((v >> i) & 1) << n;
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = n = 0;
            }
        }
    }
    void code(uint32_t c, unsigned len)      // Huffman codes: first bit highest
    {
        // Deflate packs numbers lowest bit first but Huffman codes highest bit first, so a code
        // goes out one bit at a time from the top: code(6, 5) sends 0, 0, 1, 1, 0. Sending a code
        // through bits() would mirror it.
        for (unsigned i = len; i-- > 0;)
            bits((c >> i) & 1, 1);
    }
    void align()
    {
        // With n at 3 this adds 5 zero bits. Without the test, an aligned writer would get a whole
        // zero byte, since 8 - 0 is 8.
        if (n)
            bits(0, 8 - n);
    }
    Bytes done()
    {
        align();
        return out;
    }
};

// Canonical codes of a set of code lengths (RFC 1951, 3.2.2).
std::vector<uint32_t> canonical(const Bytes& lengths)
{
    // Index 0 stands for unused symbols and 16 is the longest length handled, hence 17 places; a
    // longer length would write outside the arrays.
    uint32_t count[17] = {}, next[17] = {};
    for (uint8_t l : lengths)
        count[l]++;
    // Unused symbols take no code space. Their count has to go before the loop, because the step
    // for length 1 adds count[0].
    count[0] = 0;
    // The first code of a length is the end of the shorter codes, moved up one bit. Lengths 2, 2,
    // 2, 3, 3 give next[2] = 0 and next[3] = (0 + 3) << 1 = 6, so the codes are 00, 01, 10, 110
    // and 111.
    for (int len = 1, c = 0; len <= 16; len++) {
        c = (c + count[len - 1]) << 1;
        next[len] = c;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); i++)
        if (lengths[i])
            codes[i] = next[lengths[i]]++;
    return codes;
}

struct Code {
    Bytes lengths;
    std::vector<uint32_t> codes;
    // The codes are computed from the member, not from the parameter that was moved away. This
    // works because members are initialized in the order of their declaration, so lengths has to
    // stay above codes.
    explicit Code(Bytes l) : lengths(std::move(l)), codes(canonical(lengths)) {}
    // A symbol of length 0 writes no bits at all and gives no error, so callers have to pick
    // symbols that are in the set.
    void put(BitWriter& w, unsigned sym) const { w.code(codes[sym], lengths[sym]); }
};

// Code-length code that writes every length 0..15 and the repeat codes 16
// and 18: 0..13 in 4 bits, 14, 15, 16, 18 in 5 (complete).
Bytes goodCodeLengthCode()
{
    // The code space adds up to 14/16 + 4/32 = 1. Symbol 17, the short run of zeros, gets no code,
    // so streams written with this set cannot use it.
    Bytes cl(19, 4);
    cl[14] = cl[15] = cl[16] = cl[18] = 5;
    cl[17] = 0;
    return cl;
}

// The order in which a dynamic header sends the lengths of the code-length code (RFC 1951, 3.2.7).
// The arrays passed as cl are indexed by symbol and put into this order only while writing.
const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Dynamic block header up to the lengths: their counts and the code-length
// code (all 19 lengths).
void codeLengthHeader(BitWriter& w, bool final, const Bytes& cl, size_t lit = 257, size_t dist = 1)
{
    // The counts travel as offsets: 286 literal/length codes are sent as 29, 32 distance codes as
    // 31, and the 15 means 15 + 4 = 19 code-length lengths. Five bits limit lit to 257..288 and
    // dist to 1..32.
    w.bits(final, 1);
    w.bits(2, 2);
    w.bits(static_cast<uint32_t>(lit - 257), 5);
    w.bits(static_cast<uint32_t>(dist - 1), 5);
    w.bits(15, 4);
    for (int i = 0; i < 19; i++)
        w.bits(cl[kOrder[i]], 3);
}

// Dynamic block header: the lengths are sent one code-length symbol each.
void dynamicHeader(BitWriter& w, bool final, const Bytes& cl, const Bytes& lit, const Bytes& dist)
{
    // Code-length symbols 0..15 stand for the length itself, so a length can be put as a symbol
    // directly. It must be at most 15 and have a code in cl. Literal and distance lengths form one
    // sequence, with no mark between them.
    codeLengthHeader(w, final, cl, lit.size(), dist.size());
    Code c(cl);
    for (uint8_t l : lit)
        c.put(w, l);
    for (uint8_t l : dist)
        c.put(w, l);
}

// The length field has 16 bits, so one block carries at most 65535 bytes and longer data needs
// several blocks. The second field is the complement of the first: 5 goes with 65530.
void storedBlock(BitWriter& w, bool final, const uint8_t* data, uint16_t len)
{
    w.bits(final, 1);
    w.bits(0, 2);
    w.align();
    w.bits(len, 16);
    w.bits(static_cast<uint16_t>(~len), 16);
    for (uint16_t i = 0; i < len; i++)
        w.bits(data[i], 8);
}

// Fixed-code symbol (RFC 1951, 3.2.6).
void fixedSymbol(BitWriter& w, unsigned sym)
{
    // The four ranges use codes 0x30..0xBF in 8 bits, 0x190..0x1FF in 9, 0..0x17 in 7 and
    // 0xC0..0xC7 in 8. So 'a' (97) is sent as 0x91, and the end of block (256) is seven zero bits.
    if (sym < 144)
        w.code(0x30 + sym, 8);
    else if (sym < 256)
        w.code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.code(sym - 256, 7);
    else
        w.code(0xC0 + sym - 280, 8);
}

// Decodes with zlib1.dll; false when zlib fails.
bool zlibInflate(const Bytes& in, Bytes& out, size_t room)
{
    // The buffer has its full size before the call and is cut to the returned count afterwards. On
    // failure it keeps all `room` bytes, so callers may look at it only after a true result.
    out.assign(room, 0);
    const long n = zlib().decompress(in.data(), in.size(), out.data(), room);
    if (n < 0)
        return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

// ---------------------------------------------------------------------------
// Differential tests against zlib

struct ZlibCase {
    int level;
    // zlib's own numbers: 0 default, 1 filtered, 2 Huffman only, 3 run lengths, 4 fixed codes.
    int strategy;
};

class ZlibLevels : public ::testing::TestWithParam<ZlibCase> {};

TEST_P(ZlibLevels, DecodesWhatZlibMakes)
{
    ASSERT_TRUE(zlib().loaded());
    const ZlibCase c = GetParam();
    const struct {
        Sample kind;
        size_t size;
    } inputs[] = {{Sample::Text, 0},       {Sample::Text, 1},         {Sample::Text, 300},
                  {Sample::Text, 200000},  {Sample::Binary, 150000},  {Sample::Random, 70000},
                  {Sample::Runs, 100000},  {Sample::Text, 1 << 20}};
    // The inputs get seeds 1 to 8 in order, the same for every level and strategy. Adding an input
    // in the middle of the list changes the data of those behind it.
    uint32_t seed = 1;
    for (const auto& in : inputs) {
        const Bytes data = MakeSample(in.kind, in.size, seed++);
        const Bytes packed = zlib().compress(data, c.level, c.strategy);
        ASSERT_FALSE(packed.empty());
        // Piece 0 hands over the input whole. With one byte at a time, a code or its extra bits
        // that cross a byte boundary are split between two pieces, so the decoder has to keep its
        // bits across a refill.
        for (size_t piece : {size_t(0), size_t(1), size_t(777), size_t(16384)}) {
            Bytes out;
            ASSERT_EQ(0, InflateAll(packed, false, out, data.size() + 16, piece))
                << "size " << in.size << " piece " << piece;
            ASSERT_TRUE(out == data) << "size " << in.size << " piece " << piece;
        }
    }
}

// Levels 0 to 9 run with the default strategy. The filtered, Huffman-only and run-length
// strategies run at level 6, and fixed codes at levels 1 and 9.
INSTANTIATE_TEST_SUITE_P(EveryLevel, ZlibLevels,
                         ::testing::Values(ZlibCase{0, 0}, ZlibCase{1, 0}, ZlibCase{2, 0}, ZlibCase{3, 0},
                                           ZlibCase{4, 0}, ZlibCase{5, 0}, ZlibCase{6, 0}, ZlibCase{7, 0},
                                           ZlibCase{8, 0}, ZlibCase{9, 0}, ZlibCase{6, 1}, ZlibCase{6, 2},
                                           ZlibCase{6, 3}, ZlibCase{1, 4}, ZlibCase{9, 4}));

// A few hundred seeded inputs of every kind and size with random settings,
// fed in random piece sizes. Counts the streams whose last code is decoded
// with fewer bits than a full lookup would read.
TEST(Inflate, SeededStreamsMatchZlib)
{
    ASSERT_TRUE(zlib().loaded());
    // Every choice below draws from this one generator, so adding, removing or moving a draw
    // changes all later streams and the printed count.
    std::mt19937 rng(2024);
    int shortEnds = 0;
    for (int i = 0; i < 400; i++) {
        const Sample kind = static_cast<Sample>(rng() % 4);
        const size_t size = rng() % 4 == 0 ? rng() % 200000 : rng() % 3000;
        const Bytes data = MakeSample(kind, size, rng());
        const int level = static_cast<int>(rng() % 10);
        const int strategy = static_cast<int>(rng() % 5);
        const int memLevel = 1 + static_cast<int>(rng() % 9);
        const int windowBits = 9 + static_cast<int>(rng() % 7);
        const Bytes packed = zlib().compress(data, level, strategy, memLevel, windowBits);
        ASSERT_FALSE(packed.empty());
        Bytes expect;
        // zlib reads its own stream back first. A failure here points at the sample or the
        // settings, before the decoder under test is involved.
        ASSERT_TRUE(zlibInflate(packed, expect, data.size() + 16));
        ASSERT_TRUE(expect == data);
        RawInflate d(packed.data(), packed.size(), false, 1 + rng() % 5000);
        Bytes out;
        ASSERT_EQ(0, d.all(out, data.size() + 16)) << "stream " << i;
        ASSERT_TRUE(out == data) << "stream " << i;
        shortEnds += d.askedPastEnd();

    }
    std::printf("streams whose last lookup passed the end of the data: %d of 400\n", shortEnds);
}

// zlib-made stream whose final end-of-block code is shorter than the 9-bit
// lookup and sits in the last byte: the last lookup reaches past the data.
const uint8_t kShortLastCode[] = {0xed, 0xc1, 0x31, 0x0d, 0x00, 0x00, 0x00, 0xc3, 0xa0, 0x64,
                                  0xfe, 0x45, 0xd7, 0xc5, 0x2e, 0x60, 0x00, 0x00, 0xc0, 0x5b};

TEST(Inflate, LastCodeShorterThanLookupDecodes)
{
    const Bytes packed(std::begin(kShortLastCode), std::end(kShortLastCode));
    Bytes expect;
    ASSERT_TRUE(zlibInflate(packed, expect, 1 << 16));
    RawInflate d(packed.data(), packed.size(), false);
    Bytes out;
    ASSERT_EQ(0, d.all(out, 1 << 16));
    EXPECT_EQ(2951u, out.size());
    EXPECT_TRUE(out == expect);
    // A result of 0 together with this flag is the point of the test: running out of input is an
    // error only if the code itself needs the missing bits, not when the lookup merely asks for
    // more than are left.
    EXPECT_TRUE(d.askedPastEnd());
    // one byte less is a cut code
    Bytes cut(packed.begin(), packed.end() - 1);
    EXPECT_EQ(1, InflateAll(cut, false, out, 1 << 16));
}

TEST(Inflate, EmptyInput)
{
    Bytes out;
    // No bytes at all is a cut stream and fails, while compressed empty data is a valid stream
    // that decodes to nothing. Level 0 covers this with stored data, the other levels with
    // compressed blocks.
    EXPECT_EQ(1, InflateAll(Bytes(), false, out, 16));
    EXPECT_EQ(0u, out.size());
    for (int level : {0, 1, 9}) {
        EXPECT_EQ(0, InflateAll(zlib().compress(Bytes(), level), false, out, 16));
        EXPECT_EQ(0u, out.size());
    }
}

// ---------------------------------------------------------------------------
// Streams of other producers (made at test time by make_inflate_fixtures.sh)

TEST(Inflate, StreamsOfOtherProducers)
{
    const std::string dir = INFLATE_FIXTURES;
    std::ifstream manifest(dir + "/manifest");
    ASSERT_TRUE(manifest.good()) << "missing " << dir << "/manifest (run the inflate_fixtures test first)";
    int streams = 0, deflate64 = 0;
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream f(line);
        // A manifest line holds the method, the name of the raw stream and the name of the
        // expected data. The methods are the zip numbers, 8 for Deflate and 9 for Deflate64.
        int method;
        std::string raw, expected;
        f >> method >> raw >> expected;
        const Bytes packed = readBytes(dir + "/" + raw);
        const Bytes data = readBytes(dir + "/" + expected);
        for (size_t piece : {size_t(0), size_t(16384), size_t(4099)}) {
            Bytes out;
            ASSERT_EQ(0, InflateAll(packed, method == 9, out, data.size() + 16, piece)) << raw;
            ASSERT_TRUE(out == data) << raw << " piece " << piece;
        }
        // zlib has no Deflate64 decoder, so method 9 streams are compared with the expected file
        // alone.
        if (method == 8) {
            Bytes z;
            ASSERT_TRUE(zlibInflate(packed, z, data.size() + 16)) << raw;
            EXPECT_TRUE(z == data) << raw;
        }
        streams++;
        deflate64 += method == 9;
    }
    // The loop passes without a single check when the manifest is empty. These minimums turn a
    // fixture run that made too little into a failure.
    EXPECT_GE(streams, 20);
    EXPECT_GE(deflate64, 8);
}

// Deflate64 crafted: 65536 stored bytes, then a dynamic block with two
// matches of the longest length 65538 (code 285, 16 extra bits all set):
// the first at distance 49152 (code 30), the second at 65536 (code 31).
Bytes longestMatchStream(Bytes& expect)
{
    expect = MakeSample(Sample::Random, 65536, 99);
    BitWriter w;
    // Two blocks, because 65536 does not fit the 16-bit length of one stored block. Together they
    // provide the 65536 bytes that the farthest distance needs.
    storedBlock(w, false, expect.data(), 32768);
    storedBlock(w, false, expect.data() + 32768, 32768);
    Bytes lit(286, 0), dist(32, 0);
    // Two codes of one bit fill the code space of each set exactly. In the literal set, 0 ends the
    // block and 1 is the longest match.
    lit[256] = lit[285] = 1;
    dist[30] = dist[31] = 1;
    dynamicHeader(w, true, goodCodeLengthCode(), lit, dist);
    Code l(lit), d(dist);
    for (unsigned code : {30u, 31u}) {
        l.put(w, 285);
        w.bits(0xFFFF, 16);
        d.put(w, code);
        w.bits(16383, 14);
        const size_t back = code == 30 ? 49152 : 65536;
        // The source moves along as the vector grows. Both matches are longer than their distance,
        // so the copy ends up reading bytes that it appended itself; a block copy of the old
        // contents would be wrong.
        for (size_t i = 0; i < 65538; i++)
            expect.push_back(expect[expect.size() - back]);
    }
    l.put(w, 256);
    return w.done();
}

TEST(Inflate, Deflate64LongestMatchAndFarDistances)
{
    Bytes expect;
    const Bytes packed = longestMatchStream(expect);
    for (size_t piece : {size_t(0), size_t(3)}) {
        Bytes out;
        ASSERT_EQ(0, InflateAll(packed, true, out, expect.size() + 16, piece));
        ASSERT_EQ(expect.size(), out.size());
        EXPECT_TRUE(out == expect);
    }
    // the same codes in a Deflate stream: distance code 30 is not valid
    Bytes out;
    EXPECT_EQ(1, InflateAll(packed, false, out, expect.size() + 16));
}

// Fixed-code match: length 3..258 and distance 1..65536 with their extra
// bits (Deflate64 sends 258 as code 284 with 31: its code 285 differs).
// Dynamic blocks whose codes take every length from 1 to 15 bits, with
// random literals, lengths and distances that use every code of the set:
// short literals travel in pairs through the first lookup, codes longer
// than it take the long way, in the same block. Each block has its own set.
struct CodeShape {
    const char* name;
    unsigned literals;      // literal/length codes (end of block included)
    unsigned distances;     // distance codes
    unsigned deepen;        // percent of splits that deepen the newest leaf
};

// A complete code of n lengths made by splitting leaves of a binary tree
// (at most 15 deep): deepening the newest leaf makes long codes.
std::vector<unsigned> completeLengths(std::mt19937& rng, unsigned n, unsigned deepen)
{
    // Splitting a leaf replaces it by two that are one level deeper, so the code space stays full.
    // With the newest leaf split each time, n = 3 goes from {0} to {1, 1} to {1, 2, 2}.
    std::vector<unsigned> leaves(1, 0);
    while (leaves.size() < n) {
        size_t at = rng() % 100 < deepen ? leaves.size() - 1 : rng() % leaves.size();
        // 15 bits is the longest length a dynamic header can send, so a leaf that deep cannot be
        // split. Another one is drawn until a shallower leaf turns up, which exists as long as n
        // is below 32768.
        while (leaves[at] >= 15)
            at = rng() % leaves.size();
        const unsigned depth = ++leaves[at];
        leaves.push_back(depth);
    }
    // A single leaf is still the root at depth 0, which would mean an unused symbol. It becomes a
    // one-bit code that fills half the space, the form in which Deflate sends a lone distance
    // code.
    if (n == 1)
        leaves[0] = 1;
    return leaves;
}

// Lengths for `count` symbols out of `total`; `must` always gets one.
Bytes randomLengths(std::mt19937& rng, unsigned total, unsigned count, unsigned deepen, int must)
{
    std::vector<unsigned> symbols(total);
    for (unsigned i = 0; i < total; i++)
        symbols[i] = i;
    std::shuffle(symbols.begin(), symbols.end(), rng);
    // The required symbol is swapped to the front, since the first `count` symbols get the codes.
    // It must be below `total`, or the search finds nothing to swap; a negative value requires
    // none.
    if (must >= 0)
        std::swap(*std::find(symbols.begin(), symbols.end(), static_cast<unsigned>(must)), symbols[0]);
    const std::vector<unsigned> depth = completeLengths(rng, count, deepen);
    Bytes lengths(total, 0);
    for (unsigned i = 0; i < count; i++)
        lengths[symbols[i]] = static_cast<uint8_t>(depth[i]);
    return lengths;
}

// These tables are indexed by the symbol minus 257. A length is the base plus the value of the
// extra bits: symbol 269 has base 19 and 2 extra bits, which covers 19..22.
const uint16_t kLenBase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                               35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Entries 30 and 31 belong to Deflate64. Deflate ends at code 29, which reaches 24577 + 8191 =
// 32768.
const uint32_t kDistBase[32] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
                                257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
                                32769, 49153};
const uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// deflate64: length 285 is 3 with 16 extra bits, distance codes 30 and 31
// join; *expect (when given) gets the data the stream decodes to.
Bytes everyLengthStream(const CodeShape& shape, uint32_t seed, bool deflate64 = false, Bytes* expect = nullptr)
{
    std::mt19937 rng(seed);
    BitWriter w;
    // Counts across the blocks and is not reset, so matches in a later block may reach back into
    // data of the earlier ones.
    uint32_t produced = 0;
    const unsigned nd = deflate64 ? 32 : 30;
    for (int block = 0; block < 4; block++) {
        // Symbol 256 must have a code to end the block. Distance code 0 must have one too:
        // distance 1 is valid as soon as a single byte exists, and the choice of a distance below
        // relies on it.
        const Bytes lit = randomLengths(rng, 286, shape.literals, shape.deepen, 256);
        const Bytes dist = randomLengths(rng, nd, shape.distances, shape.deepen, 0);
        dynamicHeader(w, block == 3, goodCodeLengthCode(), lit, dist);
        const Code l(lit), d(dist);
        std::vector<unsigned> used, literals;
        for (unsigned c = 0; c < 286; c++) {
            if (lit[c] && c != 256)
                used.push_back(c);
            if (lit[c] && c < 256)
                literals.push_back(c);
        }
        for (int k = 0; k < 6000; k++) {
            // While nothing has been produced, a match has nothing to copy from. Its length code
            // is swapped for a literal, or the round is skipped below if the set contains no
            // literals.
            unsigned c = used[rng() % used.size()];
            if (c > 256 && produced == 0 && !literals.empty())
                c = literals[rng() % literals.size()];
            if (c < 256) {
                l.put(w, c);
                produced++;
                if (expect)
                    expect->push_back(static_cast<uint8_t>(c));
                continue;
            }
            if (produced == 0)
                continue;
            // a distance code that reaches no further back than the data
            // (code 0 is always in the set)
            unsigned dc;
            // Draws until the code is in the set and its base does not exceed the data so far.
            // Code 0 with base 1 meets both conditions, so the loop ends.
            do
                dc = rng() % nd;
            while (!dist[dc] || kDistBase[dc] > produced);
            l.put(w, c);
            const unsigned lx = c - 257;
            const bool long285 = deflate64 && lx == 28;
            // Deflate64's 285: all 16 bits sent, mostly short lengths
            const uint32_t lenExtra = long285 ? rng() & (rng() % 8 ? 0x3F : 0xFFFF)
                                              : rng() & ((1u << kLenExtra[lx]) - 1);
            w.bits(lenExtra, long285 ? 16 : kLenExtra[lx]);
            d.put(w, dc);
            // The extra bits are capped so that the distance stays inside the data. With 10 bytes
            // produced and code 6 (base 9, 2 extra bits), room is 1, so a drawn 3 is sent as 1 and
            // the distance is 10.
            const uint32_t room = produced - kDistBase[dc];
            const uint32_t distExtra = rng() & ((1u << kDistExtra[dc]) - 1);
            w.bits(distExtra <= room ? distExtra : room, kDistExtra[dc]);
            const uint32_t len = (long285 ? 3 : kLenBase[lx]) + lenExtra;
            const uint32_t back = kDistBase[dc] + (distExtra <= room ? distExtra : room);
            produced += len;
            // Byte by byte on purpose: when the distance is shorter than the length, later bytes
            // repeat ones that this loop has just appended.
            for (uint32_t k = 0; expect && k < len; k++)
                expect->push_back((*expect)[expect->size() - back]);
        }
        l.put(w, 256);
    }
    return w.done();
}

class EveryCodeLength : public ::testing::TestWithParam<CodeShape> {};

TEST_P(EveryCodeLength, MatchesZlib)
{
    ASSERT_TRUE(zlib().loaded());
    for (uint32_t seed = 1; seed <= 6; seed++) {
        const Bytes packed = everyLengthStream(GetParam(), seed);
        Bytes expect;
        // The room is enough for any of these streams: 4 blocks of 6000 symbols with at most 258
        // bytes each make 6,192,000 bytes, below the 8,388,608 given here.
        ASSERT_TRUE(zlibInflate(packed, expect, 8 << 20)) << "seed " << seed;
        Bytes out;
        ASSERT_EQ(0, InflateAll(packed, false, out, 8 << 20)) << "seed " << seed;
        ASSERT_TRUE(out == expect) << "seed " << seed;
    }
}

// The same in Deflate64: length 285 with its 16 extra bits and the far
// distance codes behind codes of every length, checked against the data
// the writer meant (no oracle decodes Deflate64), whole and in pieces.
TEST_P(EveryCodeLength, Deflate64DecodesWhatWasWritten)
{
    for (uint32_t seed = 1; seed <= 6; seed++) {
        Bytes expect;
        const Bytes packed = everyLengthStream(GetParam(), seed, true, &expect);
        for (size_t piece : {size_t(0), size_t(4099)}) {
            Bytes out;
            ASSERT_EQ(0, InflateAll(packed, true, out, expect.size() + 16, piece)) << "seed " << seed;
            ASSERT_EQ(expect.size(), out.size()) << "seed " << seed;
            ASSERT_TRUE(out == expect) << "seed " << seed << " piece " << piece;
        }
    }
}

// The first shape gives a code to each of the 286 literal/length symbols and pushes them deep. The
// last has a lone distance code, so its distances are all 1.
INSTANTIATE_TEST_SUITE_P(Inflate, EveryCodeLength,
                         ::testing::Values(CodeShape{"DeepLiterals", 286, 30, 80},
                                           CodeShape{"ShortAndLong", 120, 12, 50},
                                           CodeShape{"FewCodes", 20, 2, 60},
                                           CodeShape{"OneDistance", 200, 1, 70}),
                         [](const ::testing::TestParamInfo<CodeShape>& i) { return std::string(i.param.name); });

void fixedMatch(BitWriter& w, bool deflate64, unsigned len, unsigned dist)
{
    static const uint16_t lbase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                       35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                       3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint32_t dbase[32] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
                                       257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
                                       8193, 12289, 16385, 24577, 32769, 49153};
    // Deflate sends 258 as symbol 285 without extra bits. In Deflate64 that symbol means 3 plus 16
    // bits, so the search starts one lower and 258 becomes symbol 284, 227 + 31. Lengths below 3
    // would run off the table.
    unsigned c = deflate64 ? 27 : 28;
    while (lbase[c] > len)
        c--;
    fixedSymbol(w, 257 + c);
    w.bits(len - lbase[c], lextra[c]);
    unsigned d = 31;
    while (dbase[d] > dist)
        d--;
    // Fixed distance codes are the plain code number in 5 bits. Extra bits start at code 4 and
    // grow by one every two codes. Distance 32768 is code 29 (base 24577) with 8191 in 13 bits.
    w.code(d, 5);
    w.bits(dist - dbase[d], d < 4 ? 0 : d / 2 - 1);
}

// Matches that reach back a whole window, or nearly, right behind single
// literals and other matches: they read the window's previous load at the
// very bytes the decoder writes next, so no store may run past a literal or
// a match. One fixed block after two windows of random literals.
class WholeWindowBack : public ::testing::TestWithParam<bool> {};

TEST_P(WholeWindowBack, MatchesReadThePreviousLoad)
{
    const bool deflate64 = GetParam();
    const unsigned wsize = deflate64 ? 65536 : 32768;
    std::mt19937 rng(deflate64 ? 64 : 32);
    // Two full windows of literals come first, so even the farthest distance below points at real
    // data and the window has already been filled more than once.
    Bytes expect = MakeSample(Sample::Random, 2 * wsize, 7);
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (uint8_t b : expect)
        fixedSymbol(w, b);
    for (int i = 0; i < 20000; i++) {
        // Of eight picks, three are literals, three are matches of 3..42 bytes from far back, one
        // is a near match at distance 1..20 and one has the full 258 bytes. Far distances lie in
        // the last 48 values up to the window size.
        const unsigned pick = rng() % 8;
        if (pick < 3) {
            const uint8_t b = static_cast<uint8_t>(rng());
            fixedSymbol(w, b);
            expect.push_back(b);
            continue;
        }
        const unsigned len = pick == 7 ? 258 : 3 + rng() % 40;
        const unsigned dist = pick == 6 ? 1 + rng() % 20 : wsize - rng() % 48;
        fixedMatch(w, deflate64, len, dist);
        for (unsigned k = 0; k < len; k++)
            expect.push_back(expect[expect.size() - dist]);
    }
    fixedSymbol(w, 256);
    const Bytes packed = w.done();
    for (size_t piece : {size_t(0), size_t(5)}) {
        Bytes out;
        ASSERT_EQ(0, InflateAll(packed, deflate64, out, expect.size() + 16, piece)) << piece;
        ASSERT_EQ(expect.size(), out.size());
        EXPECT_TRUE(out == expect) << "piece " << piece << ", first difference at "
                                   << std::mismatch(out.begin(), out.end(), expect.begin()).first - out.begin();
    }
    if (!deflate64) {
        Bytes viaZlib;
        ASSERT_TRUE(zlibInflate(packed, viaZlib, expect.size() + 16));
        EXPECT_TRUE(viaZlib == expect);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, WholeWindowBack, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Deflate64" : "Deflate");
                         });

// ---------------------------------------------------------------------------
// Output rule, history and restart copies

TEST(Inflate, OutputFromAPositionUpToALimit)
{
    const Bytes data = MakeSample(Sample::Text, 300000, 5);
    const Bytes packed = zlib().compress(data, 6);
    RawInflate d(packed.data(), packed.size(), false);
    // Output starts at this offset of the decoded data. Blocks that end before it are decoded but
    // deliver nothing, so count stays 0 and the loop goes on.
    d.stream().position = 100000;
    Bytes out(64, 0xEE);
    uint32_t count = 0;
    while (!d.stream().lastBlock && count < 10)
        ASSERT_EQ(0, d.block(out.data(), 10, &count, 10));
    EXPECT_EQ(10u, count);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, data.begin() + 100000));
    // The bytes behind the requested ten keep their fill value, which shows that the decoder
    // stopped storing there although it went on decoding.
    EXPECT_EQ(0xEE, out[10]);
    // the block holding them was decoded to its end
    EXPECT_GT(d.stream().totalDecoded, 100010u);
}

TEST(Inflate, CountRunsToTheLimitBeyondTheCapacity)
{
    const Bytes data = MakeSample(Sample::Binary, 100000, 6);
    const Bytes packed = zlib().compress(data, 9);
    RawInflate d(packed.data(), packed.size(), false);
    Bytes out(200, 0xEE);
    uint32_t count = 0;
    while (!d.stream().lastBlock && count < 50000)
        ASSERT_EQ(0, d.block(out.data(), 50000, &count, 100));
    EXPECT_EQ(50000u, count);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, data.begin()));
    EXPECT_EQ(0xEE, out[100]);
}

// The history holds recently decoded data at the positions it claims, and
// the window matches the data at its start position.
TEST(Inflate, HistoryAndWindowHoldDecodedData)
{
    for (bool d64 : {false, true}) {
        Bytes data, packed;
        if (d64) {
            packed = readBytes(std::string(INFLATE_FIXTURES) + "/d64-mx9-text.txt.raw");
            data = readBytes(std::string(INFLATE_FIXTURES) + "/d64-mx9-text.txt.out");
            ASSERT_EQ(3000000u, data.size());
        } else {
            data = MakeSample(Sample::Text, 1500000, 7);
            packed = zlib().compress(data, 9);
        }
        RawInflate d(packed.data(), packed.size(), d64, 5000);
        // The 800000 bytes wanted end at 1500000. That is the end of the Deflate data but the
        // middle of the Deflate64 data, whose remaining half is still decoded without raising the
        // count.
        d.stream().position = 700000;
        Bytes out(800000);
        uint32_t count = 0;
        int blocks = 0;
        while (!d.stream().lastBlock) {
            ASSERT_EQ(0, d.block(out.data(), 800000, &count, 800000));
            blocks++;
            const InflateStream& s = d.stream();
            if (s.historyLength) {
                // The history may hold up to two windows. Its bytes are compared with the original
                // data from historyStart, so a wrong start or stale contents shows at the block
                // that caused it.
                ASSERT_LE(s.historyLength, 2 * s.windowSize);
                ASSERT_GE(s.historyStart, 0);
                ASSERT_TRUE(std::equal(d.history().begin(), d.history().begin() + s.historyLength,
                                       data.begin() + s.historyStart))
                    << "block " << blocks;
            }
            // Only the part of the window in front of windowPosition is compared: those bytes
            // correspond to the data from windowStart on. What lies behind is left from an earlier
            // load.
            ASSERT_TRUE(std::equal(d.window().begin(), d.window().begin() + s.windowPosition,
                                   data.begin() + s.windowStart));
        }
        EXPECT_EQ(800000u, count);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 700000));
        // The checks run once per block, so a stream of very few blocks would prove little.
        EXPECT_GT(blocks, 10);
    }
}

// Restart fields plus the window, taken between blocks, resume decoding.
TEST(Inflate, RestartCopiesResume)
{
    struct Point {
        // The copied state also carries pointers into the decoder it came from, which is gone when
        // the points are used. That is why the restart below takes chosen fields and not the whole
        // struct.
        InflateStream state;
        Bytes window;
        uint32_t input;
    };
    const std::string dir = INFLATE_FIXTURES;
    for (const char* name : {"d64-mx9-far.bin", "zip9-text.txt"}) {
        // Tells the two names apart by their second character, '6' in "d64-..." and 'i' in
        // "zip9-...". Another fixture has to fit this test.
        const bool d64 = name[1] == '6';
        const Bytes packed = readBytes(dir + "/" + name + ".raw");
        const Bytes data = readBytes(dir + "/" + name + ".out");
        ASSERT_FALSE(data.empty()) << name;
        std::vector<Point> points;
        {
            RawInflate d(packed.data(), packed.size(), d64, 16384);
            Bytes sink(1);
            uint32_t count = 0;
            while (!d.stream().lastBlock) {
                // Taken before each block, so the first point is the untouched start and each
                // point has at least one block left to decode.
                points.push_back({d.stream(), d.window(), d.inputPosition()});
                // With a capacity of 0 nothing is stored; the call just moves the decoder on and
                // counts up to the size of the data.
                ASSERT_EQ(0, d.block(sink.data(), 0xFFFFFFFF, &count, 0));
            }
            ASSERT_EQ(data.size(), count);
        }
        std::mt19937 rng(3);
        for (int k = 0; k < 6; k++) {
            const Point& p = points[rng() % points.size()];
            RawInflate d(packed.data(), packed.size(), d64, 16384);
            InflateStream& s = d.stream();
            s.totalDecoded = p.state.totalDecoded;
            s.windowStart = p.state.windowStart;
            s.lastBlock = p.state.lastBlock;
            s.windowPosition = p.state.windowPosition;
            // A block may end in the middle of a byte. These bits were already taken from the
            // input but not used, so without them decoding would resume at the wrong bit.
            s.bitBuffer = p.state.bitBuffer;
            s.bitCount = p.state.bitCount;
            d.window() = p.window;
            // The assignment above may have moved the vector's storage, so the pointer in the
            // state has to be set again after it.
            s.window = d.window().data();
            d.setInput(p.input);
            // Output begins where the restart point stands, so the result is the rest of the data
            // and is compared from that offset.
            s.position = p.state.totalDecoded;
            Bytes out;
            ASSERT_EQ(0, d.all(out, data.size()));
            ASSERT_EQ(data.size() - p.state.totalDecoded, out.size());
            ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin() + p.state.totalDecoded)) << name;
        }
    }
}

// ---------------------------------------------------------------------------
// Crafted and corrupt input

struct Crafted {
    const char* name;
    Bytes (*make)();
    // 0 is success. 1 covers cut input, codes that are invalid when used and incomplete code sets;
    // 2 covers an invalid block type, over-subscribed sets and sets without codes. Failed
    // allocation gives 3, which these cases do not reach.
    uint16_t result;
    // Compared as a C string, so it would end at the first zero byte. Output that contains zeros
    // needs a test of its own.
    const char* output;   // what is delivered, or null: not checked
};

Bytes typeThree()
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(3, 2);
    // More bits follow the header, so the result comes from the block type and not from running
    // out of input.
    w.bits(0, 16);
    return w.done();
}

Bytes storedBadComplement()
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(0, 2);
    w.align();
    w.bits(5, 16);
    // The complement of 5 would be 0xFFFA. The expected output is empty, so the two fields are
    // compared before any data is delivered.
    w.bits(0x1234, 16);
    w.bits(0x6968, 16);
    return w.done();
}

Bytes storedCut()
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(0, 2);
    w.align();
    w.bits(10, 16);
    w.bits(static_cast<uint16_t>(~10), 16);
    for (char c : std::string("abcd"))
        w.bits(static_cast<uint8_t>(c), 8);
    // The block promises 10 bytes and holds 4, and those 4 are expected to be delivered before the
    // failure. Nothing is pending after the alignment and whole bytes, so out can be returned
    // without done().
    return w.out;
}

Bytes fixedLiterals(const char* text, bool endOfBlock)
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (const char* p = text; *p; p++)
        fixedSymbol(w, static_cast<uint8_t>(*p));
    if (endOfBlock)
        fixedSymbol(w, 256);
    return w.done();
}

// The 3 header bits and 12 literals of 8 bits make 99 bits, and padding adds 5 zeros. The
// end-of-block code is 7 zero bits, so the padding cannot be mistaken for it.
Bytes fixedWithoutEnd() { return fixedLiterals("hello, world", false); }

// "ab", then a match of 4 at distance 10: 8 bytes before the data start.
Bytes distanceBeforeStart()
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixedSymbol(w, 'a');
    fixedSymbol(w, 'b');
    fixedSymbol(w, 258);   // length 4
    w.code(6, 5);          // distance code 6: 9 + 2 extra bits
    w.bits(1, 2);          // distance 10
    fixedSymbol(w, 256);
    return w.done();
}

// Distance code 30 in a fixed block.
Bytes fixedDistance30()
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixedSymbol(w, 'a');
    fixedSymbol(w, 257);
    // Code 30 is invalid in Deflate. In Deflate64 it is valid but needs 14 extra bits, and 9 are
    // left here: 7 of the end-of-block code and 2 of padding. Both formats therefore give result
    // 1.
    w.code(30, 5);
    fixedSymbol(w, 256);
    return w.done();
}

Bytes literalCode(Bytes lit, Bytes dist, const char* text, bool match)
{
    BitWriter w;
    dynamicHeader(w, true, goodCodeLengthCode(), lit, dist);
    Code l(lit);
    for (const char* p = text; *p; p++)
        l.put(w, static_cast<uint8_t>(*p));
    // Symbol 257 is the shortest match, 3 bytes, followed by zeros where its distance code would
    // be. With match set, lit needs at least 258 entries.
    if (match) {
        l.put(w, 257);
        w.bits(0, 5);
    }
    l.put(w, 256);
    return w.done();
}

Bytes allLiterals8()
{
    Bytes lit(257, 8);   // 257 codes of 8 bits: one too many
    return literalCode(lit, Bytes(1, 1), "", false);
}

Bytes incompleteLiterals()
{
    Bytes lit(257, 9);   // 257 of 512
    return literalCode(lit, Bytes(1, 1), "", false);
}

Bytes noLiteralLengths()
{
    BitWriter w;
    dynamicHeader(w, true, goodCodeLengthCode(), Bytes(257, 0), Bytes(1, 1));
    // Zero bits after the header keep the failure tied to the empty set rather than to the end of
    // the input.
    w.bits(0, 16);
    return w.done();
}

Bytes byteCode(bool withMatch)
{
    // The set is complete: 256/512 for the bytes and 1/4 each for the end of block and the
    // shortest match. The one distance length is 0, which is accepted as long as no match is used;
    // with a match, the 12 literals still come out first.
    Bytes lit(258, 0);
    for (int i = 0; i < 256; i++)
        lit[i] = 9;
    lit[256] = 2;
    lit[257] = 2;
    return literalCode(lit, Bytes(1, 0), "no distances", withMatch);
}

Bytes clOverSubscribed()
{
    BitWriter w;
    // 19 codes of 4 bits need 19/16 of the code space.
    Bytes cl(19, 4);   // 19 codes of 4 bits
    codeLengthHeader(w, true, cl);
    w.bits(0, 32);
    return w.done();
}

Bytes clIncomplete()
{
    BitWriter w;
    Bytes cl(19, 0);
    cl[0] = cl[8] = 2;   // half the code space
    codeLengthHeader(w, true, cl);
    w.bits(0, 32);
    return w.done();
}

// A repeat of 138 zeros when fewer lengths are left.
Bytes repeatPastTheEnd()
{
    BitWriter w;
    const Bytes cl = goodCodeLengthCode();
    codeLengthHeader(w, true, cl);
    Code c(cl);
    // The header announces 257 + 1 = 258 lengths. After 200 of them 58 are left, while code 18
    // with 127 in its extra bits repeats 11 + 127 = 138 zeros.
    for (int i = 0; i < 200; i++)
        c.put(w, 8);
    c.put(w, 18);
    w.bits(127, 7);
    w.bits(0, 32);
    return w.done();
}

// Repeat code 16 before any length repeats length 0.
Bytes repeatFirst()
{
    BitWriter w;
    const Bytes cl = goodCodeLengthCode();
    codeLengthHeader(w, true, cl);
    Code c(cl);
    // Code 16 repeats the previous length 3 + 3 = 6 times. As the first symbol it has no previous
    // length, and the decoder is expected to take 0 instead of failing.
    c.put(w, 16);   // lengths 0..5: 0
    w.bits(3, 2);
    Bytes lit(257, 8);   // 6..10 in 7 bits, 11..256 in 8: complete
    // Symbols 0..5 are covered by the repeat, so the loop below sends lengths from 6 on. The set
    // is complete: 5 codes of 7 bits and 246 of 8 fill 10/256 + 246/256.
    for (int i = 0; i < 11; i++)
        lit[i] = i < 6 ? 0 : 7;
    for (int i = 6; i < 257; i++)
        c.put(w, lit[i]);
    c.put(w, 1);   // one distance code
    Code l(lit);
    for (char ch : std::string("zz"))
        l.put(w, static_cast<uint8_t>(ch));
    l.put(w, 256);
    return w.done();
}

Bytes lengthCode286()
{
    Bytes lit(287, 0);
    for (int i = 0; i < 256; i++)
        lit[i] = 9;
    lit[256] = lit[286] = 2;   // 256/512 + 2/4: complete
    BitWriter w;
    dynamicHeader(w, true, goodCodeLengthCode(), lit, Bytes(1, 1));
    Code l(lit);
    l.put(w, 'q');
    // The header can describe symbol 286, but it stands for no length. The expected output "q"
    // shows that the set is accepted and the stream fails only when the symbol turns up.
    l.put(w, 286);
    l.put(w, 256);
    return w.done();
}

const Crafted kCrafted[] = {
    {"BlockTypeThree", typeThree, 2, ""},
    {"StoredLengthNotComplemented", storedBadComplement, 1, ""},
    {"StoredCut", storedCut, 1, "abcd"},
    {"FixedEndsBeforeEndOfBlock", fixedWithoutEnd, 1, "hello, world"},
    {"DistanceBeforeStartReadsZeros", distanceBeforeStart, 0, nullptr},
    {"FixedDistanceCode30", fixedDistance30, 1, "a"},
    {"LiteralsOverSubscribed", allLiterals8, 2, ""},
    {"LiteralsIncomplete", incompleteLiterals, 1, ""},
    {"NoLiteralLengths", noLiteralLengths, 2, ""},
    {"NoDistancesLiteralsOnly", [] { return byteCode(false); }, 0, "no distances"},
    {"NoDistancesFirstMatch", [] { return byteCode(true); }, 1, "no distances"},
    {"CodeLengthCodeOverSubscribed", clOverSubscribed, 2, ""},
    {"CodeLengthCodeIncomplete", clIncomplete, 1, ""},
    {"RepeatPastTheEnd", repeatPastTheEnd, 1, ""},
    {"RepeatBeforeAnyLength", repeatFirst, 0, "zz"},
    {"LengthCode286", lengthCode286, 1, "q"},
};

class CraftedStreams : public ::testing::TestWithParam<Crafted> {};

TEST_P(CraftedStreams, GiveTheirResult)
{
    const Crafted& c = GetParam();
    const Bytes packed = c.make();
    // Each case must give the same result in both formats, so a new case may not depend on symbol
    // 285 or on the far distance codes unless both end alike.
    for (bool d64 : {false, true}) {
        RawInflate d(packed.data(), packed.size(), d64);
        Bytes out;
        EXPECT_EQ(c.result, d.all(out, 1 << 16)) << c.name;
        if (c.output) {
            EXPECT_EQ(std::string(c.output), std::string(out.begin(), out.end())) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inflate, CraftedStreams, ::testing::ValuesIn(kCrafted),
                         [](const ::testing::TestParamInfo<Crafted>& i) { return std::string(i.param.name); });

TEST(Inflate, DistanceBeforeStartGivesZeroBytes)
{
    Bytes out;
    ASSERT_EQ(0, InflateAll(distanceBeforeStart(), false, out, 64));
    // The distance of 10 starts 8 bytes before the data, and a match of 4 stays wholly in front of
    // it, so it yields four zeros. The explicit length 6 keeps the string from ending at the first
    // of them.
    EXPECT_EQ(std::string("ab\0\0\0\0", 6), std::string(out.begin(), out.end()));
}

// Every cut of valid streams fails with result 1 and delivers a prefix of
// the data.
TEST(Inflate, TruncatedStreamsFail)
{
    for (int strategy : {0, 4}) {
        const Bytes data = MakeSample(Sample::Text, 20000, 8);
        const Bytes packed = zlib().compress(data, 6, strategy);
        // Steps by single bytes within 64 bytes of either end and by 37 in between, which covers
        // the header and the last codes closely at little cost. The full length is left out, since
        // that stream is valid.
        for (size_t cut = 0; cut < packed.size(); cut += cut < 64 || packed.size() - cut < 64 ? 1 : 37) {
            Bytes part(packed.begin(), packed.begin() + cut), out;
            EXPECT_EQ(1, InflateAll(part, false, out, data.size())) << "cut " << cut;
            ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << "cut " << cut;
        }
    }
    Bytes stored(300, 'x');
    const Bytes packed = zlib().compress(stored, 0);
    for (size_t cut = 0; cut < packed.size(); cut++) {
        Bytes part(packed.begin(), packed.begin() + cut), out;
        EXPECT_EQ(1, InflateAll(part, false, out, 400)) << "cut " << cut;
    }
}

// Random bytes and damaged streams end with a result, never hang or crash;
// whatever zlib decodes, ours decodes the same.
TEST(Inflate, GarbageEndsCleanly)
{
    std::mt19937 rng(77);
    int agreed = 0;
    for (int i = 0; i < 3000; i++) {
        Bytes in;
        if (i % 2) {
            in = MakeSample(Sample::Random, 1 + rng() % 600, rng());
        } else {
            const Bytes data = MakeSample(static_cast<Sample>(rng() % 3), rng() % 5000, rng());
            in = zlib().compress(data, static_cast<int>(rng() % 10), static_cast<int>(rng() % 5));
            // Damages one to three random bits. The guard keeps the modulo from dividing by zero
            // if compression returned nothing.
            for (int k = 1 + rng() % 3; k > 0 && !in.empty(); k--)
                in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        for (bool d64 : {false, true}) {
            Bytes out;
            const uint16_t r = InflateAll(in, d64, out, 1 << 20, 1 + rng() % 64);
            // Result 3 means memory ran out, which bad input must not cause.
            ASSERT_LE(r, 2);
            Bytes z;
            // The comparison goes one way. Where zlib fails, ours may still succeed, for example
            // on a distance before the start of the data, which it fills with zeros.
            if (!d64 && zlibInflate(in, z, 1 << 20)) {
                ASSERT_EQ(0, r) << "input " << i;
                ASSERT_TRUE(out == z) << "input " << i;
                agreed++;
            }
        }
    }
    // Makes sure that the comparison with zlib really took place for a fair number of inputs.
    EXPECT_GT(agreed, 100);
}

// ---------------------------------------------------------------------------
// Table builder

struct BuildCase {
    const char* name;
    Bytes lengths;
    uint16_t requested;
    uint16_t result;
    uint16_t width;
};

class TableBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(TableBuild, ResultAndWidth)
{
    const BuildCase& c = GetParam();
    VfsHuffmanEntry* t = nullptr;
    uint16_t w = c.requested;
    // The fourth argument is the number of symbols that stand for themselves. Here it equals the
    // number of lengths, so no base or extra tables are needed.
    EXPECT_EQ(c.result, HuffmanDecodeTableBuild(nullptr, c.lengths.data(), static_cast<uint32_t>(c.lengths.size()),
                                                static_cast<uint32_t>(c.lengths.size()), nullptr, nullptr, 0, 0, &t, &w));
    EXPECT_EQ(c.width, w);
    // Results 0 and 1 both hand over a table, which the caller has to free; from 2 on the pointer
    // stays null.
    EXPECT_EQ(c.result >= 2, t == nullptr);
    HuffmanDecodeTableFree(nullptr, t);
}

Bytes lengthsOf(std::initializer_list<std::pair<int, uint8_t>> runs)
{
    Bytes b;
    for (auto r : runs)
        b.insert(b.end(), r.first, r.second);
    return b;
}

// The requested width is fitted between the shortest and longest code: 7 becomes 8 when each code
// has 8 bits, and 9 becomes 1 for two one-bit codes. A lone one-bit code counts as complete, while
// three codes of 2 bits fill 3/4 and give 1.
INSTANTIATE_TEST_SUITE_P(
    Huffman, TableBuild,
    ::testing::Values(BuildCase{"Complete", lengthsOf({{4, 2}}), 9, 0, 2},
                      BuildCase{"RaisedToShortest", lengthsOf({{256, 8}}), 7, 0, 8},
                      BuildCase{"LoweredToLongest", lengthsOf({{2, 1}}), 9, 0, 1},
                      BuildCase{"Incomplete", lengthsOf({{3, 2}}), 9, 1, 2},
                      BuildCase{"SingleCodeOfOneBit", lengthsOf({{1, 1}, {5, 0}}), 6, 0, 1},
                      BuildCase{"OverSubscribed", lengthsOf({{5, 2}}), 9, 2, 0},
                      BuildCase{"AllZero", lengthsOf({{19, 0}}), 7, 2, 0},
                      BuildCase{"SixteenBitCodes", lengthsOf({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6},
                                                              {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11},
                                                              {1, 12}, {1, 13}, {1, 14}, {1, 15}, {2, 16}}),
                                9, 0, 9}),
    [](const ::testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

TEST(HuffmanTable, BaseOutOfRangeIsBadInput)
{
    const Bytes lengths(4, 2);
    const uint16_t base[3] = {10, 20, 30};
    const uint8_t extra[3] = {1, 2, 3};
    VfsHuffmanEntry* t = nullptr;
    uint16_t w = 9;
    // One symbol stands for itself, so symbols 1..3 use base entries 0..2. With two entries given,
    // symbol 3 has none and the build fails.
    EXPECT_EQ(2, HuffmanDecodeTableBuild(nullptr, lengths.data(), 4, 1, base, extra, 2, 3, &t, &w));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(2, HuffmanDecodeTableBuild(nullptr, lengths.data(), 4, 1, nullptr, nullptr, 0, 0, &t, &w));
    // A failed build may have changed the width, so the request is set again before the next call.
    w = 9;
    ASSERT_EQ(0, HuffmanDecodeTableBuild(nullptr, lengths.data(), 4, 1, base, extra, 3, 3, &t, &w));
    EXPECT_EQ(2, w);
    EXPECT_EQ(30, t[3].value);   // code 11 (bits 1, 1): symbol 3
    EXPECT_EQ(3, t[3].op);
    HuffmanDecodeTableFree(nullptr, t);
}

TEST(HuffmanTable, OutOfMemory)
{
    Bytes lengths(288, 8);
    // 256 codes of 8 bits form a complete set, so nothing but the allocation can make the build
    // fail.
    lengths.resize(256);
    VfsHuffmanEntry* t = nullptr;
    uint16_t w = 9;
    qvtest::tablePoolFailAfter = 0;
    // An EXPECT lets the test go on after a mismatch, so the line below still switches the failure
    // off. An ASSERT would return here and leave it on for later tests.
    EXPECT_EQ(3, HuffmanDecodeTableBuild(nullptr, lengths.data(), 256, 256, nullptr, nullptr, 0, 0, &t, &w));
    qvtest::tablePoolFailAfter = -1;
    EXPECT_EQ(nullptr, t);

    // a dynamic block whose tables cannot be allocated
    const Bytes data = MakeSample(Sample::Text, 5000, 1);
    const Bytes packed = zlib().compress(data, 9);
    Bytes out;
    qvtest::tablePoolFailAfter = 0;
    EXPECT_EQ(3, InflateAll(packed, false, out, 6000));
    qvtest::tablePoolFailAfter = -1;
}

// Walks a table with input bits (first bit lowest); the entry reached and
// the bits it used.
const VfsHuffmanEntry* walk(const VfsHuffmanEntry* t, unsigned width, uint32_t bits, unsigned& used)
{
    const VfsHuffmanEntry* e = t + (bits & ((1u << width) - 1));
    used = 0;
    // Entries above the literal mark, except the invalid one, are links: op - 32 is the width of
    // the next table, which is indexed by the input behind the bits used so far. The low five bits
    // of `bits` give what each level consumes.
    while (e->op > kHuffmanLiteral && e->op != kHuffmanInvalid) {
        used += e->bits & 31;
        const unsigned w = e->op - 32;
        e = HuffmanSubtable(e) + ((bits >> used) & ((1u << w) - 1));
    }
    used += e->bits & 31;
    return e;
}

// One code of 15 bits and one of 16: a 15-bit first level and some 32768
// two-entry subtables of invalid codes, linked across more than 65536
// entries. Every 16-bit input ends inside the table, valid only for the two.
TEST(HuffmanTable, LinksReachFarSubtables)
{
    const uint8_t lengths[2] = {15, 16};
    VfsHuffmanEntry* t = nullptr;
    uint16_t w = 9;
    ASSERT_EQ(1, HuffmanDecodeTableBuild(nullptr, lengths, 2, 2, nullptr, nullptr, 0, 0, &t, &w));
    ASSERT_EQ(15, w);
    // The shortest code raises the width to 15, which gives 32768 first-level entries. One belongs
    // to the 15-bit code, and the other 32767 link to two entries each: 32768 + 65534 = 98302 in
    // all.
    const VfsHuffmanEntry* end = t + (1u << 15) + 2 * ((1u << 15) - 1);
    int valid = 0;
    for (uint32_t in = 0; in < (1u << 16); in++) {
        unsigned used = 0;
        const VfsHuffmanEntry* e = walk(t, w, in, used);
        ASSERT_TRUE(e >= t && e < end) << in;
        if (e->op == kHuffmanInvalid)
            continue;
        valid++;
        EXPECT_EQ(e->value == 0 ? 15u : 16u, used) << in;
    }
    EXPECT_EQ(2 + 1, valid);   // code 0 of 15 bits is reached with either 16th bit
    HuffmanDecodeTableFree(nullptr, t);
}

// Every symbol of random code sets, up to 16 bits long, decodes through the
// table levels to itself with its own code length.
TEST(HuffmanTable, RandomCodeSetsDecodeEverySymbol)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 300; round++) {
        // lengths of a random complete or incomplete code
        const unsigned n = 2 + rng() % 287;
        Bytes lengths(n, 0);
        uint32_t space = 1u << 16;   // in units of 2^-16
        for (unsigned i = 0; i < n; i++) {
            const unsigned len = 1 + rng() % 16;
            // A length is taken only if its share still fits: 1 bit costs 32768 units, 16 bits
            // cost 1. The set is therefore never over-subscribed, and leaving out about one in
            // five adds unused symbols.
            if ((1u << (16 - len)) <= space && rng() % 5) {
                lengths[i] = static_cast<uint8_t>(len);
                space -= 1u << (16 - len);
            }
        }
        if (std::count(lengths.begin(), lengths.end(), 0) == static_cast<long>(n))
            continue;
        const std::vector<uint32_t> codes = canonical(lengths);
        VfsHuffmanEntry* t = nullptr;
        uint16_t w = static_cast<uint16_t>(1 + rng() % 12);
        const uint16_t r = HuffmanDecodeTableBuild(nullptr, lengths.data(), n, n, nullptr, nullptr, 0, 0, &t, &w);
        ASSERT_LE(r, 1);
        // The code is complete when no space is left. A longest length of 1 also gives 0, because
        // a lone one-bit code is accepted although half the space is free.
        ASSERT_EQ(space == 0 || *std::max_element(lengths.begin(), lengths.end()) == 1 ? 0 : 1, r);
        for (unsigned sym = 0; sym < n; sym++) {
            if (!lengths[sym])
                continue;
            // the code's bits, first bit lowest, padded with random bits
            uint32_t bits = 0;
            // Turns the code around for the lookup, which takes the first bit lowest: code 110 of
            // 3 bits becomes 011, or 3. The random bits above it show that what follows a code
            // does not change its result.
            for (unsigned i = 0; i < lengths[sym]; i++)
                bits |= ((codes[sym] >> (lengths[sym] - 1 - i)) & 1) << i;
            bits |= (rng() & 0xFFFF) << lengths[sym];
            unsigned used = 0;
            const VfsHuffmanEntry* e = walk(t, w, bits, used);
            // The symbols count as standing for themselves up to n, and among those each one from
            // 256 on is marked as end of block, not just 256. Its value still tells which symbol
            // it was.
            ASSERT_EQ(sym < 256 ? kHuffmanLiteral : kHuffmanEndOfBlock, e->op) << "round " << round;
            ASSERT_EQ(sym, e->value);
            ASSERT_EQ(lengths[sym], used);
        }
        HuffmanDecodeTableFree(nullptr, t);
    }
}

} // namespace
