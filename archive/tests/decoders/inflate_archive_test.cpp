// Deflate and Deflate64 members of ZIP and gzip archives made by zip, 7zz,
// gzip, pigz and by hand, read through the archive API: every byte equals
// what unzip (gzip for .gz) makes of it and its CRC-32 the stored one; large
// members also at random positions.
#include "decode_counter.h"
#include "random_access.h"

#include <qvarchive/vfs.h>

#include <gtest/gtest.h>
#include <qvtest/support.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::readBytes;

const std::string kDir = INFLATE_FIXTURES;

uint32_t crc32(const Bytes& data)
{
    static uint32_t table[256];
    if (!table[1])
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

struct ArchiveCase {
    const char* file;
    int members;   // members with data (folders left out)
};

class DeflatedMembers : public ::testing::TestWithParam<ArchiveCase> {
protected:
    void SetUp() override { ASSERT_EQ(1, VfsInitialize(0)); }
    void TearDown() override { EXPECT_EQ(1, VfsFinalize()); }
};

TEST_P(DeflatedMembers, ReadAsTheOraclesSay)
{
    const ArchiveCase& c = GetParam();
    const std::string path = kDir + "/" + c.file;
    const bool gzip = path.compare(path.size() - 3, 3, ".gz") == 0;
    VfsHandle a = 0;
    VfsOpenInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(1, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info)) << path;
    ASSERT_EQ(1u, info.isArchive);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    int members = 0;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d)) {
        if (d.isDirectory)
            continue;
        SCOPED_TRACE(d.name);
        const Bytes expect = readBytes(kDir + "/oracle/" + c.file + (gzip ? "" : std::string("/") + d.name));
        ASSERT_EQ(expect.size(), d.size);
        VfsHandle m = 0;
        ASSERT_EQ(1, VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info)) << VfsGetLastError();
        Bytes data;
        ASSERT_TRUE(qvtest::ReadSequential(m, data, 10240));
        EXPECT_TRUE(data == expect);
        EXPECT_EQ(d.crc32, crc32(data));
        if (d.size > 900000) {
            EXPECT_TRUE(qvtest::RandomAccessMatches(m, expect, d.size, d.size > 20000000 ? 25 : 60));
        }
        EXPECT_EQ(1, VfsClose(m));
        members++;
    }
    EXPECT_EQ(c.members, members);
    VfsFindClose(f);
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Producers, DeflatedMembers,
                         ::testing::Values(ArchiveCase{"zip9.zip", 8}, ArchiveCase{"zip1.zip", 8},
                                           ArchiveCase{"d-7z.zip", 8}, ArchiveCase{"d64-mx9.zip", 8},
                                           ArchiveCase{"d64-mx1.zip", 8}, ArchiveCase{"crafted.zip", 3},
                                           ArchiveCase{"text-gzip.gz", 1}, ArchiveCase{"binary-pigz.gz", 1},
                                           ArchiveCase{"small-zopfli.gz", 1}, ArchiveCase{"big-deflate.zip", 3},
                                           ArchiveCase{"big-deflate64.zip", 3}),
                         [](const ::testing::TestParamInfo<ArchiveCase>& i) {
                             std::string n = i.param.file;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// Opens the archive and lists it up to the member `name` (the listing
// decodes it once).
void ListUpTo(const std::string& path, const char* name, VfsHandle* a, VfsFindHandle* f, VfsFindData* d)
{
    VfsOpenInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(1, VfsOpenA(a, 0, path.c_str(), 0, 0, 0, 0, 0, &info));
    int ok = VfsFindFirst(f, *a, d);
    while (ok && std::strcmp(d->name, name) != 0)
        ok = VfsFindNext(*f, d);
    ASSERT_TRUE(ok);
}

// Sequential reading past the whole-member buffer decodes every byte about
// once: the reads go on from the live state and take the rest of each block
// from what the block made, never going back to a restart point.
TEST(SequentialReads, DecodeEachByteAboutOnce)
{
    ASSERT_EQ(1, VfsInitialize(0));
    for (const char* file : {"big-deflate.zip", "big-deflate64.zip"}) {
        SCOPED_TRACE(file);
        VfsHandle a = 0;
        VfsFindHandle f = 0;
        VfsFindData d;
        ASSERT_NO_FATAL_FAILURE(ListUpTo(kDir + "/" + file, "m40.bin", &a, &f, &d));
        VfsOpenInfo info;
        std::memset(&info, 0, sizeof info);
        VfsHandle m = 0;
        ASSERT_EQ(1, VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info));
        qvtest::decodedBytes = 0;
        Bytes data;
        ASSERT_TRUE(qvtest::ReadSequential(m, data, 10240));
        // the first 10 MiB come from the listing's buffer
        EXPECT_LE(qvtest::decodedBytes, d.size + d.size / 10) << qvtest::decodedBytes;
        EXPECT_EQ(1, VfsClose(m));
        VfsFindClose(f);
        EXPECT_EQ(1, VfsClose(a));
    }
    EXPECT_EQ(1, VfsFinalize());
}

// Past the 10 MiB that the listing keeps, a straight read goes on from the
// state before the block where the listing's decode filled the buffer: it
// decodes the rest of the member (and at most that block again), not the
// member again from its start. Reopened after a close (buffer and that state
// gone), it decodes from the start.
class ReadBehindListingBuffer : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_EQ(1, VfsInitialize(0)); }
    void TearDown() override { EXPECT_EQ(1, VfsFinalize()); }
};

TEST_P(ReadBehindListingBuffer, DecodesOnlyTheRest)
{
    const Bytes expect = readBytes(kDir + "/oracle/" + GetParam() + "/m40.bin");
    VfsHandle a = 0;
    VfsFindHandle f = 0;
    VfsFindData d;
    ASSERT_NO_FATAL_FAILURE(ListUpTo(kDir + "/" + GetParam(), "m40.bin", &a, &f, &d));
    VfsOpenInfo info;
    std::memset(&info, 0, sizeof info);
    const uint64_t rest = d.size - (10u << 20);
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        VfsHandle m = 0;
        ASSERT_EQ(1, VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info));
        qvtest::decodedBytes = 0;
        Bytes data;
        ASSERT_TRUE(qvtest::ReadSequential(m, data, 10240));
        EXPECT_TRUE(data == expect);
        if (open == 0)
            EXPECT_LT(qvtest::decodedBytes, rest + (1u << 20)) << qvtest::decodedBytes;
        else
            EXPECT_GE(qvtest::decodedBytes, d.size - (1u << 20));
        EXPECT_EQ(1, VfsClose(m));
    }
    VfsFindClose(f);
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Methods, ReadBehindListingBuffer,
                         ::testing::Values("big-deflate.zip", "big-deflate64.zip"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(std::strstr(i.param, "64") ? "Deflate64" : "Deflate");
                         });

// A Deflate64 entry recorded as 1000 bytes whose one block makes 4 GiB: the
// listing's pass stops inside the block once the output passes 100 MiB (the
// archive is then damaged), and the decoded count does not wrap.
TEST(WholeMemberPass, StopsInsideABlockAtTheLimit)
{
    ASSERT_EQ(1, VfsInitialize(0));
    const std::string path = kDir + "/bomb64.zip";
    VfsHandle a = 0;
    VfsOpenInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(1, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info));
    qvtest::decodedBytes = 0;
    qvtest::inputTaken = 0;
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    EXPECT_EQ(1000u, d.size);
    EXPECT_GE(qvtest::decodedBytes, 100u << 20);
    EXPECT_LE(qvtest::decodedBytes, (100u << 20) + (1u << 17));
    EXPECT_LT(qvtest::inputTaken, 16384u) << "of " << d.packedSize;
    VfsHandle m = 0;
    ASSERT_EQ(1, VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info));
    char buf[16];
    uint32_t got = 0;
    EXPECT_EQ(0, VfsRead(m, buf, sizeof buf, &got));
    EXPECT_EQ(20u, VfsGetLastError());
    VfsClose(m);
    VfsFindClose(f);
    EXPECT_EQ(1, VfsClose(a));
    EXPECT_EQ(1, VfsFinalize());
}

// Reads past the whole-member buffer in pieces larger than the output that
// the reads keep of a block: every piece must hold the member's own bytes,
// also where one block makes several MiB.
class LargeReads : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { ASSERT_EQ(1, VfsInitialize(0)); }
    void TearDown() override { EXPECT_EQ(1, VfsFinalize()); }
};

TEST_P(LargeReads, GiveTheMembersBytes)
{
    const uint32_t piece = GetParam();
    const Bytes expect = readBytes(kDir + "/oracle/big-runs.zip/runs.bin");
    ASSERT_EQ(24u << 20, expect.size());
    const std::string path = kDir + "/big-runs.zip";
    VfsHandle a = 0, m = 0;
    VfsOpenInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(1, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info));
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    ASSERT_EQ(1, VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info));
    for (uint32_t start : {10u << 20, 3u << 20}) {
        SCOPED_TRACE(start);
        ASSERT_EQ(1, VfsSeek(m, static_cast<int32_t>(start), VFS_SEEK_SET));
        Bytes buffer(piece);
        for (uint32_t at = start; at < expect.size();) {
            uint32_t got = 0;
            ASSERT_EQ(1, VfsRead(m, buffer.data(), static_cast<int32_t>(piece), &got)) << at;
            const uint32_t want = std::min<uint32_t>(piece, static_cast<uint32_t>(expect.size()) - at);
            ASSERT_EQ(want, got) << at;
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, expect.begin() + at)) << "at " << at;
            at += got;
        }
    }
    EXPECT_EQ(1, VfsClose(m));
    VfsFindClose(f);
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Pieces, LargeReads,
                         ::testing::Values((1u << 20) + 1, 4u << 20, (1u << 20) - 1, 24u << 20, 65537u));

} // namespace
