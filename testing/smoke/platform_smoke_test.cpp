// Checks the things every other test relies on: we run as the program we
// were built as (32-bit under WoW64, or a native 64-bit program), the
// fixtures are reachable and threads work.
#include <gtest/gtest.h>
#include <windows.h>
#include <thread>
#include <string>

TEST(Platform, RunsAsBuiltOn64BitWindows) {
    BOOL wow = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
#if defined(__i386__)
    EXPECT_TRUE(wow) << "a 32-bit program runs under WoW64";
    EXPECT_EQ(sizeof(void*), 4u);
#else
    EXPECT_FALSE(wow) << "a 64-bit program runs natively";
    EXPECT_EQ(sizeof(void*), 8u);
#endif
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
