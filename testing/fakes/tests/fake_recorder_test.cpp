// The call recorder keeps every line whole and none lost when threads of one
// process and other processes append to the same file at once.
#include "fakes/fake_recorder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One load for the test. The test process writes too, so {2, 2, 1000} means 3 processes with 2
// threads of 1000 lines each, 6000 lines in all.
struct Writers {
    int processes;  // further copies of this program, each with the same threads
    int threads;
    int lines;      // per thread
};

// Found by GoogleTest through the namespace of Writers, so it has to stay beside that type; it
// shows a parameter as, say, 2x2x1000.
void PrintTo(const Writers& w, std::ostream* os)
{
    *os << w.processes << "x" << w.threads << "x" << w.lines;
}

// Appends `lines` numbered lines from each of `threads` threads.
void appendFromThreads(const std::string& tag, int threads, int lines)
{
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&tag, t, lines] {
            for (int i = 0; i < lines; ++i)
                qv::fake::record("%s.%d.%d", tag.c_str(), t, i);
        });
    for (auto& thread : running)
        thread.join();
}

std::wstring selfPath()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

class Recorder : public testing::TestWithParam<Writers> {};

TEST_P(Recorder, EveryLineArrivesWhole)
{
    const Writers w = GetParam();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring log = std::wstring(temp) + L"qv_recorder_" + std::to_wstring(GetCurrentProcessId()) + L".log";
    DeleteFileW(log.c_str());
    // Set before the children start, because they inherit this environment and find the log
    // through it.
    SetEnvironmentVariableW(L"QV_FAKE_LOG", log.c_str());

    // The other processes run this program as writers only.
    std::vector<PROCESS_INFORMATION> children;
    for (int p = 1; p <= w.processes; ++p) {
        // Must match what main expects: five arguments counting the program, with the tag p1, p2
        // and so on, since p0 is this process.
        std::wstring line = L"\"" + selfPath() + L"\" --writer p" + std::to_wstring(p) + L" " +
                            std::to_wstring(w.threads) + L" " + std::to_wstring(w.lines);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
        children.push_back(info);
    }
    // Runs while the children are writing, before any wait, so that the processes compete for the
    // file.
    appendFromThreads("p0", w.threads, w.lines);
    for (const auto& info : children) {
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
    SetEnvironmentVariableW(L"QV_FAKE_LOG", nullptr);

    std::set<std::string> expected;
    for (int p = 0; p <= w.processes; ++p)
        for (int t = 0; t < w.threads; ++t)
            for (int i = 0; i < w.lines; ++i)
                expected.insert("p" + std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(i));
    const std::vector<std::string> lines = qv::fake::readRecords(log);
    const std::set<std::string> got(lines.begin(), lines.end());
    // The count catches duplicates, which the set would hide; the set comparison catches a damaged
    // line that leaves the count right.
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(got == expected) << "lines lost or torn: " << expected.size() - std::min(expected.size(), got.size());
    DeleteFileW(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(Appends, Recorder,
                         testing::Values(Writers{0, 2, 2000}, Writers{0, 4, 1000}, Writers{2, 2, 1000}));

}  // namespace

int main(int argc, char** argv)
{
    // Handled before GoogleTest starts, so a child only writes its lines and never runs the test,
    // which would start children of its own.
    if (argc == 5 && std::string(argv[1]) == "--writer") {
        appendFromThreads(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
