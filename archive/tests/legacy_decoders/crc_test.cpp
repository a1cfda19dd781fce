// The member checksums (CRC-16 of LHA members, CRC-32 of ZIP and gzip ones)
// against a bit-by-bit reference: random data at every alignment, in one
// piece and split into random chunks, continued across calls; each by the
// code the library picks, by the table code and by the carry-less code.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crc.h"

namespace {

// One bit at a time, the register as the formats define it.
uint32_t bitwiseCrc(uint32_t poly, uint32_t reg, uint32_t finalXor, const uint8_t* p, size_t n) {
    reg ^= finalXor;
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ poly : reg >> 1;
    }
    return reg ^ finalXor;
}

struct CrcCase {
    const char* name;
    uint32_t (*run)(uint32_t crc, const uint8_t* p, size_t n);
    uint32_t poly;
    uint32_t finalXor;
    uint32_t check;  // of "123456789"
    bool carryLess;  // runs only where the processor multiplies carry-less
};

uint32_t runCrc16(uint32_t crc, const uint8_t* p, size_t n) {
    return VfsCrc16(static_cast<uint16_t>(crc), p, n);
}
uint32_t runCrc32(uint32_t crc, const uint8_t* p, size_t n) { return VfsCrc32(crc, p, n); }
uint32_t runCrc16Table(uint32_t crc, const uint8_t* p, size_t n) {
    return VfsCrc16Table(static_cast<uint16_t>(crc), p, n);
}
uint32_t runCrc32Table(uint32_t crc, const uint8_t* p, size_t n) { return VfsCrc32Table(crc, p, n); }
uint32_t runCrc16CarryLess(uint32_t crc, const uint8_t* p, size_t n) {
    return VfsCrc16CarryLess(static_cast<uint16_t>(crc), p, n);
}
uint32_t runCrc32CarryLess(uint32_t crc, const uint8_t* p, size_t n) { return VfsCrc32CarryLess(crc, p, n); }
// The library's own choice with the table code forced, as on a processor
// without carry-less multiplication.
struct TableForced {
    TableForced() { vfsCrcTableOnly = true; }
    ~TableForced() { vfsCrcTableOnly = false; }
};
uint32_t runCrc16Forced(uint32_t crc, const uint8_t* p, size_t n) {
    TableForced forced;
    return VfsCrc16(static_cast<uint16_t>(crc), p, n);
}
uint32_t runCrc32Forced(uint32_t crc, const uint8_t* p, size_t n) {
    TableForced forced;
    return VfsCrc32(crc, p, n);
}

const CrcCase kCrcs[] = {
    {"Crc16", runCrc16, 0xA001u, 0, 0xBB3Du, false},
    {"Crc32", runCrc32, 0xEDB88320u, 0xFFFFFFFFu, 0xCBF43926u, false},
    {"Crc16Table", runCrc16Table, 0xA001u, 0, 0xBB3Du, false},
    {"Crc32Table", runCrc32Table, 0xEDB88320u, 0xFFFFFFFFu, 0xCBF43926u, false},
    {"Crc16CarryLess", runCrc16CarryLess, 0xA001u, 0, 0xBB3Du, true},
    {"Crc32CarryLess", runCrc32CarryLess, 0xEDB88320u, 0xFFFFFFFFu, 0xCBF43926u, true},
    {"Crc16TableForced", runCrc16Forced, 0xA001u, 0, 0xBB3Du, false},
    {"Crc32TableForced", runCrc32Forced, 0xEDB88320u, 0xFFFFFFFFu, 0xCBF43926u, false},
};

void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class MemberCrc : public testing::TestWithParam<CrcCase> {
protected:
    void SetUp() override {
        if (GetParam().carryLess && !VfsCrcCarryLessAvailable())
            GTEST_SKIP() << "this processor has no carry-less multiplication";
    }
};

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
    std::vector<uint8_t> buf(600);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    for (size_t align = 0; align < 16; ++align)
        for (size_t n = 0; n <= 300 && align + n <= buf.size(); ++n) {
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
    std::vector<uint8_t> buf((1 << 20) + 80);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    for (size_t n : {size_t{10240}, size_t{65536 + 63}, size_t{1} << 20}) {
        const size_t align = rng() % 16;
        const uint32_t start = static_cast<uint32_t>(rng()) & (c.poly > 0xFFFF ? 0xFFFFFFFFu : 0xFFFFu);
        ASSERT_EQ(c.run(start, buf.data() + align, n), bitwiseCrc(c.poly, start, c.finalXor, buf.data() + align, n))
            << "length " << n << " at offset " << align << " from " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(Checksums, MemberCrc, testing::ValuesIn(kCrcs),
                         [](const testing::TestParamInfo<CrcCase>& i) { return std::string(i.param.name); });

}  // namespace
