// Files of 2 GiB and more in the host build (sparse files: an archive at the
// start, a hole, a ZIP at the very end): sizes and positions are 32-bit, so
// such a file is not opened at all (41); one of 2 GiB - 1 is read by its
// true size, the ZIP at its end.
#include <qvarchive/vfs.h>

#include "../tests/big_file_archives.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

class HostBigFiles : public ::testing::TestWithParam<qvtest::BigFileCase> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qvarchive-big-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder = pattern;
        path = folder + "/big.bin";
        ASSERT_EQ(1, VfsInitialize(0));
    }
    void TearDown() override
    {
        EXPECT_EQ(1, VfsFinalize());
        unlink(path.c_str());
        rmdir(folder.c_str());
    }
    std::string folder, path;
};

TEST_P(HostBigFiles, RefusedFrom2GiBOnAndReadByTheirTrueSizeBelow)
{
    const qvtest::BigFileCase& c = GetParam();
    std::vector<uint8_t> head, tail;
    uint64_t size = 0;
    qvtest::BigFilePieces(c, head, tail, size);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
    if (!tail.empty()) {
        ASSERT_EQ(static_cast<ssize_t>(tail.size()),
                  pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())));
    }
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    close(fd);

    VfsHandle a = 0;
    VfsOpenInfo info;
    if (size >= 2 * qvtest::kGiB) {
        EXPECT_EQ(0, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info));
        EXPECT_EQ(static_cast<uint32_t>(VFS_E_NOT_SUPPORTED), VfsGetLastError());
        EXPECT_EQ(0, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, VFS_EXCLUDE_CONTAINER, 0, &info));
        EXPECT_EQ(static_cast<uint32_t>(VFS_E_NOT_SUPPORTED), VfsGetLastError());
        return;
    }
    qvtest::ExpectReadByTrueSize(c, path, head, tail);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostBigFiles, ::testing::ValuesIn(qvtest::BigFileCases()),
                         [](const ::testing::TestParamInfo<qvtest::BigFileCase>& p) { return p.param.label; });

} // namespace
