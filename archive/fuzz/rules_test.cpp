// The oracle's table of rules (rules.h): each rule is found in packed data
// that breaks it, not in data that keeps it, and the library does refuse
// such data where the rule says it refuses.
#include <qvarchive/vfs.h>

#include "memory_file.h"
#include "rules.h"
#include "../tests/big_file_archives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Bits most significant first.
struct Writer {
    std::vector<uint8_t> bytes;
    uint32_t used = 8;
    Writer& put(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() = static_cast<uint8_t>(bytes.back() | ((value >> i) & 1) << (7 - used));
            ++used;
        }
        return *this;
    }
};

// An -lh5-/-lh4- block whose three codes are single codes: the code-length
// code's symbol `lengthSymbol`, every character `character`, every position
// code `positionCode` (its j - 1 plain bits follow each match).
std::vector<uint8_t> SingleCodeBlock(uint32_t symbols, uint32_t lengthSymbol, uint32_t character,
                                     uint32_t positionCode, int positionCountBits, uint32_t positionBits = 0)
{
    Writer w;
    w.put(symbols, 16).put(0, 5).put(lengthSymbol, 5).put(0, 9).put(character, 9);
    w.put(0, positionCountBits).put(positionCode, positionCountBits);
    if (character >= 256 && positionCode > 1)
        for (uint32_t i = 0; i < (symbols ? symbols : 65536u); ++i)
            w.put(positionBits, static_cast<int>(positionCode) - 1);
    w.put(0, 16);
    return w.bytes;
}

struct RuleCase {
    const char* label;
    const char* method;
    std::vector<uint8_t> packed;
    uint32_t size;
    qvfuzz::Rule rule;
    bool refused;   // the library's read of the member fails
    char fill = 0;  // else: it reads this byte throughout
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

std::vector<RuleCase> Cases()
{
    std::vector<RuleCase> cases;
    // every character 'A'; the code-length code (unused) a single symbol 25
    cases.push_back({"single_code_beyond_symbols", "-lh5-", SingleCodeBlock(100, 25, 'A', 0, 4), 100,
                     qvfuzz::kRuleSingleCodeBeyondSymbols, true});
    cases.push_back({"single_code_in_range", "-lh5-", SingleCodeBlock(100, 18, 'A', 0, 4), 100, qvfuzz::kRuleNone,
                     false, 'A'});
    {
        // a position code of one length-1 code: half the code space
        Writer w;
        w.put(100, 16).put(0, 5).put(3, 5).put(0, 9).put('A', 9).put(1, 4).put(1, 3).put(0, 16);
        cases.push_back({"codes_do_not_add_up", "-lh5-", w.bytes, 100, qvfuzz::kRuleCodesDoNotAddUp, true});
    }
    {
        // a position code length of 17: 111, ten 1 bits, a 0
        Writer w;
        w.put(100, 16).put(0, 5).put(3, 5).put(0, 9).put('A', 9).put(1, 4).put(7, 3).put(0x3FF, 10).put(0, 1);
        w.put(0, 16);
        cases.push_back({"code_length_above_16", "-lh5-", w.bytes, 100, qvfuzz::kRuleCodeLengthAbove16, true});
    }
    // matches of 3 at position 4096 + 5 of -lh4- (12 plain bits): past its
    // 4 KiB dictionary; the same position in -lh5- is within its 8 KiB
    cases.push_back({"lh4_position_past_dictionary", "-lh4-", SingleCodeBlock(10, 3, 256, 13, 4, 5), 30,
                     qvfuzz::kRulePositionPastDictionary, false, ' '});
    cases.push_back({"lh5_position_within_dictionary", "-lh5-", SingleCodeBlock(10, 3, 256, 13, 4, 5), 30,
                     qvfuzz::kRuleNone, false, ' '});
    // a block of 0 symbols, every character 'A': 100 of them here
    cases.push_back({"zero_block", "-lh5-", SingleCodeBlock(0, 3, 'A', 0, 4), 100,
                     qvfuzz::kRuleZeroBlockCounts65536, false, 'A'});
    return cases;
}

// A level-2 LHA archive of the one member.
std::vector<uint8_t> ArchiveOf(const RuleCase& c)
{
    std::vector<uint8_t> lha;
    const std::string name = "member.bin";
    qvtest::Put16(lha, 24 + 3 + static_cast<uint32_t>(name.size()) + 2);
    lha.insert(lha.end(), c.method, c.method + 5);
    qvtest::Put32(lha, static_cast<uint32_t>(c.packed.size()));
    qvtest::Put32(lha, c.size);
    qvtest::Put32(lha, 0x5F000000);
    lha.push_back(0x20);
    lha.push_back(2);
    // the CRC-16 of what the library should read
    qvtest::Put16(lha, c.refused ? 0 : qvtest::SmallCrc16(std::vector<uint8_t>(c.size, static_cast<uint8_t>(c.fill))));
    lha.push_back('M');
    qvtest::Put16(lha, 3 + static_cast<uint32_t>(name.size()));
    lha.push_back(1);
    lha.insert(lha.end(), name.begin(), name.end());
    qvtest::Put16(lha, 0);
    lha.insert(lha.end(), c.packed.begin(), c.packed.end());
    lha.push_back(0);
    return lha;
}

class OracleRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(OracleRules, FoundInThePackedDataAndKeptByTheLibrary)
{
    const RuleCase& c = GetParam();
    EXPECT_EQ(c.rule, qvfuzz::LhaRuleBroken(c.method, c.packed.data(), c.packed.size(), c.size))
        << qvfuzz::RuleName(qvfuzz::LhaRuleBroken(c.method, c.packed.data(), c.packed.size(), c.size));
    const std::vector<uint8_t> lha = ArchiveOf(c);
    VfsMemoryFileSet("rule.lzh", lha.data(), static_cast<uint32_t>(lha.size()));
    ASSERT_EQ(1, VfsInitialize(0));
    VfsHandle a = 0, m = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenA(&a, 0, "rule.lzh", 0, 0, 0, 0, 0, &info));
    ASSERT_EQ(1, VfsOpenA(&m, a, "member.bin", 0, 0, 0, VFS_EXCLUDE_CONTAINER, 0, &info)) << VfsGetLastError();
    std::vector<uint8_t> out(c.size);
    uint32_t got = 0;
    const int ok = VfsRead(m, out.data(), static_cast<int32_t>(out.size()), &got);
    if (c.refused) {
        EXPECT_EQ(0, ok);
        EXPECT_EQ(static_cast<uint32_t>(VFS_E_DAMAGED_ARCHIVE), VfsGetLastError());
    } else {
        EXPECT_EQ(1, ok) << VfsGetLastError();
        EXPECT_EQ(out.size(), got);
        EXPECT_TRUE(out == std::vector<uint8_t>(out.size(), static_cast<uint8_t>(c.fill)));
    }
    VfsClose(m);
    VfsClose(a);
    EXPECT_EQ(1, VfsFinalize());
    VfsMemoryFileSet("rule.lzh", nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Lha, OracleRules, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RuleCase>& p) { return std::string(p.param.label); });

// Implode trees: lengths that fill the code space, and one short of it.
TEST(OracleRules, ImplodeTreeThatIsNotACompleteCode)
{
    // 64 codes of length 6 fill it: one byte, 16 codes of length 6, four times
    const std::vector<uint8_t> complete = {3, 0xF5, 0xF5, 0xF5, 0xF5};
    std::vector<uint8_t> packed;
    for (int t = 0; t < 2; ++t)
        packed.insert(packed.end(), complete.begin(), complete.end());
    EXPECT_EQ(qvfuzz::kRuleNone, qvfuzz::ExplodeRuleBroken(packed.data(), packed.size(), false, false, 0));
    // the distance tree: 63 codes of length 6 and one of 7
    packed.resize(5);
    packed.insert(packed.end(), {4, 0xF5, 0xF5, 0xF5, 0xE5, 0x06});
    EXPECT_EQ(qvfuzz::kRuleTreeNotComplete, qvfuzz::ExplodeRuleBroken(packed.data(), packed.size(), false, false, 0));
}

// Implode data that ends before the member's size: three literals 'A'
// (trees of 64 codes of 6 bits, no literal tree, 4 KiB window) for a member
// of 3 bytes reads them; for one of 10 the data ends first and a read below
// the size fails.
std::vector<uint8_t> ImplodedLiterals()
{
    std::vector<uint8_t> packed;
    for (int t = 0; t < 2; ++t)
        packed.insert(packed.end(), {3, 0xF5, 0xF5, 0xF5, 0xF5});
    uint32_t bits = 0, count = 0;
    for (int i = 0; i < 3; ++i) {
        bits |= (1u | 0x41u << 1) << count;   // flag 1, then the byte, least significant bit first
        count += 9;
    }
    for (; count > 0; count = count > 8 ? count - 8 : 0, bits >>= 8)
        packed.push_back(static_cast<uint8_t>(bits));
    return packed;
}

std::vector<uint8_t> ImplodedZip(const std::vector<uint8_t>& packed, uint32_t size, uint32_t crc)
{
    std::vector<uint8_t> z;
    const std::string name = "member.bin";
    auto header = [&](uint32_t signature, bool central) {
        qvtest::Put32(z, signature);
        if (central)
            qvtest::Put16(z, 10);
        qvtest::Put16(z, 10);
        qvtest::Put16(z, 0);   // 4 KiB window, no literal tree
        qvtest::Put16(z, 6);
        qvtest::Put16(z, 0);
        qvtest::Put16(z, 0x21);
        qvtest::Put32(z, crc);
        qvtest::Put32(z, static_cast<uint32_t>(packed.size()));
        qvtest::Put32(z, size);
        qvtest::Put16(z, static_cast<uint32_t>(name.size()));
        qvtest::Put16(z, 0);
        if (central) {
            qvtest::Put16(z, 0);
            qvtest::Put16(z, 0);
            qvtest::Put16(z, 0);
            qvtest::Put32(z, 0x20);
            qvtest::Put32(z, 0);
        }
        z.insert(z.end(), name.begin(), name.end());
    };
    header(0x04034B50, false);
    z.insert(z.end(), packed.begin(), packed.end());
    const uint32_t central = static_cast<uint32_t>(z.size());
    header(0x02014B50, true);
    qvtest::Put32(z, 0x06054B50);
    qvtest::Put16(z, 0);
    qvtest::Put16(z, 0);
    qvtest::Put16(z, 1);
    qvtest::Put16(z, 1);
    qvtest::Put32(z, static_cast<uint32_t>(z.size()) - central - 4 - 8);
    qvtest::Put32(z, central);
    qvtest::Put16(z, 0);
    return z;
}

TEST(OracleRules, ImplodeDataThatEndsBeforeTheSize)
{
    const std::vector<uint8_t> packed = ImplodedLiterals();
    EXPECT_EQ(qvfuzz::kRuleNone, qvfuzz::ExplodeRuleBroken(packed.data(), packed.size(), false, false, 3));
    EXPECT_EQ(qvfuzz::kRuleCodePastData, qvfuzz::ExplodeRuleBroken(packed.data(), packed.size(), false, false, 10));
    for (const uint32_t size : {3u, 10u}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> zip = ImplodedZip(packed, size, qvtest::SmallCrc32({'A', 'A', 'A'}));
        VfsMemoryFileSet("rule.zip", zip.data(), static_cast<uint32_t>(zip.size()));
        ASSERT_EQ(1, VfsInitialize(0));
        VfsHandle a = 0, m = 0;
        VfsOpenInfo info;
        VfsFindData d;
        VfsFindHandle f = 0;
        ASSERT_EQ(1, VfsOpenA(&a, 0, "rule.zip", 0, 0, 0, VFS_OPEN_SIZES_AS_RECORDED, 0, &info));
        ASSERT_EQ(1, VfsFindFirst(&f, a, &d)) << VfsGetLastError();
        ASSERT_EQ(1, VfsOpenA(&m, a, "member.bin", 0, 0, 0, VFS_EXCLUDE_CONTAINER, 0, &info)) << VfsGetLastError();
        std::vector<uint8_t> out(size);
        uint32_t got = 0;
        const int ok = VfsRead(m, out.data(), static_cast<int32_t>(size), &got);
        if (size == 3) {
            EXPECT_EQ(1, ok) << VfsGetLastError();
            EXPECT_EQ(std::vector<uint8_t>({'A', 'A', 'A'}), out);
        } else {
            EXPECT_EQ(0, ok);
            EXPECT_EQ(static_cast<uint32_t>(VFS_E_DAMAGED_ARCHIVE), VfsGetLastError());
        }
        VfsClose(m);
        VfsFindClose(f);
        VfsClose(a);
        EXPECT_EQ(1, VfsFinalize());
        VfsMemoryFileSet("rule.zip", nullptr, 0);
    }
}

} // namespace
