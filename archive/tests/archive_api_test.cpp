// The archive interface through its public functions: start-up and
// shut-down, handles, arguments, names and paths, and their error codes.
#include <qvarchive/vfs.h>

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using qvtest::TempFolder;

// Drives the public functions against real files in a temporary folder and checks return values
// together with last error codes. The fixture starts the library before each of its tests and
// shuts it down afterwards; the lifecycle tests do this themselves because they examine those
// calls. Two parameterised groups send bad handles and bad arguments through tables of lambdas.
// The remaining tests follow objects through opening, naming, listing and closing. The library's
// state is process-wide, so a test has to leave it shut down for the next one.
class VfsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, VfsInitialize(0)); }
    void TearDown() override { EXPECT_EQ(1, VfsFinalize()); }

    // Opens a file under the root read-only; returns 0 on failure.
    VfsHandle open(const std::string& name, uint32_t share = 0)
    {
        VfsHandle h = 0;
        VfsOpenInfo info;
        // 0 can mean failure because it is the root's handle and claimed entries start at 1.
        return VfsOpenA(&h, 0, name.c_str(), 0, 0, share, 0, 0, &info) ? h : 0;
    }

    TempFolder dir;
};

TEST(VfsLifecycle, InitializeTwiceFailsWithSeven)
{
    ASSERT_EQ(1, VfsInitialize(0));
    EXPECT_EQ(0u, VfsGetLastError());
    // The refused call must leave the running library alone, so the VfsFinalize below still
    // succeeds and resets the code to 0.
    EXPECT_EQ(0, VfsInitialize(0));
    EXPECT_EQ(7u, VfsGetLastError());
    EXPECT_EQ(1, VfsFinalize());
    EXPECT_EQ(0u, VfsGetLastError());
}

TEST(VfsLifecycle, InitializeAgainAfterFinalize)
{
    // Bit 0 of the mask leaves out the container driver: 0 and 0xFFFFFFFE register both drivers,
    // 0xFFFFFFFF only the native one. Each round needs the VfsFinalize before it, or VfsInitialize
    // would fail with 7.
    for (uint32_t mask : {0u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        ASSERT_EQ(1, VfsInitialize(mask)) << mask;
        ASSERT_EQ(1, VfsFinalize()) << mask;
    }
}

TEST(VfsLifecycle, FinalizeLeavesOpenObjectsBehindAndStartsClean)
{
    TempFolder dir;
    std::string file = dir.write("a.bin", {1, 2, 3});
    ASSERT_EQ(1, VfsInitialize(0));
    VfsHandle h = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenA(&h, 0, file.c_str(), 0, 0, 0, 0, 0, &info));
    ASSERT_EQ(1, VfsFinalize());
    ASSERT_EQ(1, VfsInitialize(0));
    // The new table is zeroed, so the old handle is refused until another open claims that entry.
    EXPECT_EQ(nullptr, VfsGetName(h));
    EXPECT_EQ(21u, VfsGetLastError());
    EXPECT_EQ(1, VfsFinalize());
}

TEST(VfsLifecycle, CallsBeforeInitializeFailWithBadHandle)
{
    VfsHandle h = 0;
    VfsOpenInfo info;
    uint32_t n = 0;
    char buf[8];
    // The arguments are valid on purpose, since argument checks come first and would give 121.
    // Without tables even parent 0 is unknown, hence 21.
    EXPECT_EQ(0, VfsOpenA(&h, 0, "x", 0, 0, 0, 0, 0, &info));
    EXPECT_EQ(21u, VfsGetLastError());
    EXPECT_EQ(0, VfsRead(1, buf, 1, &n));
    EXPECT_EQ(21u, VfsGetLastError());
    EXPECT_EQ(0, VfsClose(1));
    EXPECT_EQ(21u, VfsGetLastError());
}

TEST(VfsLifecycle, VersionText)
{
    EXPECT_STREQ("KMR Library Light version 1.7.12380.0", vfsVersion);
}

// Every handle-taking function refuses handles that are out of range, free,
// or the root where the root has no data.
struct BadHandleCase {
    const char* what;
    std::function<int(int32_t)> call;
    bool rootRefused;   // the root (0) is not valid here either
};

class VfsBadHandle : public VfsTest, public ::testing::WithParamInterface<BadHandleCase> {};

TEST_P(VfsBadHandle, FailsWith21)
{
    // Takes entry 1, which the handles below miss: -1 is under the range, 5 is free, 101 is one
    // past the last entry and 0x7FFFFFFF is the largest value. No listing is open, so 5 is free
    // there too.
    VfsHandle kept = open(dir.write("kept.bin", {1, 2, 3}));
    ASSERT_NE(0, kept);
    std::vector<int32_t> handles = {-1, 5, 101, 0x7FFFFFFF};
    // Elsewhere 0 is the root and ends differently: VfsGetName returns an empty name, and
    // VfsFindFirst fails with a driver's code instead of 21.
    if (GetParam().rootRefused)
        handles.push_back(0);
    for (int32_t h : handles) {
        EXPECT_EQ(0, GetParam().call(h)) << h;
        EXPECT_EQ(21u, VfsGetLastError()) << h;
    }
    // The root and the open object are untouched.
    uint32_t size = 0;
    EXPECT_EQ(1, VfsGetSize(kept, &size));
    EXPECT_EQ(3u, size);
    EXPECT_STREQ("", VfsGetName(0));
    EXPECT_EQ(1, VfsClose(kept));
}

uint32_t sink;
char buffer[VFS_PATH_SIZE];
VfsFindData findData;
VfsOpenInfo openInfo;

// The what text becomes part of the gtest name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    AllFunctions, VfsBadHandle,
    ::testing::Values(
        BadHandleCase{"Close", [](int32_t h) { return VfsClose(h); }, true},
        BadHandleCase{"Seek", [](int32_t h) { return VfsSeek(h, 0, 0); }, true},
        BadHandleCase{"Tell", [](int32_t h) { return VfsTell(h, &sink); }, true},
        BadHandleCase{"Read", [](int32_t h) { return VfsRead(h, buffer, 1, &sink); }, true},
        BadHandleCase{"GetSize", [](int32_t h) { return VfsGetSize(h, &sink); }, true},
        BadHandleCase{"FindNext", [](int32_t h) { return VfsFindNext(h, &findData); }, true},
        BadHandleCase{"FindClose", [](int32_t h) { return VfsFindClose(h); }, true},
        BadHandleCase{"FindFirst", [](int32_t h) { VfsFindHandle f; return VfsFindFirst(&f, h, &findData); }, false},
        BadHandleCase{"GetName", [](int32_t h) { return VfsGetName(h) ? 1 : 0; }, false},
        BadHandleCase{"GetFullPath", [](int32_t h) { return VfsGetFullPath(h, buffer); }, false},
        BadHandleCase{"OpenParent", [](int32_t h) {
            VfsHandle out;
            return VfsOpenA(&out, h, "x", 0, 0, 0, 0, 0, &openInfo);
        }, false}),
    [](const ::testing::TestParamInfo<BadHandleCase>& i) { return std::string(i.param.what); });

// Null pointers and bad names fail with 121.
struct NullArgumentCase {
    const char* what;
    // Receives an open file, so a case that uses it fails for the bad argument and not for the
    // handle.
    std::function<int(VfsHandle file)> call;
};

class VfsNullArgument : public VfsTest, public ::testing::WithParamInterface<NullArgumentCase> {};

TEST_P(VfsNullArgument, FailsWith121)
{
    VfsHandle file = open(dir.write("f.bin", {1, 2, 3}));
    ASSERT_NE(0, file);
    EXPECT_EQ(0, GetParam().call(file));
    EXPECT_EQ(121u, VfsGetLastError());
    EXPECT_EQ(1, VfsClose(file));
}

// FindNextNullData may name listing 1 although none is open, because VfsFindNext tests data first;
// otherwise the code would be 21.
INSTANTIATE_TEST_SUITE_P(
    AllFunctions, VfsNullArgument,
    ::testing::Values(
        NullArgumentCase{"OpenNullHandle", [](VfsHandle) { return VfsOpenA(nullptr, 0, "x", 0, 0, 0, 0, 0, &openInfo); }},
        NullArgumentCase{"OpenNullName", [](VfsHandle) { VfsHandle h; return VfsOpenA(&h, 0, nullptr, 0, 0, 0, 0, 0, &openInfo); }},
        NullArgumentCase{"OpenEmptyName", [](VfsHandle) { VfsHandle h; return VfsOpenA(&h, 0, "", 0, 0, 0, 0, 0, &openInfo); }},
        NullArgumentCase{"OpenNullInfo", [](VfsHandle) { VfsHandle h; return VfsOpenA(&h, 0, "x", 0, 0, 0, 0, 0, nullptr); }},
        NullArgumentCase{"OpenExNullName", [](VfsHandle) { VfsHandle h; return VfsOpenEx(&h, 0, nullptr, 0, 0, 0, 0, 0, &openInfo); }},
        NullArgumentCase{"OpenExBadKind", [](VfsHandle) {
            // Both strings are good, so the refusal comes from the unknown kind alone.
            VfsName n = {3, "x", L"x"};
            VfsHandle h;
            return VfsOpenEx(&h, 0, &n, 0, 0, 0, 0, 0, &openInfo);
        }},
        NullArgumentCase{"OpenExNullWide", [](VfsHandle) {
            VfsName n = {VFS_NAME_WIDE, "x", nullptr};
            VfsHandle h;
            return VfsOpenEx(&h, 0, &n, 0, 0, 0, 0, 0, &openInfo);
        }},
        NullArgumentCase{"OpenExEmptyWide", [](VfsHandle) {
            VfsName n = {VFS_NAME_WIDE, "x", L""};
            VfsHandle h;
            return VfsOpenEx(&h, 0, &n, 0, 0, 0, 0, 0, &openInfo);
        }},
        NullArgumentCase{"OpenExWideUnderObject", [](VfsHandle file) {
            // This name passes the check in VfsOpenEx; the 121 comes from the driver that opens
            // names under the file.
            VfsName n = {VFS_NAME_WIDE, nullptr, L"member"};
            VfsHandle h;
            return VfsOpenEx(&h, file, &n, 0, 0, 0, 0, 0, &openInfo);
        }},
        NullArgumentCase{"TellNullOut", [](VfsHandle file) { return VfsTell(file, nullptr); }},
        NullArgumentCase{"ReadNullBuffer", [](VfsHandle file) { return VfsRead(file, nullptr, 1, &sink); }},
        NullArgumentCase{"ReadNullOut", [](VfsHandle file) { return VfsRead(file, buffer, 1, nullptr); }},
        NullArgumentCase{"ReadNegativeCount", [](VfsHandle file) { return VfsRead(file, buffer, -1, &sink); }},
        NullArgumentCase{"GetSizeNullOut", [](VfsHandle file) { return VfsGetSize(file, nullptr); }},
        NullArgumentCase{"FindFirstNullHandle", [](VfsHandle file) { return VfsFindFirst(nullptr, file, &findData); }},
        NullArgumentCase{"FindFirstNullData", [](VfsHandle file) { VfsFindHandle f; return VfsFindFirst(&f, file, nullptr); }},
        NullArgumentCase{"FindNextNullData", [](VfsHandle) { return VfsFindNext(1, nullptr); }},
        NullArgumentCase{"GetFullPathNullBuffer", [](VfsHandle file) { return VfsGetFullPath(file, nullptr); }}),
    [](const ::testing::TestParamInfo<NullArgumentCase>& i) { return std::string(i.param.what); });

TEST_F(VfsTest, MissingFileFailsWith4)
{
    VfsHandle h = 123;
    VfsOpenInfo info;
    EXPECT_EQ(0, VfsOpenA(&h, 0, dir.file("missing.bin").c_str(), 0, 0, 0, 0, 0, &info));
    EXPECT_EQ(4u, VfsGetLastError());
}

TEST_F(VfsTest, OneByteFileOpensAsNone)
{
    VfsHandle h = 0;
    VfsOpenInfo info;
    // Filled with rubbish so that the fields checked below are right only if the open wrote them.
    memset(&info, 0xAB, sizeof info);
    // One byte is fewer than the two identification asks for, so no driver is tried.
    ASSERT_EQ(1, VfsOpenA(&h, 0, dir.write("one.bin", {'P'}).c_str(), 0, 0, 0, 0, 0, &info));
    // A successful open leaves 1 for a plain object, so callers must go by the return value and
    // not by a zero code.
    EXPECT_EQ(1u, VfsGetLastError());
    EXPECT_EQ(1, h);
    EXPECT_EQ(0u, info.isArchive);
    EXPECT_EQ(0u, info.typeId);
    EXPECT_EQ(0u, info.subtype);
    EXPECT_STREQ("None", info.typeName);
    // Identification rewinds: the byte is still there to read.
    char c = 0;
    uint32_t got = 0;
    EXPECT_EQ(1, VfsRead(h, &c, 1, &got));
    EXPECT_EQ(1u, got);
    EXPECT_EQ('P', c);
    EXPECT_EQ(1, VfsClose(h));
    EXPECT_EQ(0u, VfsGetLastError());
}

TEST_F(VfsTest, PlainFileOpensAsNone)
{
    VfsHandle h = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenA(&h, 0, dir.write("text.txt", qvtest::PatternBytes(100)).c_str(), 0, 0, 0, 0, 0, &info));
    EXPECT_EQ(1u, VfsGetLastError());
    EXPECT_EQ(0u, info.isArchive);
    EXPECT_STREQ("None", info.typeName);
    // Starts at 99 so that the 0 must come from VfsTell. It shows that the position is put back
    // after identification.
    uint32_t pos = 99;
    EXPECT_EQ(1, VfsTell(h, &pos));
    EXPECT_EQ(0u, pos);
    EXPECT_EQ(1, VfsClose(h));
}

TEST_F(VfsTest, CloseFreesTheHandle)
{
    VfsHandle h = open(dir.write("f.bin", {1, 2}));
    ASSERT_NE(0, h);
    EXPECT_EQ(1, VfsClose(h));
    EXPECT_EQ(0, VfsClose(h));
    EXPECT_EQ(21u, VfsGetLastError());
    EXPECT_EQ(0, VfsClose(0));
    EXPECT_EQ(21u, VfsGetLastError());
    // The freed entry is handed out again.
    EXPECT_EQ(h, open(dir.write("g.bin", {1, 2})));
    EXPECT_EQ(1, VfsClose(h));
}

TEST_F(VfsTest, HundredAndFirstOpenFailsAndLeavesNothingOpen)
{
    // Two files, so that the hundred handles on shared.bin do not hinder the exclusive open of
    // last.bin.
    std::string shared = dir.write("shared.bin", {1, 2, 3, 4});
    std::string last = dir.write("last.bin", {5, 6, 7, 8});
    std::vector<VfsHandle> handles;
    for (int i = 0; i < 100; ++i) {
        VfsHandle h = open(shared);
        ASSERT_NE(0, h) << i << ": error " << VfsGetLastError();
        handles.push_back(h);
    }
    // The lowest free entry is claimed each time, so a hundred opens give 1 to 100 in order.
    EXPECT_EQ(1, handles.front());
    EXPECT_EQ(100, handles.back());

    VfsHandle h = -7;
    VfsOpenInfo info;
    // The driver's open succeeds and only then is no entry free, so VfsOpenEx has to close the
    // driver's handle before it returns.
    EXPECT_EQ(0, VfsOpenA(&h, 0, last.c_str(), 0, 0, 0, 0, 0, &info));
    EXPECT_EQ(5u, VfsGetLastError());
    // No handle on the file stays open: it can be opened exclusively.
    HANDLE os = CreateFileA(last.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    // Share mode 0 is refused while another handle on the file is open, which would reveal a
    // leaked one. The message prints the Win32 error, not the library's.
    EXPECT_NE(INVALID_HANDLE_VALUE, os) << GetLastError();
    CloseHandle(os);

    for (VfsHandle x : handles)
        ASSERT_EQ(1, VfsClose(x));
    // Every table slot came back.
    for (int i = 0; i < 100; ++i) {
        VfsHandle x = open(last);
        ASSERT_NE(0, x) << i << ": error " << VfsGetLastError();
        handles[i] = x;
    }
    for (VfsHandle x : handles)
        ASSERT_EQ(1, VfsClose(x));
}

TEST_F(VfsTest, NameAndFullPathLeaveTheLastErrorAlone)
{
    std::string file = dir.write("name.bin", {1, 2, 3});
    VfsHandle h = open(file);
    ASSERT_NE(0, h);
    // Provokes 121 on purpose: the successful calls below would show any write to the last error.
    EXPECT_EQ(0, VfsTell(h, nullptr));
    ASSERT_EQ(121u, VfsGetLastError());

    EXPECT_EQ(file, VfsGetName(h));
    EXPECT_EQ(121u, VfsGetLastError());
    char path[VFS_PATH_SIZE];
    EXPECT_EQ(1, VfsGetFullPath(h, path));
    EXPECT_EQ(file, path);
    EXPECT_EQ(121u, VfsGetLastError());
    EXPECT_EQ(1, VfsClose(h));
}

TEST_F(VfsTest, FullPathTurnsSlashesIntoBackslashes)
{
    std::string file = dir.write("slash.bin", {1, 2, 3});
    std::string slashed = file;
    for (char& c : slashed)
        if (c == '\\')
            c = '/';
    VfsHandle h = open(slashed);
    ASSERT_NE(0, h) << VfsGetLastError();
    // The name is kept as passed; only the full path is converted.
    EXPECT_EQ(slashed, VfsGetName(h));
    char path[VFS_PATH_SIZE];
    ASSERT_EQ(1, VfsGetFullPath(h, path));
    EXPECT_EQ(file, path);
    ASSERT_EQ(1, VfsGetFullPath(0, path));
    EXPECT_STREQ("", path);
    EXPECT_EQ(1, VfsClose(h));
}

TEST_F(VfsTest, WideNameIsKeptInTheAnsiCodePage)
{
    std::wstring wide;
    std::string folder = dir.path();
    wide.assign(folder.begin(), folder.end());
    wide += L"\\caf\u00e9.txt";
    // Byte 0xE9 is the same letter as the wide name's in Windows code page 1252, so this creates
    // the file that name points to. The test relies on such an ANSI code page.
    std::string narrow = dir.write("caf\xe9.txt", {1, 2, 3});
    VfsName name = {VFS_NAME_WIDE, nullptr, wide.c_str()};
    VfsHandle h = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenEx(&h, 0, &name, 0, 0, 0, 0, 0, &info)) << VfsGetLastError();
    EXPECT_EQ(1u, VfsGetLastError());
    char expected[VFS_NAME_SIZE];
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, expected, sizeof expected, nullptr, nullptr);
    EXPECT_STREQ(expected, VfsGetName(h));
    uint32_t size = 0;
    EXPECT_EQ(1, VfsGetSize(h, &size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(1, VfsClose(h));
}

// A name is stored when it fits in 260 bytes with its NUL, and left empty
// otherwise; the object opens either way.
class VfsNameLength : public VfsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(VfsNameLength, StoredOnlyWhenItFits)
{
    const size_t length = GetParam();
    // This prefix lets wide Win32 calls take paths beyond the usual MAX_PATH limit, which the
    // 260-character case needs.
    std::wstring prefix = L"\\\\?\\";
    std::string folder = dir.path();
    prefix.append(folder.begin(), folder.end());
    prefix += L"\\";
    ASSERT_LT(prefix.size() + 1, length);
    // Pads to exactly length characters: a folder of 30 makes a prefix of 35, so 259 takes 224
    // letters. The assertion above keeps the subtraction from wrapping.
    std::wstring wide = prefix + std::wstring(length - prefix.size(), L'n');
    std::string narrow(wide.begin(), wide.end());
    // Skips the 4 prefix characters, the folder and the backslash, leaving the run of n as the
    // file name.
    dir.write(narrow.substr(4 + folder.size() + 1), {9});

    VfsName name = {VFS_NAME_WIDE, nullptr, wide.c_str()};
    VfsHandle h = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenEx(&h, 0, &name, 0, 0, 0, 0, 0, &info)) << VfsGetLastError();
    // 259 characters and the NUL fill the 260 bytes and are stored. 260 characters need 261 bytes,
    // so the conversion fails and the name stays empty.
    EXPECT_EQ(length < VFS_NAME_SIZE ? narrow : std::string(), VfsGetName(h));

    name = {VFS_NAME_NARROW, narrow.c_str(), nullptr};
    VfsHandle n = 0;
    // Whether a narrow name this long can be opened is not asserted; the stored name is checked
    // only if it can.
    if (VfsOpenEx(&n, 0, &name, 0, 0, 0, 0, 0, &info)) {
        EXPECT_EQ(length < VFS_NAME_SIZE ? narrow : std::string(), VfsGetName(n));
        EXPECT_EQ(1, VfsClose(n));
    }
    EXPECT_EQ(1, VfsClose(h));
}

INSTANTIATE_TEST_SUITE_P(AroundTheLimit, VfsNameLength, ::testing::Values(VFS_NAME_SIZE - 1, VFS_NAME_SIZE));

TEST_F(VfsTest, NarrowNameUnderAPlainFileIsLookedUpBelowItsPath)
{
    VfsHandle file = open(dir.write("plain.bin", {1, 2, 3}));
    ASSERT_NE(0, file);
    VfsHandle h = 0;
    VfsOpenInfo info;
    // A plain file may be a parent: its format driver is the native one, which finds nothing below
    // the file's path.
    EXPECT_EQ(0, VfsOpenA(&h, file, "member.txt", 0, 0, 0, 0, 0, &info));
    EXPECT_EQ(4u, VfsGetLastError());
    EXPECT_EQ(1, VfsClose(file));
}

TEST_F(VfsTest, ListingTheRootIsRefusedByTheNativeDriver)
{
    // Starts at 9 to show that the handle is reset to 0 although the listing fails.
    VfsFindHandle f = 9;
    VfsFindData data;
    EXPECT_EQ(0, VfsFindFirst(&f, 0, &data));
    // The root and a plain file are both listed by slot 0, yet this code differs from the 32 in
    // the next test. Both therefore come from the native driver's findFirst, not from the check
    // for a missing one.
    EXPECT_EQ(65535u, VfsGetLastError());
    EXPECT_EQ(0, f);
    EXPECT_STREQ("*.*", data.name);
}

TEST_F(VfsTest, ListingAPlainFileIsNotAllowed)
{
    std::string file = dir.write("plain.bin", {1, 2, 3});
    VfsHandle h = open(file);
    ASSERT_NE(0, h);
    VfsFindHandle f = 9;
    VfsFindData data;
    EXPECT_EQ(0, VfsFindFirst(&f, h, &data));
    EXPECT_EQ(32u, VfsGetLastError());
    EXPECT_EQ(0, f);
    // The pattern is built before the driver refuses, so data keeps it after the failure.
    EXPECT_EQ(file + "\\*.*", data.name);
    EXPECT_EQ(1, VfsClose(h));
}

} // namespace
