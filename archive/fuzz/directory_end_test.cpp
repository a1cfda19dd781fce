// How a ZIP listing ends in the host build: 18 after the last entry of a
// sound directory; 20 where a central record runs past the file's end (its
// name, extra field or comment) or a central record follows the ones the end
// record counts. The entries before the damage are listed and read.
#include <qvarchive/vfs.h>

#include "../tests/le_bytes.h"
#include "memory_file.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using qvtest::Put16;
using qvtest::Put32;

// Overwrites two bytes in place, low byte first. The vector keeps its length, so offsets recorded
// earlier still hold. There is no bounds check: at + 1 must lie inside it.
void Set16(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// The low half goes first: 0x0000006A is stored as 6A 00 00 00.
void Set32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    Set16(v, at, x & 0xFFFF);
    Set16(v, at + 2, x >> 16);
}

// Archive order, which is also the order the listing is expected to give.
const char* const kNames[] = {"one.txt", "two.txt", "three.txt"};

std::string ContentOf(const std::string& name)
{
    std::string s;
    // Whole repeats only, so the length can pass 300: "one.txt " is 8 bytes, and 38 copies make
    // 304.
    while (s.size() < 300)
        s += name + " ";
    return s;
}

// Three stored entries; `records` gets the offsets of their central records.
std::vector<uint8_t> ThreeEntries(std::vector<size_t>& records)
{
    std::vector<uint8_t> zip;
    std::vector<uint32_t> locals;
    for (const char* name : kNames) {
        const std::string data = ContentOf(name);
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        // Taken before the signature is appended, since the central record must point at the local
        // header's first byte.
        locals.push_back(static_cast<uint32_t>(zip.size()));
        Put32(zip, 0x04034B50);
        for (uint32_t v : {10u, 0u, 0u, 0u, 0x21u})
            Put16(zip, v);
        Put32(zip, crc);
        // Packed and unpacked size are equal because the entry is stored (method 0).
        Put32(zip, static_cast<uint32_t>(data.size()));
        Put32(zip, static_cast<uint32_t>(data.size()));
        Put16(zip, static_cast<uint32_t>(std::strlen(name)));
        Put16(zip, 0);
        zip.insert(zip.end(), name, name + std::strlen(name));
        zip.insert(zip.end(), data.begin(), data.end());
    }
    const uint32_t central = static_cast<uint32_t>(zip.size());
    for (size_t i = 0; i < 3; ++i) {
        const std::string data = ContentOf(kNames[i]);
        // Field offsets used by the damage cases count from here: name length at 28, extra length
        // at 30, comment length at 32.
        records.push_back(zip.size());
        Put32(zip, 0x02014B50);
        for (uint32_t v : {10u, 10u, 0u, 0u, 0u, 0x21u})
            Put16(zip, v);
        Put32(zip, static_cast<uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
        Put32(zip, static_cast<uint32_t>(data.size()));
        Put32(zip, static_cast<uint32_t>(data.size()));
        Put16(zip, static_cast<uint32_t>(std::strlen(kNames[i])));
        for (int k = 0; k < 4; ++k)
            Put16(zip, 0);
        Put32(zip, 0x20);
        Put32(zip, locals[i]);
        zip.insert(zip.end(), kNames[i], kNames[i] + std::strlen(kNames[i]));
    }
    // Must be computed before the end record is appended, or its bytes would count as directory.
    const uint32_t centralSize = static_cast<uint32_t>(zip.size()) - central;
    Put32(zip, 0x06054B50);
    for (uint32_t v : {0u, 0u, 3u, 3u})
        Put16(zip, v);
    Put32(zip, centralSize);
    Put32(zip, central);
    Put16(zip, 0);
    return zip;
}

// One way to damage the archive and what the listing must then give. `listed` also indexes the end
// of a range in kNames, so it can't exceed 3.
struct DirectoryCase {
    const char* name;
    // damages the archive (its central records at the given offsets)
    std::function<void(std::vector<uint8_t>&, const std::vector<size_t>&)> damage;
    size_t listed;   // entries listed before the end
    uint32_t endCode;
};

// Found by GoogleTest through the argument's namespace; a failure then shows the case's name.
void PrintTo(const DirectoryCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostDirectoryEnd : public ::testing::TestWithParam<DirectoryCase> {
protected:
    void SetUp() override { ASSERT_EQ(1, VfsInitialize(0)); }
    void TearDown() override { EXPECT_EQ(1, VfsFinalize()); }
};

// Damage is applied before the archive is opened, and the open must still succeed: the error has
// to come from the listing, after the intact entries.
TEST_P(HostDirectoryEnd, ListingEndsWithItsCode)
{
    const DirectoryCase& c = GetParam();
    std::vector<size_t> records;
    std::vector<uint8_t> zip = ThreeEntries(records);
    c.damage(zip, records);
    VfsMemoryFileSet("directory.zip", zip.data(), static_cast<uint32_t>(zip.size()));
    VfsHandle a = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenA(&a, 0, "directory.zip", 0, 0, 0, 0, 0, &info));
    ASSERT_EQ(1u, info.isArchive);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    std::vector<std::string> names;
    // Each member is opened, read and closed before VfsFindNext, because a ZIP member's handle
    // goes stale once the listing moves on.
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d)) {
        names.push_back(d.name);
        VfsHandle m = 0;
        VfsOpenInfo mi;
        ASSERT_EQ(1, VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &mi)) << d.name << " " << VfsGetLastError();
        // Larger than any entry (at most 304 bytes), so one read returns the whole content and
        // `got` gives its length.
        std::vector<char> data(1024);
        uint32_t got = 0;
        EXPECT_EQ(1, VfsRead(m, data.data(), static_cast<int32_t>(data.size()), &got)) << d.name;
        EXPECT_EQ(ContentOf(d.name), std::string(data.data(), got));
        EXPECT_EQ(1, VfsClose(m));
    }
    // Read straight after the find call that returned 0, before the closing calls below.
    EXPECT_EQ(c.endCode, VfsGetLastError());
    EXPECT_EQ(std::vector<std::string>(kNames, kNames + c.listed), names);
    if (f) {
        EXPECT_EQ(1, VfsFindClose(f));
    }
    EXPECT_EQ(1, VfsClose(a));
    VfsMemoryFileSet("directory.zip", nullptr, 0);
}

// The three records start at 1021, 1074 and 1127, and the file is 1204 bytes long. A name length
// of 300 in the last one would end at 1127 + 46 + 300 = 1473.
const DirectoryCase kDirectoryCases[] = {
    {"sound", [](std::vector<uint8_t>&, const std::vector<size_t>&) {}, 3, 18},
    {"last_name_past_end", [](std::vector<uint8_t>& z, const std::vector<size_t>& r) { Set16(z, r[2] + 28, 300); }, 2,
     20},
    {"second_name_past_end", [](std::vector<uint8_t>& z, const std::vector<size_t>& r) { Set16(z, r[1] + 28, 2000); },
     1, 20},
    {"last_extra_past_end", [](std::vector<uint8_t>& z, const std::vector<size_t>& r) { Set16(z, r[2] + 30, 5000); },
     2, 20},
    {"last_comment_past_end",
     [](std::vector<uint8_t>& z, const std::vector<size_t>& r) { Set16(z, r[2] + 32, 5000); }, 2, 20},
    // the end record counts two entries and the size of two records; a
    // third record follows them
    {"counted_two",
     [](std::vector<uint8_t>& z, const std::vector<size_t>& r) {
         // The end record is 22 bytes long as its comment is empty.
         const size_t end = z.size() - 22;
         // Offset 8 holds the entry count for this disk and offset 10 the total; both change so
         // that they agree.
         Set16(z, end + 8, 2);
         Set16(z, end + 10, 2);
         // Two records of 46 + 7 bytes: 1127 - 1021 = 106.
         Set32(z, end + 12, static_cast<uint32_t>(r[2] - r[0]));
     },
     2, 20},
};

// The case names become test name suffixes, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(CentralRecords, HostDirectoryEnd, ::testing::ValuesIn(kDirectoryCases),
                         [](const ::testing::TestParamInfo<DirectoryCase>& p) { return std::string(p.param.name); });

} // namespace
