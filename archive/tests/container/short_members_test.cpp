// Members whose records declare more bytes than their packed data holds: a
// packed size of 0 under a size that is not, stored data that ends at its
// packed size before the size, a size of 0xFFFFFFFF over a few bytes. No read
// below the member's size may succeed with fewer bytes than asked: the read
// that comes short fails with 20, and the archive is damaged from then on.
#include <qvarchive/vfs.h>

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Le16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void Le32(Bytes& b, uint32_t v)
{
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
}

uint32_t Crc32(const Bytes& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

uint16_t Crc16(const Bytes& data)
{
    uint16_t crc = 0;
    for (uint8_t c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// 1024 bytes of text: the member's real content.
Bytes Content()
{
    Bytes b;
    for (int i = 0; b.size() < 1024; ++i)
        b.push_back(static_cast<uint8_t>("member data, line by line\n"[i % 26]));
    return b;
}

// The content as one stored deflate block (a valid method-8 stream).
Bytes StoredDeflate(const Bytes& data)
{
    Bytes b(1, 1);
    Le16(b, static_cast<uint32_t>(data.size()));
    Le16(b, ~static_cast<uint32_t>(data.size()) & 0xFFFF);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A one-member ZIP archive whose local and central records may declare
// other packed sizes than the data has; flags go into both records.
struct ZipShape {
    uint16_t method;
    uint16_t flags;
    uint32_t localPacked;
    uint32_t centralPacked;
};

// One entry's local record (with its data) or central record; stored
// method 0 records carry the sizes given, the others too.
struct ZipRecord {
    std::string name;
    uint16_t method;
    uint16_t flags;
    uint32_t crc;
    uint32_t packed;
    uint32_t size;
    uint32_t offset;  // of the local record (central record only)
};

void LocalRecord(Bytes& z, const ZipRecord& r, const Bytes& data)
{
    Le32(z, 0x04034b50);
    Le16(z, 20);
    Le16(z, r.flags);
    Le16(z, r.method);
    Le32(z, 0x50210000);
    Le32(z, r.crc);
    Le32(z, r.packed);
    Le32(z, r.size);
    Le16(z, static_cast<uint32_t>(r.name.size()));
    Le16(z, 0);
    z.insert(z.end(), r.name.begin(), r.name.end());
    z.insert(z.end(), data.begin(), data.end());
}

void CentralRecord(Bytes& z, const ZipRecord& r)
{
    Le32(z, 0x02014b50);
    Le16(z, 20);
    Le16(z, 20);
    Le16(z, r.flags);
    Le16(z, r.method);
    Le32(z, 0x50210000);
    Le32(z, r.crc);
    Le32(z, r.packed);
    Le32(z, r.size);
    Le16(z, static_cast<uint32_t>(r.name.size()));
    for (int i = 0; i < 4; ++i)
        Le16(z, 0);
    Le32(z, 0x20);
    Le32(z, r.offset);
    z.insert(z.end(), r.name.begin(), r.name.end());
}

void EndRecord(Bytes& z, uint32_t entries, uint32_t centralAt)
{
    const uint32_t centralSize = static_cast<uint32_t>(z.size()) - centralAt;
    Le32(z, 0x06054b50);
    Le32(z, 0);
    Le16(z, entries);
    Le16(z, entries);
    Le32(z, centralSize);
    Le32(z, centralAt);
    Le16(z, 0);
}

Bytes Zip(const ZipShape& s, const Bytes& packed, const Bytes& content)
{
    const ZipRecord r{"member.bin", s.method, s.flags, Crc32(content), s.localPacked,
                      static_cast<uint32_t>(content.size()), 0};
    Bytes z;
    LocalRecord(z, r, packed);
    const uint32_t centralAt = static_cast<uint32_t>(z.size());
    ZipRecord central = r;
    central.packed = s.centralPacked;
    CentralRecord(z, central);
    EndRecord(z, 1, centralAt);
    return z;
}

// A one-member LHA archive (level-0 header) declaring `packedSize` and
// `size` over `data`; a second member "next.bin" follows, so that the bytes
// behind the data are another record's.
Bytes LhaMember(const char* method, const std::string& name, uint32_t packedSize, uint32_t size, uint16_t crc,
                const Bytes& data)
{
    Bytes h(2, 0);
    for (int i = 0; i < 5; ++i)
        h.push_back(static_cast<uint8_t>(method[i]));
    Le32(h, packedSize);
    Le32(h, size);
    Le32(h, 0x50210000);
    h.push_back(0x20);
    h.push_back(0);
    h.push_back(static_cast<uint8_t>(name.size()));
    h.insert(h.end(), name.begin(), name.end());
    Le16(h, crc);
    h[0] = static_cast<uint8_t>(h.size() - 2);
    uint8_t sum = 0;
    for (size_t i = 2; i < h.size(); ++i)
        sum = static_cast<uint8_t>(sum + h[i]);
    h[1] = sum;
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

Bytes Lha(const char* method, uint32_t packedSize, uint32_t size, const Bytes& data, const Bytes& content)
{
    Bytes a = LhaMember(method, "member.bin", packedSize, size, Crc16(content), data);
    const Bytes next(300, 'x');
    const Bytes second = LhaMember("-lh0-", "next.bin", 300, 300, Crc16(next), next);
    a.insert(a.end(), second.begin(), second.end());
    a.push_back(0);
    return a;
}

Bytes Head(const Bytes& b, size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

struct ShortCase {
    const char* name;
    const char* file;     // file name (.zip or .lzh)
    Bytes (*make)();
    uint32_t size;        // the member's size as listed
    uint32_t realBytes;   // what its data really holds of the content
};

const ShortCase kCases[] = {
    // ZIP deflated: central packed size 0 (local sizes skipped by flag 8),
    // or a local packed size of 0 that replaces the central one.
    {"ZipDeflatedCentralPacked0", "a.zip",
     [] { return Zip({8, 8, 1029, 0}, StoredDeflate(Content()), Content()); }, 1024, 0},
    {"ZipDeflatedLocalPacked0", "a.zip",
     [] { return Zip({8, 0, 0, 1029}, StoredDeflate(Content()), Content()); }, 1024, 0},
    // ZIP stored whose local sizes (skipped by flag 8) agree, whose central
    // packed size is 0 or half the data.
    {"ZipStoredCentralPacked0", "a.zip", [] { return Zip({0, 8, 1024, 0}, Content(), Content()); }, 1024, 0},
    {"ZipStoredCentralPackedHalf", "a.zip", [] { return Zip({0, 8, 1024, 512}, Content(), Content()); }, 1024,
     512},
    // LHA stored and -lh5- with a packed size of 0; stored cut at 512 of
    // 1024; stored of 63 bytes whose size says 0xFFFFFFFF.
    {"Lh0Packed0", "a.lzh", [] { return Lha("-lh0-", 0, 1024, {}, Content()); }, 1024, 0},
    {"Lh5Packed0", "a.lzh", [] { return Lha("-lh5-", 0, 1024, {}, Content()); }, 1024, 0},
    {"Lh0PackedHalf", "a.lzh", [] { return Lha("-lh0-", 512, 1024, Head(Content(), 512), Content()); }, 1024, 512},
    {"Lh0SizeAllOnes", "a.lzh", [] { return Lha("-lh0-", 63, 0xFFFFFFFFu, Head(Content(), 63), Content()); },
     0xFFFFFFFFu, 63},
};

struct ShortRead {
    const ShortCase* member;
    uint32_t chunk;
    // open options: 1 leaves the container driver out of the member's
    // identification, whose end-record search would read past the data (and
    // fail) before the first read; 0 as every caller opens members
    uint32_t openOptions;
};

void PrintTo(const ShortRead& r, std::ostream* os)
{
    *os << r.member->name << " in reads of " << r.chunk << ", open options " << r.openOptions;
}

// The library started for each test.
template <class Param>
class WithLibrary : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override { ASSERT_EQ(1, VfsInitialize(0)); }
    void TearDown() override { EXPECT_EQ(1, VfsFinalize()); }
};

class ShortMembers : public WithLibrary<ShortRead> {};

TEST_P(ShortMembers, ReadBelowTheSizeNeverSucceedsShort)
{
    const ShortCase& c = *GetParam().member;
    const uint32_t chunk = GetParam().chunk;
    qvtest::TempFolder tmp;
    const std::string path = tmp.write(c.file, c.make());
    VfsOpenInfo info{};
    VfsHandle a = 0;
    ASSERT_EQ(1, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info));
    ASSERT_EQ(1u, info.isArchive);
    VfsFindData found{};
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &found));
    EXPECT_EQ(c.size, found.size);
    VfsHandle m = 0;
    ASSERT_EQ(1, VfsOpenA(&m, a, found.name, 0, 0, 0, GetParam().openOptions, 0, &info)) << VfsGetLastError();

    // Read on until a read fails: each success gives all that was asked up
    // to the size, and the bytes are the content's.
    const Bytes content = Content();
    Bytes buf(chunk);
    uint32_t position = 0;
    bool failed = false;
    while (!failed && position < c.size) {
        uint32_t got = 0xDEAD;
        if (!VfsRead(m, buf.data(), static_cast<int32_t>(chunk), &got)) {
            failed = true;
            EXPECT_EQ(20u, VfsGetLastError()) << "at " << position;
            break;
        }
        const uint32_t expected = c.size - position < chunk ? c.size - position : chunk;
        ASSERT_EQ(expected, got) << "a read at " << position << " of " << c.size << " succeeded short";
        ASSERT_LE(position + got, c.realBytes) << "bytes past the member's data";
        EXPECT_EQ(0, std::memcmp(buf.data(), content.data() + position, got)) << "at " << position;
        position += got;
    }
    EXPECT_TRUE(failed) << "the member read to its size";
    EXPECT_LE(position, c.realBytes);
    // The archive stays damaged: later reads of the member fail too.
    uint8_t byte = 0;
    uint32_t got = 0;
    EXPECT_EQ(0, VfsSeek(m, 0, 0));
    EXPECT_EQ(0, VfsRead(m, &byte, 1, &got));
    EXPECT_EQ(20u, VfsGetLastError());
    EXPECT_EQ(1, VfsClose(m));
    EXPECT_EQ(1, VfsFindClose(f));
    EXPECT_EQ(1, VfsClose(a));
}

std::vector<ShortRead> AllReads()
{
    std::vector<ShortRead> all;
    for (const ShortCase& c : kCases)
        for (uint32_t options : {0u, 1u})
            for (uint32_t chunk : {1u, 100u, 4096u})
                all.push_back({&c, chunk, options});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Declared, ShortMembers, ::testing::ValuesIn(AllReads()),
                         [](const ::testing::TestParamInfo<ShortRead>& p) {
                             return std::string(p.param.member->name) + "_" + std::to_string(p.param.chunk) +
                                    (p.param.openOptions ? "_Unidentified" : "");
                         });

// Members whose records declare more data than lies before the central
// directory (or before the next entry's local record): the bytes the
// declared size reaches are the central and end records (or the next
// entry's), no member's data. An entry whose record and data (30 bytes and
// its packed size at least) meet the central directory is refused by the
// listing (20), as one that meets an earlier entry's; one that meets it
// only with the local record's name and extra field, or that reaches the
// next entry's record, is refused by the member open (20). Either way no
// read can take those bytes.
struct IntoCentralCase {
    const char* name;
    Bytes (*make)();
    bool listed;  // the listing delivers the entry (its open fails)
};

// The content as raw deflate of fixed Huffman codes: 3 bits of header,
// literals of 8 or 9 bits, the end code (7 zero bits) — no byte aligned
// stored block, so its data end lies inside the stream.
Bytes FixedDeflate(const Bytes& data)
{
    Bytes out;
    uint32_t buf = 0;
    int count = 0;
    auto put = [&](uint32_t v, int n) {  // v's n bits, least significant first
        buf |= v << count;
        count += n;
        while (count >= 8) {
            out.push_back(static_cast<uint8_t>(buf));
            buf >>= 8;
            count -= 8;
        }
    };
    auto reversed = [](uint32_t code, int n) {
        uint32_t r = 0;
        for (int i = 0; i < n; ++i)
            r |= ((code >> i) & 1) << (n - 1 - i);
        return r;
    };
    put(1, 1);  // last block
    put(1, 2);  // fixed codes
    for (uint8_t c : data) {
        if (c < 144)
            put(reversed(0x30 + c, 8), 8);
        else
            put(reversed(0x190 + c - 144, 9), 9);
    }
    put(0, 7);  // end of block
    if (count)
        out.push_back(static_cast<uint8_t>(buf));
    return out;
}

// The content carried on to n bytes: what a stored entry of n bytes
// declares (the data holds only its first 1024).
Bytes Declared(uint32_t n)
{
    Bytes b = Content();
    for (uint32_t i = 0; b.size() < n; ++i)
        b.push_back(b[i]);
    return b;
}

// Two stored entries; the first ("member.bin", 1024 data bytes) declares
// `declared` bytes in both records, so that its data run into the second
// entry's local record.
Bytes IntoNextEntry(uint32_t declared)
{
    const Bytes second(300, 'x');
    ZipRecord records[2] = {{"member.bin", 0, 0, Crc32(Declared(declared)), declared, declared, 0},
                            {"second.bin", 0, 0, Crc32(second), 300, 300, 0}};
    Bytes z;
    LocalRecord(z, records[0], Content());
    records[1].offset = static_cast<uint32_t>(z.size());
    LocalRecord(z, records[1], second);
    const uint32_t centralAt = static_cast<uint32_t>(z.size());
    for (const ZipRecord& r : records)
        CentralRecord(z, r);
    EndRecord(z, 2, centralAt);
    return z;
}

const IntoCentralCase kIntoCentral[] = {
    // stored: 1024 data bytes under local and central sizes of 1500 (the
    // central and end records follow at once; the name is 10 bytes)
    {"StoredPastCentralStart", [] { return Zip({0, 0, 1500, 1500}, Content(), Declared(1500)); }, false},
    // the same with a data descriptor flag: the central size alone counts
    {"StoredDescriptorPastCentralStart", [] { return Zip({0, 8, 1024, 1500}, Content(), Declared(1500)); },
     false},
    // deflated: the stream ends inside its data, the size declares 200 more
    {"DeflatedPastCentralStart",
     [] {
         const Bytes d = FixedDeflate(Content());
         return Zip({8, 0, static_cast<uint32_t>(d.size()) + 200, static_cast<uint32_t>(d.size()) + 200}, d,
                    Content());
     },
     false},
    // 5 bytes too many: short of the name's 10 bytes, so only the open,
    // which reads the local record, can tell
    {"StoredFiveBytesIntoCentral", [] { return Zip({0, 0, 1029, 1029}, Content(), Declared(1029)); }, true},
    {"DeflatedFiveBytesIntoCentral",
     [] {
         const Bytes d = FixedDeflate(Content());
         return Zip({8, 0, static_cast<uint32_t>(d.size()) + 5, static_cast<uint32_t>(d.size()) + 5}, d, Content());
     },
     true},
    // the first of two entries, 100 bytes into the second's local record
    // (listed first: the listing refuses the second only when it gets there)
    {"StoredIntoNextEntry", [] { return IntoNextEntry(1124); }, true},
};

void PrintTo(const IntoCentralCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntoCentral : public WithLibrary<IntoCentralCase> {};

TEST_P(IntoCentral, EntryIsRefusedBeforeAnyRead)
{
    const IntoCentralCase& c = GetParam();
    qvtest::TempFolder tmp;
    const std::string path = tmp.write("a.zip", c.make());
    VfsOpenInfo info{};
    VfsHandle a = 0;
    ASSERT_EQ(1, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info));
    ASSERT_EQ(1u, info.isArchive);
    VfsFindData found{};
    VfsFindHandle f = 0;
    const int listed = VfsFindFirst(&f, a, &found);
    const uint32_t listError = VfsGetLastError();
    VfsHandle m = 0;
    EXPECT_EQ(0, VfsOpenA(&m, a, "member.bin", 0, 0, 0, 0, 0, &info)) << "the entry opened";
    // refused by the open: damaged; by the listing: never listed
    EXPECT_EQ(c.listed ? 20u : 19u, VfsGetLastError());
    if (m) {
        // what a read would take: the member's bytes and no others
        Bytes buf(2000);
        uint32_t got = 0;
        for (uint32_t at = 0; VfsRead(m, buf.data(), 1, &got) && got == 1; ++at)
            ASSERT_LT(at, 1024u) << "a read took a byte past the member's data";
        EXPECT_EQ(1, VfsClose(m));
    }
    if (c.listed) {
        ASSERT_EQ(1, listed) << listError;
        EXPECT_EQ(1, VfsFindClose(f));
    } else {
        EXPECT_EQ(0, listed);
        EXPECT_EQ(20u, listError);
    }
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Declared, IntoCentral, ::testing::ValuesIn(kIntoCentral),
                         [](const ::testing::TestParamInfo<IntoCentralCase>& p) { return std::string(p.param.name); });

} // namespace
