// Imploded (method 6) and shrunk (method 1) ZIP members read through the
// archive API: real old archives checked against their CRC-32 and unzip,
// members made by small test encoders, crafted and damaged streams.
#include <gtest/gtest.h>

#include <random>

#include "decoder_test_support.h"
#include "random_access.h"
#include "step_counter.h"
#include "temp_folder.h"

using namespace qvtest;

namespace {

const std::string kFixtures = std::string(QV_FIXTURES_DIR) + "/zip-legacy";
const std::string kOracles = QV_DECODER_ORACLE_DIR;

const testing::Environment* const kLibrary = testing::AddGlobalTestEnvironment(new VfsLibrary);

class ZipLegacyFixture : public testing::TestWithParam<std::string> {};

TEST_P(ZipLegacyFixture, MembersMatchTheirCrcAndUnzip) {
    Archive a(kFixtures + "/" + GetParam());
    ASSERT_TRUE(a.ok());
    Bytes all;
    const int n = a.each([&](const VfsFindData& fd, VfsHandle m) {
        ASSERT_NE(m, 0) << fd.name << " error " << VfsGetLastError();
        Bytes out;
        ASSERT_TRUE(readAll(m, out, 100)) << fd.name << " error " << VfsGetLastError();
        EXPECT_EQ(out.size(), fd.size);
        EXPECT_EQ(crc32(out), fd.crc32) << fd.name;
        EXPECT_TRUE(RandomAccessMatches(m, out, 3, 60)) << fd.name;
        all.insert(all.end(), out.begin(), out.end());
    });
    EXPECT_GT(n, 0);
    const Bytes rc = readBytes(kOracles + "/zip-legacy_" + GetParam() + ".rc");
    ASSERT_FALSE(rc.empty()) << "no unzip output";
    EXPECT_EQ(rc[0], '0');
    EXPECT_TRUE(readBytes(kOracles + "/zip-legacy_" + GetParam() + ".out") == all) << "differs from unzip -p";
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipLegacyFixture,
                         testing::Values("implode-4k-2trees-small.zip", "implode-4k-2trees.zip",
                                         "implode-8k-3trees.zip", "shrink-small.zip", "shrink.zip"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string s = info.param.substr(0, info.param.size() - 4);
                             for (char& c : s)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

// Text-like data with near and far repeats and (optionally) random stretches.
Bytes mixedData(size_t size, uint32_t seed, bool randomBytes = true) {
    std::mt19937 rng(seed);
    const char* words[] = {"the ", "archive ", "member ", "window ", "explode ", "shrink ", "tree ", "\r\n",
                           "0123456789 ", "position ", "length "};
    Bytes b;
    while (b.size() < size) {
        const uint32_t kind = rng() % 10;
        if (kind < 6) {
            for (int i = 0; i < 10; ++i) {
                const char* w = words[rng() % (sizeof words / sizeof *words)];
                b.insert(b.end(), w, w + strlen(w));
            }
        } else if (kind < 8 && b.size() > 1000) {
            const size_t len = 3 + rng() % 400;
            const size_t from = rng() % (b.size() - len);
            for (size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
        } else if (randomBytes) {
            for (uint32_t i = 1 + rng() % 200; i > 0; --i) b.push_back(static_cast<uint8_t>(rng()));
        }
    }
    b.resize(size);
    return b;
}

// Writes one member into a ZIP archive and reads it back through the API;
// false when the open or a read fails (error in *error).
bool readZipMember(TempFolder& tmp, const ZipMember& member, Bytes& out, uint32_t* error = nullptr,
                   bool randomAccess = false, const Bytes* expected = nullptr) {
    const std::string path = tmp.file("member.zip");
    if (!writeFile(path, zipArchive({member}))) return false;
    Archive a(path);
    if (!a.ok()) return false;
    bool ok = false;
    a.each([&](const VfsFindData&, VfsHandle m) {
        if (!m) {
            if (error) *error = VfsGetLastError();
            return;
        }
        ok = readAll(m, out);
        if (!ok && error) *error = VfsGetLastError();
        if (ok && randomAccess && expected) {
            EXPECT_TRUE(RandomAccessMatches(m, *expected, 5, 120));
        }
    });
    return ok;
}

ZipMember imploded(const Bytes& data, bool dictionary8k) {
    return {"data.bin", 6, static_cast<uint16_t>(dictionary8k ? 2 : 0), implodeFixed(data, dictionary8k),
            static_cast<uint32_t>(data.size()), crc32(data)};
}

class Explode : public testing::TestWithParam<bool> {};

// Many 32 KiB window loads, matches cut by the window's end, random access.
TEST_P(Explode, EncodedMembersDecodeExactly) {
    TempFolder tmp;
    const Bytes data = mixedData(300000, 5);
    Bytes out;
    ASSERT_TRUE(readZipMember(tmp, imploded(data, GetParam()), out, nullptr, true, &data));
    EXPECT_TRUE(out == data);
}

// Runs with periods of 1 to 12 bytes: overlapping matches whose distance is
// below, at and above 8, also across the ends of window loads.
TEST_P(Explode, OverlappingMatchesRepeatTheirPattern) {
    std::mt19937 rng(11);
    Bytes data;
    while (data.size() < 200000) {
        const uint32_t period = 1 + rng() % 12;
        for (uint32_t k = 0; k < period; ++k) data.push_back(static_cast<uint8_t>(rng()));
        for (uint32_t k = 20 + rng() % 700; k > 0; --k) data.push_back(data[data.size() - period]);
    }
    TempFolder tmp;
    Bytes out;
    ASSERT_TRUE(readZipMember(tmp, imploded(data, GetParam()), out, nullptr, true, &data));
    EXPECT_TRUE(out == data);
}

INSTANTIATE_TEST_SUITE_P(Dictionaries, Explode, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "8k" : "4k"; });

// Above the 10 MiB that the listing keeps in memory: reads decode at read
// time from restart points, also in the middle of a match cut by a window.
TEST(ExplodeLarge, RandomReadsBeyondTheListingBufferMatch) {
    TempFolder tmp;
    const Bytes data = mixedData(11u << 20, 6);
    Bytes out;
    ASSERT_TRUE(readZipMember(tmp, imploded(data, true), out, nullptr, true, &data));
    EXPECT_TRUE(out == data);
}

TEST(ExplodeEdges, MatchBeforeTheStartGivesZeroBytes) {
    // A literal 'X', then a match of 5 at distance 10 with the fixed trees.
    BitWriterLsb w;
    for (int tree = 0; tree < 2; ++tree) {
        w.bytes.push_back(3);
        for (int i = 0; i < 4; ++i) w.bytes.push_back(0xF5);
    }
    auto code6 = [&](uint32_t symbol) {
        for (int b = 5; b >= 0; --b) w.put(((symbol >> b) & 1u) ^ 1u, 1);
    };
    w.put(1, 1);
    w.put('X', 8);
    w.put(0, 1);
    w.put(9, 6);  // distance 10 = 1 + low 9
    code6(0);
    code6(3);  // length 2 + 3
    TempFolder tmp;
    Bytes out;
    const Bytes expected = {'X', 0, 0, 0, 0, 0};
    ASSERT_TRUE(readZipMember(tmp, {"z", 6, 0, w.finish(), 6, crc32(expected)}, out));
    EXPECT_EQ(out, expected);
}

TEST(ExplodeEdges, DictionaryFlagClearedDecodesOtherBytes) {
    const Bytes zip = readBytes(kFixtures + "/implode-8k-3trees.zip");
    TempFolder tmp;
    Bytes changed = zip;
    // General-purpose flags in the local and the central header: clear bit 1.
    for (size_t p = 0; p + 4 < changed.size(); ++p) {
        if (changed[p] == 'P' && changed[p + 1] == 'K' && changed[p + 2] == 3 && changed[p + 3] == 4)
            changed[p + 6] &= ~2;
        if (changed[p] == 'P' && changed[p + 1] == 'K' && changed[p + 2] == 1 && changed[p + 3] == 2)
            changed[p + 8] &= ~2;
    }
    const std::string path = tmp.file("changed.zip");
    ASSERT_TRUE(writeFile(path, changed));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    // The other bytes disagree with the stored CRC-32: the read that reaches
    // the member's end fails as damaged.
    a.each([&](const VfsFindData&, VfsHandle m) {
        ASSERT_NE(m, 0);
        Bytes out;
        EXPECT_FALSE(readAll(m, out));
        EXPECT_EQ(20u, VfsGetLastError());
    });
}

TEST(ExplodeEdges, TreeLengthsPastTheCodeCountFailTheOpen) {
    // Length tree: 5 bytes of 16 codes (80 > 64) then the distance tree.
    Bytes packed = {4, 0xF5, 0xF5, 0xF5, 0xF5, 0x05, 3, 0xF5, 0xF5, 0xF5, 0xF5, 0, 0, 0};
    TempFolder tmp;
    Bytes out;
    // The trees are read when the listing decodes the member: the member
    // cannot be opened (the listing ends at it).
    EXPECT_FALSE(readZipMember(tmp, {"z", 6, 0, packed, 100, 0}, out));
    // 63 lengths: too few.
    packed = {3, 0xF5, 0xF5, 0xF5, 0xE5, 3, 0xF5, 0xF5, 0xF5, 0xF5, 0, 0, 0};
    EXPECT_FALSE(readZipMember(tmp, {"z", 6, 0, packed, 100, 0}, out));
    // Incomplete code: 64 lengths of 7 bits.
    packed = {3, 0xF6, 0xF6, 0xF6, 0xF6, 3, 0xF5, 0xF5, 0xF5, 0xF5, 0, 0, 0};
    EXPECT_FALSE(readZipMember(tmp, {"z", 6, 0, packed, 100, 0}, out));
}

TEST(ExplodeEdges, DamagedDataNeverRunsAway) {
    TempFolder tmp;
    std::mt19937 rng(3);
    const Bytes data = mixedData(40000, 9);
    const ZipMember good = imploded(data, true);
    for (int round = 0; round < 30; ++round) {
        ZipMember m = good;
        if (round % 3 == 0) {
            m.packed.resize(m.packed.size() / 2);  // the rest reads as 1 bits
        } else if (round % 3 == 1) {
            for (size_t i = 10; i < m.packed.size(); ++i) m.packed[i] = static_cast<uint8_t>(rng());
        } else {
            for (int k = 0; k < 4; ++k) m.packed[rng() % m.packed.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        Bytes out;
        // The last match may run past the recorded size; the listing then
        // takes the decoded count as the size.
        if (readZipMember(tmp, m, out)) {
            EXPECT_GE(out.size(), data.size());
            EXPECT_LE(out.size(), data.size() + 321);
        }
    }
}

// A member that claims far more than its data holds ends where the data
// does: the last code would need a padding bit (a 1 bit and seven data bits
// plus one: the literal 0xFF), so it fails, and no code is decoded from
// padding alone: the member is damaged (its open already reads past the one byte
// to identify it), never a megabyte of 0xFF bytes. When the input
// went on in the next 16 KiB block behind the trees, the bytes of the next
// header were taken for data (as many as the trees took).
TEST(ExplodeEdges, DataEndsAtItsPackedSize) {
    Bytes packed;
    for (int tree = 0; tree < 2; ++tree) {
        packed.push_back(3);
        for (int i = 0; i < 4; ++i) packed.push_back(0xF5);
    }
    packed.push_back(0xFF);
    const uint32_t size = 1u << 20;
    // The trees end at archive offset 16384: 2 local headers of 40 bytes.
    const Bytes before(16384 - 80 - 10, 0);
    const Bytes after = mixedData(100000, 4);
    TempFolder tmp;
    const std::string path = tmp.file("padded.zip");
    ASSERT_TRUE(writeFile(path, zipArchive({{"before.bin", 0, 0, before, static_cast<uint32_t>(before.size()),
                                             crc32(before)},
                                            {"padded.bin", 6, 0, packed, size, 0},
                                            {"after.bin", 0, 0, after, 100000, crc32(after)}})));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    bool seen = false;
    a.each([&](const VfsFindData& fd, VfsHandle m) {
        if (std::string(fd.name) == "padded.bin") {
            ASSERT_NE(m, 0);
            seen = true;
            EXPECT_EQ(fd.size, size);
            uint32_t got = 0;
            Bytes rest(65536);
            EXPECT_EQ(0, VfsRead(m, rest.data(), 65536, &got));
            EXPECT_EQ(static_cast<uint32_t>(VFS_E_DAMAGED_ARCHIVE), VfsGetLastError());
        }
    });
    EXPECT_TRUE(seen);
}

// Real imploded members whose packed size (local and central records) is 1
// to 3 bytes short of their data: the last codes need bits of the bytes cut
// off, which the refill's 1 bits stand in for only as look-ahead. The read
// that reaches their output fails with 20, however it is placed and sized;
// no read succeeds with a byte that is not the member's.
struct CutImplode {
    const char* fixture;
    uint32_t cut;
};
void PrintTo(const CutImplode& c, std::ostream* os) { *os << c.fixture << " " << c.cut << " bytes short"; }

class ExplodeCutShort : public testing::TestWithParam<CutImplode> {};

TEST_P(ExplodeCutShort, TheReadThatReachesTheMissingBitsFails) {
    const CutImplode& c = GetParam();
    const Bytes zip = readBytes(kFixtures + "/" + c.fixture);
    ASSERT_GT(zip.size(), 100u);
    Bytes expected;
    {
        Archive whole(kFixtures + "/" + c.fixture);
        ASSERT_EQ(whole.each([&](const VfsFindData&, VfsHandle m) { ASSERT_TRUE(m && readAll(m, expected)); }), 1);
    }
    // the compressed size of the local (offset 18) and central (20) records
    Bytes changed = zip;
    for (size_t p = 0; p + 24 < changed.size(); ++p) {
        if (changed[p] != 'P' || changed[p + 1] != 'K' || (changed[p + 2] != 3 && changed[p + 2] != 1)) continue;
        const size_t at = p + (changed[p + 2] == 3 ? 18 : 20);
        uint32_t v = changed[at] | changed[at + 1] << 8 | changed[at + 2] << 16 | changed[at + 3] << 24;
        v -= c.cut;
        for (int i = 0; i < 4; ++i) changed[at + i] = static_cast<uint8_t>(v >> 8 * i);
    }
    TempFolder tmp;
    const std::string path = tmp.file("cut.zip");
    ASSERT_TRUE(writeFile(path, changed));
    for (const TailReads& p : kTailReads) {
        SCOPED_TRACE(p.what);
        Archive a(path);
        ASSERT_TRUE(a.ok());
        a.each([&](const VfsFindData&, VfsHandle m) {
            ASSERT_NE(m, 0);
            EXPECT_TRUE(failsBeforeBytesNotItsOwn(m, expected, p.fromEnd, p.chunk));
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ExplodeCutShort,
    testing::Values(CutImplode{"implode-4k-2trees-small.zip", 1}, CutImplode{"implode-4k-2trees-small.zip", 2},
                    CutImplode{"implode-4k-2trees-small.zip", 3}, CutImplode{"implode-4k-2trees.zip", 1},
                    CutImplode{"implode-4k-2trees.zip", 2}, CutImplode{"implode-4k-2trees.zip", 3},
                    CutImplode{"implode-8k-3trees.zip", 1}, CutImplode{"implode-8k-3trees.zip", 2},
                    CutImplode{"implode-8k-3trees.zip", 3}),
    [](const testing::TestParamInfo<CutImplode>& info) {
        std::string s = std::string(info.param.fixture) + "_" + std::to_string(info.param.cut);
        for (char& ch : s)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

// A member may hold up to 4 GiB - 1 bytes: an imploded member whose size
// says 3 GiB decodes its data from the first byte on (the count of bytes
// still to produce starts above 2 GiB), and the read that asks for more than
// the data holds fails as damaged.
TEST(ExplodeEdges, SizePastTwoGiBDecodesItsData) {
    const Bytes data = mixedData(40000, 12);
    ZipMember member = imploded(data, true);
    member.size = 0xC0000000u;
    TempFolder tmp;
    const std::string path = tmp.file("large.zip");
    ASSERT_TRUE(writeFile(path, zipArchive({member})));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    VfsFindData fd{};
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a.handle(), &fd));
    EXPECT_EQ(0xC0000000u, fd.size);
    VfsHandle m = 0;
    VfsOpenInfo info{};
    // (not identified as an archive: the end-record search would read past the data)
    ASSERT_EQ(1, VfsOpenA(&m, a.handle(), fd.name, 0, 0, 0, 1, 0, &info));
    Bytes out(data.size());
    uint32_t got = 0;
    ASSERT_EQ(1, VfsRead(m, out.data(), static_cast<int32_t>(out.size()), &got)) << VfsGetLastError();
    EXPECT_EQ(data.size(), got);
    EXPECT_TRUE(out == data);
    Bytes more(1u << 20);
    EXPECT_EQ(0, VfsRead(m, more.data(), static_cast<int32_t>(more.size()), &got));
    EXPECT_EQ(static_cast<uint32_t>(VFS_E_DAMAGED_ARCHIVE), VfsGetLastError());
    VfsClose(m);
    VfsFindClose(f);
}

// --- Unshrink ------------------------------------------------------------

ZipMember shrunk(const Bytes& data) {
    return {"data.bin", 1, 0, shrinkLzw(data), static_cast<uint32_t>(data.size()), crc32(data)};
}

TEST(Unshrink, EncodedMemberWithThirteenBitCodesDecodes) {
    // Text plus runs (codes used right after they are defined); enough codes
    // for 13 bits, fewer than a full table; output in many 8192-byte steps.
    Bytes data = mixedData(24000, 21, false);
    data.insert(data.end(), 3000, 'a');
    const Bytes more = mixedData(12000, 22, false);
    data.insert(data.end(), more.begin(), more.end());
    uint32_t count = 0;
    const ZipMember m{"data.bin", 1, 0, shrinkLzw(data, &count), static_cast<uint32_t>(data.size()), crc32(data)};
    ASSERT_FALSE(m.packed.empty());
    EXPECT_GT(count, 4096u - 257u);  // 13-bit codes in use
    TempFolder tmp;
    Bytes out;
    ASSERT_TRUE(readZipMember(tmp, m, out, nullptr, true, &data));
    EXPECT_TRUE(out == data);
}

// Codes of n bits, least significant first.
Bytes codes(const std::vector<std::pair<uint32_t, int>>& list) {
    BitWriterLsb w;
    for (const auto& c : list) w.put(c.first, c.second);
    return w.finish();
}

// "ab" repeated: few codes for many bytes, so a member above the 10 MiB that
// the listing keeps fits one code table; reads then decode at read time in
// steps of 8192 bytes, resuming strings cut at step ends.
TEST(Unshrink, RandomReadsBeyondTheListingBufferMatch) {
    Bytes data(11u << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>("ab"[i & 1]);
    data[12345] = 'x';  // a mark that shows a wrong offset
    uint32_t count = 0;
    const ZipMember m{"data.bin", 1, 0, shrinkLzw(data, &count), static_cast<uint32_t>(data.size()), crc32(data)};
    ASSERT_FALSE(m.packed.empty());
    TempFolder tmp;
    Bytes out;
    ASSERT_TRUE(readZipMember(tmp, m, out, nullptr, true, &data));
    EXPECT_TRUE(out == data);
}

// Past the 10 MiB that the listing keeps, a straight read goes on from the
// state where the listing's decode filled the buffer: it decodes the rest of
// the member once, not the member again from its start. Reopened after a
// close (buffer and that state gone), it decodes from the start.
class ReadBehindListingBuffer : public testing::TestWithParam<int> {};

TEST_P(ReadBehindListingBuffer, DecodesOnlyTheRest) {
    const bool explode = GetParam() == 6;
    Bytes data;
    if (explode) {
        data = mixedData(11u << 20, 7);
    } else {
        data.resize(11u << 20);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>("ab"[i & 1]);
        data[(10u << 20) + 777] = 'y';  // a mark just behind the buffer
    }
    uint64_t& steps = explode ? explodeSteps : unshrinkSteps;
    const uint64_t stepSize = explode ? 32768 : 8192;
    const uint64_t bufferSteps = (10u << 20) / stepSize;  // steps that decode the buffer's 10 MiB
    TempFolder tmp;
    const std::string path = tmp.file("member.zip");
    ASSERT_TRUE(writeFile(path, zipArchive({explode ? imploded(data, true) : shrunk(data)})));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(1, a.each([&](const VfsFindData&, VfsHandle m) {
        ASSERT_NE(m, 0);
        const uint64_t listed = steps;
        Bytes out;
        ASSERT_TRUE(readAll(m, out));
        EXPECT_TRUE(out == data);
        EXPECT_LT(steps - listed, bufferSteps);
    }));
    VfsHandle again = 0;
    VfsOpenInfo info{};
    ASSERT_TRUE(VfsOpenA(&again, a.handle(), "data.bin", 0, 0, 0, 0, 0, &info)) << VfsGetLastError();
    const uint64_t before = steps;
    Bytes out;
    EXPECT_TRUE(readAll(again, out));
    EXPECT_TRUE(out == data);
    EXPECT_GE(steps - before, bufferSteps);
    VfsClose(again);
}

INSTANTIATE_TEST_SUITE_P(Methods, ReadBehindListingBuffer, testing::Values(6, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 6 ? "Explode" : "Unshrink";
                         });

TEST(Unshrink, PartialClearFreesLeafCodes) {
    // 'a', 'b' (257 = "ab"), clear, 'c' (257 = "bc" now), 257.
    const Bytes packed = codes({{'a', 9}, {'b', 9}, {256, 9}, {2, 9}, {'c', 9}, {257, 9}});
    const Bytes expected = {'a', 'b', 'c', 'b', 'c'};
    TempFolder tmp;
    Bytes out;
    ASSERT_TRUE(readZipMember(tmp, {"z", 1, 0, packed, 5, crc32(expected)}, out));
    EXPECT_EQ(out, expected);
}

TEST(Unshrink, ConsecutiveEscapesAreEachApplied) {
    const Bytes packed = codes({{'a', 9}, {256, 9}, {1, 9}, {256, 10}, {1, 10}, {'b', 11}});
    const Bytes expected = {'a', 'b'};
    TempFolder tmp;
    Bytes out;
    ASSERT_TRUE(readZipMember(tmp, {"z", 1, 0, packed, 2, crc32(expected)}, out));
    EXPECT_EQ(out, expected);
}

TEST(Unshrink, CodeSizePastThirteenBitsFailsEveryRead) {
    std::vector<std::pair<uint32_t, int>> list = {{'a', 9}};
    for (int size = 9; size <= 13; ++size) {
        list.push_back({256, size});
        list.push_back({1, size});
    }
    list.push_back({'b', 14});
    const Bytes packed = codes(list);
    TempFolder tmp;
    const std::string path = tmp.file("grow.zip");
    ASSERT_TRUE(writeFile(path, zipArchive({{"z", 1, 0, packed, 2, 0}})));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    a.each([&](const VfsFindData&, VfsHandle m) {
        ASSERT_NE(m, 0);
        uint8_t buf[16];
        uint32_t got = 0;
        EXPECT_FALSE(VfsRead(m, buf, sizeof buf, &got));
        EXPECT_EQ(VfsGetLastError(), static_cast<uint32_t>(VFS_E_DAMAGED_ARCHIVE));
        EXPECT_FALSE(VfsRead(m, buf, sizeof buf, &got));
    });
}

TEST(Unshrink, ValidEntryAfterADamagedOneReads) {
    // The listing decodes both entries in the one shared record: the first
    // one's failure must not stick to the second.
    std::vector<std::pair<uint32_t, int>> list = {{'a', 9}};
    for (int size = 9; size <= 13; ++size) {
        list.push_back({256, size});
        list.push_back({1, size});
    }
    list.push_back({'b', 14});
    const Bytes data = mixedData(15000, 9, false);
    TempFolder tmp;
    const std::string path = tmp.file("two.zip");
    ASSERT_TRUE(writeFile(path, zipArchive({{"bad", 1, 0, codes(list), 2, 0}, shrunk(data)})));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    VfsFindData fd{};
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a.handle(), &fd));
    ASSERT_EQ(1, VfsFindNext(f, &fd));
    EXPECT_STREQ("data.bin", fd.name);
    VfsHandle m = 0;
    VfsOpenInfo info{};
    ASSERT_EQ(1, VfsOpenA(&m, a.handle(), fd.name, 0, 0, 0, 0, 0, &info));
    Bytes out;
    EXPECT_TRUE(readAll(m, out)) << VfsGetLastError();
    EXPECT_TRUE(out == data);
    VfsClose(m);
    VfsFindClose(f);
}

TEST(Unshrink, CodeThatLeadsToItselfOverflowsTheStack) {
    // 'a', 'b', 257 ("ab"; 258 = "ba"), clear (257 and 258 freed, 257 still
    // the previous code), 'c' (free 257 gets parent 257: a loop), 257: the
    // walk never reaches a byte code, fills the stack and fails the read.
    const Bytes packed = codes({{'a', 9}, {'b', 9}, {257, 9}, {256, 9}, {2, 9}, {'c', 9}, {257, 9}});
    TempFolder tmp;
    Bytes out;
    uint32_t error = 0;
    EXPECT_FALSE(readZipMember(tmp, {"data.bin", 1, 0, packed, 5, 0}, out, &error));
    EXPECT_EQ(error, 20u);
}

TEST(Unshrink, NoCompleteFirstCodeGivesNoBytes) {
    // One byte: 8 of the 9 bits of the first code.
    TempFolder tmp;
    const std::string path = tmp.file("empty.zip");
    ASSERT_TRUE(writeFile(path, zipArchive({{"z", 1, 0, {0x41}, 0, 0}})));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    const int n = a.each([&](const VfsFindData& fd, VfsHandle m) {
        EXPECT_EQ(fd.size, 0u);  // the listing decodes nothing
        ASSERT_NE(m, 0);
        Bytes out{1};
        EXPECT_TRUE(readAll(m, out));
        EXPECT_TRUE(out.empty());
    });
    EXPECT_EQ(n, 1);
}

TEST(Unshrink, DamagedDataNeverRunsAway) {
    TempFolder tmp;
    std::mt19937 rng(4);
    const Bytes data = mixedData(15000, 8);
    const ZipMember good = shrunk(data);
    ASSERT_FALSE(good.packed.empty());
    for (int round = 0; round < 30; ++round) {
        ZipMember m = good;
        if (round % 2) {
            for (uint8_t& b : m.packed) b = static_cast<uint8_t>(rng());
        } else {
            for (int k = 0; k < 4; ++k) m.packed[rng() % m.packed.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        Bytes out;
        readZipMember(tmp, m, out);  // ends with the input, or fails
    }
}

// --- Members that end at or just past a step's end ------------------------

// Imploded (4 and 8 KiB dictionaries) and shrunk members of repeated bytes
// and of mixed data whose sizes lie at and just past the ends of explode's
// 32 KiB window loads and unshrink's 8 KiB steps: the last match or string
// of many is cut by a step's end, with every packed byte taken by then. Each
// member is reopened, so that its reads decode (the listing's buffer is gone),
// and must read whole and right in every way; the archive stays unmarked.
struct StepEnds {
    int method;  // 6 with the 4 KiB dictionary, 106 with the 8 KiB one, 1
    ReadWay way;
};
void PrintTo(const StepEnds& c, std::ostream* os) { *os << c.method << " " << readWayName(c.way); }

const uint32_t kStepEndSizes[] = {8191,  8192,  8193,  8196,  16385, 24577, 32767,
                                  32768, 32769, 32772, 65537, 65540, 98305};

class StepEndMembers : public testing::TestWithParam<StepEnds> {};

TEST_P(StepEndMembers, EveryMemberReadsWholeAndRight) {
    const StepEnds& c = GetParam();
    std::vector<ZipMember> members;
    std::vector<Bytes> contents;
    for (uint32_t size : kStepEndSizes)
        for (bool repeated : {true, false}) {
            const Bytes data = repeated ? Bytes(size, 'a') : mixedData(size, size, false);
            ZipMember m = c.method == 1 ? shrunk(data) : imploded(data, c.method == 106);
            if (m.packed.empty()) continue;  // more codes than one table holds
            m.name = (repeated ? "r" : "m") + std::to_string(size) + ".bin";
            members.push_back(m);
            contents.push_back(data);
        }
    TempFolder tmp;
    const std::string path = tmp.file("ends.zip");
    ASSERT_TRUE(writeFile(path, zipArchive(members)));
    Archive a(path);
    ASSERT_TRUE(a.ok());
    size_t i = 0;
    a.each([&](const VfsFindData& fd, VfsHandle m) {
        ASSERT_NE(m, 0) << fd.name << " does not open, error " << VfsGetLastError();
        ASSERT_EQ(members[i].name, fd.name);
        // reopened: the reads decode
        VfsClose(m);
        VfsHandle again = 0;
        VfsOpenInfo info{};
        ASSERT_EQ(VfsOpenA(&again, a.handle(), fd.name, 0, 0, 0, 0, 0, &info), 1) << VfsGetLastError();
        EXPECT_TRUE(readsRight(again, contents[i], c.way, 8192)) << fd.name;
        VfsClose(again);
        ++i;
    });
    EXPECT_EQ(i, members.size());
}

std::vector<StepEnds> stepEndCases() {
    std::vector<StepEnds> cases;
    for (int method : {6, 106, 1})
        for (ReadWay way : kReadWays) cases.push_back({method, way});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Methods, StepEndMembers, testing::ValuesIn(stepEndCases()),
                         [](const testing::TestParamInfo<StepEnds>& info) {
                             const int m = info.param.method;
                             return std::string(m == 1 ? "shrink" : m == 6 ? "implode_4k" : "implode_8k") + "_" +
                                    readWayName(info.param.way);
                         });

}  // namespace
