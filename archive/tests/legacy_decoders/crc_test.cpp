// The member checksums (CRC-16 of LHA members, CRC-32 of ZIP and gzip ones)
// against a bit-by-bit reference: random data at every alignment, in one
// piece and split into random chunks, continued across calls; each by the
// way the library picks, with the pick limited, and by each way directly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crc.h"

namespace {

// One bit at a time, the register as the formats define it.
uint32_t bitwiseCrc(uint32_t poly, uint32_t reg, uint32_t finalXor, const uint8_t* p, size_t n) {
    // The crc passed in is a finished one, so this undoes the final XOR of the call before and
    // lets calls chain. For CRC-32 a start of 0 becomes a register of 0xFFFFFFFF; for CRC-16
    // nothing changes.
    reg ^= finalXor;
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        // The lowest bit leaves first, which is why the polynomials are in bit-reversed form: a
        // register of 1 with 0xA001 becomes 0xA001 after one step.
        for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ poly : reg >> 1;
    }
    return reg ^ finalXor;
}

// One row pairs a function under test with the constants the reference needs. CRC-16 values travel
// in 32 bits so that both widths fit one table.
struct CrcCase {
    const char* name;
    uint32_t (*run)(uint32_t crc, const uint8_t* p, size_t n);
    uint32_t poly;
    uint32_t finalXor;
    uint32_t check;  // of "123456789"
    VfsCrcWay needs; // runs only where the processor has this way
};

// By one way.
template <VfsCrcWay kWay>
uint32_t runCrc16By(uint32_t crc, const uint8_t* p, size_t n) {
    return VfsCrc16By(kWay, static_cast<uint16_t>(crc), p, n);
}
template <VfsCrcWay kWay>
uint32_t runCrc32By(uint32_t crc, const uint8_t* p, size_t n) { return VfsCrc32By(kWay, crc, p, n); }

// The library's own choice, up to a way (kVfsCrcCarryLessWide: unlimited;
// kVfsCrcTable: as on a processor without carry-less multiplication).
struct WayLimit {
    // The limit is a variable shared with the library. The destructor sets it back to unlimited
    // rather than to its former value, so two of these must not be nested.
    explicit WayLimit(VfsCrcWay w) { vfsCrcWayLimit = w; }
    ~WayLimit() { vfsCrcWayLimit = kVfsCrcCarryLessWide; }
};
template <VfsCrcWay kLimit>
uint32_t runCrc16(uint32_t crc, const uint8_t* p, size_t n) {
    // The limit lasts until the return value has been computed, so the call below runs under it
    // and the next test does not.
    WayLimit limit(kLimit);
    return VfsCrc16(static_cast<uint16_t>(crc), p, n);
}
template <VfsCrcWay kLimit>
uint32_t runCrc32(uint32_t crc, const uint8_t* p, size_t n) {
    WayLimit limit(kLimit);
    return VfsCrc32(crc, p, n);
}

constexpr uint32_t kPoly16 = 0xA001u, kPoly32 = 0xEDB88320u, kCheck16 = 0xBB3Du, kCheck32 = 0xCBF43926u;
// Rows that let the library pick without a limit need only the table way, so they run on every
// processor. Rows that name or cap at a carry-less way are skipped where it is absent.
const CrcCase kCrcs[] = {
    {"Crc16", runCrc16<kVfsCrcCarryLessWide>, kPoly16, 0, kCheck16, kVfsCrcTable},
    {"Crc32", runCrc32<kVfsCrcCarryLessWide>, kPoly32, 0xFFFFFFFFu, kCheck32, kVfsCrcTable},
    {"Crc16Table", runCrc16By<kVfsCrcTable>, kPoly16, 0, kCheck16, kVfsCrcTable},
    {"Crc32Table", runCrc32By<kVfsCrcTable>, kPoly32, 0xFFFFFFFFu, kCheck32, kVfsCrcTable},
    {"Crc16CarryLess", runCrc16By<kVfsCrcCarryLess>, kPoly16, 0, kCheck16, kVfsCrcCarryLess},
    {"Crc32CarryLess", runCrc32By<kVfsCrcCarryLess>, kPoly32, 0xFFFFFFFFu, kCheck32, kVfsCrcCarryLess},
    {"Crc16CarryLessWide", runCrc16By<kVfsCrcCarryLessWide>, kPoly16, 0, kCheck16, kVfsCrcCarryLessWide},
    {"Crc32CarryLessWide", runCrc32By<kVfsCrcCarryLessWide>, kPoly32, 0xFFFFFFFFu, kCheck32, kVfsCrcCarryLessWide},
    {"Crc16TableForced", runCrc16<kVfsCrcTable>, kPoly16, 0, kCheck16, kVfsCrcTable},
    {"Crc32TableForced", runCrc32<kVfsCrcTable>, kPoly32, 0xFFFFFFFFu, kCheck32, kVfsCrcTable},
    {"Crc16CarryLessForced", runCrc16<kVfsCrcCarryLess>, kPoly16, 0, kCheck16, kVfsCrcCarryLess},
    {"Crc32CarryLessForced", runCrc32<kVfsCrcCarryLess>, kPoly32, 0xFFFFFFFFu, kCheck32, kVfsCrcCarryLess},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CrcCase; failures then show the row's name.
void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class MemberCrc : public testing::TestWithParam<CrcCase> {
protected:
    void SetUp() override {
        // The ways are compared as ordered values, a higher one needing more of the processor. A
        // skip in SetUp keeps the test body from running.
        if (GetParam().needs > VfsCrcBestWay())
            GTEST_SKIP() << "this processor lacks the instructions";
    }
};

// The reference is checked against the known value too, since the other tests rely on it alone. No
// bytes at all must leave a crc of 0 as it is.
TEST_P(MemberCrc, CheckValueOfTheDigits) {
    const CrcCase& c = GetParam();
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(c.run(0, digits, sizeof digits), c.check);
    EXPECT_EQ(bitwiseCrc(c.poly, 0, c.finalXor, digits, sizeof digits), c.check);
    EXPECT_EQ(c.run(0, digits, 0), 0u);
}

TEST_P(MemberCrc, EveryLengthAndAlignmentMatchesTheBitwiseReference) {
    const CrcCase& c = GetParam();
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(640);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Sixteen neighbouring offsets cover every address modulo 16, wherever the vector starts. The
    // furthest read ends at 15 + 600 = 615, within the 640 bytes.
    for (size_t align = 0; align < 16; ++align)
        for (size_t n = 0; n <= 600 && align + n <= buf.size(); ++n) {
            // The polynomial tells the width: 0xA001 fits in 16 bits, so the start is cut to 16.
            // Otherwise the reference would carry high bits that the 16-bit functions drop.
            const uint32_t start = static_cast<uint32_t>(rng()) & (c.poly > 0xFFFF ? 0xFFFFFFFFu : 0xFFFFu);
            ASSERT_EQ(c.run(start, buf.data() + align, n), bitwiseCrc(c.poly, start, c.finalXor, buf.data() + align, n))
                << "length " << n << " at offset " << align << " from " << start;
        }
}

TEST_P(MemberCrc, RandomChunkingsContinueAsOnePiece) {
    const CrcCase& c = GetParam();
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> data(rng() % 3000);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // every other round from a random start, in pieces long enough to fold
        const uint32_t start = round % 2 ? static_cast<uint32_t>(rng()) & (c.poly > 0xFFFF ? 0xFFFFFFFFu : 0xFFFFu) : 0;
        const size_t piece = round % 2 ? 700 : 70;
        const uint32_t whole = bitwiseCrc(c.poly, start, c.finalXor, data.data(), data.size());
        ASSERT_EQ(c.run(start, data.data(), data.size()), whole) << "length " << data.size();
        uint32_t crc = start;
        for (size_t at = 0; at < data.size();) {
            // The draw may be 0, so empty pieces in mid-stream are tested as well; they must
            // return the crc unchanged, and the loop simply draws again.
            const size_t k = std::min<size_t>(data.size() - at, rng() % piece);
            crc = c.run(crc, data.data() + at, k);
            at += k;
        }
        ASSERT_EQ(crc, whole) << "round " << round << ", length " << data.size();
    }
}

TEST_P(MemberCrc, LongRunsMatchTheBitwiseReference) {
    const CrcCase& c = GetParam();
    std::mt19937 rng(13);
    // The 80 spare bytes leave room for an offset of up to 15 before the longest run of 1 << 20.
    std::vector<uint8_t> buf((1 << 20) + 80);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // 10240 and 1 << 20 are multiples of 64, while 65536 + 63 leaves a tail of 63 bytes after the
    // last whole 64.
    for (size_t n : {size_t{10240}, size_t{65536 + 63}, size_t{1} << 20}) {
        const size_t align = rng() % 16;
        const uint32_t start = static_cast<uint32_t>(rng()) & (c.poly > 0xFFFF ? 0xFFFFFFFFu : 0xFFFFu);
        ASSERT_EQ(c.run(start, buf.data() + align, n), bitwiseCrc(c.poly, start, c.finalXor, buf.data() + align, n))
            << "length " << n << " at offset " << align << " from " << start;
    }
}

// The row's name ends the test's name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Checksums, MemberCrc, testing::ValuesIn(kCrcs),
                         [](const testing::TestParamInfo<CrcCase>& i) { return std::string(i.param.name); });

}  // namespace
