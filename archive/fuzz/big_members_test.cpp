// Members of more than 2 GiB read through the library built with the
// sanitizers (a signed overflow or a memory fault ends the program with a
// report): a deflated ZIP member of 3 GiB + 100,000 bytes reads whole and right, also at
// positions past 2 GiB after the whole read; a gzip file of 4 GiB + 1 MiB,
// which no 32-bit size describes, is refused. run_big_members.sh puts the
// files into the folder QV_BIG_MEMBERS.
#include <qvarchive/vfs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kHead = 100000;
constexpr uint32_t kPiece = 64u << 20;
constexpr uint32_t kSize = kHead + (3u << 30);

// The member's byte at `position`: a pattern of period 4093, restarting
// after the first kHead bytes and then at every 64 MiB piece.
uint8_t PatternAt(uint32_t position)
{
    const uint32_t i = (position < kHead ? position : (position - kHead) % kPiece) % 4093;
    return static_cast<uint8_t>("0123456789abcdefghijklmnopqrstuvwxyz\n"[i % 37] + i / 37 % 3);
}

std::string Folder()
{
    const char* dir = std::getenv("QV_BIG_MEMBERS");
    return dir ? dir : "";
}

class BigMembers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Folder().empty())
            GTEST_SKIP() << "QV_BIG_MEMBERS names no folder (run_big_members.sh makes the files)";
        ASSERT_EQ(1, VfsInitialize(0));
    }
    void TearDown() override
    {
        if (!Folder().empty())
            EXPECT_EQ(1, VfsFinalize());
    }

    // Opens the archive, lists its first member and opens it; 0 on failure,
    // with the step that failed in `stage`.
    VfsHandle OpenFirstMember(const std::string& file, VfsFindData& found, uint32_t openOptions)
    {
        VfsOpenInfo info{};
        const std::string path = Folder() + "/" + file;
        FILE* present = std::fopen(path.c_str(), "rb");
        EXPECT_NE(nullptr, present) << path << " is missing";
        if (!present)
            return 0;
        std::fclose(present);
        stage = "open of the file";
        if (!VfsOpenA(&archive, 0, path.c_str(), 0, 0, 0, 0, 0, &info))
            return 0;
        stage = "identification as an archive";
        if (!info.isArchive)
            return 0;
        stage = "listing";
        VfsFindHandle f = 0;
        if (!VfsFindFirst(&f, archive, &found))
            return 0;
        VfsFindClose(f);
        stage = "open of the member";
        VfsHandle m = 0;
        return VfsOpenA(&m, archive, found.name, 0, 0, 0, openOptions, 0, &info) ? m : 0;
    }

    VfsHandle archive = 0;
    const char* stage = "";
};

TEST_F(BigMembers, DeflatedMemberOverThreeGiBReadsWholeAndRight)
{
    VfsFindData found{};
    // (not identified as an archive itself: its end-record search would
    // decode the whole member once more)
    const VfsHandle m = OpenFirstMember("big3g.zip", found, 1);
    ASSERT_NE(0, m) << VfsGetLastError();
    ASSERT_EQ(kSize, found.size);
    std::vector<uint8_t> buf(4u << 20), want(buf.size());
    uint32_t position = 0;
    for (;;) {
        uint32_t got = 0;
        ASSERT_EQ(1, VfsRead(m, buf.data(), static_cast<int32_t>(buf.size()), &got))
            << "at " << position << ", error " << VfsGetLastError();
        if (got == 0)
            break;
        for (uint32_t i = 0; i < got; ++i)
            want[i] = PatternAt(position + i);
        ASSERT_EQ(0, std::memcmp(buf.data(), want.data(), got)) << "in the 4 MiB from " << position;
        position += got;
    }
    // the read to the end compared the stored CRC-32
    EXPECT_EQ(kSize, position);
    // back to positions past 2 GiB: restart points and windows found again
    for (const uint32_t at : {kSize - 4096u, 0x80000000u - 100u, 0x9FFF8000u, 0xA0000000u, 100u}) {
        // (seek offsets are signed 32-bit: past 2 GiB from the end)
        const bool low = at < 0x80000000u;
        ASSERT_EQ(1, VfsSeek(m, low ? static_cast<int32_t>(at) : static_cast<int32_t>(at - position),
                             low ? VFS_SEEK_SET : VFS_SEEK_CUR))
            << at << ", error " << VfsGetLastError();
        uint32_t got = 0;
        ASSERT_EQ(1, VfsRead(m, buf.data(), 4096, &got)) << at << ", error " << VfsGetLastError();
        ASSERT_EQ(4096u, got) << at;
        for (uint32_t i = 0; i < got; ++i)
            ASSERT_EQ(PatternAt(at + i), buf[i]) << at + i;
        position = at + got;
    }
    EXPECT_EQ(1, VfsClose(m));
    EXPECT_EQ(1, VfsClose(archive));
}

TEST_F(BigMembers, GzipOfFourGiBIsRefused)
{
    VfsFindData found{};
    const VfsHandle m = OpenFirstMember("big4g.gz", found, 0);
    if (HasFailure())
        return;
    if (m == 0) {
        // refused at the open, the listing or the member's open
        std::printf("big4g.gz refused at the %s, error %u\n", stage, VfsGetLastError());
    } else {
        // else the read that reaches the stream's end fails as damaged
        std::vector<uint8_t> buf(64u << 20);
        uint64_t total = 0;
        uint32_t got = 0;
        int ok;
        while ((ok = VfsRead(m, buf.data(), static_cast<int32_t>(buf.size()), &got)) != 0 && got != 0)
            total += got;
        EXPECT_EQ(0, ok) << "read " << total << " bytes as a whole member of " << found.size;
        EXPECT_EQ(20u, VfsGetLastError());
        std::printf("big4g.gz refused by a read after %llu bytes, error %u\n", static_cast<unsigned long long>(total),
                    VfsGetLastError());
        VfsClose(m);
    }
    if (archive)
        EXPECT_EQ(1, VfsClose(archive));
}

} // namespace
