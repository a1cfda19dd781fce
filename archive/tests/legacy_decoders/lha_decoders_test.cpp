// LHA members of every method read through the archive API: real archives
// from many tools, archives generated for every method and header level,
// random access, crafted code sets and damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "decoder_test_support.h"
#include "random_access.h"
#include "temp_folder.h"

using namespace qvtest;

namespace {

const std::string kFixtures = std::string(QV_FIXTURES_DIR) + "/lha";
const std::string kGenerated = QV_LHA_GENERATED_DIR;
const std::string kOracles = QV_DECODER_ORACLE_DIR;

const testing::Environment* const kLibrary = testing::AddGlobalTestEnvironment(new VfsLibrary);

std::vector<std::string> fixtureArchives() {
    std::vector<std::string> names;
    for (const std::string& f : listFiles(kFixtures, true)) {
        const std::string rel = f.substr(kFixtures.size() + 1);
        if (rel.find("README") == std::string::npos && rel.find("LICENSE") == std::string::npos)
            names.push_back(rel);
    }
    return names;
}

std::string paramName(const testing::TestParamInfo<std::string>& info) {
    std::string s = info.param;
    for (char& c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

// Method ids of the members read by the fixture suite.
std::set<std::string>& methodsRead() {
    static std::set<std::string> seen;
    return seen;
}

// Method ids in the headers of an archive (every "-lh?-" or "-lz?-").
std::set<std::string> methodIds(const Bytes& raw) {
    std::set<std::string> ids;
    for (size_t p = 0; p + 5 <= raw.size(); ++p)
        if (raw[p] == '-' && raw[p + 1] == 'l' && (raw[p + 2] == 'h' || raw[p + 2] == 'z') && raw[p + 4] == '-')
            ids.insert(std::string(raw.begin() + p, raw.begin() + p + 5));
    return ids;
}

// Offset of the first level-0 or level-1 header with a matching checksum,
// or the file size when there is none.
size_t lhaHeaderOffset(const Bytes& raw) {
    for (size_t p = 0; p + 24 < raw.size(); ++p) {
        const uint8_t* h = raw.data() + p;
        if (h[2] != '-' || h[3] != 'l' || (h[4] != 'h' && h[4] != 'z') || h[6] != '-' || h[20] > 1 || h[0] <= 20 ||
            p + 2 + h[0] > raw.size())
            continue;
        uint8_t sum = 0;
        for (size_t i = 0; i < h[0]; ++i) sum = static_cast<uint8_t>(sum + h[2 + i]);
        if (sum == h[1]) return p;
    }
    return raw.size();
}

class LhaFixture : public testing::TestWithParam<std::string> {};

// Every member whose method the library decodes matches its CRC-16, and the
// members together match what lhasa writes for the archive.
TEST_P(LhaFixture, MembersMatchTheirCrcAndLhasa) {
    std::string path = kFixtures + "/" + GetParam();
    Bytes raw = readBytes(path);
    TempFolder tmp;
    bool recognised = false;
    {
        Archive probe(path);
        recognised = probe.ok() && probe.typeId() == VFS_TYPE_LHA;
    }
    if (!recognised) {
        // A self-extracting program the library does not take as an archive
        // (not "MZ", or its first header beyond 4096 bytes): its members
        // are still read, from the archive behind the program.
        const size_t start = lhaHeaderOffset(raw);
        if (start == 0 || start == raw.size()) GTEST_SKIP() << "no LHA archive in the file";
        raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(start));
        path = tmp.file("behind.lzh");
        ASSERT_TRUE(writeFile(path, raw));
    }
    Archive a(path);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a.typeId(), static_cast<uint32_t>(VFS_TYPE_LHA));
    Bytes all;
    bool allRead = true;
    a.each([&](const VfsFindData& fd, VfsHandle m) {
        if (fd.isDirectory) return;
        if (!m) {
            allRead = false;  // a method the library lists but does not read, or not a regular file
            return;
        }
        Bytes out;
        const bool ok = readAll(m, out);
        if (GetParam().find("regression/truncated") != std::string::npos) {
            EXPECT_TRUE(!ok || crc16(out) != fd.crc16);
            allRead = false;
            return;
        }
        ASSERT_TRUE(ok) << fd.name << " error " << VfsGetLastError() << " after " << out.size();
        EXPECT_EQ(out.size(), fd.size) << fd.name;
        if (fd.validMask & VFS_FIND_VALID_CRC16) {
            EXPECT_EQ(crc16(out), fd.crc16) << fd.name;
        }
        // The largest members of each method: random reads through the
        // restart points.
        if (fd.size > 60000) {
            EXPECT_TRUE(RandomAccessMatches(m, out, 13, 60)) << fd.name;
        }
        all.insert(all.end(), out.begin(), out.end());
    });
    if (allRead) {
        for (const std::string& id : methodIds(raw)) methodsRead().insert(id);
    }
    std::string key = "lha/" + GetParam();
    for (char& c : key)
        if (c == '/') c = '_';
    const Bytes rc = readBytes(kOracles + "/" + key + ".rc");
    const Bytes oracle = readBytes(kOracles + "/" + key + ".out");
    if (allRead && !rc.empty() && rc[0] == '0' && oracle.size() == all.size()) {
        EXPECT_TRUE(oracle == all) << "differs from lhasa";
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, LhaFixture, testing::ValuesIn(fixtureArchives()), paramName);

// After all tests: the fixtures held every compressed method but -lh4-.
class FixtureCoverage : public testing::Environment {
public:
    void TearDown() override {
        if (testing::GTEST_FLAG(filter) != "*") return;  // only after the whole suite
        for (const char* m : {"-lh1-", "-lh2-", "-lh3-", "-lh5-", "-lh6-", "-lh7-", "-lzs-", "-lz5-"})
            EXPECT_TRUE(methodsRead().count(m)) << m;
    }
};
const testing::Environment* const kCoverage = testing::AddGlobalTestEnvironment(new FixtureCoverage);

// --- Generated archives --------------------------------------------------

struct Generated {
    std::string method;
    int level;
};
void PrintTo(const Generated& g, std::ostream* os) { *os << g.method << " level " << g.level; }

std::vector<Generated> generatedCases() {
    std::vector<Generated> cases;
    for (const char* m : {"lh0", "lh1", "lh2", "lh3", "lh4", "lh5", "lh6", "lh7", "lzs", "lz5", "lz4"})
        for (int level = 0; level <= 2; ++level) cases.push_back({m, level});
    return cases;
}

std::string generatedName(const testing::TestParamInfo<Generated>& info) {
    return info.param.method + "_h" + std::to_string(info.param.level);
}

class LhaGenerated : public testing::TestWithParam<Generated> {};

// 300,000 bytes make the adaptive trees rebuild and every dictionary wrap.
TEST_P(LhaGenerated, EveryMemberDecodesExactly) {
    Archive a(kGenerated + "/" + GetParam().method + "_h" + std::to_string(GetParam().level) + ".lzh");
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a.typeId(), static_cast<uint32_t>(VFS_TYPE_LHA));
    const int n = a.each([&](const VfsFindData& fd, VfsHandle m) {
        ASSERT_NE(m, 0) << fd.name << " error " << VfsGetLastError();
        const Bytes expected = readBytes(kGenerated + "/" + fd.name);
        Bytes out;
        ASSERT_TRUE(readAll(m, out)) << fd.name;
        EXPECT_TRUE(out == expected) << fd.name;
        EXPECT_EQ(crc16(out), fd.crc16);
        if (expected.size() > 100000) {
            EXPECT_TRUE(RandomAccessMatches(m, expected, 7, 120)) << fd.name;
        }
    });
    EXPECT_EQ(n, 4);
}

INSTANTIATE_TEST_SUITE_P(Methods, LhaGenerated, testing::ValuesIn(generatedCases()), generatedName);

// --- Members that end at or just past a window's end -----------------------

// ends/ends_<method>_h<level>.lzh (the generator's): members of repeated
// bytes and of mixed data whose sizes lie at and just past the ends of 2, 4,
// 8, 32 and 64 KiB windows, so that the last match of many is cut by a
// window's end, also with every packed byte taken by then. Each member reads
// whole and right in every way (pieces of 1, 4,096, 4,000 or 1 to 16 bytes,
// one piece, seeks to just before every 2 KiB), and the archive is never
// marked damaged: every member opens, and the first reads again at the end.
// (-lh2- is left out: the Java library behind the generator keeps its -lh2-
// position tree otherwise than the archiver of the real -lh2- archive in the
// fixtures, so 40 of its 52 members here do not read. That archive,
// unlha32/lh2.lzh, reads with its stored CRC only by this decoder's rule, a
// leaf per 64 output bytes, caught up before each position, while the Java
// library's own decoder misreads it from byte 381 on. LhaFixture and
// LhaGenerated keep -lh2- covered.)
struct WindowEnds {
    std::string method;
    int level;
    ReadWay way;
};
void PrintTo(const WindowEnds& c, std::ostream* os) {
    *os << c.method << " level " << c.level << " " << readWayName(c.way);
}

std::vector<WindowEnds> windowEndCases() {
    std::vector<WindowEnds> cases;
    for (const char* m : {"lh0", "lh1", "lh3", "lh4", "lh5", "lh6", "lh7", "lzs", "lz5", "lz4"})
        for (int level = 0; level <= 2; ++level)
            for (ReadWay way : kReadWays) cases.push_back({m, level, way});
    return cases;
}

class LhaWindowEnds : public testing::TestWithParam<WindowEnds> {};

TEST_P(LhaWindowEnds, EveryMemberReadsWholeAndRight) {
    const WindowEnds& c = GetParam();
    const std::string folder = kGenerated + "/ends";
    Archive a(folder + "/ends_" + c.method + "_h" + std::to_string(c.level) + ".lzh");
    ASSERT_TRUE(a.ok());
    std::string first;
    const int n = a.each([&](const VfsFindData& fd, VfsHandle m) {
        ASSERT_NE(m, 0) << fd.name << " does not open, error " << VfsGetLastError();
        if (first.empty()) first = fd.name;
        const Bytes expected = readBytes(folder + "/" + fd.name);
        ASSERT_EQ(expected.size(), fd.size) << fd.name;
        EXPECT_TRUE(readsRight(m, expected, c.way, 2048)) << fd.name;
    });
    EXPECT_EQ(n, c.level == 2 ? 52 : 2);
    // not marked damaged: the first member opens and reads again
    VfsHandle m = 0;
    VfsOpenInfo info{};
    ASSERT_EQ(VfsOpenA(&m, a.handle(), first.c_str(), 0, 0, 0, 0, 0, &info), 1) << VfsGetLastError();
    EXPECT_TRUE(readsRight(m, readBytes(folder + "/" + first), ReadWay::k4096, 2048));
    VfsClose(m);
}

INSTANTIATE_TEST_SUITE_P(Methods, LhaWindowEnds, testing::ValuesIn(windowEndCases()),
                         [](const testing::TestParamInfo<WindowEnds>& info) {
                             return info.param.method + "_h" + std::to_string(info.param.level) + "_" +
                                    readWayName(info.param.way);
                         });

// A -lz5- stream of `size` repeated 'a' bytes written here: a literal, then
// matches of distance 1 whose last one starts before the member's last 4 KiB
// window end and ends at the member's end, so that the window fills with
// every packed byte taken and the rest of that match still to copy.
Bytes lz5AcrossLastWindowEnd(uint32_t size) {
    const uint32_t end = (size - 1) / 4096 * 4096;  // the last window end inside the member
    const uint32_t last = std::min<uint32_t>(18, size - end + 1);
    std::vector<uint32_t> lengths;
    for (uint32_t pos = 1; pos < size - last;) {
        const uint32_t left = size - last - pos;
        const uint32_t n = left <= 18 ? left : left < 21 ? left - 3 : 18;
        lengths.push_back(n);
        pos += n;
    }
    lengths.push_back(last);
    Bytes out;
    uint32_t w = 1;
    size_t flagAt = 0;
    for (size_t i = 0; i <= lengths.size(); ++i) {  // item 0: the literal
        if (i % 8 == 0) {
            flagAt = out.size();
            out.push_back(0);
        }
        if (i == 0) {
            out[flagAt] |= 1;
            out.push_back('a');
            continue;
        }
        const uint32_t n = lengths[i - 1];
        const uint32_t from = (w - 1 - 18) & 0xFFF;  // window index 18 behind the source
        out.push_back(static_cast<uint8_t>(from));
        out.push_back(static_cast<uint8_t>(((from >> 4) & 0xF0) | (n - 3)));
        w += n;
    }
    return out;
}

struct Lz5Crossing {
    uint32_t size;
    ReadWay way;
};
void PrintTo(const Lz5Crossing& c, std::ostream* os) { *os << c.size << " " << readWayName(c.way); }

class Lz5LastMatchAcrossWindowEnd : public testing::TestWithParam<Lz5Crossing> {};

// The member reads whole and right in every way, and the archive is not
// marked damaged: the member opens and reads again.
TEST_P(Lz5LastMatchAcrossWindowEnd, ReadsWholeAndRight) {
    const Lz5Crossing& c = GetParam();
    const Bytes expected(c.size, 'a');
    TempFolder tmp;
    const std::string path = tmp.file("lz5.lzh");
    ASSERT_TRUE(writeFile(path, lhaArchive("-lz5-", lz5AcrossLastWindowEnd(c.size), c.size, crc16(expected))));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first open" : "opened again");
        const int n = a.each([&](const VfsFindData&, VfsHandle m) {
            ASSERT_NE(m, 0) << "error " << VfsGetLastError();
            EXPECT_TRUE(readsRight(m, expected, round == 0 ? c.way : ReadWay::kWhole, 2048));
        });
        EXPECT_EQ(n, 1);
    }
}

std::vector<Lz5Crossing> lz5CrossingCases() {
    std::vector<Lz5Crossing> cases;
    for (uint32_t size : {4097u, 4100u, 8193u, 12289u})
        for (ReadWay way : kReadWays) cases.push_back({size, way});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Lz5LastMatchAcrossWindowEnd, testing::ValuesIn(lz5CrossingCases()),
                         [](const testing::TestParamInfo<Lz5Crossing>& info) {
                             return std::to_string(info.param.size) + "_" + readWayName(info.param.way);
                         });

// --- Crafted and damaged data --------------------------------------------

struct Crafted {
    const char* what;
    const char* method;
    std::vector<std::pair<uint32_t, int>> fields;  // value, bit count
    bool decodes;
    char fill = 0;  // the byte a stream that decodes repeats (its CRC-16 is stored)
};
void PrintTo(const Crafted& c, std::ostream* os) { *os << c.what; }

// Writes packed data as a one-member archive (with the stored CRC-16 given)
// and reads it back.
bool readCrafted(TempFolder& tmp, const char* method, const Bytes& packed, uint32_t size, Bytes& out,
                 uint16_t crc = 0) {
    const std::string path = tmp.file("crafted.lzh");
    if (!writeFile(path, lhaArchive(method, packed, size, crc))) return false;
    Archive a(path);
    if (!a.ok()) return false;
    bool ok = false;
    a.each([&](const VfsFindData&, VfsHandle m) { ok = m && readAll(m, out); });
    return ok;
}

class LhaCrafted : public testing::TestWithParam<Crafted> {};

TEST_P(LhaCrafted, FailsCleanlyOrDecodes) {
    BitWriterMsb w;
    for (const auto& f : GetParam().fields) w.put(f.first, f.second);
    // Zero bytes behind the fields: the plain position bits of lh3's matches
    // (6 per symbol) lie in the packed data.
    for (int i = 0; i < 800; ++i) w.put(0, 8);
    TempFolder tmp;
    Bytes out;
    EXPECT_EQ(readCrafted(tmp, GetParam().method, w.bytes, 999, out, crc16(Bytes(999, GetParam().fill))),
              GetParam().decodes);
}

// Static methods: block size (16 bits), the code-length code, the character
// code and the position code; n = 0 in a count field means a single code.
const Crafted kCrafted[] = {
    {"single character code", "-lh5-", {{999, 16}, {0, 5}, {0, 5}, {0, 9}, {'A', 9}, {0, 4}, {0, 4}}, true, 'A'},
    {"single character code beyond the symbols", "-lh5-", {{999, 16}, {0, 5}, {0, 5}, {0, 9}, {510, 9}}, false},
    {"single code-length code beyond the symbols", "-lh5-", {{999, 16}, {0, 5}, {19, 5}}, false},
    {"single position code beyond the symbols", "-lh5-",
     {{999, 16}, {0, 5}, {0, 5}, {0, 9}, {'A', 9}, {0, 4}, {14, 4}}, false},
    {"lh6 single position code 15 of 16", "-lh6-",
     {{999, 16}, {0, 5}, {0, 5}, {0, 9}, {'A', 9}, {0, 5}, {15, 5}}, true, 'A'},
    {"lh6 single position code 16 of 16", "-lh6-",
     {{999, 16}, {0, 5}, {0, 5}, {0, 9}, {'A', 9}, {0, 5}, {16, 5}}, false},
    {"code length of 17", "-lh5-", {{999, 16}, {1, 5}, {7, 3}, {0x3FF, 10}, {0, 1}}, false},
    {"over-subscribed code-length code", "-lh5-", {{999, 16}, {3, 5}, {1, 3}, {1, 3}, {1, 3}, {0, 2}}, false},
    // Code-length symbols 0 and 1 of 1 bit; three zero lengths: a character
    // code without any symbol.
    {"character code set that decodes nothing", "-lh5-",
     {{999, 16}, {2, 5}, {1, 3}, {1, 3}, {3, 9}, {0, 1}, {0, 1}, {0, 1}}, false},
    // lh3: three lengths of 1 select the single-code form; every symbol is
    // then a match of 3 from position (5 << 6) + 6 bits.
    {"lh3 single character and position code", "-lh3-",
     {{999, 16}, {1, 1}, {0, 4}, {1, 1}, {0, 4}, {1, 1}, {0, 4}, {256, 9}, {1, 1}, {1, 4}, {1, 4}, {1, 4}, {5, 7}},
     true, ' '},
    {"lh3 single character code beyond the symbols", "-lh3-",
     {{999, 16}, {1, 1}, {0, 4}, {1, 1}, {0, 4}, {1, 1}, {0, 4}, {300, 9}}, false},
};

INSTANTIATE_TEST_SUITE_P(Streams, LhaCrafted, testing::ValuesIn(kCrafted));

TEST(LhaCraftedOutput, SingleCodesTakeNoBits) {
    TempFolder tmp;
    BitWriterMsb w;
    for (const auto& f : kCrafted[0].fields) w.put(f.first, f.second);
    Bytes out;
    ASSERT_TRUE(readCrafted(tmp, "-lh5-", w.bytes, 999, out, crc16(Bytes(999, 'A'))));
    EXPECT_EQ(out, Bytes(999, 'A'));

    BitWriterMsb w3;
    for (const auto& f : kCrafted[9].fields) w3.put(f.first, f.second);
    for (int i = 0; i < 800; ++i) w3.put(0, 8);  // the position bits of 333 matches
    ASSERT_TRUE(readCrafted(tmp, "-lh3-", w3.bytes, 999, out, crc16(Bytes(999, ' '))));
    EXPECT_EQ(out, Bytes(999, ' '));  // the window starts as spaces
}

// A member may hold up to 4 GiB - 1 bytes. A "-lh5-" member of 2 GiB +
// 128 MiB of spaces: blocks of one character code (a match of 256) and one
// position code (distance 1), so that each block makes 65535 x 256 bytes from
// 7 bytes. Read at its end, then behind that on both sides of 2 GiB: the
// windows and restart points past 2 GiB are found by their member positions.
TEST(LhaLarge, ReadsOnBothSidesOfTwoGiB) {
    const uint32_t size = 0x88000000u;
    BitWriterMsb w;
    for (uint64_t made = 0; made < size; made += 65535u * 256u) {
        w.put(65535, 16);  // symbols in the block
        w.put(0, 5);       // code-length code: a single code,
        w.put(0, 5);       //   0
        w.put(0, 9);       // character code: a single code,
        w.put(509, 9);     //   509 (a match of 509 - 253 = 256 bytes)
        w.put(0, 4);       // position code: a single code,
        w.put(0, 4);       //   0 (distance 1)
    }
    TempFolder tmp;
    const std::string path = tmp.file("large.lzh");
    ASSERT_TRUE(writeFile(path, lhaArchive("-lh5-", w.bytes, size, 0)));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    VfsHandle m = 0;
    VfsOpenInfo info{};
    // (not identified as an archive: that would decode the whole member once more)
    ASSERT_EQ(VfsOpenA(&m, a.handle(), "data.bin", 0, 0, 0, 1, 0, &info), 1);
    uint32_t got = 0;
    ASSERT_EQ(VfsGetSize(m, &got), 1);
    ASSERT_EQ(got, size);
    const Bytes spaces(4096, ' ');
    for (const uint32_t at : {size - 4096u, 0x80000000u + 12345u, 0x7FFFF000u, 0x84000000u, 1000u}) {
        Bytes buffer(4096);
        // (seek offsets are signed 32-bit: past 2 GiB from the end)
        const bool low = at < 0x80000000u;
        ASSERT_EQ(VfsSeek(m, low ? static_cast<int32_t>(at) : static_cast<int32_t>(at - size),
                          low ? VFS_SEEK_SET : VFS_SEEK_END),
                  1)
            << at;
        ASSERT_EQ(VfsRead(m, buffer.data(), 4096, &got), 1) << at << ", error " << VfsGetLastError();
        ASSERT_EQ(got, 4096u) << at;
        EXPECT_TRUE(buffer == spaces) << at;
    }
    VfsClose(m);
}

// --- Long codes of the static methods ------------------------------------

// Canonical codes of a set of lengths: shorter codes first, then by symbol.
std::vector<uint32_t> canonicalCodes(const std::vector<int>& lengths) {
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (int len = 1; len <= 16; ++len, code <<= 1)
        for (size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] == len) codes[s] = code++;
    return codes;
}

// A length of a short code as the stream holds it: 3 bits, or 7 and up as
// "111" and a run of ones closed by a zero.
void putShortLength(BitWriterMsb& w, int len) {
    if (len < 7) return w.put(static_cast<uint32_t>(len), 3);
    w.put(7, 3);
    for (int i = 7; i < len; ++i) w.put(1, 1);
    w.put(0, 1);
}

struct LongCodes {
    const char* method;
    int positionCodes;  // 14, 16 or 17
    int countBits;      // width of the position code's count field
    uint32_t dictSize;
};
void PrintTo(const LongCodes& c, std::ostream* os) { *os << c.method; }

class LhaLongCodes : public testing::TestWithParam<LongCodes> {};

// One block whose character code runs to 16 bits ('a'..'p' take 1..16 bits,
// the match of 3 takes 16) and whose position code runs past the 8-bit
// lookup: most symbols go through the trees below the lookup tables. The
// output is built beside the stream and must come back exactly, also from
// reads at random places.
TEST_P(LhaLongCodes, CodesBeyondTheLookupDecodeExactly) {
    const LongCodes& p = GetParam();
    // Character code: symbols 97..112 lengths 1..15 and 16, symbol 256 16.
    std::vector<int> charLen(510, 0);
    for (int i = 0; i < 16; ++i) charLen[97 + i] = i < 15 ? i + 1 : 16;
    charLen[256] = 16;
    // Position code: lengths 1..n-2, then n-1 twice.
    std::vector<int> posLen(p.positionCodes);
    for (int i = 0; i < p.positionCodes; ++i) posLen[i] = i < p.positionCodes - 1 ? i + 1 : p.positionCodes - 1;
    // Code-length code: symbols 0..12 of 4 bits, 13..18 of 5.
    std::vector<int> ptLen(19);
    for (int i = 0; i < 19; ++i) ptLen[i] = i < 13 ? 4 : 5;
    const std::vector<uint32_t> charCode = canonicalCodes(charLen), posCode = canonicalCodes(posLen),
                                ptCode = canonicalCodes(ptLen);

    // The symbols and the output they make.
    std::mt19937 rng(5);
    std::vector<std::pair<int, uint32_t>> symbols;  // character, position
    Bytes expected;
    while (symbols.size() < 30000) {
        const int j = static_cast<int>(rng() % p.positionCodes);
        const uint32_t position = j == 0 ? 0 : (1u << (j - 1)) + (rng() & ((1u << (j - 1)) - 1));
        if (rng() % 3 == 0 && position < expected.size() && position < p.dictSize) {
            symbols.push_back({256, position});
            for (int k = 0; k < 3; ++k) expected.push_back(expected[expected.size() - position - 1]);
        } else {
            const int c = 97 + static_cast<int>(rng() % 16);
            symbols.push_back({c, 0});
            expected.push_back(static_cast<uint8_t>(c));
        }
    }

    BitWriterMsb w;
    w.put(static_cast<uint32_t>(symbols.size()), 16);
    w.put(19, 5);
    for (int i = 0; i < 19; ++i) {
        putShortLength(w, ptLen[i]);
        if (i == 2) w.put(0, 2);  // no zero run after the third length
    }
    const auto putPt = [&](int sym) { w.put(ptCode[sym], ptLen[sym]); };
    w.put(257, 9);
    putPt(2), w.put(97 - 20, 9);  // symbols 0..96: no code
    for (int c = 97; c < 113; ++c) putPt(charLen[c] + 2);
    putPt(2), w.put(143 - 20, 9);  // 113..255
    putPt(16 + 2);
    w.put(static_cast<uint32_t>(p.positionCodes), p.countBits);
    for (int len : posLen) putShortLength(w, len);
    for (const auto& s : symbols) {
        w.put(charCode[s.first], charLen[s.first]);
        if (s.first < 256) continue;
        int j = 0;
        while (j < p.positionCodes - 1 && s.second >= (1u << j)) ++j;
        w.put(posCode[j], posLen[j]);
        if (j > 1) w.put(s.second - (1u << (j - 1)), j - 1);
    }
    for (int i = 0; i < 8; ++i) w.put(0, 8);

    TempFolder tmp;
    const std::string path = tmp.file("long.lzh");
    ASSERT_TRUE(writeFile(path, lhaArchive(p.method, w.bytes, static_cast<uint32_t>(expected.size()),
                                           crc16(expected))));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    const int members = a.each([&](const VfsFindData& fd, VfsHandle m) {
        Bytes out;
        ASSERT_TRUE(m && readAll(m, out)) << "error " << VfsGetLastError();
        EXPECT_TRUE(out == expected && crc16(out) == fd.crc16);
        EXPECT_TRUE(RandomAccessMatches(m, expected, 3, 60));
    });
    EXPECT_EQ(members, 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, LhaLongCodes,
                         testing::Values(LongCodes{"-lh5-", 14, 4, 8192}, LongCodes{"-lh6-", 16, 5, 32768},
                                         LongCodes{"-lh7-", 17, 5, 65536}),
                         [](const testing::TestParamInfo<LongCodes>& i) { return std::string(i.param.method + 1, 3); });

// The big member of a generated archive: its packed data and size.
struct Member {
    Bytes packed;
    uint32_t size;
};
Member generatedMember(const std::string& method) {
    const Bytes a = readBytes(kGenerated + "/" + method + "_h0.lzh");
    Member m{};
    if (a.size() < 24) return m;
    const uint32_t packed = a[7] | a[8] << 8 | a[9] << 16 | static_cast<uint32_t>(a[10]) << 24;
    m.size = a[11] | a[12] << 8 | a[13] << 16 | static_cast<uint32_t>(a[14]) << 24;
    const uint32_t start = 2u + a[0];
    m.packed.assign(a.begin() + start, a.begin() + start + packed);
    return m;
}

const char* const kCompressed[] = {"lh1", "lh2", "lh3", "lh4", "lh5", "lh6", "lh7", "lzs", "lz5"};

TEST(LhaDamaged, PackedDataCutShortFailsOrMismatches) {
    TempFolder tmp;
    for (const char* method : kCompressed) {
        const Member m = generatedMember(method);
        ASSERT_FALSE(m.packed.empty()) << method;
        const Bytes expected = readBytes(kGenerated + "/big.bin");
        Bytes cut(m.packed.begin(), m.packed.begin() + m.packed.size() / 2);
        Bytes out;
        const std::string id = std::string("-") + method + "-";
        if (readCrafted(tmp, id.c_str(), cut, m.size, out)) {
            EXPECT_NE(out, expected) << method;
        }
        EXPECT_LE(out.size(), m.size) << method;
    }
}

TEST(LhaDamaged, RandomAndBitFlippedDataNeverRunsAway) {
    TempFolder tmp;
    std::mt19937 rng(11);
    for (const char* method : kCompressed) {
        const Member m = generatedMember(method);
        const std::string id = std::string("-") + method + "-";
        for (int round = 0; round < 20; ++round) {
            Bytes data(m.packed.begin(), m.packed.begin() + std::min<size_t>(m.packed.size(), 20000));
            if (round % 2) {
                for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
            } else {
                for (int k = 0; k < 3; ++k) data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            Bytes out;
            readCrafted(tmp, id.c_str(), data, 60000, out);
            EXPECT_LE(out.size(), 60000u) << method;
        }
    }
}

// Packed sizes 1 to 3 bytes short of the data: the header lowered with the
// bytes left behind the data (where the end of the archive follows), or the
// bytes gone as well. The last codes need bits of those bytes, which are not
// the member's: the read that reaches their output fails with 20, however it
// is placed and sized, and no read succeeds with a byte that is not the
// member's.
struct CutShort {
    const char* method;
    uint32_t cut;
    bool kept;  // the cut bytes stay in the file behind the packed data
};
void PrintTo(const CutShort& c, std::ostream* os) {
    *os << c.method << " " << c.cut << " bytes short" << (c.kept ? ", kept behind" : "");
}

std::vector<CutShort> cutShortCases() {
    std::vector<CutShort> cases;
    for (const char* m : kCompressed)
        for (uint32_t cut = 1; cut <= 3; ++cut)
            for (bool kept : {true, false}) cases.push_back({m, cut, kept});
    return cases;
}

class LhaCutShort : public testing::TestWithParam<CutShort> {};

TEST_P(LhaCutShort, TheReadThatReachesTheMissingBitsFails) {
    const CutShort& c = GetParam();
    const Member whole = generatedMember(c.method);
    ASSERT_GT(whole.packed.size(), 100u) << c.method;
    const Bytes expected = readBytes(kGenerated + "/big.bin");
    ASSERT_EQ(expected.size(), whole.size);
    const Bytes packed(whole.packed.begin(), whole.packed.end() - c.cut);
    const std::string id = std::string("-") + c.method + "-";
    Bytes archive = lhaArchive(id.c_str(), packed, whole.size, crc16(expected));
    if (c.kept) archive.insert(archive.end() - 1, whole.packed.end() - c.cut, whole.packed.end());
    TempFolder tmp;
    const std::string path = tmp.file("cut.lzh");
    ASSERT_TRUE(writeFile(path, archive));
    for (const TailReads& p : kTailReads) {
        SCOPED_TRACE(p.what);
        Archive a(path);
        ASSERT_TRUE(a.ok());
        VfsHandle m = 0;
        VfsOpenInfo info{};
        // (identification left out: it would read the member before the reads)
        ASSERT_EQ(VfsOpenA(&m, a.handle(), "data.bin", 0, 0, 0, 1, 0, &info), 1) << VfsGetLastError();
        EXPECT_TRUE(failsBeforeBytesNotItsOwn(m, expected, p.fromEnd, p.chunk));
        VfsClose(m);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, LhaCutShort, testing::ValuesIn(cutShortCases()),
                         [](const testing::TestParamInfo<CutShort>& info) {
                             return std::string(info.param.method) + "_" + std::to_string(info.param.cut) +
                                    (info.param.kept ? "_kept" : "_gone");
                         });

// A stored member whose size claims more than its packed data ends with its
// data: the bytes behind it (here the next member's header) are not its own,
// and the read that asks for them fails as damaged, with nothing delivered.
TEST(LhaDamaged, StoredDataEndsAtItsPackedSize) {
    // longer than the 7 bytes that the member's open reads to identify it
    const std::string hello = "hello, world";
    const Bytes text(hello.begin(), hello.end());
    Bytes archive = lhaArchive("-lh0-", text, 105, crc16(text));
    archive.pop_back();  // the second member follows at once
    const Bytes other(300, 'x');
    const Bytes second = lhaArchive("-lh0-", other, 300, crc16(other));
    archive.insert(archive.end(), second.begin(), second.end());
    TempFolder tmp;
    const std::string path = tmp.file("stored.lzh");
    ASSERT_TRUE(writeFile(path, archive));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    VfsHandle m = 0;
    VfsOpenInfo info{};
    // (not identified as an archive: the end-record search would read past
    // the data at once)
    ASSERT_EQ(VfsOpenA(&m, a.handle(), "data.bin", 0, 0, 0, 1, 0, &info), 1);
    uint8_t buffer[100] = {};
    uint32_t got = 0;
    ASSERT_EQ(VfsRead(m, buffer, static_cast<int32_t>(text.size()), &got), 1) << VfsGetLastError();
    EXPECT_EQ(Bytes(buffer, buffer + got), text);
    EXPECT_EQ(VfsRead(m, buffer, 100, &got), 0);
    EXPECT_EQ(VfsGetLastError(), static_cast<uint32_t>(VFS_E_DAMAGED_ARCHIVE));
    EXPECT_EQ(got, 0u);
    VfsClose(m);
}

}  // namespace
