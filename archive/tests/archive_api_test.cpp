// The archive interface through its public functions: start-up, handles,
// arguments and error codes.
#include <qvarchive/vfs.h>

#include <gtest/gtest.h>

TEST(VfsLifecycle, InitializeAndFinalize)
{
    ASSERT_EQ(1, VfsInitialize(0));
    EXPECT_EQ(0u, VfsGetLastError());
    EXPECT_EQ(1, VfsFinalize());
}
