/*
 * Runs Win32Registry against the live registry, in a scratch key under HKEY_LOCAL_MACHINE\SOFTWARE
 * that exists in both the 32-bit and the 64-bit view. A fixture rebuilds that key with a known set
 * of values before each test and deletes it afterwards, so tests do not depend on their order. The
 * raw helpers prepare and inspect the registry through the Windows API alone, so a mistake in the
 * class cannot confirm itself. Tables of cases drive the read tests and the refusal of bad UTF-8;
 * single tests cover the rest. The process needs write access to HKEY_LOCAL_MACHINE\SOFTWARE, and
 * two runs at once would delete each other's keys.
 */
#include <qvtl/Win32Registry.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const wchar_t kBase[] = L"SOFTWARE\\QvtlRegistryTest";
// The case tables hold pointers taken from kKey and kMissing with c_str(), so both strings must be
// constants that live for the whole run and are defined above the tables.
const std::wstring kKey = std::wstring(kBase) + L"\\k";
// SetUp does not create this key, and the tests that write to it expect it to stay absent.
const std::wstring kMissing = std::wstring(kBase) + L"\\missing";

// Direct registry access, independent of the object under test.
void rawDeleteTree(const std::wstring& path, REGSAM view)
{
    HKEY k = nullptr;
    // The view flag on this handle decides which of the two trees is deleted. If the key cannot be
    // opened the function quietly does nothing; in SetUp the rawCreate that follows then reports
    // the missing access.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, &k) == ERROR_SUCCESS) {
        // The handle already stands at SOFTWARE, so the path has to lose its first 9 characters:
        // SOFTWARE\QvtlRegistryTest becomes QvtlRegistryTest. The result is ignored because the
        // tree is often absent, as on the first run.
        RegDeleteTreeW(k, path.substr(std::wstring(L"SOFTWARE\\").size()).c_str());
        RegCloseKey(k);
    }
}

// Missing parent keys are made as well, because RegCreateKeyExW creates every level of the path.
// An existing key is opened and also counts as success. With view 0 the key lands in the default
// view of the process.
bool rawCreate(const std::wstring& path, REGSAM view = 0)
{
    HKEY k = nullptr;
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &k,
                             nullptr);
    if (r == ERROR_SUCCESS)
        RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

bool rawExists(const std::wstring& path, REGSAM view = 0)
{
    HKEY k = nullptr;
    // A key that exists but may not be read also counts as absent here, since any failure to open
    // gives false.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

void rawSet(const std::wstring& path, const wchar_t* name, DWORD type, const void* data, DWORD size,
            REGSAM view = 0)
{
    HKEY k = nullptr;
    // The key is opened, not created, so it must exist before a value is set. A failed ASSERT
    // leaves only this helper; the calling test goes on, but the failure is recorded. When it
    // happens during SetUp, GoogleTest skips the test body.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | view, &k));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
}

void rawSetText(const std::wstring& path, const wchar_t* name, DWORD type, const std::wstring& bytesAsChars,
                REGSAM view = 0)
{
    // No terminator is added: the characters are stored exactly as given, two bytes each. This is
    // what lets the fixture store text with no terminator, one or two, so callers must spell out
    // each \0 and pass the length, as in std::wstring(L"abc\0", 4), which stores 8 bytes.
    rawSet(path, name, type, bytesAsChars.data(), static_cast<DWORD>(bytesAsChars.size() * 2), view);
}

bool rawGet(const std::wstring& path, const wchar_t* name, DWORD& type, std::vector<BYTE>& data, REGSAM view = 0)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // The first query passes no buffer and only learns the type and the size; the second fetches
    // the data. A value of size 0 needs no second query and comes back as true with empty data.
    LONG r = RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
    data.assign(size, 0);
    if (r == ERROR_SUCCESS && size)
        r = RegQueryValueExW(k, name, nullptr, &type, data.data(), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

std::vector<BYTE> bytesOf(const std::wstring& chars)
{
    // Gives the bytes as they lie in memory, low byte first, which is also how the registry keeps
    // text: L"hi" becomes 68 00 69 00.
    const BYTE* p = reinterpret_cast<const BYTE*>(chars.data());
    return std::vector<BYTE>(p, p + chars.size() * 2);
}

// Base of all the tests here. GoogleTest builds a new fixture object for each test, so view flags
// set on reg in one test do not reach the next; only the registry itself is shared, and SetUp and
// TearDown reset that.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears what an aborted earlier run may have left behind, since leftover keys or values
        // would change the enumeration results and the NotFound cases.
        TearDown();
        // The key is made in both views because the view tests write to each of them. The values
        // below are written with view 0, so they exist only in the default view of the process.
        ASSERT_TRUE(rawCreate(kKey, KEY_WOW64_32KEY));
        ASSERT_TRUE(rawCreate(kKey, KEY_WOW64_64KEY));
        // Values every table uses.
        DWORD d = 0x12345678;
        rawSet(kKey, L"dword", REG_DWORD, &d, 4);
        unsigned long long q = 0x1122334455667788ull;
        rawSet(kKey, L"qword", REG_QWORD, &q, 8);
        // The length is passed because a plain literal would end at its first \0. The four text
        // values that follow differ in how they end, and the ReadString table shows what each of
        // them reads as.
        rawSetText(kKey, L"sz", REG_SZ, std::wstring(L"abc\0", 4));
        rawSetText(kKey, L"expand", REG_EXPAND_SZ, std::wstring(L"%SystemRoot%\\x\0", 15));
        rawSetText(kKey, L"noTerminator", REG_SZ, L"abc");
        rawSetText(kKey, L"twoTerminators", REG_SZ, std::wstring(L"abc\0\0", 5));
        // Five bytes make two whole characters, 'a' and 'b', and half of a third one.
        rawSet(kKey, L"oddBytes", REG_SZ, "a\0b\0c", 5);
        rawSet(kKey, L"emptySz", REG_SZ, "", 0);
        // Same four bytes as "dword" but with no type, to show that the number read also takes
        // REG_NONE when the size fits.
        rawSet(kKey, L"none4", REG_NONE, &d, 4);
        const BYTE bin[] = {1, 2, 3, 0, 255};
        rawSet(kKey, L"binary", REG_BINARY, bin, sizeof bin);
        rawSet(kKey, L"emptyBinary", REG_BINARY, "", 0);
        rawSetText(kKey, L"multi", REG_MULTI_SZ, std::wstring(L"one\0two\0\0", 9));
        // An empty string in the middle looks the same as the end of the list, which is marked by
        // an empty string too.
        rawSetText(kKey, L"multiEmptyEntry", REG_MULTI_SZ, std::wstring(L"a\0\0b\0\0", 6));
        rawSet(kKey, L"multiEmpty", REG_MULTI_SZ, "", 0);
        // Numbers shorter than their type, and empty ones.
        const BYTE digits[] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
        // The names carry the size: "dword2" holds the bytes 44 33 under type REG_DWORD. The
        // registry does not check that the size fits the type, so such values can be stored. The
        // tables below refer to these names, so a size removed here breaks its case there.
        for (DWORD size : {0u, 1u, 2u, 3u})
            rawSet(kKey, (L"dword" + std::to_wstring(size)).c_str(), REG_DWORD, digits, size);
        for (DWORD size : {1u, 4u, 7u})
            rawSet(kKey, (L"qword" + std::to_wstring(size)).c_str(), REG_QWORD, digits, size);
        // Size 4 is left out because "none4" is already set above with other bytes.
        for (DWORD size : {0u, 2u, 8u})
            rawSet(kKey, (L"none" + std::to_wstring(size)).c_str(), REG_NONE, digits, size);
    }
    void TearDown() override
    {
        rawDeleteTree(kBase, KEY_WOW64_32KEY);
        rawDeleteTree(kBase, KEY_WOW64_64KEY);
    }
    // Left at its defaults, which the tests rely on: keys are looked up under HKEY_LOCAL_MACHINE,
    // in the default view of the process.
    Win32Registry reg;
};

// ---- readString ----

struct StringCase {
    // Both pointers must outlive the table, because GoogleTest keeps only the pointers and the
    // tests run much later. The rows meet this by using literals and the global path strings.
    const wchar_t* key;
    const wchar_t* name;
    bool ok;
    int error;
    std::wstring expected;  // "keep" marks the caller's text left as it was
};

class ReadString : public Registry, public ::testing::WithParamInterface<StringCase> {};

// Runs once per row on a freshly built key. The error is checked in two places, the out parameter
// and getLastError, because callers may use either and the two have to agree.
TEST_P(ReadString, Table)
{
    const auto& c = GetParam();
    // Preset so that the three outcomes can be told apart: left alone ("keep"), cleared (empty)
    // and replaced.
    std::wstring value = L"keep";
    int error = -1;
    EXPECT_EQ(c.ok, reg.readString(c.key, c.name, value, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.error, reg.getLastError());
    EXPECT_EQ(c.expected, value);
}

// A missing key leaves the caller's text alone, while a missing value or a wrong type in an
// existing key clears it. At most one terminator is removed: "abc" with two of them reads as four
// characters, the last one \0, and "abc" with none keeps its c. Variables such as %SystemRoot% are
// returned unexpanded, and an odd last byte is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadString,
    ::testing::Values(StringCase{kMissing.c_str(), L"sz", false, Win32Registry::NotFound, L"keep"},
                      StringCase{kKey.c_str(), L"nothing", false, Win32Registry::NotFound, L""},
                      StringCase{kKey.c_str(), L"dword", false, Win32Registry::WrongType, L""},
                      StringCase{kKey.c_str(), L"binary", false, Win32Registry::WrongType, L""},
                      StringCase{kKey.c_str(), L"sz", true, Win32Registry::Ok, L"abc"},
                      StringCase{kKey.c_str(), L"expand", true, Win32Registry::Ok, L"%SystemRoot%\\x"},
                      StringCase{kKey.c_str(), L"noTerminator", true, Win32Registry::Ok, L"abc"},
                      StringCase{kKey.c_str(), L"twoTerminators", true, Win32Registry::Ok,
                                 std::wstring(L"abc\0", 4)},
                      StringCase{kKey.c_str(), L"oddBytes", true, Win32Registry::Ok, L"ab"},
                      StringCase{kKey.c_str(), L"emptySz", true, Win32Registry::Ok, L""}));

TEST_F(Registry, LongStringTakesGrowingRounds)
{
    // Takes 40002 bytes with its terminator, far more than the other values here, so a read
    // through a small fixed buffer would fail or cut the text.
    const std::wstring text(20000, L'x');
    // One character more than size() is copied, which is the terminator that c_str() guarantees,
    // so the stored value ends properly.
    rawSetText(kKey, L"long", REG_SZ, std::wstring(text.c_str(), text.size() + 1));
    std::wstring value;
    EXPECT_TRUE(reg.readString(kKey, L"long", value));
    EXPECT_EQ(text, value);
}

// ---- fixed-size reads ----

struct NumberCase {
    const wchar_t* key;
    const wchar_t* name;
    bool ok;
    int error;
    // Wide enough for both number tests; ReadDword casts it down to 32 bits.
    unsigned long long expected;  // kKeep: untouched
};
// Fits in 32 bits so that the same marker serves DWORD and QWORD. It also exposes a partial copy:
// "dword1" holds the single byte 44, and copying it over the marker would give 0xA5A5A544, which
// is not equal to kKeep.
const unsigned long long kKeep = 0xA5A5A5A5u;

class ReadDword : public Registry, public ::testing::WithParamInterface<NumberCase> {};

// Checks the returned flag, the error and the variable together, because a refused read must also
// leave the variable as it was.
TEST_P(ReadDword, Table)
{
    const auto& c = GetParam();
    DWORD value = static_cast<DWORD>(kKeep);
    int error = -1;
    EXPECT_EQ(c.ok, reg.readDword(c.key, c.name, &value, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(static_cast<DWORD>(c.expected), value);
}

// The stored type must be REG_DWORD or REG_NONE, and then the size decides: 4 bytes are read, 1 to
// 3 are refused as WrongType, and 0 bytes succeed without touching the variable. A caller that
// wants a default for an empty value therefore has to set the variable before the call.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDword,
    ::testing::Values(NumberCase{kMissing.c_str(), L"dword", false, Win32Registry::NotFound, kKeep},
                      NumberCase{kKey.c_str(), L"nothing", false, Win32Registry::NotFound, kKeep},
                      NumberCase{kKey.c_str(), L"sz", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"qword", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"binary", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"dword", true, Win32Registry::Ok, 0x12345678},
                      NumberCase{kKey.c_str(), L"none4", true, Win32Registry::Ok, 0x12345678},
                      // A number shorter than 4 bytes is no number: refused, the variable kept.
                      NumberCase{kKey.c_str(), L"dword1", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"dword2", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"dword3", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"none2", false, Win32Registry::WrongType, kKeep},
                      // An empty one reads as nothing at all.
                      NumberCase{kKey.c_str(), L"dword0", true, Win32Registry::Ok, kKeep},
                      NumberCase{kKey.c_str(), L"none0", true, Win32Registry::Ok, kKeep}));

class ReadQword : public Registry, public ::testing::WithParamInterface<NumberCase> {};

// Same checks as ReadDword with an 8-byte variable. A copy of the four bytes of "qword4" would
// leave 0x11223344 in the low half, where kKeep has 0xA5A5A5A5, so it would be noticed.
TEST_P(ReadQword, Table)
{
    const auto& c = GetParam();
    unsigned long long value = kKeep;
    int error = -1;
    EXPECT_EQ(c.ok, reg.readQword(c.key, c.name, &value, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.expected, value);
}

// "none8" shows the byte order: the stored bytes 44 33 22 11 88 77 66 55 are read lowest first and
// give 0x5566778811223344. A "dword" value is refused here, not widened, just as "qword" is
// refused by readDword and not cut down.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadQword,
    ::testing::Values(NumberCase{kMissing.c_str(), L"qword", false, Win32Registry::NotFound, kKeep},
                      NumberCase{kKey.c_str(), L"nothing", false, Win32Registry::NotFound, kKeep},
                      NumberCase{kKey.c_str(), L"dword", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"sz", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"qword", true, Win32Registry::Ok, 0x1122334455667788ull},
                      NumberCase{kKey.c_str(), L"none8", true, Win32Registry::Ok, 0x5566778811223344ull},
                      // A number shorter than 8 bytes is no number: refused, the variable kept.
                      NumberCase{kKey.c_str(), L"qword1", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"qword4", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"qword7", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"none2", false, Win32Registry::WrongType, kKeep},
                      NumberCase{kKey.c_str(), L"none0", true, Win32Registry::Ok, kKeep}));

// ---- raw reads ----

struct RawCase {
    const wchar_t* key;
    const wchar_t* name;
    bool ok;
    int error;
    std::vector<BYTE> expected;  // {0xEE}: untouched
};
// One byte that no successful row expects, so a vector left alone is distinct from one that was
// emptied or filled.
const std::vector<BYTE> kKeepBytes = {0xEE};

class ReadBinary : public Registry, public ::testing::WithParamInterface<RawCase> {};

// Unlike the wide text read, each failure in this table leaves the caller's vector alone, whether
// the key, the value or the type is at fault.
TEST_P(ReadBinary, Table)
{
    const auto& c = GetParam();
    std::vector<BYTE> value = kKeepBytes;
    int error = -1;
    EXPECT_EQ(c.ok, reg.readBinary(c.key, c.name, value, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.expected, value);
}

// An empty binary value is a success that empties the vector. This differs from the number reads,
// where an empty value leaves the variable as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBinary,
    ::testing::Values(RawCase{kMissing.c_str(), L"binary", false, Win32Registry::NotFound, kKeepBytes},
                      RawCase{kKey.c_str(), L"nothing", false, Win32Registry::NotFound, kKeepBytes},
                      RawCase{kKey.c_str(), L"dword", false, Win32Registry::WrongType, kKeepBytes},
                      RawCase{kKey.c_str(), L"binary", true, Win32Registry::Ok, {1, 2, 3, 0, 255}},
                      RawCase{kKey.c_str(), L"emptyBinary", true, Win32Registry::Ok, {}}));

TEST_F(Registry, ReadValueTakesAnyTypeAndSetsTypeOnlyOnSuccess)
{
    std::vector<BYTE> data = kKeepBytes;
    // An arbitrary marker, different from the types checked below, that shows whether a failed
    // read wrote to the type.
    DWORD type = 99;
    int error = -1;
    EXPECT_FALSE(reg.readValue(kKey, L"nothing", data, type, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_EQ(99u, type);
    EXPECT_EQ(kKeepBytes, data);
    EXPECT_FALSE(reg.readValue(kMissing, L"dword", data, type, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);

    EXPECT_TRUE(reg.readValue(kKey, L"dword", data, type, &error));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    // The number 0x12345678 comes back as its stored bytes, lowest first, since this read does not
    // interpret the data.
    EXPECT_EQ((std::vector<BYTE>{0x78, 0x56, 0x34, 0x12}), data);
    EXPECT_TRUE(reg.readValue(kKey, L"sz", data, type, &error));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    // The terminator is part of the raw data: "abc" gives 8 bytes here, while readString would
    // remove the last two.
    EXPECT_EQ(bytesOf(std::wstring(L"abc\0", 4)), data);
    EXPECT_TRUE(reg.readValue(kKey, L"emptyBinary", data, type, &error));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    // The vector still held the text from the read before, so this also proves that old contents
    // are replaced and not added to.
    EXPECT_TRUE(data.empty());
}

TEST_F(Registry, GetValueType)
{
    int error = -1;
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), reg.getValueType(kKey, L"expand", &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    EXPECT_EQ(static_cast<DWORD>(REG_QWORD), reg.getValueType(kKey, L"qword"));
    // A failure returns 0, which is also the number of REG_NONE. Only the error tells a missing
    // value from one that has no type.
    EXPECT_EQ(0u, reg.getValueType(kKey, L"nothing", &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_EQ(0u, reg.getValueType(kMissing, L"x", &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
}

// ---- multi-strings ----

struct MultiCase {
    const wchar_t* key;
    const wchar_t* name;
    bool ok;
    int error;
    std::vector<std::wstring> expected;  // {"keep"}: untouched
};

class ReadMultiString : public Registry, public ::testing::WithParamInterface<MultiCase> {};

// The preset list tells an untouched result from an empty one, which matters for the row with the
// empty value.
TEST_P(ReadMultiString, Table)
{
    const auto& c = GetParam();
    std::vector<std::wstring> value = {L"keep"};
    int error = -1;
    EXPECT_EQ(c.ok, reg.readMultiString(c.key, c.name, value, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.expected, value);
}

// Reading stops at the first empty string, so a\0\0b\0\0 yields only "a" and the "b" behind it is
// not reported. A value of 0 bytes is a success that leaves the caller's list as it was; a caller
// that reuses a list has to clear it first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMultiString,
    ::testing::Values(MultiCase{kMissing.c_str(), L"multi", false, Win32Registry::NotFound, {L"keep"}},
                      MultiCase{kKey.c_str(), L"nothing", false, Win32Registry::NotFound, {L"keep"}},
                      MultiCase{kKey.c_str(), L"sz", false, Win32Registry::WrongType, {L"keep"}},
                      MultiCase{kKey.c_str(), L"multi", true, Win32Registry::Ok, {L"one", L"two"}},
                      MultiCase{kKey.c_str(), L"multiEmptyEntry", true, Win32Registry::Ok, {L"a"}},
                      MultiCase{kKey.c_str(), L"multiEmpty", true, Win32Registry::Ok, {L"keep"}}));

TEST_F(Registry, WriteMultiStringLayout)
{
    int error = -1;
    DWORD type = 0;
    std::vector<BYTE> data;

    EXPECT_TRUE(reg.writeMultiString(kKey, L"m", std::vector<std::wstring>{L"a", L"bc"}, &error));
    ASSERT_TRUE(rawGet(kKey, L"m", type, data));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    // Each string is followed by its own terminator and one more closes the list: "a" and "bc"
    // take 6 characters, or 12 bytes.
    EXPECT_EQ(bytesOf(std::wstring(L"a\0bc\0\0", 6)), data);

    EXPECT_TRUE(reg.writeMultiString(kKey, L"m", std::vector<std::wstring>{}, &error));
    ASSERT_TRUE(rawGet(kKey, L"m", type, data));
    // An empty list is stored as two terminators, 4 bytes, and not as a value of size 0.
    EXPECT_EQ(4u, data.size());
    EXPECT_EQ(bytesOf(std::wstring(L"\0\0", 2)), data);

    // An empty element cannot be stored faithfully: it would produce a\0\0b\0\0, which reads back
    // as "a" alone. The whole list is refused, and the unused name "m2" proves that no part of it
    // was written.
    EXPECT_FALSE(reg.writeMultiString(kKey, L"m2", std::vector<std::wstring>{L"a", L"", L"b"}, &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    EXPECT_FALSE(rawGet(kKey, L"m2", type, data));

    // A round trip through the class's own reader, with a space and a character outside ASCII.
    std::vector<std::wstring> back;
    EXPECT_TRUE(reg.writeMultiString(kKey, L"m", std::vector<std::wstring>{L"x y", L"\u00e9"}));
    EXPECT_TRUE(reg.readMultiString(kKey, L"m", back));
    EXPECT_EQ((std::vector<std::wstring>{L"x y", L"\u00e9"}), back);
}

// ---- writes ----

TEST_F(Registry, WritesNeverCreateKeys)
{
    // Two levels are missing here, so the check of kMissing at the end would also notice a write
    // that created just the upper one.
    const std::wstring key = kMissing + L"\\deeper";
    int error = -1;
    EXPECT_FALSE(reg.writeString(key, L"v", std::wstring(L"x"), &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_FALSE(reg.writeDword(key, L"v", 1, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_FALSE(reg.writeQword(key, L"v", 1, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_FALSE(reg.writeBinary(key, L"v", std::vector<BYTE>{1}, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_FALSE(reg.writeMultiString(key, L"v", std::vector<std::wstring>{L"a"}, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    // Deleting follows the same rule: a missing key is reported as NotFound, not treated as
    // already done.
    EXPECT_FALSE(reg.deleteValue(key, L"v", &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_FALSE(rawExists(kMissing));
}

TEST_F(Registry, WrittenValuesHaveTheirTypesAndLayout)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_TRUE(reg.writeString(kKey, L"s", std::wstring(L"hi")));
    ASSERT_TRUE(rawGet(kKey, L"s", type, data));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    // writeString adds the terminator itself: two characters are stored as three.
    EXPECT_EQ(bytesOf(std::wstring(L"hi\0", 3)), data);

    EXPECT_TRUE(reg.writeDword(kKey, L"d", 0xCAFEBABE));
    ASSERT_TRUE(rawGet(kKey, L"d", type, data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    // Numbers are stored lowest byte first, so 0xCAFEBABE becomes BE BA FE CA.
    EXPECT_EQ((std::vector<BYTE>{0xBE, 0xBA, 0xFE, 0xCA}), data);

    EXPECT_TRUE(reg.writeQword(kKey, L"q", 0x0102030405060708ull));
    ASSERT_TRUE(rawGet(kKey, L"q", type, data));
    EXPECT_EQ(static_cast<DWORD>(REG_QWORD), type);
    EXPECT_EQ((std::vector<BYTE>{8, 7, 6, 5, 4, 3, 2, 1}), data);

    EXPECT_TRUE(reg.writeBinary(kKey, L"b", std::vector<BYTE>{}));
    ASSERT_TRUE(rawGet(kKey, L"b", type, data));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_TRUE(data.empty());

    // The key's default value.
    EXPECT_TRUE(reg.writeString(kKey, L"", std::wstring(L"default")));
    std::wstring text;
    EXPECT_TRUE(reg.readString(kKey, L"", text));
    EXPECT_EQ(L"default", text);
    // An empty value name stands for the key's default value, here and in the Windows API.
    // Deleting it removes the value but not the key, and a later read reports NotFound instead of
    // an empty text.
    EXPECT_TRUE(reg.deleteValue(kKey, L""));
    int error = -1;
    EXPECT_FALSE(reg.readString(kKey, L"", text, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
}

TEST_F(Registry, DeleteValue)
{
    int error = -1;
    EXPECT_TRUE(reg.deleteValue(kKey, L"dword", &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    // A second delete fails with NotFound, so callers that only want the value gone have to accept
    // that error too.
    EXPECT_FALSE(reg.deleteValue(kKey, L"dword", &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
}

// ---- keys ----

TEST_F(Registry, CreateKeyPath)
{
    int error = -1;
    // A path without a backslash is reported as a success although no key of that name appears, so
    // the result alone does not prove that a key was made.
    EXPECT_TRUE(reg.createKeyPath(L"QvtlSingleComponentKey", &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    EXPECT_FALSE(rawExists(L"QvtlSingleComponentKey"));

    const std::wstring path = std::wstring(kBase) + L"\\A\\B\\X";
    EXPECT_TRUE(reg.createKeyPath(path, &error));
    EXPECT_TRUE(rawExists(path));

    const std::wstring trailing = std::wstring(kBase) + L"\\C\\D\\";
    // The trailing backslash leaves an empty last component, which is refused. The components
    // before it have been created by then and stay, so a failed call can leave part of the path
    // behind.
    EXPECT_FALSE(reg.createKeyPath(trailing, &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    EXPECT_TRUE(rawExists(std::wstring(kBase) + L"\\C\\D"));
}

TEST_F(Registry, CreateKeyAndKeyExists)
{
    int error = -1;
    // An empty child name would stand for the parent itself, so it is refused instead of reporting
    // the existing key as created.
    EXPECT_FALSE(reg.createKey(kKey, L"", &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    EXPECT_FALSE(reg.keyExists(kKey, L"child", &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_TRUE(reg.createKey(kKey, L"child", &error));
    EXPECT_TRUE(reg.keyExists(kKey, L"child", &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    // The same key asked for by its full path: both forms must give the same answer.
    EXPECT_TRUE(reg.keyExists(kKey + L"\\child"));
    // Creating an existing key opens it.
    EXPECT_TRUE(reg.createKey(kKey, L"child", &error));
    // A volatile key lives in memory and is gone after a restart. The cast gives the option the
    // exact type DWORD, which picks the overload that takes options.
    EXPECT_TRUE(reg.createKey(kKey, L"volatile", static_cast<DWORD>(REG_OPTION_VOLATILE), &error));
    EXPECT_TRUE(rawExists(kKey + L"\\volatile"));
}

TEST_F(Registry, DeleteKeyAndTree)
{
    int error = -1;
    // The form with one path needs a parent and a child, so a path with no backslash is refused.
    // The calls below with an empty child are refused as well; otherwise the name would stand for
    // kKey itself and the fixture's own values would be at risk.
    EXPECT_FALSE(reg.deleteKey(L"NoBackslash", &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    EXPECT_FALSE(reg.deleteKey(L"", &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    EXPECT_FALSE(reg.deleteKey(kKey, L"", &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    EXPECT_FALSE(reg.deleteTree(kKey, L"", &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);

    ASSERT_TRUE(rawCreate(kKey + L"\\leaf"));
    EXPECT_TRUE(reg.deleteKey(kKey + L"\\leaf", &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    EXPECT_FALSE(rawExists(kKey + L"\\leaf"));
    // Uses the form with parent and child on the key just deleted, which covers the second
    // overload and the NotFound case in one call.
    EXPECT_FALSE(reg.deleteKey(kKey, L"leaf", &error));
    EXPECT_EQ(Win32Registry::NotFound, error);

    ASSERT_TRUE(rawCreate(kKey + L"\\tree\\a\\b"));
    rawSetText(kKey + L"\\tree\\a", L"v", REG_SZ, std::wstring(L"x\0", 2));
    // Windows deletes a single key only when it has no subkeys. The exact error is left open
    // below; what matters is that the call fails and that the deepest key survives.
    EXPECT_FALSE(reg.deleteKey(kKey, L"tree", &error));  // has subkeys
    EXPECT_NE(Win32Registry::Ok, error);
    EXPECT_TRUE(rawExists(kKey + L"\\tree\\a\\b"));
    // deleteTree is the call for keys with children: it removes the subkeys, their values and the
    // named key itself.
    EXPECT_TRUE(reg.deleteTree(kKey, L"tree", &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    EXPECT_FALSE(rawExists(kKey + L"\\tree"));
    EXPECT_FALSE(reg.deleteTree(kKey, L"tree", &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
}

// ---- enumeration ----

TEST_F(Registry, EnumerateSubKeys)
{
    std::vector<std::wstring> names = {L"keep"};
    int error = -1;
    EXPECT_EQ(0u, reg.enumerateSubKeys(kMissing, names, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    // If the key cannot be opened the list is left alone, but a key without subkeys empties it, as
    // the next call shows. Both return 0, so only the error separates them.
    EXPECT_EQ(std::vector<std::wstring>{L"keep"}, names);

    EXPECT_EQ(0u, reg.enumerateSubKeys(kKey, names, &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    EXPECT_TRUE(names.empty());

    // The longest legal key name does not hide its siblings.
    const std::wstring longest(255, L'n');
    ASSERT_TRUE(rawCreate(kKey + L"\\" + longest));
    ASSERT_TRUE(rawCreate(kKey + L"\\one"));
    ASSERT_TRUE(rawCreate(kKey + L"\\two"));
    EXPECT_EQ(3u, reg.enumerateSubKeys(kKey, names, &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    // The order in which the registry lists keys is not something to depend on, so the names are
    // sorted before comparing. 'n' comes before 'o' and 't', which puts the long name first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::wstring>{longest, L"one", L"two"}), names);
}

TEST_F(Registry, EnumerateValueNames)
{
    std::vector<std::wstring> names = {L"keep"};
    int error = -1;
    EXPECT_EQ(0u, reg.enumerateValueNames(kMissing, names, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_EQ(std::vector<std::wstring>{L"keep"}, names);

    // A subkey of its own is used because kKey already holds the fixture's values, which would
    // appear in the list.
    ASSERT_TRUE(rawCreate(kKey + L"\\vals"));
    EXPECT_EQ(0u, reg.enumerateValueNames(kKey + L"\\vals", names, &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    EXPECT_TRUE(names.empty());

    // The longest value name Windows allows, far beyond the limit for key names, so one buffer
    // size for both would not do.
    const std::wstring longName(16383, L'v');
    DWORD d = 1;
    rawSet(kKey + L"\\vals", longName.c_str(), REG_DWORD, &d, 4);
    rawSet(kKey + L"\\vals", L"", REG_DWORD, &d, 4);
    // The default value counts too and is listed with an empty name, which sorts to the front.
    EXPECT_EQ(2u, reg.enumerateValueNames(kKey + L"\\vals", names, &error));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::wstring>{L"", longName}), names);
}

// ---- views ----

TEST_F(Registry, DefaultViewOfA32BitProgramIsThe32BitView)
{
    // In a 64-bit process the default view is the 64-bit one, so the expectation below would not
    // hold there. GTEST_SKIP ends the test at this point.
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "reading in the default view and landing in Wow6432Node: only a 32-bit process on 64-bit "
                        "Windows has it";
    // The same value name gets a different text in each view, so the text that is read tells which
    // view was used.
    rawSetText(kKey, L"view", REG_SZ, std::wstring(L"32\0", 3), KEY_WOW64_32KEY);
    rawSetText(kKey, L"view", REG_SZ, std::wstring(L"64\0", 3), KEY_WOW64_64KEY);

    std::wstring text;
    EXPECT_TRUE(reg.readString(kKey, L"view", text));
    EXPECT_EQ(L"32", text);
}

TEST_F(Registry, ViewsAreSeparate)
{
    rawSetText(kKey, L"view", REG_SZ, std::wstring(L"32\0", 3), KEY_WOW64_32KEY);
    rawSetText(kKey, L"view", REG_SZ, std::wstring(L"64\0", 3), KEY_WOW64_64KEY);

    std::wstring text;
    // The flags can be changed between calls and apply to the calls that follow; nothing has to be
    // reopened.
    reg.setViewFlags(KEY_WOW64_64KEY);
    EXPECT_TRUE(reg.readString(kKey, L"view", text));
    EXPECT_EQ(L"64", text);
    reg.setViewFlags(KEY_WOW64_32KEY);
    EXPECT_TRUE(reg.readString(kKey, L"view", text));
    EXPECT_EQ(L"32", text);

    // Written in the 64-bit view: not seen in the 32-bit one.
    reg.setViewFlags(KEY_WOW64_64KEY);
    EXPECT_TRUE(reg.writeDword(kKey, L"only64", 64));
    EXPECT_TRUE(reg.createKey(kKey, L"child64"));
    DWORD type = 0;
    std::vector<BYTE> data;
    // The same value is looked up in both views. Finding it in the one is not enough: its absence
    // from the other shows that the write did not go to both.
    EXPECT_TRUE(rawGet(kKey, L"only64", type, data, KEY_WOW64_64KEY));
    EXPECT_FALSE(rawGet(kKey, L"only64", type, data, KEY_WOW64_32KEY));
    EXPECT_TRUE(rawExists(kKey + L"\\child64", KEY_WOW64_64KEY));
    EXPECT_FALSE(rawExists(kKey + L"\\child64", KEY_WOW64_32KEY));

    // Deletion follows the view too.
    ASSERT_TRUE(rawCreate(kKey + L"\\both", KEY_WOW64_32KEY));
    ASSERT_TRUE(rawCreate(kKey + L"\\both", KEY_WOW64_64KEY));
    // "both" exists in each view at this point, so a delete that ignored the flag would remove the
    // wrong copy or both of them.
    EXPECT_TRUE(reg.deleteKey(kKey, L"both"));
    EXPECT_FALSE(rawExists(kKey + L"\\both", KEY_WOW64_64KEY));
    EXPECT_TRUE(rawExists(kKey + L"\\both", KEY_WOW64_32KEY));
    // Creates "both" again in the 64-bit view, now with a subkey, because the delete above removed
    // it there. The copy in the 32-bit view is still the first one.
    ASSERT_TRUE(rawCreate(kKey + L"\\both\\sub", KEY_WOW64_64KEY));
    EXPECT_TRUE(reg.deleteTree(kKey, L"both"));
    EXPECT_FALSE(rawExists(kKey + L"\\both", KEY_WOW64_64KEY));
    EXPECT_TRUE(rawExists(kKey + L"\\both", KEY_WOW64_32KEY));
}

TEST_F(Registry, RootCanBeChanged)
{
    // A second object takes the new root so that reg stays on HKEY_LOCAL_MACHINE and can show that
    // the key is not visible from there.
    Win32Registry user;
    user.setRoot(HKEY_CURRENT_USER);
    const std::wstring key = L"Software\\QvtlRegistryTestUser";
    // The fixture cleans up only below HKEY_LOCAL_MACHINE, so this test removes its own leftovers
    // first and deletes its key at the end. A missing key is no problem, as the result is ignored.
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    EXPECT_TRUE(user.createKeyPath(key));
    EXPECT_TRUE(user.writeString(key, L"v", std::wstring(L"user")));
    std::wstring text;
    EXPECT_FALSE(reg.readString(key, L"v", text));  // not under HKLM
    EXPECT_TRUE(user.readString(key, L"v", text));
    EXPECT_EQ(L"user", text);
    // A plain deleteKey is enough: the key has a value but no subkeys.
    EXPECT_TRUE(user.deleteKey(key));
}

TEST_F(Registry, CopiesKeepRootAndView)
{
    // The value is placed only in the 64-bit view, so in a 32-bit process a copy that lost the
    // view flag would not find it.
    rawSetText(kKey, L"view", REG_SZ, std::wstring(L"64\0", 3), KEY_WOW64_64KEY);
    reg.setViewFlags(KEY_WOW64_64KEY);
    Win32Registry copy(reg);
    std::wstring text;
    EXPECT_TRUE(copy.readString(kKey, L"view", text));
    EXPECT_EQ(L"64", text);
}

// ---- the caller's access right and the Windows code ----

// The access right given replaces the operation's own: a key opened for
// writing only cannot be read, one opened for querying only cannot be written.
TEST_F(Registry, CallersAccessRightIsTheOneRequested)
{
    int error = -1;
    LONG code = -1;
    std::vector<BYTE> data;
    DWORD type = 0;
    // The fixture may do anything with this key, so the refusal comes only from the narrow right
    // asked for. The Windows code and the class's own error are returned side by side and both are
    // checked.
    EXPECT_FALSE(reg.readValue(kKey, L"dword", KEY_SET_VALUE, data, type, &code, &error));
    EXPECT_EQ(Win32Registry::AccessDenied, error);
    EXPECT_EQ(ERROR_ACCESS_DENIED, code);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(reg.readValue(kKey, L"dword", KEY_QUERY_VALUE, data, type, &code, &error));
    EXPECT_EQ(ERROR_SUCCESS, code);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ((std::vector<BYTE>{0x78, 0x56, 0x34, 0x12}), data);

    const std::vector<BYTE> bytes = {1, 0, 2, 0, 0};
    // The mirror case: the right to query does not allow a write, and the same call with
    // KEY_SET_VALUE succeeds.
    EXPECT_FALSE(reg.writeValue(kKey, L"raw", KEY_QUERY_VALUE, REG_BINARY, bytes, &code, &error));
    EXPECT_EQ(Win32Registry::AccessDenied, error);
    EXPECT_EQ(ERROR_ACCESS_DENIED, code);
    EXPECT_TRUE(reg.writeValue(kKey, L"raw", KEY_SET_VALUE, REG_BINARY, bytes, &code, &error));
    EXPECT_EQ(ERROR_SUCCESS, code);

    EXPECT_TRUE(reg.keyExists(kKey, KEY_QUERY_VALUE, &code, &error));
    EXPECT_FALSE(reg.keyExists(kMissing, KEY_READ, &code, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    // The two codes describe the same failure: NotFound here goes with ERROR_FILE_NOT_FOUND from
    // Windows.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, code);
    EXPECT_EQ(Win32Registry::NotFound, reg.getLastError());
}

// Raw data of any type is stored as it is, in the object's view only; a value
// that cannot be read leaves the output as it was.
TEST_F(Registry, RawValuesWithTheCallersAccessRight)
{
    const std::vector<BYTE> bytes = {1, 0, 2, 0, 0};
    int error = -1;
    LONG code = -1;
    reg.setViewFlags(KEY_WOW64_32KEY);
    // The five bytes do not fit a REG_DWORD, and that is the point: the type is stored as a label
    // and the data is not checked against it, in either direction. The same name is reused, so
    // each round also replaces the type left by the one before.
    for (DWORD type : {static_cast<DWORD>(REG_BINARY), static_cast<DWORD>(REG_NONE), static_cast<DWORD>(REG_DWORD)}) {
        EXPECT_TRUE(reg.writeValue(kKey, L"raw", KEY_ALL_ACCESS, type, bytes, &code, &error)) << type;
        DWORD stored = 0;
        std::vector<BYTE> data;
        // Checked through the raw helper first, so that writeValue and readValue cannot hide a
        // shared mistake from each other.
        EXPECT_TRUE(rawGet(kKey, L"raw", stored, data, KEY_WOW64_32KEY));
        EXPECT_EQ(type, stored);
        EXPECT_EQ(bytes, data);
        DWORD read = 0;
        EXPECT_TRUE(reg.readValue(kKey, L"raw", KEY_READ, data, read, &code, &error));
        EXPECT_EQ(type, read);
        EXPECT_EQ(bytes, data);
    }
    EXPECT_TRUE(reg.writeValue(kKey, L"empty", KEY_SET_VALUE, REG_BINARY, std::vector<BYTE>(), &code, &error));
    std::vector<BYTE> data = {9};
    DWORD type = 0;
    EXPECT_TRUE(reg.readValue(kKey, L"empty", KEY_READ, data, type, &code, &error));
    EXPECT_TRUE(data.empty());
    // The read before this emptied the vector, so the marker has to be set again to show that the
    // failed read leaves it alone.
    data = {9};
    EXPECT_FALSE(reg.readValue(kKey, L"absent", KEY_READ, data, type, &code, &error));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, code);
    EXPECT_EQ((std::vector<BYTE>{9}), data);
    // "raw" was written three times in the 32-bit view, and none of those writes may appear in the
    // 64-bit view.
    EXPECT_FALSE(rawGet(kKey, L"raw", type, data, KEY_WOW64_64KEY));
    EXPECT_FALSE(reg.writeValue(kMissing, L"raw", KEY_SET_VALUE, REG_BINARY, bytes, &code, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, code);
}

// A whole path is made in one call, with the keys above it, in the object's view.
TEST_F(Registry, CreateKeyOfAWholePath)
{
    int error = -1;
    LONG code = -1;
    const std::wstring path = kKey + L"\\p\\q\\r";
    reg.setViewFlags(KEY_WOW64_64KEY);
    // Neither p nor q exists yet, so one call has to make three levels. In this overload the
    // second argument is the access right, not a child name.
    EXPECT_TRUE(reg.createKey(path, KEY_READ, &code, &error));
    EXPECT_EQ(Win32Registry::Ok, error);
    EXPECT_EQ(ERROR_SUCCESS, code);
    EXPECT_TRUE(rawExists(path, KEY_WOW64_64KEY));
    EXPECT_FALSE(rawExists(path, KEY_WOW64_32KEY));
    EXPECT_TRUE(reg.createKey(path, KEY_ALL_ACCESS, &code, &error));  // an existing key opens
    // An empty path is refused with InvalidParameter while the Windows code reads ERROR_SUCCESS.
    // Callers therefore have to look at the result or the error, not at the Windows code alone.
    EXPECT_FALSE(reg.createKey(std::wstring(), KEY_ALL_ACCESS, &code, &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    EXPECT_EQ(ERROR_SUCCESS, code);
    // 300 characters exceed the 255 that Windows allows for one key name. Which code comes back is
    // left open; it just must not report success.
    EXPECT_FALSE(reg.createKey(kKey + L"\\" + std::wstring(300, L'k'), KEY_ALL_ACCESS, &code, &error));
    EXPECT_NE(ERROR_SUCCESS, code);
}

// ---- UTF-8 forms ----

const std::string kKeyUtf8 = "SOFTWARE\\QvtlRegistryTest\\k";

const std::string kUmlaut = "Gr\xc3\xbc\xc3\x9f" "e";  // UTF-8
const std::wstring kUmlautW = L"Gr\u00fc\u00dfe";

TEST_F(Registry, Utf8FormsConvertArgumentsAndResults)
{
    int error = -1;
    // The key is created through the narrow form and checked under its wide name, which proves
    // that the bytes were converted and not merely widened one by one.
    EXPECT_TRUE(reg.createKey(kKeyUtf8, kUmlaut, &error));
    EXPECT_TRUE(rawExists(kKey + L"\\" + kUmlautW));
    const std::string sub = kKeyUtf8 + "\\" + kUmlaut;

    EXPECT_TRUE(reg.writeString(sub, kUmlaut, kUmlaut, &error));
    std::wstring wide;
    // Key, name and text may each be narrow or wide. The four reads from here on fetch the same
    // value through different mixes, and each must give the same text.
    EXPECT_TRUE(reg.readString(kKey + L"\\" + kUmlautW, kUmlautW, wide));
    EXPECT_EQ(kUmlautW, wide);
    std::string narrow;
    EXPECT_TRUE(reg.readString(sub, kUmlaut, narrow));
    EXPECT_EQ(kUmlaut, narrow);
    EXPECT_TRUE(reg.readString(kKey + L"\\" + kUmlautW, kUmlautW, narrow));
    EXPECT_EQ(kUmlaut, narrow);
    EXPECT_TRUE(reg.readString(sub, kUmlaut, wide));
    EXPECT_EQ(kUmlautW, wide);

    // Narrow text reads always replace the caller's value, empty after a failure.
    narrow = "keep";
    EXPECT_FALSE(reg.readString(kKeyUtf8 + "\\missing", "x", narrow, &error));
    EXPECT_EQ(Win32Registry::NotFound, error);
    EXPECT_EQ("", narrow);

    EXPECT_TRUE(reg.writeString(kKey, L"w", kUmlaut));
    EXPECT_TRUE(reg.readString(kKey, L"w", wide));
    EXPECT_EQ(kUmlautW, wide);
    // Text that is not UTF-8 is refused; the value keeps what it held.
    EXPECT_FALSE(reg.writeString(kKey, L"w", std::string("\xff\xfe"), &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    EXPECT_TRUE(reg.readString(kKey, L"w", wide));
    EXPECT_EQ(kUmlautW, wide);

    EXPECT_TRUE(reg.writeDword(kKeyUtf8, kUmlaut, 7));
    DWORD d = 0;
    EXPECT_TRUE(reg.readDword(kKeyUtf8, kUmlaut, &d));
    EXPECT_EQ(7u, d);
    EXPECT_TRUE(reg.writeQword(kKeyUtf8, "q8", 9));
    unsigned long long q = 0;
    EXPECT_TRUE(reg.readQword(kKeyUtf8, "q8", &q));
    EXPECT_EQ(9u, q);
    EXPECT_TRUE(reg.writeBinary(kKeyUtf8, "b8", std::vector<BYTE>{4, 5}));
    std::vector<BYTE> bytes;
    EXPECT_TRUE(reg.readBinary(kKeyUtf8, "b8", bytes));
    EXPECT_EQ((std::vector<BYTE>{4, 5}), bytes);
    DWORD type = 0;
    EXPECT_TRUE(reg.readValue(kKeyUtf8, "b8", bytes, type));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), reg.getValueType(kKeyUtf8, "b8"));

    EXPECT_TRUE(reg.writeMultiString(kKeyUtf8, "m8", std::vector<std::string>{kUmlaut, "x"}));
    std::vector<std::wstring> wideList;
    // Written narrow and read wide, so the conversion of each element is checked separately from
    // the way back.
    EXPECT_TRUE(reg.readMultiString(kKey, L"m8", wideList));
    EXPECT_EQ((std::vector<std::wstring>{kUmlautW, L"x"}), wideList);
    std::vector<std::string> list = {"keep"};
    EXPECT_TRUE(reg.readMultiString(kKeyUtf8, "m8", list));
    EXPECT_EQ((std::vector<std::string>{kUmlaut, "x"}), list);
    list = {"keep"};
    // The narrow list follows the narrow text: it is emptied after a failure, whereas the wide
    // list in the table above is kept.
    EXPECT_FALSE(reg.readMultiString(kKeyUtf8, "nothing", list));
    EXPECT_TRUE(list.empty());

    list = {"keep"};
    // Enumeration is different again: even the narrow form leaves the list alone when the key
    // cannot be opened.
    EXPECT_EQ(0u, reg.enumerateSubKeys(kKeyUtf8 + "\\missing", list, &error));
    EXPECT_EQ(std::vector<std::string>{"keep"}, list);
    // Exactly one subkey is expected, so no other subkey may be created under kKey earlier in this
    // test.
    EXPECT_EQ(1u, reg.enumerateSubKeys(kKeyUtf8, list, &error));
    EXPECT_EQ(std::vector<std::string>{kUmlaut}, list);
    EXPECT_EQ(1u, reg.enumerateValueNames(sub, list, &error));
    EXPECT_EQ(std::vector<std::string>{kUmlaut}, list);

    EXPECT_TRUE(reg.deleteValue(sub, kUmlaut));
    EXPECT_TRUE(reg.keyExists(sub));
    EXPECT_TRUE(reg.keyExists(kKeyUtf8, kUmlaut));
    EXPECT_TRUE(reg.createKeyPath(sub + "\\a\\b"));
    // The order matters: deleteKey refuses a key with subkeys, so "b" has to go before "a". The
    // volatile child made next is left for deleteTree to remove along with its parent.
    EXPECT_TRUE(reg.deleteKey(sub + "\\a", "b"));
    EXPECT_TRUE(reg.deleteKey(sub + "\\a"));
    EXPECT_TRUE(reg.createKey(sub, "vol", static_cast<DWORD>(REG_OPTION_VOLATILE)));
    EXPECT_TRUE(reg.deleteTree(kKeyUtf8, kUmlaut));
    EXPECT_FALSE(rawExists(kKey + L"\\" + kUmlautW));
}

// ---- UTF-8 text that does not convert ----

// Every value and subkey below a key, with types and data, as one text.
std::wstring snapshot(const std::wstring& path)
{
    HKEY k = nullptr;
    // A key that cannot be opened gives a fixed text and not an empty one, so that it differs from
    // a key that exists but holds nothing.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return L"(missing)";
    std::wstring text;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[512];
        // These have to be set again in each round, because the call replaces the buffer sizes
        // with the lengths it found. Without that, a short name would leave too little room for a
        // longer one after it.
        DWORD nameLength = 256, size = sizeof data, type = 0;
        const LONG result = RegEnumValueW(k, i, name, &nameLength, nullptr, &type, data, &size);
        if (result == ERROR_MORE_DATA)
            size = 0;  // a long value counts by its name and type
        else if (result != ERROR_SUCCESS)
            break;
        // The name is built from its returned length, and the brackets, type and colon keep
        // neighbouring entries apart.
        text += L"[" + std::wstring(name, nameLength) + L"]" + std::to_wstring(type) + L":" +
                std::wstring(reinterpret_cast<wchar_t*>(data), size / 2);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(k, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // Goes down into each subkey and puts its text in braces, so nesting shows in the result.
        // The name buffer of 256 holds the longest key name, 255 characters, and its terminator.
        text += L"{" + snapshot(path + L"\\" + name) + L"}";
    }
    RegCloseKey(k);
    return text;
}

const std::string kBad = "\x80";  // a lone continuation byte: no UTF-8
const std::string kBadName = "name\x80";

struct Unconvertible {
    // Shown in failure messages and also used as the last part of the test name, so it must be
    // unique in the table and made of letters, digits or underscores only.
    const char* name;
    // The operation; its result as a number (false and a count of 0 are 0).
    std::function<unsigned long long(Win32Registry&, int*)> call;
};

// GoogleTest finds this function by its name and argument type and prints the case's name instead
// of the raw bytes of the struct. It has to stay in the same namespace as Unconvertible to be
// found.
void PrintTo(const Unconvertible& c, std::ostream* os)
{
    *os << c.name;
}

class NotUtf8 : public Registry, public ::testing::WithParamInterface<Unconvertible> {
protected:
    void SetUp() override
    {
        // Has to run first, because it deletes the whole tree before building it again and would
        // remove anything added earlier.
        Registry::SetUp();
        // A default value and a subkey that a name converted to nothing would reach.
        rawSetText(kKey, L"", REG_SZ, std::wstring(L"default\0", 8));
        ASSERT_TRUE(rawCreate(kKey + L"\\sub"));
    }
};

// A key, value name or text that is not empty but converts to nothing is
// refused with InvalidParameter: nothing is read, written, created or
// deleted, neither the key's default value nor its parent.
TEST_P(NotUtf8, IsRefusedAndTouchesNothing)
{
    // Taken from kBase and not from kKey, so that a key created or deleted beside kKey is noticed
    // as well.
    const std::wstring before = snapshot(kBase);
    int error = -1;
    EXPECT_EQ(0u, GetParam().call(reg, &error));
    EXPECT_EQ(Win32Registry::InvalidParameter, error);
    // A refusal before any registry access still has to update getLastError, not just the out
    // parameter.
    EXPECT_EQ(Win32Registry::InvalidParameter, reg.getLastError());
    EXPECT_EQ(before, snapshot(kBase));
}

using R = Win32Registry;
// The rows put the bad byte in each place that accepts text: key path, child name, value name,
// text and list element. Where a row needs a target that exists, it uses one that the fixture
// provides, such as "sub" for the deletes, so that a call that ignored the bad part could do
// visible damage. A new narrow overload needs a row here. The last argument turns each row's name
// into its test name.
INSTANTIATE_TEST_SUITE_P(
    Forms, NotUtf8,
    ::testing::Values(
        Unconvertible{"writeStringName", [](R& r, int* e) { return r.writeString(kKeyUtf8, kBadName, "v", e); }},
        Unconvertible{"writeStringKey", [](R& r, int* e) { return r.writeString(kKeyUtf8 + "\\" + kBad, "v", "v", e); }},
        Unconvertible{"writeStringText", [](R& r, int* e) { return r.writeString(kKeyUtf8, "v", kBad, e); }},
        Unconvertible{"writeStringWideKeyText", [](R& r, int* e) { return r.writeString(kKey, L"v", kBad, e); }},
        Unconvertible{"writeStringWideText", [](R& r, int* e) { return r.writeString(kKeyUtf8, kBadName, std::wstring(L"v"), e); }},
        Unconvertible{"writeDword", [](R& r, int* e) { return r.writeDword(kKeyUtf8, kBadName, 1, e); }},
        Unconvertible{"writeQword", [](R& r, int* e) { return r.writeQword(kKeyUtf8, kBadName, 1, e); }},
        Unconvertible{"writeBinary", [](R& r, int* e) { return r.writeBinary(kKeyUtf8, kBadName, {1}, e); }},
        Unconvertible{"writeMultiStringName", [](R& r, int* e) { return r.writeMultiString(kKeyUtf8, kBadName, {"a"}, e); }},
        Unconvertible{"writeMultiStringElement", [](R& r, int* e) { return r.writeMultiString(kKeyUtf8, "m", {"a", kBad}, e); }},
        Unconvertible{"deleteValue", [](R& r, int* e) { return r.deleteValue(kKeyUtf8, kBadName, e); }},
        Unconvertible{"createKey", [](R& r, int* e) { return r.createKey(kKeyUtf8, kBadName, e); }},
        Unconvertible{"createKeyWithOptions", [](R& r, int* e) { return r.createKey(kKeyUtf8 + "\\" + kBad, "c", 0, e); }},
        Unconvertible{"createKeyPath", [](R& r, int* e) { return r.createKeyPath(kKeyUtf8 + "\\x\\" + kBad, e); }},
        Unconvertible{"deleteKeyChild", [](R& r, int* e) { return r.deleteKey(kKeyUtf8 + "\\" + kBad, "sub", e); }},
        Unconvertible{"deleteKeyPath", [](R& r, int* e) { return r.deleteKey(kKeyUtf8 + "\\sub" + kBad, e); }},
        Unconvertible{"deleteTree", [](R& r, int* e) { return r.deleteTree(kKeyUtf8 + "\\" + kBad, "sub", e); }},
        Unconvertible{"keyExists", [](R& r, int* e) { return r.keyExists("Software\\" + kBad, e); }},
        Unconvertible{"keyExistsChild", [](R& r, int* e) { return r.keyExists(kKeyUtf8, kBad, e); }},
        Unconvertible{"getValueType", [](R& r, int* e) { return r.getValueType(kKeyUtf8, kBadName, e); }},
        Unconvertible{"readStringNarrow", [](R& r, int* e) {
            std::string v = "keep";
            const bool ok = r.readString(kKeyUtf8, kBadName, v, e);
            EXPECT_EQ("", v);  // a narrow text read always replaces the text
            return ok; }},
        Unconvertible{"readStringWide", [](R& r, int* e) {
            std::wstring v = L"keep";
            const bool ok = r.readString(kKeyUtf8, kBadName, v, e);
            // Here the wide text is kept, although a missing value in an existing key clears it:
            // the refusal comes before the text is touched.
            EXPECT_EQ(L"keep", v);
            return ok; }},
        Unconvertible{"readDword", [](R& r, int* e) {
            DWORD v = 7;
            // "dword" really exists in kKey, so a path that merely lost its bad part could find
            // it, and the 7 would be overwritten.
            const bool ok = r.readDword(kKeyUtf8 + "\\" + kBad, "dword", &v, e);
            EXPECT_EQ(7u, v);
            return ok; }},
        Unconvertible{"readQword", [](R& r, int* e) {
            unsigned long long v = 7;
            const bool ok = r.readQword(kKeyUtf8, kBadName, &v, e);
            EXPECT_EQ(7u, v);
            return ok; }},
        Unconvertible{"readBinary", [](R& r, int* e) {
            std::vector<BYTE> v = {9};
            const bool ok = r.readBinary(kKeyUtf8, kBadName, v, e);
            EXPECT_EQ(std::vector<BYTE>{9}, v);
            return ok; }},
        Unconvertible{"readValue", [](R& r, int* e) {
            std::vector<BYTE> v = {9};
            DWORD type = 99;
            const bool ok = r.readValue(kKeyUtf8, kBadName, v, type, e);
            // The type follows the same rule as in the plain test of readValue: it is written only
            // on success.
            EXPECT_EQ(99u, type);
            return ok; }},
        Unconvertible{"readMultiString", [](R& r, int* e) {
            std::vector<std::string> v = {"keep"};
            const bool ok = r.readMultiString(kKeyUtf8, kBadName, v, e);
            EXPECT_TRUE(v.empty());  // a narrow list read always replaces the list
            return ok; }},
        Unconvertible{"enumerateSubKeys", [](R& r, int* e) {
            std::vector<std::string> v = {"keep"};
            const unsigned n = r.enumerateSubKeys(kKeyUtf8 + "\\" + kBad, v, e);
            // The narrow enumerations keep the caller's list on refusal, unlike the narrow
            // multi-string read just above.
            EXPECT_EQ(std::vector<std::string>{"keep"}, v);
            return n; }},
        Unconvertible{"enumerateValueNames", [](R& r, int* e) {
            std::vector<std::string> v = {"keep"};
            const unsigned n = r.enumerateValueNames(kKeyUtf8 + "\\" + kBad, v, e);
            EXPECT_EQ(std::vector<std::string>{"keep"}, v);
            return n; }}),
    [](const ::testing::TestParamInfo<Unconvertible>& info) { return std::string(info.param.name); });

}  // namespace
