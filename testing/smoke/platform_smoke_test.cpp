// Checks the things every other test relies on: we run as a 32-bit program
// under WoW64, the fixtures are reachable and threads work.
#include <gtest/gtest.h>
#include <windows.h>
#include <thread>
#include <string>

TEST(Platform, RunsAs32BitUnderWow64) {
    BOOL wow = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_TRUE(wow);
    EXPECT_EQ(sizeof(void*), 4u);
}

TEST(Platform, FixturesAreReachable) {
    std::string dir = QV_FIXTURES_DIR;
    DWORD attr = GetFileAttributesA((dir + "/README.md").c_str());
    EXPECT_NE(attr, INVALID_FILE_ATTRIBUTES) << dir;
}

TEST(Platform, ThreadsRun) {
    int value = 0;
    std::thread t([&] { value = 42; });
    t.join();
    EXPECT_EQ(value, 42);
}
