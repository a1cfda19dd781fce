// Native files: the read-ahead cache, seeking, sizes, the driver's own
// write/truncate operations, the platform layer's open mapping and bounded
// strings, and failures injected through the platform table.
#include <qvarchive/vfs.h>

#include "big_file_archives.h"
#include "random_access.h"
#include "temp_folder.h"
#include "vfs_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qvtest::PatternBytes;
using qvtest::TempFolder;

// Counts the file reads that reach the platform layer.
std::vector<uint32_t> platformReads;
// Kept at file scope because a table entry is a plain function pointer and cannot carry the
// original along. countReads() fills it before the replacement goes in.
int32_t (*realRead)(VfsOsFile, void*, uint32_t);

int32_t countingRead(VfsOsFile file, void* buffer, uint32_t count)
{
    int32_t got = realRead(file, buffer, count);
    // Records what the read returned, not what was asked for, so a short last block shows up with
    // its true length.
    platformReads.push_back(static_cast<uint32_t>(got));
    return got;
}

// Tests may replace entries of vfsPlatform freely: the table is saved before the library starts
// and put back after the test body.
class NativeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = vfsPlatform;
        ASSERT_EQ(1, VfsInitialize(0));
    }
    void TearDown() override
    {
        // The table goes back before VfsFinalize, so shutdown runs on the original functions even
        // when a test ended early with its replacement in place.
        vfsPlatform = saved;
        EXPECT_EQ(1, VfsFinalize());
    }

    // Gives 0 when the open fails, so callers check with ASSERT_NE(0, h). Tests that need the open
    // record or a share code call VfsOpenA themselves.
    VfsHandle open(const std::string& name, uint32_t flags = 0)
    {
        VfsHandle h = 0;
        VfsOpenInfo info;
        return VfsOpenA(&h, 0, name.c_str(), flags, 0, 0, 0, 0, &info) ? h : 0;
    }

    // Call it before open(): the open itself reads the first block, and the expected lists include
    // that read.
    void countReads()
    {
        realRead = saved.read;
        vfsPlatform.read = countingRead;
        platformReads.clear();
    }

    static uint32_t tell(VfsHandle h)
    {
        // The odd start value makes a call that reports success without storing a result fail the
        // caller's comparison.
        uint32_t pos = 0xDEADBEEF;
        EXPECT_EQ(1, VfsTell(h, &pos));
        return pos;
    }

    // For reads that must succeed, including those that give 0 bytes at the end. A test that
    // expects a failing read calls VfsRead directly.
    static uint32_t read(VfsHandle h, void* buf, int32_t count)
    {
        uint32_t got = 0xDEADBEEF;
        EXPECT_EQ(1, VfsRead(h, buf, count, &got)) << VfsGetLastError();
        return got;
    }

    VfsPlatform saved;
    TempFolder dir;
};

TEST_F(NativeFile, EmptyFileHasNoCacheAndSeeksGoToTheSystem)
{
    VfsHandle h = open(dir.write("empty.bin", {}));
    ASSERT_NE(0, h);
    char buf[16];
    EXPECT_EQ(0u, read(h, buf, sizeof buf));
    uint32_t size = 7;
    EXPECT_EQ(1, VfsGetSize(h, &size));
    EXPECT_EQ(0u, size);
    // Position 5 lies past the end of the empty file, yet the seek is accepted. The next read
    // gives 0 bytes rather than an error.
    EXPECT_EQ(1, VfsSeek(h, 5, VFS_SEEK_SET));
    EXPECT_EQ(5u, tell(h));
    EXPECT_EQ(0u, read(h, buf, sizeof buf));
    // From position 5 this would land on -5, which is refused with 22. So is origin 3, which is
    // none of the three known origins.
    EXPECT_EQ(0, VfsSeek(h, -10, VFS_SEEK_CUR));
    EXPECT_EQ(22u, VfsGetLastError());
    EXPECT_EQ(0, VfsSeek(h, 0, 3));
    EXPECT_EQ(22u, VfsGetLastError());
    EXPECT_EQ(1, VfsClose(h));
}

TEST_F(NativeFile, GrowingFileReadsStopAtTheSizeWhenOpened)
{
    std::string file = dir.write("grow.bin", PatternBytes(100));
    VfsHandle h = open(file);
    ASSERT_NE(0, h);

    // The library's handle is still open here, so the share mode has to admit it. The open for
    // writing works because share code 0 lets a second writer in.
    HANDLE os = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, os);
    SetFilePointer(os, 0, nullptr, FILE_END);
    std::vector<uint8_t> more(50, 0xEE);
    DWORD done = 0;
    WriteFile(os, more.data(), 50, &done, nullptr);
    CloseHandle(os);

    std::vector<uint8_t> buf(1000);
    // The file now holds 150 bytes, but reads keep to the 100 it had at open. The second read
    // starts at 100 and gives nothing.
    EXPECT_EQ(100u, read(h, buf.data(), 1000));
    EXPECT_EQ(0, memcmp(buf.data(), PatternBytes(100).data(), 100));
    EXPECT_EQ(0u, read(h, buf.data(), 1000));
    uint32_t size = 0;
    // The size, unlike the reads, follows the file as it is now: 100 + 50 = 150.
    EXPECT_EQ(1, VfsGetSize(h, &size));
    EXPECT_EQ(0u, VfsGetLastError());
    EXPECT_EQ(150u, size);
    EXPECT_EQ(1, VfsClose(h));
}

TEST_F(NativeFile, SeekPastTheEndThenReadGivesNothing)
{
    VfsHandle h = open(dir.write("six.bin", PatternBytes(6000)));
    ASSERT_NE(0, h);
    // 6000 + 100 = 6100. A read there succeeds with 0 bytes and must not pull the position back to
    // the end.
    EXPECT_EQ(1, VfsSeek(h, 100, VFS_SEEK_END));
    EXPECT_EQ(0u, VfsGetLastError());
    EXPECT_EQ(6100u, tell(h));
    char buf[10];
    EXPECT_EQ(0u, read(h, buf, sizeof buf));
    EXPECT_EQ(6100u, tell(h));
    EXPECT_EQ(1, VfsClose(h));
}

// Refused seeks leave the position where it was.
struct RefusedSeek {
    // Handed to VfsSeek unchanged, with the file at position 5 and 6000 bytes long.
    int32_t offset;
    uint32_t origin;
};

class NativeRefusedSeek : public NativeFile, public ::testing::WithParamInterface<RefusedSeek> {};

TEST_P(NativeRefusedSeek, FailsWith22AndKeepsThePosition)
{
    VfsHandle h = open(dir.write("six.bin", PatternBytes(6000)));
    ASSERT_NE(0, h);
    // Starts at 5, not 0, so that a refused seek which reset the position would be noticed.
    ASSERT_EQ(1, VfsSeek(h, 5, VFS_SEEK_SET));
    EXPECT_EQ(0, VfsSeek(h, GetParam().offset, GetParam().origin));
    EXPECT_EQ(22u, VfsGetLastError());
    EXPECT_EQ(5u, tell(h));
    // Reading one byte shows that the data position was kept too, not just the number VfsTell
    // gives.
    uint8_t b = 0;
    EXPECT_EQ(1u, read(h, &b, 1));
    EXPECT_EQ(PatternBytes(6)[5], b);
    EXPECT_EQ(1, VfsClose(h));
}

// The targets are 5 - 10 = -5, then -1, then 6000 - 6001 = -1, then an unknown origin. The last is
// 5 + 0x7FFFFFFF = 0x80000004, which is too large for a signed 32-bit position.
INSTANTIATE_TEST_SUITE_P(Cases, NativeRefusedSeek,
                         ::testing::Values(RefusedSeek{-10, VFS_SEEK_CUR}, RefusedSeek{-1, VFS_SEEK_SET},
                                           RefusedSeek{-6001, VFS_SEEK_END}, RefusedSeek{0, 3},
                                           RefusedSeek{0x7FFFFFFF, VFS_SEEK_CUR}));

TEST_F(NativeFile, LongReadOfAShorterFileDeliversTheWholeFile)
{
    const std::vector<uint8_t> bytes = PatternBytes(6000);
    countReads();
    VfsHandle h = open(dir.write("six.bin", bytes));
    ASSERT_NE(0, h);
    // The 0xCC filling lets the check of buf[6000] show that nothing was written behind the
    // delivered bytes.
    std::vector<uint8_t> buf(10000, 0xCC);
    EXPECT_EQ(6000u, read(h, buf.data(), 10000));
    EXPECT_EQ(0, memcmp(buf.data(), bytes.data(), 6000));
    EXPECT_EQ(0xCC, buf[6000]);
    // The first block is read by format identification at open.
    EXPECT_EQ((std::vector<uint32_t>{4096, 1904}), platformReads);
    EXPECT_EQ(6000u, tell(h));
    EXPECT_EQ(1, VfsClose(h));
}

// Seven does not divide 4096: 585 reads end at 4095, so the next one takes 1 byte from the first
// block and 6 from the second. Such a split must neither lose bytes nor cost an extra file read.
TEST_F(NativeFile, SmallSequentialReadsCostOneFileReadPerBlock)
{
    const std::vector<uint8_t> bytes = PatternBytes(10000);
    countReads();
    VfsHandle h = open(dir.write("ten.bin", bytes));
    ASSERT_NE(0, h);
    std::vector<uint8_t> all;
    uint8_t buf[7];
    for (uint32_t got; (got = read(h, buf, sizeof buf)) != 0;)
        all.insert(all.end(), buf, buf + got);
    EXPECT_EQ(bytes, all);
    // 4096 + 4096 + 1808 = 10000. The block read at open is used again, and the last call, which
    // gives 0 bytes, does not reach the platform.
    EXPECT_EQ((std::vector<uint32_t>{4096, 4096, 1808}), platformReads);
    EXPECT_EQ(1, VfsClose(h));
}

// The file spans 37 blocks of 4096 bytes, so the random seeks move between blocks as well as
// within one. The sequential pass comes first, so a plain reading error is reported apart from a
// seeking error.
TEST_F(NativeFile, RandomSeeksAndReadsMatchTheFile)
{
    const std::vector<uint8_t> bytes = PatternBytes(150000);
    VfsHandle h = open(dir.write("big.bin", bytes));
    ASSERT_NE(0, h);
    std::vector<uint8_t> all;
    EXPECT_TRUE(qvtest::ReadSequential(h, all, 1000));
    EXPECT_EQ(bytes, all);
    EXPECT_TRUE(qvtest::RandomAccessMatches(h, bytes, 11));
    EXPECT_EQ(1, VfsClose(h));
}

TEST_F(NativeFile, FailedFileReadFailsWith6AndKeepsThePosition)
{
    const std::vector<uint8_t> bytes = PatternBytes(5000);
    VfsHandle h = open(dir.write("five.bin", bytes));
    ASSERT_NE(0, h);
    uint8_t buf[5000];
    ASSERT_EQ(100u, read(h, buf, 100));
    // From here on the platform read fails, so a read succeeds just as far as the block already in
    // the cache reaches.
    vfsPlatform.read = [](VfsOsFile, void*, uint32_t) -> int32_t { return -1; };
    uint32_t got = 0;
    EXPECT_EQ(1, VfsRead(h, buf, 100, &got));   // served by the cache
    // From position 200 the cache still holds bytes up to 4095, but the read fails as a whole and
    // the position stays at 200 instead of moving by the cached part.
    EXPECT_EQ(0, VfsRead(h, buf, 5000, &got));  // needs the next block
    EXPECT_EQ(6u, VfsGetLastError());
    EXPECT_EQ(200u, tell(h));
    vfsPlatform.read = saved.read;
    // The failure must not spoil the handle or the cache: the same position now gives the right
    // bytes.
    EXPECT_EQ(100u, read(h, buf, 100));
    EXPECT_EQ(0, memcmp(buf, bytes.data() + 200, 100));
    EXPECT_EQ(1, VfsClose(h));
}

// The driver's own write keeps the read-ahead cache in step.
TEST_F(NativeFile, WriteThroughTheDriverUpdatesTheCache)
{
    std::string file = dir.write("rw.bin", PatternBytes(8000));
    VfsHandle h = open(file, VFS_OPEN_READWRITE);
    ASSERT_NE(0, h);
    // Write, truncate and isWritable are called straight from the driver's table. They take the
    // driver's own handle, which the library object stores, not the VfsHandle.
    const VfsDriver& native = vfsDrivers[0];
    const int32_t dh = vfsObjects[h].driverHandle;
    EXPECT_EQ(1u, native.isWritable(dh));

    uint8_t buf[100];
    ASSERT_EQ(100u, read(h, buf, 100));       // the cache holds 0..4095
    // The 12 bytes go to 4090..4101, across the block border at 4096: six inside the cached block
    // and six behind it.
    ASSERT_EQ(1, VfsSeek(h, 4090, VFS_SEEK_SET));
    const uint8_t patch[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint32_t written = 0;
    ASSERT_EQ(1, native.write(dh, patch, sizeof patch, &written));
    EXPECT_EQ(12u, written);
    // The driver's write moves the same position that VfsTell reports: 4090 + 12 = 4102.
    EXPECT_EQ(4102u, tell(h));

    // Reads the patch back through the library. A cache left as it was would give the old bytes
    // for 4090..4095.
    ASSERT_EQ(1, VfsSeek(h, 4090, VFS_SEEK_SET));
    ASSERT_EQ(12u, read(h, buf, 12));
    EXPECT_EQ(0, memcmp(buf, patch, 12));

    // Cuts the file from 8000 bytes to 4096, which also leaves the current position, 4102, behind
    // the new end.
    ASSERT_EQ(1, native.truncate(dh, 4096));
    uint32_t size = 0;
    EXPECT_EQ(1, VfsGetSize(h, &size));
    EXPECT_EQ(4096u, size);

    VfsOpenInfo info;
    ASSERT_EQ(1, native.typeInfo(dh, &info));
    EXPECT_EQ(0u, info.isArchive);
    EXPECT_STREQ("None", info.typeName);
    EXPECT_EQ(1, VfsClose(h));

    // The same file opened without flags must not count as writable, so the answer follows the
    // open flags and not the file.
    VfsHandle r = open(file);
    EXPECT_EQ(0u, native.isWritable(vfsObjects[r].driverHandle));
    EXPECT_EQ(1, VfsClose(r));
}

TEST_F(NativeFile, CreateReplacesAFileAndCanMakeItReadOnly)
{
    std::string file = dir.write("new.bin", PatternBytes(300));
    VfsHandle h = 0;
    VfsOpenInfo info;
    // The existing 300 bytes must be gone right after the open, before anything is written. The
    // size starts at 9 so that the 0 has to come from the call.
    ASSERT_EQ(1, VfsOpenA(&h, 0, file.c_str(), VFS_OPEN_CREATE | VFS_OPEN_WRITE, 1, 0, 0, 0, &info));
    uint32_t size = 9;
    EXPECT_EQ(1, VfsGetSize(h, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(1, VfsClose(h));

    std::string fresh = dir.file("fresh.bin");
    // The 1 after the flags, 0 in the other opens here, gives a newly created file the read-only
    // attribute. It is checked after the close, on the file itself.
    ASSERT_EQ(1, VfsOpenA(&h, 0, fresh.c_str(), VFS_OPEN_CREATE | VFS_OPEN_WRITE, 1, 0, 0, 0, &info));
    EXPECT_EQ(1, VfsClose(h));
    DWORD attributes = GetFileAttributesA(fresh.c_str());
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << attributes;
}

// Share codes reach the system: a second open that the first one's sharing
// forbids fails with 4.
struct ShareCase {
    // Share code of the first open, which reads only. It decides what the second open may do.
    uint32_t firstShare;
    uint32_t secondFlags;
    bool secondOpens;
};

class NativeShare : public NativeFile, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(NativeShare, SecondOpen)
{
    std::string file = dir.write("share.bin", {1, 2, 3});
    VfsHandle first = 0, second = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenA(&first, 0, file.c_str(), 0, 0, GetParam().firstShare, 0, 0, &info));
    // The second open passes share code 0, which does not stand in the way of the first handle, so
    // the outcome depends on the first open's code.
    int ok = VfsOpenA(&second, 0, file.c_str(), GetParam().secondFlags, 0, 0, 0, 0, &info);
    EXPECT_EQ(GetParam().secondOpens ? 1 : 0, ok);
    if (ok)
        EXPECT_EQ(1, VfsClose(second));
    else
        EXPECT_EQ(4u, VfsGetLastError());
    EXPECT_EQ(1, VfsClose(first));
}

// Exclusive keeps out even a reader. Read sharing admits a reader but no writer, and write sharing
// keeps out a reader. Code 0 and the unknown 0x55 act like VFS_SHARE_ALL.
INSTANTIATE_TEST_SUITE_P(Codes, NativeShare,
                         ::testing::Values(ShareCase{VFS_SHARE_EXCLUSIVE, 0, false},
                                           ShareCase{VFS_SHARE_READ, 0, true},
                                           ShareCase{VFS_SHARE_READ, VFS_OPEN_WRITE, false},
                                           ShareCase{VFS_SHARE_WRITE, 0, false},
                                           ShareCase{VFS_SHARE_ALL, VFS_OPEN_READWRITE, true},
                                           ShareCase{0, VFS_OPEN_READWRITE, true},
                                           ShareCase{0x55, VFS_OPEN_READWRITE, true}));

// Bounded copies: a source that does not fit is not copied at all.
TEST(BoundedStrings, CopyAtTheLimit)
{
    // The size passed counts the terminating zero, so 8 bytes hold at most 7 characters. The "old"
    // text shows whether a refused copy touched the target.
    char dst[8];
    strcpy(dst, "old");
    EXPECT_EQ(1, vfsPlatform.copy(dst, "1234567", sizeof dst));   // n - 1
    EXPECT_STREQ("1234567", dst);
    strcpy(dst, "old");
    EXPECT_EQ(0, vfsPlatform.copy(dst, "12345678", sizeof dst));  // n
    EXPECT_STREQ("old", dst);
    // A null source, a zero size and a null target are refused with 0 as well, and the target
    // keeps its text.
    EXPECT_EQ(0, vfsPlatform.copy(dst, nullptr, sizeof dst));
    EXPECT_EQ(0, vfsPlatform.copy(dst, "", 0));
    EXPECT_EQ(0, vfsPlatform.copy(nullptr, "x", sizeof dst));
    EXPECT_STREQ("old", dst);
}

TEST(BoundedStrings, AppendAtTheLimit)
{
    // The limit applies to the joined text: 3 + 4 = 7 characters and the zero fill the 8 bytes,
    // while 3 + 5 = 8 would need a ninth. A refused append leaves the old text whole, with no part
    // added.
    char dst[8];
    strcpy(dst, "abc");
    EXPECT_EQ(1, vfsPlatform.append(dst, "defg", sizeof dst));   // 7 = n - 1
    EXPECT_STREQ("abcdefg", dst);
    strcpy(dst, "abc");
    EXPECT_EQ(0, vfsPlatform.append(dst, "defgh", sizeof dst));  // 8 = n
    EXPECT_STREQ("abc", dst);
    EXPECT_EQ(0, vfsPlatform.append(dst, nullptr, sizeof dst));
    EXPECT_EQ(0, vfsPlatform.append(dst, "x", 0));
    EXPECT_STREQ("abc", dst);
}

// Files of 2 GiB and more (an archive at the start, a hole, a ZIP at the
// very end): sizes and positions are 32-bit, so such a file is not opened
// at all (41), rather than read by its size's low 32 bits as the archive at
// its start; a file of 2 GiB - 1 is read by its true size.
class BigFiles : public NativeFile, public ::testing::WithParamInterface<qvtest::BigFileCase> {};

TEST_P(BigFiles, RefusedFrom2GiBOnAndReadByTheirTrueSizeBelow)
{
    const qvtest::BigFileCase& c = GetParam();
    std::vector<uint8_t> head, tail;
    uint64_t size = 0;
    qvtest::BigFilePieces(c, head, tail, size);
    const std::string path = dir.file("big.bin");
    {
        // Made with system calls, and closed at the end of this block: it is opened without
        // sharing, so the library could not open it while this handle lives.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(h, head.data(), static_cast<DWORD>(head.size()), &done, nullptr));
        LARGE_INTEGER at;
        // Places the tail so that its last byte is the file's last. Seeking past the written head
        // leaves the hole without writing it.
        at.QuadPart = static_cast<LONGLONG>(size - tail.size());
        ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        if (!tail.empty()) {
            ASSERT_TRUE(WriteFile(h, tail.data(), static_cast<DWORD>(tail.size()), &done, nullptr));
        }
        // Needed for a case without a tail, where the file would otherwise end after the head.
        // With a tail the file already has this size.
        at.QuadPart = static_cast<LONGLONG>(size);
        ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h));
        CloseHandle(h);
    }
    VfsHandle a = 0;
    VfsOpenInfo info;
    const std::wstring wide(path.begin(), path.end());
    const VfsName wideName = {VFS_NAME_WIDE, nullptr, wide.c_str()};
    // 2 GiB is the first size that no longer fits a signed 32-bit value; 2 GiB - 1 = 0x7FFFFFFF
    // still does.
    if (size >= 2 * qvtest::kGiB) {
        EXPECT_EQ(0, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info));
        EXPECT_EQ(static_cast<uint32_t>(VFS_E_NOT_SUPPORTED), VfsGetLastError());
        // without identification, by its wide name, and for writing alike
        EXPECT_EQ(0, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, VFS_EXCLUDE_CONTAINER, 0, &info));
        EXPECT_EQ(static_cast<uint32_t>(VFS_E_NOT_SUPPORTED), VfsGetLastError());
        EXPECT_EQ(0, VfsOpenEx(&a, 0, &wideName, 0, 0, 0, 0, 0, &info));
        EXPECT_EQ(static_cast<uint32_t>(VFS_E_NOT_SUPPORTED), VfsGetLastError());
        EXPECT_EQ(0, VfsOpenA(&a, 0, path.c_str(), VFS_OPEN_READWRITE, 0, 0, 0, 0, &info));
        EXPECT_EQ(static_cast<uint32_t>(VFS_E_NOT_SUPPORTED), VfsGetLastError());
        // nothing stays open: the file can be opened without sharing
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // An open with share mode 0 fails while another handle to the file exists, so success
        // shows that the refused opens released theirs.
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
        CloseHandle(h);
        return;
    }
    qvtest::ExpectReadByTrueSize(c, path, head, tail);
}

// The labels become part of the test names, so they must be unique and hold nothing but letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, BigFiles, ::testing::ValuesIn(qvtest::BigFileCases()),
                         [](const ::testing::TestParamInfo<qvtest::BigFileCase>& p) { return p.param.label; });

// Failures injected through the platform table.
int callsLeft;

// Lets callsLeft calls through and fails from then on: with 2, the first two calls succeed and the
// third gives null. The counter goes on below zero, so it keeps failing until it is set again.
void* failingAllocate(size_t size) { return callsLeft-- > 0 ? malloc(size) : nullptr; }

int failingCreateLock(VfsLock* lock)
{
    // The failing branch returns 0, the value the system function itself uses for failure.
    return callsLeft-- > 0 ? InitializeCriticalSectionAndSpinCount(lock, 0) : 0;
}

// Unlike NativeFile it does not start the library, because some of its tests need VfsInitialize
// itself to fail.
class PlatformFailure : public ::testing::Test {
protected:
    void SetUp() override { saved = vfsPlatform; }
    void TearDown() override { vfsPlatform = saved; }
    VfsPlatform saved;
};

TEST_F(PlatformFailure, LockCreationFailsInitializeWith8)
{
    // Three library locks, then two native driver locks.
    for (int succeeding = 0; succeeding < 5; ++succeeding) {
        // Each round fails one lock later, so each of the five creations is the failing one once.
        callsLeft = succeeding;
        vfsPlatform.createLock = failingCreateLock;
        EXPECT_EQ(0, VfsInitialize(0)) << succeeding;
        EXPECT_EQ(8u, VfsGetLastError()) << succeeding;
        vfsPlatform.createLock = saved.createLock;
        // With the real function back, a full start and stop must work. That shows the failed
        // start left nothing behind that blocks the next one.
        ASSERT_EQ(1, VfsInitialize(0)) << succeeding;
        ASSERT_EQ(1, VfsFinalize());
    }
}

TEST_F(PlatformFailure, AllocationFailures)
{
    // The native and the container driver's two tables each fail their
    // registration (8); the object and listing tables fail with 3.
    const uint32_t expected[] = {8, 8, 8, 8, 3, 3};
    for (int succeeding = 0; succeeding < 6; ++succeeding) {
        callsLeft = succeeding;
        vfsPlatform.allocate = failingAllocate;
        EXPECT_EQ(0, VfsInitialize(0)) << succeeding;
        EXPECT_EQ(expected[succeeding], VfsGetLastError()) << succeeding;
        vfsPlatform.allocate = saved.allocate;
        ASSERT_EQ(1, VfsInitialize(0)) << succeeding;
        ASSERT_EQ(1, VfsFinalize());
    }
}

TEST_F(PlatformFailure, CacheAllocationFailsTheOpenWith3AndLeavesNothingOpen)
{
    TempFolder dir;
    std::string file = dir.write("f.bin", {1, 2, 3});
    ASSERT_EQ(1, VfsInitialize(0));
    // Set after VfsInitialize, so the library's own tables exist and the first allocation made by
    // the open is the one that fails.
    callsLeft = 0;
    vfsPlatform.allocate = failingAllocate;
    VfsHandle h = 0;
    VfsOpenInfo info;
    EXPECT_EQ(0, VfsOpenA(&h, 0, file.c_str(), 0, 0, 0, 0, 0, &info));
    EXPECT_EQ(3u, VfsGetLastError());
    vfsPlatform.allocate = saved.allocate;
    // Opening without sharing works only if the failed open has closed its system handle.
    HANDLE os = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, os);
    CloseHandle(os);
    ASSERT_EQ(1, VfsOpenA(&h, 0, file.c_str(), 0, 0, 0, 0, 0, &info));
    // Handle 1 again: the failed open did not keep a place in the object table.
    EXPECT_EQ(1, h);

    // callsLeft needs no new value: the failed open has already taken it below zero, so the next
    // allocation fails too.
    vfsPlatform.allocate = failingAllocate;
    char path[VFS_PATH_SIZE];
    EXPECT_EQ(0, VfsGetFullPath(h, path));
    EXPECT_EQ(3u, VfsGetLastError());
    vfsPlatform.allocate = saved.allocate;
    EXPECT_EQ(1, VfsClose(h));
    EXPECT_EQ(1, VfsFinalize());
}

TEST_F(PlatformFailure, FailedSystemCloseIsReportedAndTheFileIsReleased)
{
    TempFolder dir;
    std::string file = dir.write("f.bin", {1, 2, 3});
    ASSERT_EQ(1, VfsInitialize(0));
    VfsHandle h = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenA(&h, 0, file.c_str(), 0, 0, 0, 0, 0, &info));
    // Static, because a lambda that must convert to a plain function pointer cannot capture a
    // local variable.
    static int (*realClose)(VfsOsFile);
    realClose = saved.close;
    // Really closes the file and then returns 1, which the library takes as a failure. So the
    // error path is tested without leaking a system handle.
    vfsPlatform.close = [](VfsOsFile f) { realClose(f); return 1; };
    EXPECT_EQ(0, VfsClose(h));
    EXPECT_EQ(65535u, VfsGetLastError());
    vfsPlatform.close = saved.close;
    // Finalizing still succeeds, so the object was released although its close was reported as
    // failed.
    EXPECT_EQ(1, VfsFinalize());
}

// The open notification: its record, and a hook that declines identification.
VfsNotifyRecord seen;
// The hook's raw arguments. The fourth is the address of the record, so the test checks the
// record's copy in seen instead.
uintptr_t seenArgs[5];
uintptr_t answer;

uintptr_t recordingHook(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e)
{
    seenArgs[0] = a, seenArgs[1] = b, seenArgs[2] = c, seenArgs[3] = d, seenArgs[4] = e;
    // Copied by value, so the checks after the open do not depend on the record still being there.
    seen = *reinterpret_cast<const VfsNotifyRecord*>(d);
    return answer;
}

TEST(OpenNotification, HookSeesTheNewObjectAndCanSkipIdentification)
{
    TempFolder dir;
    std::string file = dir.write("f.bin", PatternBytes(10));
    VfsNotifyHook previous = vfsNotifyHook;
    // Installed before VfsInitialize, and the checks below rely on the start leaving it in place.
    vfsNotifyHook = recordingHook;
    ASSERT_EQ(1, VfsInitialize(0));
    // Both answers must give the same result here, because the pattern bytes are no known archive:
    // a plain file with type "None" and no format driver.
    for (uintptr_t a : {uintptr_t(1), uintptr_t(0)}) {
        answer = a;
        VfsHandle h = 0;
        VfsOpenInfo info;
        ASSERT_EQ(1, VfsOpenA(&h, 0, file.c_str(), 0, 0, 0, 0x1, 0, &info));
        // The open succeeds and yet leaves 1, not 0, as the last error, so this value alone does
        // not tell failure from success.
        EXPECT_EQ(1u, VfsGetLastError());
        EXPECT_EQ((std::vector<uintptr_t>{1, 1, 0, 0}),
                  (std::vector<uintptr_t>{seenArgs[0], seenArgs[1], seenArgs[2], seenArgs[4]}));
        EXPECT_EQ(sizeof(void*) == 4 ? 24u : 32u, seen.size);
        EXPECT_EQ(h, seen.handle);
        // Compares addresses, not text: the hook gets the caller's own string.
        EXPECT_EQ(static_cast<const void*>(file.c_str()), seen.name);
        EXPECT_EQ(0u, seen.isWide);
        EXPECT_EQ(1u, seen.options);
        EXPECT_EQ(0u, seen.reserved);
        EXPECT_STREQ("None", info.typeName);
        EXPECT_EQ(0, vfsObjects[h].formatDriver);
        // Without a format driver, the context points to the driver handle inside the object
        // itself.
        EXPECT_EQ(&vfsObjects[h].driverHandle, vfsObjects[h].context);
        uint32_t pos = 9;
        // The new file must stand at 0, whether or not identification has read from it.
        EXPECT_EQ(1, VfsTell(h, &pos));
        EXPECT_EQ(0u, pos);
        EXPECT_EQ(1, VfsClose(h));
    }
    EXPECT_EQ(1, VfsFinalize());
    vfsNotifyHook = previous;
    // The arguments 1, 1 are those the open notification passes, so by default an open gets the
    // answer 1.
    EXPECT_EQ(1u, VfsDefaultNotify(1, 1, 0, 0, 0));
    EXPECT_EQ(0u, VfsDefaultNotify(2, 0, 0, 0, 0));
}

} // namespace
