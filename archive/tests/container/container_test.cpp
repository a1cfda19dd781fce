// ZIP, gzip and LHA archives from real producers (and a few crafted files)
// opened, listed and read through the archive interface. Oracles: the input
// files the archives were made from, the stored CRC-32/CRC-16, and the
// listings and extractions of the shared LHA archives made by lhasa.
#include <qvarchive/vfs.h>

#include "decoders/decode_counter.h"
#include "random_access.h"
#include "vfs_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

const std::string kFixtures = QV_CONTAINER_FIXTURES;

// Windows form of a fixture path (a gzip member name is derived from the
// archive name after its last backslash).
std::string Windows(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::string Fx(const std::string& name)
{
    return Windows(kFixtures + "/" + name);
}

std::string Shared(const std::string& rel)
{
    return Windows(QV_FIXTURES_DIR "/lha/" + rel);
}

bool ReadHostFile(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

std::vector<uint8_t> Bytes(const std::string& path)
{
    std::vector<uint8_t> v;
    EXPECT_TRUE(ReadHostFile(path, v)) << path;
    return v;
}

uint32_t Crc32(const std::vector<uint8_t>& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

uint16_t Crc16(const std::vector<uint8_t>& data)
{
    uint16_t crc = 0;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

class Container : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, VfsInitialize(0)); }
    void TearDown() override { EXPECT_EQ(1, VfsFinalize()); }

    // Opens an object under `parent`; 0 on failure. `lastError` gets the code.
    VfsHandle Open(const std::string& name, VfsHandle parent = 0, uint32_t flags = 0)
    {
        VfsHandle h = 0;
        const int ok = VfsOpenA(&h, parent, name.c_str(), flags, 0, 0, 0, 0, &info);
        lastError = VfsGetLastError();
        return ok ? h : 0;
    }

    VfsHandle OpenArchive(const std::string& name, VfsHandle parent = 0)
    {
        VfsHandle h = Open(name, parent);
        EXPECT_NE(0, h) << name << " error " << lastError;
        EXPECT_EQ(2u, lastError) << name;
        EXPECT_EQ(1u, info.isArchive) << name;
        return h;
    }

    std::vector<VfsFindData> List(VfsHandle archive)
    {
        std::vector<VfsFindData> all;
        VfsFindData d;
        std::memset(&d, 0, sizeof d);
        VfsFindHandle f = 0;
        if (!VfsFindFirst(&f, archive, &d)) {
            lastError = VfsGetLastError();
            return all;
        }
        do
            all.push_back(d);
        while (VfsFindNext(f, &d));
        lastError = VfsGetLastError();
        EXPECT_EQ(18u, lastError);
        EXPECT_EQ(1, VfsFindClose(f));
        return all;
    }

    std::vector<uint8_t> ReadMember(VfsHandle archive, const std::string& name)
    {
        std::vector<uint8_t> data;
        VfsHandle m = Open(name, archive);
        EXPECT_NE(0, m) << name << " error " << lastError;
        if (!m)
            return data;
        EXPECT_TRUE(qvtest::ReadSequential(m, data)) << name;
        EXPECT_EQ(1, VfsClose(m));
        return data;
    }

    VfsOpenInfo info{};
    uint32_t lastError = 0;
};

// ---------------------------------------------------------------------------
// ZIP from several producers: every entry listed with the right fields and
// read back equal to the file it was made from.

struct ZipCase {
    const char* archive;
    const char* producer;
};

// A test name from a file name (letters and digits kept).
std::string TestNameOf(std::string n)
{
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

// A test name from a case's archive name.
template <class Case>
std::string ArchiveCaseName(const ::testing::TestParamInfo<Case>& p)
{
    return TestNameOf(p.param.archive);
}

class ZipProducers : public Container, public ::testing::WithParamInterface<ZipCase> {};

// The input a member was made from, when it is one of the generated inputs.
bool SourceOf(const std::string& name, std::vector<uint8_t>& out)
{
    if (ReadHostFile(Fx("src/" + name), out))
        return true;
    const size_t slash = name.rfind('/');
    return slash != std::string::npos && ReadHostFile(Fx("src/" + name.substr(slash + 1)), out);
}

TEST_P(ZipProducers, ListsAndReadsEveryEntry)
{
    VfsHandle a = OpenArchive(Fx(GetParam().archive));
    ASSERT_NE(0, a);
    EXPECT_STREQ("PKZIP", info.typeName);
    EXPECT_EQ(1u, info.typeId);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    int entries = 0;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d), ++entries) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(13u | 16u | 0x100u, d.validMask);
        const bool folder = d.name[std::strlen(d.name) - 1] == '/';
        if (folder) {
            EXPECT_EQ(0u, d.size);
            if (d.isDirectory) {
                EXPECT_EQ(16u, d.attributes & 16u);
                EXPECT_EQ(0, Open(d.name, a));
                EXPECT_EQ(121u, lastError);
            }
            continue;
        }
        // The member opened is the entry just listed, by its name.
        VfsHandle m = Open(d.name, a);
        ASSERT_NE(0, m) << lastError;
        EXPECT_EQ(std::strstr(d.name, ".zip") || std::strstr(d.name, ".gz") || std::strstr(d.name, ".lzh") ? 2u : 1u,
                  lastError);
        uint32_t size = 0;
        ASSERT_EQ(1, VfsGetSize(m, &size));
        EXPECT_EQ(d.size, size);
        std::vector<uint8_t> data;
        ASSERT_TRUE(qvtest::ReadSequential(m, data));
        EXPECT_EQ(d.crc32, Crc32(data));
        std::vector<uint8_t> source;
        if (SourceOf(d.name, source)) {
            EXPECT_TRUE(source == data);
        }
        EXPECT_TRUE(qvtest::RandomAccessMatches(m, data, 1234u + entries, size > 1000000 ? 40 : 150));
        EXPECT_EQ(1, VfsClose(m));
    }
    EXPECT_EQ(18u, VfsGetLastError());
    EXPECT_EQ(1, VfsFindClose(f));
    EXPECT_GE(entries, 2);
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Producers, ZipProducers,
                         ::testing::Values(ZipCase{"zip_stored.zip", "zip"}, ZipCase{"py_stored.zip", "zipfile"},
                                           ZipCase{"7z_stored.zip", "7zz"}, ZipCase{"jar_stored.jar", "jar"},
                                           ZipCase{"sfx_plain.exe", "program + zip"},
                                           ZipCase{"sfx_adjusted.exe", "program + zip -A"},
                                           ZipCase{"nested.zip", "zipfile, nested"}),
                         ArchiveCaseName<ZipCase>);

TEST_F(Container, StoredSizesAroundTheWholeMemberBuffer)
{
    VfsHandle a = OpenArchive(Fx("zip_stored.zip"));
    std::map<std::string, VfsFindData> byName;
    for (const VfsFindData& d : List(a))
        byName[d.name] = d;
    EXPECT_EQ(0u, byName["empty.txt"].size);
    EXPECT_EQ(1u, byName["one.bin"].size);
    EXPECT_EQ(10485760u, byName["big10m.bin"].size);
    EXPECT_EQ(10485761u, byName["big10m1.bin"].size);
    EXPECT_EQ(10485761u, byName["big10m1.bin"].packedSize);
    EXPECT_EQ(1u, byName["dir/"].isDirectory);
    const VfsFindData& small = byName["small.txt"];
    EXPECT_EQ((uint32_t{0x5264} << 16) | 0x28C4, small.modificationTime);   // 2021-03-04 05:06:08
}

TEST_F(Container, ListingTwiceThroughOneHandleFindsNothingTheSecondTime)
{
    VfsHandle a = OpenArchive(Fx("7z_stored.zip"));
    EXPECT_EQ(3u, List(a).size());
    VfsFindData d;
    VfsFindHandle f = 0;
    EXPECT_EQ(0, VfsFindFirst(&f, a, &d));
    EXPECT_EQ(19u, VfsGetLastError());
    // A new open of the archive lists again.
    VfsHandle again = OpenArchive(Fx("7z_stored.zip"));
    EXPECT_EQ(3u, List(again).size());
}

TEST_F(Container, ZipMemberBeforeAnyListingIsNotFound)
{
    VfsHandle a = OpenArchive(Fx("7z_stored.zip"));
    EXPECT_EQ(0, Open("small.txt", a));
    EXPECT_EQ(19u, lastError);
}

TEST_F(Container, SecondOpenOfAnOpenMemberIsRefused)
{
    VfsHandle a = OpenArchive(Fx("7z_stored.zip"));
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    VfsHandle m = Open(d.name, a);
    ASSERT_NE(0, m);
    EXPECT_EQ(0, Open(d.name, a));
    EXPECT_EQ(32u, lastError);
}

TEST_F(Container, StoredSizeSmallerThanItsDataIsCorrectedWhileListing)
{
    VfsHandle a = OpenArchive(Fx("sizefix.zip"));
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(1000u, all[0].size);
    EXPECT_EQ(1000u, all[0].packedSize);
}

TEST_F(Container, DeflatedEntryOf100MiBKeepsItsRecordedSize)
{
    VfsHandle a = OpenArchive(Fx("huge.zip"));
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(104857600u + 123u, all[0].size);
}

// With sizes as recorded, the listing decodes nothing and gives each size
// as the central directory records it; a member opened right after its
// listing step still gets its whole-member decode at the open, so it reads
// the same bytes with the same exact size and the whole job (list, open,
// read) decodes no more than the normal listing's does.
struct RecordedCase {
    const char* archive;
    const char* entry;       // listed smaller than it decodes to, or null
    uint32_t recorded;
};

class SizesAsRecorded : public Container, public ::testing::WithParamInterface<RecordedCase> {
protected:
    struct Entry {
        VfsFindData listed;
        uint32_t openedSize;
        std::vector<uint8_t> data;
    };

    // Lists the archive and reads each entry right after its listing step;
    // decodedDuringListing: what the listing steps alone decoded.
    std::vector<Entry> ListAndRead(uint32_t options, uint64_t* decodedDuringListing)
    {
        std::vector<Entry> all;
        VfsHandle a = 0;
        EXPECT_EQ(1, VfsOpenA(&a, 0, Fx(GetParam().archive).c_str(), 0, 0, 0, options, 0, &info));
        *decodedDuringListing = 0;
        VfsFindData d;
        std::memset(&d, 0, sizeof d);
        VfsFindHandle f = 0;
        uint64_t before = qvtest::decodedBytes;
        for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d)) {
            *decodedDuringListing += qvtest::decodedBytes - before;
            Entry e{d, 0, {}};
            VfsHandle m = d.isDirectory ? 0 : Open(d.name, a);
            if (m) {
                EXPECT_EQ(1, VfsGetSize(m, &e.openedSize));
                EXPECT_TRUE(qvtest::ReadSequential(m, e.data)) << d.name;
                EXPECT_EQ(1, VfsClose(m));
            } else if (!d.isDirectory) {
                ADD_FAILURE() << d.name << " does not open, error " << lastError;
            }
            all.push_back(e);
            before = qvtest::decodedBytes;
        }
        EXPECT_EQ(18u, VfsGetLastError());
        if (f)
            VfsFindClose(f);
        VfsClose(a);
        return all;
    }
};

TEST_P(SizesAsRecorded, ListingDecodesNothingAndEachOpenDecodesItsEntryOnce)
{
    const RecordedCase& c = GetParam();
    uint64_t listedNormally = 0;
    uint64_t listedAsRecorded = 0;
    qvtest::decodedBytes = 0;
    const std::vector<Entry> normal = ListAndRead(0, &listedNormally);
    const uint64_t decodedNormally = qvtest::decodedBytes;
    qvtest::decodedBytes = 0;
    const std::vector<Entry> recorded = ListAndRead(VFS_OPEN_SIZES_AS_RECORDED, &listedAsRecorded);
    const uint64_t decodedAsRecorded = qvtest::decodedBytes;

    EXPECT_EQ(0u, listedAsRecorded);
    EXPECT_EQ(decodedNormally, decodedAsRecorded);
    ASSERT_EQ(normal.size(), recorded.size());
    bool sawEntry = c.entry == nullptr;
    for (size_t i = 0; i < normal.size(); ++i) {
        SCOPED_TRACE(normal[i].listed.name);
        EXPECT_STREQ(normal[i].listed.name, recorded[i].listed.name);
        EXPECT_EQ(normal[i].listed.packedSize, recorded[i].listed.packedSize);
        EXPECT_EQ(normal[i].listed.crc32, recorded[i].listed.crc32);
        if (c.entry && std::strcmp(c.entry, normal[i].listed.name) == 0) {
            sawEntry = true;
            EXPECT_EQ(c.recorded, recorded[i].listed.size);
            EXPECT_GT(normal[i].listed.size, c.recorded);
        } else {
            EXPECT_EQ(normal[i].listed.size, recorded[i].listed.size);
        }
        EXPECT_EQ(normal[i].listed.size, normal[i].openedSize);
        EXPECT_EQ(normal[i].openedSize, recorded[i].openedSize);
        EXPECT_EQ(normal[i].openedSize, recorded[i].data.size());
        EXPECT_TRUE(normal[i].data == recorded[i].data);
        std::vector<uint8_t> src;
        if (SourceOf(normal[i].listed.name, src)) {
            EXPECT_TRUE(src == recorded[i].data);
        }
    }
    EXPECT_TRUE(sawEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, SizesAsRecorded,
    ::testing::Values(RecordedCase{"zip_deflated.zip", nullptr, 0}, RecordedCase{"7z_deflate64.zip", nullptr, 0},
                      RecordedCase{"deflated_10m.zip", nullptr, 0}, RecordedCase{"zip_stored.zip", nullptr, 0},
                      RecordedCase{"sizefix.zip", nullptr, 0},
                      RecordedCase{"deflated_sizefix.zip", "sizefix_short.bin", 600}),
    ArchiveCaseName<RecordedCase>);

// Implode and unshrink entries too: same sizes and bytes either way.
TEST_F(Container, LegacyMethodsReadTheSameWithSizesAsRecorded)
{
    for (const char* name : {"implode-8k-3trees.zip", "shrink.zip"}) {
        SCOPED_TRACE(name);
        std::vector<std::vector<uint8_t>> got[2];
        std::vector<uint32_t> sizes[2];
        const uint32_t options[2] = {0, VFS_OPEN_SIZES_AS_RECORDED};
        for (int k = 0; k < 2; ++k) {
            VfsHandle a = 0;
            ASSERT_EQ(1, VfsOpenA(&a, 0, Windows(QV_FIXTURES_DIR "/zip-legacy/" + std::string(name)).c_str(), 0, 0,
                                  0, options[k], 0, &info));
            VfsFindData d;
            VfsFindHandle f = 0;
            for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d)) {
                if (d.isDirectory)
                    continue;
                got[k].push_back(ReadMember(a, d.name));
                sizes[k].push_back(d.size);
            }
            VfsFindClose(f);
            VfsClose(a);
        }
        EXPECT_FALSE(got[0].empty());
        EXPECT_TRUE(got[0] == got[1]);
        EXPECT_EQ(sizes[0], sizes[1]);
    }
}

TEST_F(Container, ProducerFieldsOfCompressedEntries)
{
    // Listed with the sizes and CRCs of their inputs (read by the decoders).
    for (const char* name : {"zip_deflated.zip", "7z_deflate64.zip", "py_deflated.zip"}) {
        VfsHandle a = OpenArchive(Fx(name));
        auto all = List(a);
        EXPECT_FALSE(all.empty()) << name;
        for (const VfsFindData& d : all) {
            std::vector<uint8_t> src;
            ASSERT_TRUE(SourceOf(d.name, src)) << d.name;
            EXPECT_EQ(src.size(), d.size) << name << " " << d.name;
            EXPECT_EQ(Crc32(src), d.crc32) << name << " " << d.name;
            EXPECT_LT(d.packedSize, d.size + 64) << name << " " << d.name;
        }
    }
}

TEST_F(Container, EncryptedMemberIsListedButDoesNotOpen)
{
    VfsHandle a = OpenArchive(Fx("encrypted.zip"));
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    EXPECT_STREQ("small.txt", d.name);
    EXPECT_EQ(100u, d.size);
    EXPECT_EQ(100u, d.packedSize);   // the 12-byte encryption header is not data
    EXPECT_EQ(0, Open("small.txt", a));
    EXPECT_EQ(23u, lastError);
}

TEST_F(Container, UnsupportedMethodIsListedAndOnlyItsOpenFails)
{
    VfsHandle a = OpenArchive(Fx("7z_bzip2.zip"));
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    EXPECT_STREQ("dir/inner.txt", d.name);
    EXPECT_EQ(5000u, d.size);
    EXPECT_EQ(0, Open("dir/inner.txt", a));
    EXPECT_EQ(20u, lastError);
    // the archive itself is sound
    uint32_t size = 0;
    EXPECT_EQ(1, VfsSeek(a, 0, 0));
    EXPECT_EQ(1, VfsGetSize(a, &size));
}

// ---------------------------------------------------------------------------
// Handles kept too long: a member or listing of a closed archive, or a ZIP
// member after the listing moved on, fails with 21 and never reaches what
// took its place; it can still be closed.

class StaleHandles : public Container {
protected:
    // The first entry of a ZIP archive, listed and opened.
    void OpenFirst(const char* file, VfsHandle* archive, VfsFindHandle* find, VfsHandle* member, VfsFindData* d)
    {
        *archive = OpenArchive(Fx(file));
        ASSERT_EQ(1, VfsFindFirst(find, *archive, d));
        *member = Open(d->name, *archive);
        ASSERT_NE(0, *member) << lastError;
    }

    void ExpectStale(VfsHandle member)
    {
        uint8_t b[16];
        uint32_t got = 0, at = 0;
        EXPECT_EQ(0, VfsRead(member, b, sizeof b, &got));
        EXPECT_EQ(21u, VfsGetLastError());
        EXPECT_EQ(0, VfsSeek(member, 0, VFS_SEEK_SET));
        EXPECT_EQ(21u, VfsGetLastError());
        EXPECT_EQ(0, VfsTell(member, &at));
        EXPECT_EQ(21u, VfsGetLastError());
        EXPECT_EQ(0, VfsGetSize(member, &at));
        EXPECT_EQ(21u, VfsGetLastError());
    }
};

TEST_F(StaleHandles, MemberAndListingOfAClosedArchive)
{
    VfsHandle a = 0, m = 0, b = 0, n = 0;
    VfsFindHandle fa = 0, fb = 0;
    VfsFindData da, db;
    OpenFirst("zip_deflated.zip", &a, &fa, &m, &da);
    EXPECT_EQ(1, VfsClose(a));
    OpenFirst("py_stored.zip", &b, &fb, &n, &db);
    ExpectStale(m);
    EXPECT_EQ(0, VfsFindNext(fa, &da));
    EXPECT_EQ(21u, VfsGetLastError());
    // the handles that took the slots work, also after the stale ones closed
    EXPECT_EQ(1, VfsClose(m));
    EXPECT_EQ(1, VfsFindClose(fa));
    std::vector<uint8_t> data;
    EXPECT_TRUE(qvtest::ReadSequential(n, data));
    EXPECT_EQ(db.crc32, Crc32(data));
    EXPECT_EQ(1, VfsFindNext(fb, &db));
    EXPECT_EQ(1, VfsClose(n));
    EXPECT_EQ(1, VfsFindClose(fb));
    EXPECT_EQ(1, VfsClose(b));
}

TEST_F(StaleHandles, ZipMemberAfterTheListingMovedOn)
{
    VfsHandle a = 0, m = 0;
    VfsFindHandle f = 0;
    VfsFindData d;
    OpenFirst("zip_deflated.zip", &a, &f, &m, &d);
    ASSERT_EQ(1, VfsFindNext(f, &d));
    ExpectStale(m);
    EXPECT_EQ(1, VfsClose(m));
    VfsHandle next = Open(d.name, a);
    ASSERT_NE(0, next) << lastError;
    std::vector<uint8_t> data;
    EXPECT_TRUE(qvtest::ReadSequential(next, data));
    EXPECT_EQ(d.crc32, Crc32(data));
    EXPECT_EQ(1, VfsClose(next));
    EXPECT_EQ(1, VfsFindClose(f));
    EXPECT_EQ(1, VfsClose(a));
}

TEST_F(StaleHandles, LhaMemberOfAClosedArchiveDoesNotReadTheNextOne)
{
    VfsHandle a = OpenArchive(Fx("trail_1.lzh"));
    VfsHandle m = Open("first.txt", a);
    ASSERT_NE(0, m) << lastError;
    EXPECT_EQ(1, VfsClose(a));
    VfsHandle b = OpenArchive(Fx("trail_21.lzh"));
    VfsHandle n = Open("second.txt", b);
    ASSERT_NE(0, n) << lastError;
    ExpectStale(m);
    EXPECT_EQ(1, VfsClose(m));
    std::vector<uint8_t> data;
    EXPECT_TRUE(qvtest::ReadSequential(n, data));
    EXPECT_EQ("second", std::string(data.begin(), data.end()));
    EXPECT_EQ(1, VfsClose(n));
    EXPECT_EQ(1, VfsClose(b));
}

// An entry whose local header is damaged is listed like the others and
// fails its own open; the entries after it are listed and read.
TEST_F(Container, DamagedLocalHeaderFailsOnlyItsEntry)
{
    VfsHandle a = OpenArchive(Fx("badlocal.zip"));
    VfsFindData d;
    VfsFindHandle f = 0;
    std::vector<std::string> names;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d)) {
        names.push_back(d.name);
        VfsHandle m = Open(d.name, a);
        if (names.size() == 2) {
            EXPECT_EQ(0, m);
            EXPECT_EQ(20u, lastError);
            continue;
        }
        ASSERT_NE(0, m) << d.name << " " << lastError;
        std::vector<uint8_t> data;
        EXPECT_TRUE(qvtest::ReadSequential(m, data)) << d.name;
        EXPECT_EQ(d.crc32, Crc32(data)) << d.name;
        EXPECT_EQ(1, VfsClose(m));
    }
    EXPECT_EQ(18u, VfsGetLastError());
    EXPECT_EQ((std::vector<std::string>{"one.txt", "two.txt", "three.bin"}), names);
    EXPECT_EQ(1, VfsFindClose(f));
}

TEST_F(Container, StoredMemberWithDataDescriptorDoesNotOpen)
{
    VfsHandle a = OpenArchive(Fx("descriptor.zip"));
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(150u, all[0].size);
    EXPECT_EQ(0, Open("streamed.txt", a));
    EXPECT_EQ(20u, lastError);
}

TEST_F(Container, WritingInsideAnArchiveIsNotSupported)
{
    VfsHandle a = OpenArchive(Fx("7z_stored.zip"));
    List(a);
    for (uint32_t flags : {uint32_t{VFS_OPEN_CREATE}, uint32_t{VFS_OPEN_WRITE}, uint32_t{VFS_OPEN_READWRITE}}) {
        EXPECT_EQ(0, Open("new.txt", a, flags)) << flags;
        EXPECT_EQ(41u, lastError) << flags;
    }
}

TEST_F(Container, LongNameIsCutTo259Bytes)
{
    VfsHandle a = OpenArchive(Fx("py_stored.zip"));
    bool seen = false;
    for (const VfsFindData& d : List(a))
        if (d.name[0] == 'L') {
            EXPECT_EQ(std::string(259, 'L'), d.name);
            seen = true;
        }
    EXPECT_TRUE(seen);
}

TEST_F(Container, NestedArchivesAreRecognisedListedAndRead)
{
    VfsHandle outer = OpenArchive(Fx("nested.zip"));
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, outer, &d));
    ASSERT_STREQ("inner.zip", d.name);
    VfsHandle inner = OpenArchive("inner.zip", outer);
    ASSERT_NE(0, inner);
    char path[VFS_PATH_SIZE];
    ASSERT_EQ(1, VfsGetFullPath(inner, path));
    EXPECT_NE(nullptr, std::strstr(path, "nested.zip\\inner.zip"));
    auto members = List(inner);
    ASSERT_EQ(2u, members.size());
    EXPECT_TRUE(ReadMember(inner, "mid.bin") == Bytes(Fx("src/mid.bin")));
    VfsHandle m = Open("mid.bin", inner);
    ASSERT_NE(0, m);
    std::vector<uint8_t> data;
    ASSERT_TRUE(qvtest::ReadSequential(m, data));
    EXPECT_TRUE(qvtest::RandomAccessMatches(m, data, 99));
    EXPECT_EQ(1, VfsClose(m));
    EXPECT_EQ(1, VfsClose(inner));

    // The next entries: a gzip file in a folder and an LHA archive.
    ASSERT_EQ(1, VfsFindNext(f, &d));
    ASSERT_STREQ("deep/stored.gz", d.name);
    VfsHandle gz = OpenArchive("deep/stored.gz", outer);
    auto gzMembers = List(gz);
    ASSERT_EQ(1u, gzMembers.size());
    EXPECT_STREQ("stored.bin", gzMembers[0].name);
    EXPECT_TRUE(ReadMember(gz, "stored.bin") == Bytes(Fx("src/mid.bin")));
    EXPECT_EQ(1, VfsClose(gz));

    ASSERT_EQ(1, VfsFindNext(f, &d));
    ASSERT_STREQ("lh0.lzh", d.name);
    VfsHandle lha = OpenArchive("lh0.lzh", outer);
    EXPECT_STREQ("LHA", info.typeName);
    auto lhaMembers = List(lha);
    ASSERT_EQ(1u, lhaMembers.size());
    std::vector<uint8_t> lhaData = ReadMember(lha, lhaMembers[0].name);
    EXPECT_EQ(lhaMembers[0].crc16, Crc16(lhaData));
    EXPECT_EQ(1, VfsClose(lha));
    EXPECT_EQ(1, VfsFindClose(f));
}

TEST_F(Container, MemberOfAClosedArchiveIsNoLongerServed)
{
    VfsHandle a = OpenArchive(Fx("7z_stored.zip"));
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    VfsHandle m = Open(d.name, a);
    ASSERT_NE(0, m);
    ASSERT_EQ(1, VfsClose(a));
    char buf[16];
    uint32_t n = 0;
    EXPECT_EQ(0, VfsRead(m, buf, sizeof buf, &n));
    EXPECT_EQ(0, VfsFindNext(f, &d));
}

TEST_F(Container, MemberSeekAndTellLimits)
{
    VfsHandle a = OpenArchive(Fx("zip_stored.zip"));
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    ASSERT_STREQ("empty.txt", d.name);
    VfsHandle m = Open(d.name, a);
    ASSERT_NE(0, m);
    uint32_t pos = 0, n = 7;
    char buf[8];
    EXPECT_EQ(0, VfsSeek(m, 0, 0));
    EXPECT_EQ(121u, VfsGetLastError());
    EXPECT_EQ(0, VfsTell(m, &pos));
    EXPECT_EQ(121u, VfsGetLastError());
    EXPECT_EQ(1, VfsRead(m, buf, sizeof buf, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(1, VfsClose(m));

    ASSERT_EQ(1, VfsFindNext(f, &d));
    ASSERT_STREQ("one.bin", d.name);
    m = Open(d.name, a);
    ASSERT_NE(0, m);
    EXPECT_EQ(1, VfsSeek(m, 1, 0));
    EXPECT_EQ(1, VfsRead(m, buf, sizeof buf, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, VfsSeek(m, 2, 0));
    EXPECT_EQ(22u, VfsGetLastError());
    EXPECT_EQ(0, VfsSeek(m, -2, 2));
    EXPECT_EQ(22u, VfsGetLastError());
    EXPECT_EQ(0, VfsSeek(m, 0, 3));
    EXPECT_EQ(24u, VfsGetLastError());
    EXPECT_EQ(1, VfsTell(m, &pos));
    EXPECT_EQ(1u, pos);
}

// ---------------------------------------------------------------------------
// ZIP identification limits.

struct ZipShape {
    const char* file;
    uint32_t memberSize;   // 0xFFFFFFFF: not a ZIP archive
};

class ZipShapes : public Container, public ::testing::WithParamInterface<ZipShape> {};

TEST_P(ZipShapes, RecognisedOnlyWithAFindableEndRecord)
{
    VfsHandle a = Open(Fx(GetParam().file));
    ASSERT_NE(0, a);
    if (GetParam().memberSize == 0xFFFFFFFFu) {
        EXPECT_EQ(1u, lastError);
        EXPECT_STREQ("None", info.typeName);
        return;
    }
    ASSERT_EQ(2u, lastError);
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(GetParam().memberSize, all[0].size);
    std::vector<uint8_t> data = ReadMember(a, all[0].name);
    EXPECT_EQ(GetParam().memberSize, data.size());
    EXPECT_EQ(all[0].crc32, Crc32(data));
}

INSTANTIATE_TEST_SUITE_P(Crafted, ZipShapes,
                         ::testing::Values(ZipShape{"size99.zip", 0xFFFFFFFFu}, ZipShape{"size100.zip", 0},
                                           ZipShape{"comment65535.zip", 7},
                                           ZipShape{"boundary_16381.zip", 16384 + 16381 - 78},
                                           ZipShape{"boundary_16382.zip", 16384 + 16382 - 78},
                                           ZipShape{"boundary_16383.zip", 16384 + 16383 - 78},
                                           ZipShape{"multidisk.zip", 0xFFFFFFFFu},
                                           ZipShape{"nomembers.zip", 0xFFFFFFFFu},
                                           ZipShape{"cutend.zip", 0xFFFFFFFFu}));

// ---------------------------------------------------------------------------
// Compressed ZIP members (Deflate, Deflate64): read right after listing (from
// the whole-member buffer), then again after a reopen, decoded through the
// restart points, sequentially and at random positions.

class DeflatedZip : public Container, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeflatedZip, ReadsEqualTheirInputs)
{
    VfsHandle a = OpenArchive(Fx(GetParam()));
    VfsFindData d;
    VfsFindHandle f = 0;
    int entries = 0;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d), ++entries) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> src;
        ASSERT_TRUE(SourceOf(d.name, src));
        ASSERT_EQ(src.size(), d.size);
        for (int pass = 0; pass < 2; ++pass) {
            VfsHandle m = Open(d.name, a);
            ASSERT_NE(0, m) << lastError;
            std::vector<uint8_t> data;
            ASSERT_TRUE(qvtest::ReadSequential(m, data, pass ? 65536 : 10240));
            EXPECT_TRUE(src == data) << "pass " << pass;
            EXPECT_EQ(d.crc32, Crc32(data));
            if (pass == 1) {
                EXPECT_TRUE(qvtest::RandomAccessMatches(m, src, 77u + entries, src.size() > 2000000 ? 30 : 120));
            }
            EXPECT_EQ(1, VfsClose(m));
        }
    }
    EXPECT_EQ(18u, VfsGetLastError());
    EXPECT_GE(entries, 1);
}

INSTANTIATE_TEST_SUITE_P(Producers, DeflatedZip,
                         ::testing::Values("zip_deflated.zip", "py_deflated.zip", "7z_deflate64.zip",
                                           "deflated_big.zip", "deflated_10m.zip"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string n = p.param;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST_F(Container, BackwardReadOfALargeMemberRestartsNearThePosition)
{
    // The member is opened without the listing's buffer (second open), read
    // to its end, then read near its start and end again.
    VfsHandle a = OpenArchive(Fx("deflated_big.zip"));
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    ASSERT_STREQ("text12m.txt", d.name);
    VfsHandle m = Open(d.name, a);
    ASSERT_EQ(1, VfsClose(m));
    m = Open(d.name, a);
    ASSERT_NE(0, m);
    const std::vector<uint8_t> src = Bytes(Fx("src/text12m.txt"));
    std::vector<uint8_t> buf(100);
    uint32_t n = 0;
    for (uint32_t at : {0u, static_cast<uint32_t>(src.size()) - 100u, 5000000u, 100u,
                        static_cast<uint32_t>(src.size()) - 100u, 11000000u}) {
        ASSERT_EQ(1, VfsSeek(m, static_cast<int32_t>(at), 0));
        ASSERT_EQ(1, VfsRead(m, buf.data(), 100, &n)) << at << " error " << VfsGetLastError();
        ASSERT_EQ(100u, n);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.begin() + at)) << at;
    }
}

TEST_F(Container, ListingPassStopsAtTheDecodingLimit)
{
    // Recorded as 1000 bytes but decoding to 101 MiB: the pass treats the
    // output past 100 MiB as a decoding error, so the archive is damaged.
    VfsHandle a = OpenArchive(Fx("huge_small.zip"));
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(1000u, all[0].size);
    VfsHandle m = Open(all[0].name, a);
    ASSERT_NE(0, m);
    char buf[16];
    uint32_t n = 0;
    EXPECT_EQ(0, VfsRead(m, buf, sizeof buf, &n));
    EXPECT_EQ(20u, VfsGetLastError());
}

// ---------------------------------------------------------------------------
// Listing limits: every entry of a valid archive is listed and reads right,
// whatever its number of deflate blocks, the number of entries or the zip64
// records; entries that share their data are refused.

struct WholeListing {
    const char* archive;
    size_t entries;
};

class EveryEntryListed : public Container, public ::testing::WithParamInterface<WholeListing> {};

TEST_P(EveryEntryListed, ListedAndReadEqualToTheirInputs)
{
    VfsHandle a = OpenArchive(Fx(GetParam().archive));
    ASSERT_NE(0, a);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    size_t entries = 0;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d), ++entries) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> source;
        ASSERT_TRUE(SourceOf(d.name, source));
        EXPECT_EQ(source.size(), d.size);
        VfsHandle m = Open(d.name, a);
        ASSERT_NE(0, m) << lastError;
        std::vector<uint8_t> data;
        ASSERT_TRUE(qvtest::ReadSequential(m, data));
        EXPECT_TRUE(source == data);
        EXPECT_EQ(d.crc32, Crc32(data));
        EXPECT_EQ(1, VfsClose(m));
    }
    EXPECT_EQ(18u, VfsGetLastError()) << "listing ended after " << entries << " entries";
    EXPECT_EQ(GetParam().entries, entries);
    if (f) {
        EXPECT_EQ(1, VfsFindClose(f));
    }
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Archives, EveryEntryListed,
                         ::testing::Values(WholeListing{"sync_flush.zip", 3},   // 1.12 million blocks in one
                                           WholeListing{"zip64_forced.zip", 4},
                                           WholeListing{"zip64_forced_stored.zip", 3},
                                           WholeListing{"central_reversed.zip", 6}),
                         ArchiveCaseName<WholeListing>);

// ---------------------------------------------------------------------------
// Entries of 4 GiB and more beside small ones (zip64/, made by
// make_zip64.py): big.bin, zeros deflated, with its zip64 values written as
// Python's zipfile writes them, then varied. An entry whose sizes do not fit
// in 32 bits is listed with what its record gives (its 32-bit fields as they
// stand, its packed size from the zip64 field where that fits) and refused
// when opened; the archive stays usable and every other entry is listed and
// reads right, with the sizes as recorded and without.

struct BigEntry {
    const char* archive;
    uint32_t listedSize;
    bool packedFromField;  // big.bin's packed size is its zip64 one (else the 32-bit marker)
    uint32_t openCode;     // 0: big.bin opens and reads zeros; else its open fails so
    const char* alsoRefused = nullptr;  // another entry whose open fails (its offset marked)
    uint32_t alsoRefusedCode = VFS_E_NOT_SUPPORTED;  // so (41: its offset past 4 GiB)
};

void PrintTo(const BigEntry& c, std::ostream* os)
{
    *os << c.archive;
}

class BigEntries : public Container, public ::testing::WithParamInterface<std::tuple<BigEntry, uint32_t>> {};

TEST_P(BigEntries, ListedWithTheOthersWhichReadRight)
{
    const BigEntry& c = std::get<0>(GetParam());
    const uint32_t options = std::get<1>(GetParam());
    const std::string path = Fx(std::string("zip64/") + c.archive);
    std::vector<uint8_t> file;
    ASSERT_TRUE(ReadHostFile(path, file)) << path;
    VfsHandle a = 0;
    ASSERT_EQ(1, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, options, 0, &info)) << VfsGetLastError();
    ASSERT_EQ(1u, info.isArchive);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    std::vector<std::string> names;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d)) {
        names.push_back(d.name);
        SCOPED_TRACE(d.name);
        VfsHandle m = 0;
        const int opened = VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info);
        if (names.back() == "big.bin") {
            EXPECT_EQ(c.listedSize, d.size);
            if (c.packedFromField)
                EXPECT_LT(d.packedSize, file.size());
            else
                EXPECT_EQ(0xFFFFFFFFu, d.packedSize);
            if (c.openCode) {
                EXPECT_EQ(0, opened);
                EXPECT_EQ(c.openCode, VfsGetLastError());
                continue;
            }
            ASSERT_EQ(1, opened) << VfsGetLastError();
            std::vector<uint8_t> head(65536, 0xCC);
            uint32_t got = 0;
            EXPECT_EQ(1, VfsRead(m, head.data(), static_cast<int32_t>(head.size()), &got)) << VfsGetLastError();
            EXPECT_EQ(head.size(), got);
            EXPECT_TRUE(head == std::vector<uint8_t>(head.size(), 0));
            EXPECT_EQ(1, VfsClose(m));
            continue;
        }
        if (c.alsoRefused && names.back() == c.alsoRefused) {
            EXPECT_EQ(0, opened);
            EXPECT_EQ(c.alsoRefusedCode, VfsGetLastError());
            continue;
        }
        std::vector<uint8_t> source, data;
        ASSERT_TRUE(ReadHostFile(Fx("zip64/src/" + names.back()), source));
        EXPECT_EQ(source.size(), d.size);
        ASSERT_EQ(1, opened) << VfsGetLastError();
        ASSERT_TRUE(qvtest::ReadSequential(m, data));
        EXPECT_TRUE(source == data);
        EXPECT_EQ(d.crc32, Crc32(data));
        EXPECT_EQ(1, VfsClose(m));
    }
    EXPECT_EQ(18u, VfsGetLastError()) << "listing ended after " << names.size() << " entries";
    EXPECT_EQ((std::vector<std::string>{"before.txt", "big.bin", "after1.txt", "after2.bin"}), names);
    if (f) {
        EXPECT_EQ(1, VfsFindClose(f));
    }
    EXPECT_EQ(1, VfsClose(a));
}

const BigEntry kBigEntries[] = {
    {"zip64_5g.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED},
    {"zip64_4g_plus1.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED},
    {"zip64_4g.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED},
    {"zip64_4g_less1.zip", 0xFFFFFFFFu, true, 0},          // the largest size a member can have
    {"zip64_3g_size_only.zip", 3u << 30, true, 0},         // only the size marked, and it fits
    {"zip64_3g_packed_only.zip", 3u << 30, true, 0},       // only the packed size marked
    {"zip64_3g_unmarked_field.zip", 3u << 30, true, 0},    // a zip64 field, nothing marked: not used
    {"zip64_5g_empty_field.zip", 0xFFFFFFFFu, false, VFS_E_DAMAGED_ARCHIVE},  // both marked, field empty
    {"zip64_5g_offset_beyond.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED, "after1.txt"},
    {"zip64_5g_size_only.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED},
    {"zip64_5g_cut_short.zip", 0xFFFFFFFFu, false, VFS_E_DAMAGED_ARCHIVE},  // no packed size in the field
    {"zip64_5g_disk_start.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED},
    {"zip64_5g_offset_too.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED},   // after1.txt's offset in its field
    {"zip64_5g_other_field_first.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED},
    // values marked with no zip64 field to give them: listed as they stand,
    // refused alone as damaged (as a field cut short)
    {"zip64_5g_no_field.zip", 0xFFFFFFFFu, false, VFS_E_DAMAGED_ARCHIVE},
    {"zip64_3g_packed_only_no_field.zip", 3u << 30, false, VFS_E_DAMAGED_ARCHIVE},
    {"zip64_3g_size_only_no_field.zip", 0xFFFFFFFFu, true, VFS_E_DAMAGED_ARCHIVE},
    {"zip64_5g_field_past_end.zip", 0xFFFFFFFFu, false, VFS_E_DAMAGED_ARCHIVE},
    {"zip64_5g_other_field_only.zip", 0xFFFFFFFFu, false, VFS_E_DAMAGED_ARCHIVE},
    {"zip64_5g_offset_no_field.zip", 0xFFFFFFFFu, true, VFS_E_NOT_SUPPORTED, "after1.txt", VFS_E_DAMAGED_ARCHIVE},
};

INSTANTIATE_TEST_SUITE_P(Zip64, BigEntries,
                         ::testing::Combine(::testing::ValuesIn(kBigEntries),
                                            ::testing::Values(0u, static_cast<uint32_t>(VFS_OPEN_SIZES_AS_RECORDED))),
                         [](const ::testing::TestParamInfo<std::tuple<BigEntry, uint32_t>>& p) {
                             return TestNameOf(std::get<0>(p.param).archive) +
                                    (std::get<1>(p.param) ? "_as_recorded" : "");
                         });

// The 70,000 entries of entries_70000.zip are listed whatever its end
// records count: a count below what the directory holds (kept in 16 bits, or
// the 0xFFFF marker of a zip64 record not found) does not end the listing
// early (18 after the last entry); one above it lists no more, and the
// listing ends with 20 where the entry it counts is not there.
struct EndRecordCase {
    const char* archive;
    uint32_t endCode;
    uint32_t entries = 70000;  // listed before the end
};

class SeventyThousandEntries : public Container, public ::testing::WithParamInterface<EndRecordCase> {};

TEST_P(SeventyThousandEntries, AreAllListed)
{
    const EndRecordCase& c = GetParam();
    VfsHandle a = OpenArchive(Fx(c.archive));
    ASSERT_NE(0, a);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    uint32_t entries = 0;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d), ++entries) {
        char name[32];
        std::snprintf(name, sizeof name, "e/%05u.txt", entries);
        ASSERT_STREQ(name, d.name);
        if (entries % 6999 == 0 || entries == 69999) {
            char text[32];
            std::snprintf(text, sizeof text, "entry %u\n", entries);
            VfsHandle m = Open(name, a);
            ASSERT_NE(0, m) << lastError;
            std::vector<uint8_t> data;
            ASSERT_TRUE(qvtest::ReadSequential(m, data));
            EXPECT_EQ(std::string(text), std::string(data.begin(), data.end()));
            EXPECT_EQ(1, VfsClose(m));
        }
    }
    EXPECT_EQ(c.endCode, VfsGetLastError());
    EXPECT_EQ(c.entries, entries);
    if (f) {
        EXPECT_EQ(1, VfsFindClose(f));
    }
    // a second listing of the same archive object finds nothing (19), or
    // says again that the directory is short
    std::memset(&d, 0, sizeof d);
    EXPECT_EQ(0, VfsFindFirst(&f, a, &d));
    EXPECT_EQ(c.endCode == 18u ? 19u : c.endCode, VfsGetLastError());
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(EndRecords, SeventyThousandEntries,
                         ::testing::Values(EndRecordCase{"entries_70000.zip", 18},
                                           EndRecordCase{"entries_70000_zip64_count_4464.zip", 18},
                                           EndRecordCase{"entries_70000_locator_damaged.zip", 18},
                                           EndRecordCase{"entries_70000_classic_count_4464.zip", 18},
                                           EndRecordCase{"entries_70000_zip64_count_70001.zip", 20},
                                           // the last record's name runs past the file's end
                                           EndRecordCase{"entries_70000_last_name_past_end.zip", 20, 69999}),
                         [](const ::testing::TestParamInfo<EndRecordCase>& p) { return TestNameOf(p.param.archive); });

// A listing that stops short of what the end record counts (a central
// record that the file cuts short), or that leaves a central record behind
// the counted ones, ends with 20, never 18: the entries before it are listed
// and read as usual.
struct DamagedDirectoryCase {
    const char* archive;
    std::vector<std::string> listed;
    uint32_t endCode;
};

void PrintTo(const DamagedDirectoryCase& c, std::ostream* os)
{
    *os << c.archive;
}

class DamagedDirectories : public Container, public ::testing::WithParamInterface<DamagedDirectoryCase> {};

TEST_P(DamagedDirectories, EndTheListingWithItsCode)
{
    const DamagedDirectoryCase& c = GetParam();
    VfsHandle a = OpenArchive(Fx(c.archive));
    ASSERT_NE(0, a);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    std::vector<std::string> names;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d)) {
        names.push_back(d.name);
        VfsHandle m = Open(d.name, a);
        ASSERT_NE(0, m) << d.name << " error " << lastError;
        std::vector<uint8_t> data;
        EXPECT_TRUE(qvtest::ReadSequential(m, data)) << d.name;
        EXPECT_EQ(d.size, data.size()) << d.name;
        EXPECT_EQ(d.crc32, Crc32(data)) << d.name;
        EXPECT_EQ(1, VfsClose(m));
    }
    EXPECT_EQ(c.endCode, VfsGetLastError());
    EXPECT_EQ(c.listed, names);
    if (f) {
        EXPECT_EQ(1, VfsFindClose(f));
    }
    EXPECT_EQ(1, VfsClose(a));
}

const DamagedDirectoryCase kDamagedDirectories[] = {
    {"three_entries.zip", {"one.txt", "two.txt", "three.txt"}, 18},
    {"three_entries_last_name_past_end.zip", {"one.txt", "two.txt"}, 20},
    {"three_entries_second_name_past_end.zip", {"one.txt"}, 20},
    {"three_entries_last_extra_past_end.zip", {"one.txt", "two.txt"}, 20},
    {"three_entries_last_comment_past_end.zip", {"one.txt", "two.txt"}, 20},
    {"three_entries_counted_two.zip", {"one.txt", "two.txt"}, 20},
};

INSTANTIATE_TEST_SUITE_P(CentralRecords, DamagedDirectories, ::testing::ValuesIn(kDamagedDirectories),
                         [](const ::testing::TestParamInfo<DamagedDirectoryCase>& p) {
                             return TestNameOf(p.param.archive);
                         });

// The listing passes of one archive decode at most 1 GiB in all: the
// entries behind that are listed as recorded (as those of 100 MiB and more),
// not decoded, and still read.
TEST_F(Container, ListingDecodesAtMostItsBudgetPerArchive)
{
    VfsHandle a = OpenArchive(Fx("listing_budget.zip"));
    ASSERT_NE(0, a);
    auto all = List(a);
    ASSERT_EQ(12u, all.size());
    EXPECT_STREQ("budget_last.bin", all[11].name);
    EXPECT_EQ(1000u, all[11].size);   // it decodes to 1 MiB
    EXPECT_EQ(1, VfsClose(a));
    a = OpenArchive(Fx("listing_budget.zip"));
    ASSERT_NE(0, a);
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    while (std::strcmp(d.name, "budget_last.bin") != 0)
        ASSERT_EQ(1, VfsFindNext(f, &d)) << VfsGetLastError();
    EXPECT_TRUE(Bytes(Fx("src/budget_last.bin")) == ReadMember(a, d.name));
    EXPECT_EQ(1, VfsFindClose(f));
    EXPECT_EQ(1, VfsClose(a));
}

// Whether an archive's decoding budget has run out is told per archive:
// not before listing_budget.zip is listed, once its listing passes have
// decoded 1 GiB, never for a small archive listed whole; a handle that is
// no open archive gives 21.
TEST_F(Container, DecodeBudgetSpentIsToldPerArchive)
{
    VfsHandle a = OpenArchive(Fx("listing_budget.zip"));
    ASSERT_NE(0, a);
    int spent = -1;
    ASSERT_EQ(1, VfsDecodeBudgetSpent(a, &spent));
    EXPECT_EQ(0, spent);
    List(a);
    ASSERT_EQ(1, VfsDecodeBudgetSpent(a, &spent));
    EXPECT_EQ(1, spent);
    VfsHandle small = OpenArchive(Fx("three_entries.zip"));
    ASSERT_NE(0, small);
    List(small);
    ASSERT_EQ(1, VfsDecodeBudgetSpent(small, &spent));
    EXPECT_EQ(0, spent);
    EXPECT_EQ(1, VfsClose(small));
    EXPECT_EQ(1, VfsClose(a));
    EXPECT_EQ(0, VfsDecodeBudgetSpent(a, &spent));
    EXPECT_EQ(21u, VfsGetLastError());
}

// An archive's decoding budget split into parts leaves the handle one part
// of it: a handle left nothing has spent it before anything is decoded, one
// left a third has not; no parts, and a member, are refused with 121.
TEST_F(Container, DecodeBudgetIsSplitBetweenHandles)
{
    VfsHandle third = OpenArchive(Fx("three_entries.zip"));
    VfsHandle none = OpenArchive(Fx("three_entries.zip"));
    ASSERT_NE(0, third);
    ASSERT_NE(0, none);
    EXPECT_EQ(1, VfsSetOption(third, VFS_OPTION_BUDGET_PARTS, 3));
    EXPECT_EQ(1, VfsSetOption(none, VFS_OPTION_BUDGET_PARTS, 0xFFFFFFFFu));
    int spent = -1;
    ASSERT_EQ(1, VfsDecodeBudgetSpent(third, &spent));
    EXPECT_EQ(0, spent);
    ASSERT_EQ(1, VfsDecodeBudgetSpent(none, &spent));
    EXPECT_EQ(1, spent);
    EXPECT_EQ(0, VfsSetOption(third, VFS_OPTION_BUDGET_PARTS, 0));
    EXPECT_EQ(121u, VfsGetLastError());
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, third, &d)) << VfsGetLastError();
    VfsHandle m = Open(d.name, third);
    ASSERT_NE(0, m);
    EXPECT_EQ(0, VfsSetOption(m, VFS_OPTION_BUDGET_PARTS, 3));
    EXPECT_EQ(121u, VfsGetLastError());
    EXPECT_EQ(1, VfsClose(m));
    EXPECT_EQ(1, VfsFindClose(f));
    EXPECT_EQ(1, VfsClose(none));
    EXPECT_EQ(1, VfsClose(third));
}

// Archives are read on several threads at once, each through a handle of
// its own: every member reads as the file it was made from (with its cache
// on and off), and each thread's last error is the code of its own last
// operation (0 after a read, 18 at a listing's end) while another thread
// fails operations with 21 all along.
TEST_F(Container, ArchivesAreReadOnSeveralThreadsAtOnce)
{
    const std::string archive = Fx("deflated_big.zip");
    std::atomic<bool> done(false);
    std::thread failing([&] {
        while (!done)
            VfsClose(VFS_MAX_OBJECTS + 1);
    });
    std::vector<std::string> faults(4);
    const auto reader = [&](size_t t) {
        VfsHandle a = 0;
        VfsOpenInfo i = {};
        if (!VfsOpenA(&a, 0, archive.c_str(), 0, 0, 0, VFS_OPEN_SIZES_AS_RECORDED, 0, &i)) {
            faults[t] = "archive not opened";
            return;
        }
        VfsFindData d = {};
        VfsFindHandle f = 0;
        for (bool more = VfsFindFirst(&f, a, &d) != 0; more; more = VfsFindNext(f, &d) != 0) {
            VfsHandle m = 0;
            VfsOpenInfo mi = {};
            std::vector<uint8_t> data, source;
            if (!VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &mi)) {
                faults[t] += std::string(" ") + d.name + " not opened";
                continue;
            }
            if (t % 2 && !VfsSetOption(m, VFS_OPTION_CACHE_OFF, 0))
                faults[t] += " cache not switched off";
            std::vector<uint8_t> block(65536);
            uint32_t got = 0;
            do {
                if (!VfsRead(m, block.data(), static_cast<int32_t>(block.size()), &got)) {
                    faults[t] += std::string(" ") + d.name + " not read";
                    break;
                }
                if (VfsGetLastError() != VFS_OK)
                    faults[t] += " a read's code " + std::to_string(VfsGetLastError());
                data.insert(data.end(), block.begin(), block.begin() + got);
            } while (got == block.size());
            VfsClose(m);
            if (!SourceOf(d.name, source) || data != source)
                faults[t] += std::string(" ") + d.name + " differs";
        }
        if (VfsGetLastError() != VFS_E_NO_MORE_FILES)
            faults[t] += " the listing's end code " + std::to_string(VfsGetLastError());
        VfsFindClose(f);
        VfsClose(a);
    };
    std::vector<std::thread> readers;
    for (size_t t = 0; t < faults.size(); ++t)
        readers.emplace_back(reader, t);
    for (std::thread& r : readers)
        r.join();
    done = true;
    failing.join();
    for (size_t t = 0; t < faults.size(); ++t)
        EXPECT_EQ("", faults[t]) << "thread " << t;
    // A bad handle's code is 21; an option no driver takes is refused.
    EXPECT_EQ(0, VfsSetOption(VFS_MAX_OBJECTS + 1, VFS_OPTION_CACHE_OFF, 0));
    EXPECT_EQ(21u, VfsGetLastError());
}

struct OverlapCase {
    const char* archive;
    uint32_t listedBefore;   // entries listed before the one refused
};

class OverlappingEntries : public Container, public ::testing::WithParamInterface<OverlapCase> {};

// An entry whose local record or data meets an earlier entry's fails the
// listing with 20 (never a silent end of the listing), and the listing stays
// failed; the refused entry cannot be opened.
TEST_P(OverlappingEntries, ListingFailsAtTheEntryThatOverlaps)
{
    VfsHandle a = OpenArchive(Fx(GetParam().archive));
    ASSERT_NE(0, a);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d)) << VfsGetLastError();
    uint32_t listed = 1;
    while (VfsFindNext(f, &d))
        ++listed;
    EXPECT_EQ(20u, VfsGetLastError());
    EXPECT_EQ(GetParam().listedBefore, listed);
    EXPECT_EQ(0, VfsFindNext(f, &d));
    EXPECT_EQ(20u, VfsGetLastError());
    EXPECT_EQ(0, Open("any name", a));
    EXPECT_EQ(20u, lastError);
    EXPECT_EQ(1, VfsFindClose(f));
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Archives, OverlappingEntries,
                         ::testing::Values(OverlapCase{"shared_local.zip", 1},   // 1,000 records of one local record
                                           OverlapCase{"inside_data.zip", 1}),
                         ArchiveCaseName<OverlapCase>);

// The largest single allocation the library makes while it runs (through
// the platform layer's allocation hook).
class LargestAllocation {
public:
    LargestAllocation() : saved_(vfsPlatform.allocate)
    {
        largest_ = 0;
        next_ = saved_;
        vfsPlatform.allocate = [](size_t size) {
            if (size > largest_)
                largest_ = size;
            return next_(size);
        };
    }
    ~LargestAllocation() { vfsPlatform.allocate = saved_; }
    size_t Largest() const { return largest_; }

private:
    void* (*saved_)(size_t);
    static inline size_t largest_ = 0;
    static inline void* (*next_)(size_t) = nullptr;
};

// Opening and listing a ZIP allocates no buffer larger than its largest
// entry needs (or the central directory's reader, 256 KiB at most).
TEST_F(Container, ListingAllocatesNoMoreThanTheEntriesNeed)
{
    LargestAllocation watch;
    VfsHandle a = OpenArchive(Fx("zip_deflated.zip"));
    ASSERT_NE(0, a);
    uint32_t largestEntry = 0;
    for (const VfsFindData& d : List(a))
        largestEntry = std::max(largestEntry, d.size);
    EXPECT_EQ(70000u, largestEntry);
    EXPECT_LE(watch.Largest(), std::max<size_t>(largestEntry, 262144));
    EXPECT_EQ(1, VfsClose(a));
}

// ---------------------------------------------------------------------------
// gzip.

struct GzipCase {
    const char* file;
    const char* member;
    const char* source;
};

class GzipFiles : public Container, public ::testing::WithParamInterface<GzipCase> {};

TEST_P(GzipFiles, OneMemberWithTheHeadersFields)
{
    const GzipCase& c = GetParam();
    VfsHandle a = OpenArchive(Fx(c.file));
    EXPECT_STREQ("PKZIP", info.typeName);
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    const VfsFindData& d = all[0];
    EXPECT_STREQ(c.member, d.name);
    std::vector<uint8_t> src = Bytes(Fx(c.source));
    EXPECT_EQ(src.size(), d.size);
    EXPECT_EQ(Crc32(src), d.crc32);
    EXPECT_EQ(Bytes(Fx(c.file)).size(), d.packedSize);   // the whole file
    EXPECT_EQ(13u | 16u | 0x100u, d.validMask);
    EXPECT_EQ(0u, d.attributes);
}

INSTANTIATE_TEST_SUITE_P(Names, GzipFiles,
                         ::testing::Values(GzipCase{"named.txt.gz", "named.txt", "src/small.txt"},
                                           GzipCase{"data.tar.gz", "data.tar", "src/mid.bin"},
                                           GzipCase{"backup.TGZ", "backup.tar", "src/small.txt"},
                                           GzipCase{"README", "README", "src/small.txt"},
                                           GzipCase{"emptyname.gz", "empty.txt", "src/empty.txt"},
                                           GzipCase{"stored.gz", "stored.bin", "src/mid.bin"}));

TEST_F(Container, GzipTimeAndStoredData)
{
    VfsHandle a = OpenArchive(Fx("stored.gz"));
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(1600000000u, all[0].modificationTime);
    // The header (with a 2 KiB extra field) spans two reads of the header buffer.
    VfsHandle m = Open("any", a);
    ASSERT_NE(0, m);
    std::vector<uint8_t> data;
    ASSERT_TRUE(qvtest::ReadSequential(m, data));
    EXPECT_TRUE(data == Bytes(Fx("src/mid.bin")));
    for (uint32_t seed : {1u, 2u, 3u})
        EXPECT_TRUE(qvtest::RandomAccessMatches(m, data, seed));
}

TEST_F(Container, GzipDeflatedMembersReadEqualTheirInputs)
{
    for (const GzipCase& c : {GzipCase{"named.txt.gz", "", "src/small.txt"}, GzipCase{"data.tar.gz", "", "src/mid.bin"}}) {
        SCOPED_TRACE(c.file);
        VfsHandle a = OpenArchive(Fx(c.file));
        VfsHandle m = Open("x", a);
        ASSERT_NE(0, m) << lastError;
        std::vector<uint8_t> data;
        ASSERT_TRUE(qvtest::ReadSequential(m, data));
        EXPECT_TRUE(data == Bytes(Fx(c.source)));
        EXPECT_TRUE(qvtest::RandomAccessMatches(m, data, 5));
    }
}

TEST_F(Container, GzipWithoutNameTakesTheArchiveName)
{
    VfsHandle a = OpenArchive(Fx("noname.gz"));
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    EXPECT_STREQ("noname", all[0].name);
    EXPECT_TRUE(ReadMember(a, "x") == std::vector<uint8_t>({'n', 'o', ' ', 'n', 'a', 'm', 'e', ' ', 'h', 'e', 'r', 'e'}));
}

// ---------------------------------------------------------------------------
// LHA: the shared archives against lhasa's listing and extraction.

struct LhaRow {
    std::string name;
    uint32_t packed;
    uint32_t size;
    std::string method;
    uint16_t crc;
};

std::map<std::string, std::vector<LhaRow>> LhaOracle()
{
    std::map<std::string, std::vector<LhaRow>> rows;
    std::ifstream f(Fx("lha_listing.tsv"));
    std::string line;
    while (std::getline(f, line)) {
        std::vector<std::string> c;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            c.push_back(field);
        if (c.size() != 7)
            continue;
        rows[c[0]].push_back(LhaRow{c[2], static_cast<uint32_t>(std::stoul(c[3])),
                                    static_cast<uint32_t>(std::stoul(c[4])), c[5],
                                    static_cast<uint16_t>(std::stoul(c[6], nullptr, 16))});
    }
    return rows;
}

// The LHA decoders replace a placeholder that fails every compressed member.
bool LhaDecodersPresent()
{
    std::ifstream stub(QV_SOURCE_DIR "/archive/src/decoders/lha_stub.cpp");
    return !stub;
}

bool KnownLhaMethod(const std::string& id)
{
    for (const char* known : {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-", "-lzs-", "-lz5-",
                              "-lz4-"})
        if (id == known)
            return true;
    return false;
}

// Archives that lhasa reads but that are not LHA as this library reads them:
// other formats, programs that do not start "MZ", and programs whose first
// header lies beyond their first 4096 bytes.
bool NotRecognised(const std::string& rel)
{
    return rel.rfind("pmarc2/", 0) == 0 || rel == "larc333/sfx.com" || rel == "lharc113/sfx.com" ||
           rel == "lh2_222/sfx.exe" || rel.rfind("explzh_723/declha_sfx", 0) == 0;
}

TEST_F(Container, SharedLhaArchivesMatchTheOracle)
{
    const auto oracle = LhaOracle();
    ASSERT_GT(oracle.size(), 50u);
    int storedRead = 0, decodedRead = 0;
    const bool decoders = LhaDecodersPresent();
    for (const auto& entry : oracle) {
        const std::string& rel = entry.first;
        SCOPED_TRACE(rel);
        VfsHandle a = Open(Shared(rel));
        ASSERT_NE(0, a);
        if (NotRecognised(rel)) {
            EXPECT_EQ(1u, lastError);
            EXPECT_EQ(1, VfsClose(a));
            continue;
        }
        ASSERT_EQ(2u, lastError);
        EXPECT_STREQ("LHA", info.typeName);
        auto listed = List(a);
        ASSERT_EQ(entry.second.size(), listed.size());
        std::vector<std::string> unknown;
        for (size_t i = 0; i < listed.size(); ++i) {
            const VfsFindData& d = listed[i];
            const LhaRow& want = entry.second[i];
            std::string name = d.name;
            const size_t bar = name.find('|');
            if (bar != std::string::npos)
                name = name.substr(0, bar) + " -> " + name.substr(bar + 1);
            // lhasa shows all-capital MS-DOS names in small letters and
            // cleans names that climb out of the folder or hold control
            // characters; the library gives names as stored.
            const bool cleaned = name.find("..") != std::string::npos ||
                                 std::any_of(name.begin(), name.end(), [](char c) { return c > 0 && c < 32; });
            if (!cleaned) {
                EXPECT_EQ(Lower(want.name), Lower(name));
            }
            EXPECT_EQ(want.packed, d.packedSize) << name;
            EXPECT_EQ(want.size, d.size) << name;
            EXPECT_EQ(want.crc, d.crc16) << name;
            EXPECT_EQ(0x100u | 13u, d.validMask & ~32u) << name;
            if (d.isDirectory) {
                EXPECT_EQ(0, Open(d.name, a)) << name;
                EXPECT_EQ(121u, lastError) << name;
                continue;
            }
            if (!KnownLhaMethod(want.method)) {
                unknown.push_back(d.name);   // opened last: the failure damages the archive
                continue;
            }
            const bool stored = want.method == "-lh0-" || want.method == "-lz4-";
            if (!stored && (!decoders || rel == "regression/truncated.lzh"))
                continue;
            std::vector<uint8_t> data = ReadMember(a, d.name);
            EXPECT_EQ(want.size, data.size()) << name;
            EXPECT_EQ(want.crc, Crc16(data)) << name;
            std::vector<uint8_t> extracted;
            if (ReadHostFile(Fx("lha_x/" + rel + "/" + d.name), extracted)) {
                EXPECT_TRUE(extracted == data) << name;
            }
            ++(stored ? storedRead : decodedRead);
        }
        for (const std::string& name : unknown) {
            EXPECT_EQ(0, Open(name, a)) << name;
            EXPECT_EQ(20u, lastError) << name;
        }
        EXPECT_EQ(1, VfsClose(a));
    }
    EXPECT_GT(storedRead, 20);
    if (decoders) {
        EXPECT_GT(decodedRead, 40);
    }
}

TEST_F(Container, LhaMembersOpenByExactName)
{
    VfsHandle a = OpenArchive(Shared("regression/multiple.lzh"));
    EXPECT_EQ(0, Open("FILE1.TXT", a));
    EXPECT_EQ(19u, lastError);
    EXPECT_EQ(5u, List(a).size());
    EXPECT_EQ(5u, List(a).size());   // an LHA archive lists again
    VfsHandle one = Open("file2-2.txt", a);
    VfsHandle two = Open("file1.txt", a);
    ASSERT_NE(0, one);
    ASSERT_NE(0, two);
    std::vector<uint8_t> x, y;
    ASSERT_TRUE(qvtest::ReadSequential(one, x));
    ASSERT_TRUE(qvtest::ReadSequential(two, y));
    EXPECT_EQ(15u, x.size());
    EXPECT_EQ(11u, y.size());
}

TEST_F(Container, LhaBehindAProgram)
{
    for (const char* sfx : {"lha213/sfx.exe", "lha255e/sfx.exe"}) {
        SCOPED_TRACE(sfx);
        VfsHandle a = OpenArchive(Shared(sfx));
        EXPECT_STREQ("LHA", info.typeName);
        EXPECT_FALSE(List(a).empty());
    }
}

struct LhaShape {
    const char* file;
    int members;   // -1: not an LHA archive
};

class LhaShapes : public Container, public ::testing::WithParamInterface<LhaShape> {};

TEST_P(LhaShapes, IdentificationLimits)
{
    VfsHandle a = Open(Fx(GetParam().file));
    ASSERT_NE(0, a);
    if (GetParam().members < 0) {
        EXPECT_EQ(1u, lastError);
        EXPECT_STREQ("None", info.typeName);
        return;
    }
    ASSERT_EQ(2u, lastError);
    auto all = List(a);
    EXPECT_EQ(static_cast<size_t>(GetParam().members), all.size());
    if (GetParam().members == 0) {
        EXPECT_EQ(19u, lastError);
    }
    for (const VfsFindData& d : all) {
        std::vector<uint8_t> data = ReadMember(a, d.name);
        EXPECT_EQ(d.size, data.size()) << d.name;
        if (d.validMask & 32) {
            EXPECT_EQ(d.crc16, Crc16(data)) << d.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Crafted, LhaShapes,
                         ::testing::Values(LhaShape{"h0_d20.lzh", 1}, LhaShape{"h0_d22.lzh", 1},
                                           LhaShape{"h0_d24.lzh", 1}, LhaShape{"h0_d34.lzh", 1},
                                           LhaShape{"h0_d36.lzh", 1}, LhaShape{"h0_d21.lzh", -1},
                                           LhaShape{"h0_d23.lzh", -1}, LhaShape{"trail_1.lzh", 2},
                                           LhaShape{"trail_21.lzh", 2}, LhaShape{"trail_22.lzh", 2},
                                           LhaShape{"trail_pad.lzh", 2}, LhaShape{"l2_pad.lzh", 2},
                                           LhaShape{"h0_os9.lzh", 1},
                                           LhaShape{"short_10.lzh", 0}, LhaShape{"short_6.lzh", -1}));

TEST_F(Container, LevelZeroDataStartsBehindTheWholeHeader)
{
    const std::string payload = "level zero member data level zero member data level zero member data ";
    for (const char* file : {"h0_d20.lzh", "h0_d22.lzh", "h0_d24.lzh", "h0_d34.lzh", "h0_d36.lzh"}) {
        VfsHandle a = OpenArchive(Fx(file));
        std::vector<uint8_t> data = ReadMember(a, "member.txt");
        EXPECT_EQ(payload, std::string(data.begin(), data.end())) << file;
        EXPECT_EQ(1, VfsClose(a));
    }
}

TEST_F(Container, LhaFoldersLinksAndUnixModes)
{
    VfsHandle a = OpenArchive(Fx("unix_l2.lzh"));
    EXPECT_TRUE(ReadMember(a, "folder/plain.txt") == std::vector<uint8_t>({'p', 'l', 'a', 'i', 'n'}));
    auto all = List(a);
    ASSERT_EQ(6u, all.size());
    struct Want {
        const char* name;
        uint32_t isDirectory;
        uint32_t openError;   // 0: opens
    } const want[] = {
        {"folder/", 1, 121}, {"folder/plain.txt", 0, 0}, {"link|plain.txt", 1, 121},
        {"modedir.txt", 1, 121}, {"fifo", 0, 20}, {"odd.txt", 0, 20},
    };
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(want[i].name, all[i].name);
        EXPECT_EQ(want[i].isDirectory, all[i].isDirectory);
        EXPECT_EQ(1600000000u, all[i].modificationTime);
        VfsHandle m = Open(all[i].name, a);
        EXPECT_EQ(want[i].openError, m ? 0u : lastError);
        if (m) {
            EXPECT_EQ(1, VfsClose(m));
        }
    }
}

// Folder entries of any system are folders; neither they nor a member of an
// unknown method make the archive damaged when opened.
TEST_F(Container, LhaFolderEntriesAndUnknownMethodsLeaveTheArchiveReadable)
{
    VfsHandle a = OpenArchive(Fx("folders.lzh"));
    auto all = List(a);
    ASSERT_EQ(4u, all.size());
    struct Want {
        const char* name;
        uint32_t isDirectory;
        uint32_t openError;
    } const want[] = {{"docs/", 1, 121}, {"pics/", 1, 121}, {"odd.bin", 0, 20}, {"docs/readme.txt", 0, 0}};
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(want[i].name, all[i].name);
        EXPECT_EQ(want[i].isDirectory, all[i].isDirectory);
        EXPECT_EQ(want[i].isDirectory * 16u, all[i].attributes & 16u);
        VfsHandle m = Open(all[i].name, a);
        EXPECT_EQ(want[i].openError, m ? 0u : lastError);
        if (m) {
            EXPECT_EQ(1, VfsClose(m));
        }
    }
    EXPECT_TRUE(ReadMember(a, "docs/readme.txt") == std::vector<uint8_t>({'r', 'e', 'a', 'd', ' ', 'm', 'e'}));
}

// Macintosh names swap ':' and '/' in the name as stored; the folder header's
// parts stay joined by '/'.
TEST_F(Container, MacintoshNamesBelowAFolderHeader)
{
    VfsHandle a = OpenArchive(Fx("mac_l2.lzh"));
    auto all = List(a);
    ASSERT_EQ(2u, all.size());
    EXPECT_STREQ("top/sub/file:x.txt", all[0].name);
    EXPECT_STREQ("disk/notes", all[1].name);
    EXPECT_TRUE(ReadMember(a, all[0].name) == std::vector<uint8_t>({'m', 'a', 'c', ' ', 'm', 'e', 'm', 'b', 'e', 'r'}));
}

TEST_F(Container, LevelOneFolderHeaderSeparatorsBecomeSlashes)
{
    VfsHandle a = OpenArchive(Fx("l1_dir.lzh"));
    auto all = List(a);
    ASSERT_EQ(1u, all.size());
    EXPECT_STREQ("top/mid/low/file.txt", all[0].name);
    EXPECT_EQ(0x52345678u, all[0].modificationTime);
    EXPECT_EQ(11u, all[0].size);
}

TEST_F(Container, TwoCompressedLhaMembersReadInTurn)
{
    if (!LhaDecodersPresent())
        GTEST_SKIP() << "no LHA decoders in this build";
    const std::vector<uint8_t> want = Bytes(Fx("lha_x/lha_unix114i/lh6_long.lzh/long.txt"));
    ASSERT_EQ(1241658u, want.size());
    VfsHandle a = OpenArchive(Fx("two_long.lzh"));
    auto all = List(a);
    ASSERT_EQ(2u, all.size());
    VfsHandle one = Open("long.txt", a);
    VfsHandle two = Open("LONG.TXT", a);
    ASSERT_NE(0, one);
    ASSERT_NE(0, two);
    std::vector<uint8_t> x, y, buf(10240);
    for (bool more = true; more;) {
        more = false;
        for (auto* t : {&x, &y}) {
            uint32_t n = 0;
            ASSERT_EQ(1, VfsRead(t == &x ? one : two, buf.data(), 10240, &n)) << VfsGetLastError();
            t->insert(t->end(), buf.begin(), buf.begin() + n);
            more = more || n != 0;
        }
    }
    EXPECT_TRUE(x == want);
    EXPECT_TRUE(y == want);
    EXPECT_EQ(all[1].crc16, Crc16(y));
    EXPECT_TRUE(qvtest::RandomAccessMatches(two, want, 3, 40));
}

// ---------------------------------------------------------------------------
// Random access on stored members of several sizes and formats.

TEST_F(Container, RandomAccessOnStoredMembers)
{
    struct Case {
        std::string archive;
        std::string member;
    } const cases[] = {
        {Fx("inner.zip"), "mid.bin"},
        {Shared("lha213/lh0.lzh"), ""},
        {Shared("larc333/lz4.lzs"), ""},
        {Fx("stored.gz"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        VfsHandle a = OpenArchive(c.archive);
        auto all = List(a);
        ASSERT_FALSE(all.empty());
        std::string name = c.member.empty() ? all.back().name : c.member;
        if (!c.member.empty()) {
            // ZIP: list up to the member so that it is the entry listed last.
            VfsHandle again = OpenArchive(c.archive);
            VfsFindData d;
            VfsFindHandle f = 0;
            ASSERT_EQ(1, VfsFindFirst(&f, again, &d));
            while (name != d.name)
                ASSERT_EQ(1, VfsFindNext(f, &d));
            a = again;
        }
        VfsHandle m = Open(name, a);
        ASSERT_NE(0, m);
        std::vector<uint8_t> data;
        ASSERT_TRUE(qvtest::ReadSequential(m, data, 7));
        for (uint32_t seed = 0; seed < 5; ++seed)
            EXPECT_TRUE(qvtest::RandomAccessMatches(m, data, seed, 100)) << seed;
    }
}

} // namespace

namespace {

// Lists the archive up to the entry `member` (the first entry when empty)
// and opens it by its listed name; 0 when the listing or the open fails.
VfsHandle OpenListed(VfsHandle archive, const std::string& member, std::string* listedName = nullptr,
                     uint32_t* listedSize = nullptr)
{
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    int ok = VfsFindFirst(&f, archive, &d);
    while (ok && !member.empty() && member != d.name)
        ok = VfsFindNext(f, &d);
    if (!ok)
        return 0;
    if (listedName)
        *listedName = d.name;
    if (listedSize)
        *listedSize = d.size;
    VfsFindClose(f);
    VfsHandle m = 0;
    VfsOpenInfo info;
    return VfsOpenA(&m, archive, d.name, 0, 0, 0, 0, 0, &info) ? m : 0;
}

// Members whose bytes disagree with their stored CRC or size, or that
// declare more than their data holds: the read that reaches the member's end
// fails with 20 and the member is never delivered whole. `atMost`: bytes
// that may come before the failure (the data the member really holds); 0:
// none, the open may already refuse the member.
struct DamagedCase {
    const char* file;
    const char* member;
    uint32_t atMost;
};

class DamagedMembers : public Container, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedMembers, ReadToTheEndFailsAsDamaged)
{
    const DamagedCase& c = GetParam();
    VfsHandle a = OpenArchive(Fx(c.file));
    ASSERT_NE(0, a);
    VfsHandle m = OpenListed(a, c.member);
    if (c.atMost == 0 && m == 0) {   // refused as early as the open
        EXPECT_EQ(20u, VfsGetLastError());
        EXPECT_EQ(1, VfsClose(a));
        return;
    }
    ASSERT_NE(0, m) << VfsGetLastError();
    std::vector<uint8_t> data;
    EXPECT_FALSE(qvtest::ReadSequential(m, data, 4096));
    EXPECT_EQ(20u, VfsGetLastError());
    EXPECT_LE(data.size(), c.atMost);
    // the archive stays damaged for every later read
    uint8_t byte = 0;
    uint32_t got = 0;
    EXPECT_EQ(0, VfsRead(m, &byte, 1, &got));
    EXPECT_EQ(1, VfsClose(m));
    EXPECT_EQ(1, VfsClose(a));
}

constexpr uint32_t kAny = 0xFFFFFFFFu;
constexpr uint32_t kGplBytes = 18092;   // what the 200 MiB LHA members really hold

INSTANTIATE_TEST_SUITE_P(
    Edited, DamagedMembers,
    ::testing::Values(DamagedCase{"crc_stored.zip", "mid.bin", kAny},        // a data byte changed
                      DamagedCase{"crc_records.zip", "small.txt", 0},        // central and local CRC differ
                      DamagedCase{"crc_deflated.zip", "mid.bin", kAny},      // stored CRC edited
                      DamagedCase{"implode_short.zip", "", kAny},            // central size - 16
                      DamagedCase{"implode_none.zip", "", kAny},             // central size 0
                      DamagedCase{"crc_bad.gz", "", kAny},                   // trailer CRC edited
                      DamagedCase{"size_bad.gz", "", kAny},                  // trailer size edited
                      DamagedCase{"two_members.gz", "", kAny},               // a second member follows
                      DamagedCase{"garbage.gz", "", kAny},                   // other bytes follow
                      DamagedCase{"big4g.gz", "", kAny},                     // 4 GiB + 1 MiB, size mod 2^32
                      DamagedCase{"over_lh1.lzh", "", kGplBytes},       // declares 200 MiB
                      DamagedCase{"over_lh5.lzh", "", kGplBytes},
                      DamagedCase{"over_lzs.lzh", "", kGplBytes},
                      DamagedCase{"over_lz5.lzh", "", kGplBytes},
                      DamagedCase{"crc_lh5.lzh", "", kAny},             // stored CRC-16 edited
                      DamagedCase{"crc_lh0.lzh", "", kAny}));        // a data byte changed

// Reads the open member whole in `chunk`-byte reads, then at random places
// (`operations` reads from `seed`): every byte is the source's. Closes it.
void ExpectReadsAs(VfsHandle m, const std::vector<uint8_t>& source, uint32_t chunk, uint32_t seed, int operations)
{
    std::vector<uint8_t> data;
    EXPECT_TRUE(qvtest::ReadSequential(m, data, chunk));
    EXPECT_TRUE(data == source);
    if (data == source) {
        EXPECT_TRUE(qvtest::RandomAccessMatches(m, data, seed, operations));
    }
    EXPECT_EQ(1, VfsClose(m));
}

// gzip files that are one member: zero padding behind the trailer (as tape
// and block writers leave it) and a header CRC behind name and comment read
// as the member they hold, with its size from the trailer at the stream's end.
class GzipReadsRight : public Container, public ::testing::WithParamInterface<GzipCase> {};

TEST_P(GzipReadsRight, ListedAndReadAsTheSource)
{
    const GzipCase& c = GetParam();
    const std::vector<uint8_t> source = Bytes(Fx(c.source));
    VfsHandle a = OpenArchive(Windows(Fx(c.file)));
    ASSERT_NE(0, a);
    std::string name;
    uint32_t size = 0;
    VfsHandle m = OpenListed(a, "", &name, &size);
    ASSERT_NE(0, m) << VfsGetLastError();
    EXPECT_EQ(c.member, name);
    EXPECT_EQ(source.size(), size);
    ExpectReadsAs(m, source, 7, 3, 50);
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Shapes, GzipReadsRight,
                         ::testing::Values(GzipCase{"crc_ok.gz", "crc_ok", "src/small.txt"},
                                           GzipCase{"padded.gz", "padded", "src/small.txt"},
                                           GzipCase{"padded_short.gz", "padded_short", "src/small.txt"},
                                           GzipCase{"hcrc.gz", "hcrc.txt", "src/small.txt"}));

// gzip files as opened, listed and read. A file that ends in its member's
// trailer is listed from that trailer with nothing decoded; only a file that
// may end in zero padding (its last bytes claim no size, or far less than
// its data makes) is decoded at open, and then lists the size found where
// the stream ends. Each member reads as its source, checked where the
// stream ends.
// A test name from a case's file name.
template <class Case>
std::string FileCaseName(const ::testing::TestParamInfo<Case>& p)
{
    return TestNameOf(p.param.file);
}

struct GzipShape {
    const char* file;
    const char* member;
    const char* source;
    bool decodedAtOpen;
};

// Decoding at open stops soon after 16 MiB of output (a size with a top
// byte): at the end of the 64 KiB window that passes it.
constexpr uint64_t kOpenDecodeLimit = (1u << 24) + 65536;

class GzipShapes : public Container, public ::testing::WithParamInterface<GzipShape> {};

TEST_P(GzipShapes, ListedFromTheTrailerAndReadAsTheSource)
{
    const GzipShape& c = GetParam();
    const std::vector<uint8_t> source = Bytes(Fx(c.source));
    qvtest::decodedBlocks = qvtest::decodedBytes = 0;
    VfsHandle a = OpenArchive(Fx(c.file));
    ASSERT_NE(0, a);
    auto all = List(a);
    EXPECT_EQ(c.decodedAtOpen, qvtest::decodedBlocks != 0) << qvtest::decodedBlocks << " blocks decoded";
    EXPECT_LE(qvtest::decodedBytes, kOpenDecodeLimit);
    ASSERT_EQ(1u, all.size());
    EXPECT_STREQ(c.member, all[0].name);
    EXPECT_EQ(source.size(), all[0].size);
    EXPECT_EQ(Crc32(source), all[0].crc32);
    EXPECT_EQ(Bytes(Fx(c.file)).size(), all[0].packedSize);
    VfsHandle m = Open(all[0].name, a);
    ASSERT_NE(0, m) << lastError;
    ExpectReadsAs(m, source, 4096, 11, 60);
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(
    Files, GzipShapes,
    ::testing::Values(GzipShape{"gz_text1m.gz", "text1m.txt", "src/text1m.txt", false},          // gzip -9, name
                      GzipShape{"gz_pigz12m.gz", "gz_pigz12m", "src/text12m.txt", false},        // pigz
                      GzipShape{"gz_fast_mid.gz", "gz_fast_mid", "src/mid.bin", false},          // stored blocks
                      GzipShape{"gz_64k.gz", "gz_64k", "src/text64k.txt", false},                // size ends 01 00
                      GzipShape{"gz_256.gz", "gz_256", "src/text256.txt", false},                // size 00 01 00 00
                      GzipShape{"gz_zeros16m.gz", "gz_zeros16m", "src/zeros16m.bin", false},     // ratio 1000:1
                      GzipShape{"gz_all_flags.gz", "all.bin", "src/mid.bin", false},             // every header field
                      GzipShape{"hcrc.gz", "hcrc.txt", "src/small.txt", false},                  // header CRC
                      GzipShape{"gz_syncflush.gz", "gz_syncflush", "src/dir/inner.txt", true},   // a flush per 3 bytes
                      GzipShape{"gz_empty.gz", "gz_empty", "src/empty.txt", true},               // empty member
                      GzipShape{"gz_pad8_empty.gz", "gz_pad8_empty", "src/empty.txt", true},
                      GzipShape{"padded.gz", "padded", "src/small.txt", true},                   // 512 zero bytes
                      GzipShape{"padded_short.gz", "padded_short", "src/small.txt", true},       // 3
                      GzipShape{"gz_pad1_text1m.gz", "text1m.txt", "src/text1m.txt", true},      // 1
                      GzipShape{"gz_pad5_mid.gz", "gz_pad5_mid", "src/mid.bin", true},           // 5
                      GzipShape{"gz_pad_pigz12m.gz", "gz_pad_pigz12m", "src/text12m.txt", true},  // to 4 KiB
                      GzipShape{"gz_pad5_zeros20m.gz", "gz_pad5_zeros20m", "src/zeros20m.bin", true}), // > 16 MiB
    FileCaseName<GzipShape>);

// A gzip file that is a stored member of a package, opened as any object is
// (and so identified) and copied raw: nothing is decoded, the bytes are the
// file's; its own member still lists and reads as its source.
TEST_F(Container, GzipMemberOfAPackageOpensWithoutDecoding)
{
    VfsHandle pkg = OpenArchive(Fx("pkg_gz.zip"));
    ASSERT_NE(0, pkg);
    qvtest::decodedBlocks = 0;
    VfsHandle gz = OpenListed(pkg, "data/text1m.txt.gz");
    ASSERT_NE(0, gz) << VfsGetLastError();
    EXPECT_EQ(2u, VfsGetLastError());   // recognised as an archive
    std::vector<uint8_t> raw;
    ASSERT_TRUE(qvtest::ReadSequential(gz, raw, 65536));
    EXPECT_EQ(0u, qvtest::decodedBlocks);
    EXPECT_TRUE(raw == Bytes(Fx("gz_text1m.gz")));
    std::string name;
    uint32_t size = 0;
    VfsHandle m = OpenListed(gz, "", &name, &size);
    ASSERT_NE(0, m) << VfsGetLastError();
    EXPECT_EQ("text1m.txt", name);
    EXPECT_EQ(1000000u, size);
    std::vector<uint8_t> data;
    ASSERT_TRUE(qvtest::ReadSequential(m, data));
    EXPECT_TRUE(data == Bytes(Fx("src/text1m.txt")));
    EXPECT_EQ(1, VfsClose(m));
    EXPECT_EQ(1, VfsClose(gz));
    EXPECT_EQ(1, VfsClose(pkg));
}

// gzip files that are not one member as listed: listed and opened like the
// rest, and refused with 20 at the latest by the read that reaches what is
// wrong (by every read when decoding at open found it), never delivering a
// byte that is not the source's: in 4096-byte reads, `least` to `most`
// bytes come before the failing read.
struct GzipRefusal {
    const char* file;
    const char* source;   // what the member's stream makes, or null
    uint32_t listedSize;
    bool decodedAtOpen;
    uint32_t least;
    uint32_t most;
};

constexpr uint32_t kAnySize = 0xFFFFFFFFu;   // a listed size that is not checked

class GzipRefusals : public Container, public ::testing::WithParamInterface<GzipRefusal> {};

TEST_P(GzipRefusals, FailWith20AtTheReadThatReachesTheFault)
{
    const GzipRefusal& c = GetParam();
    qvtest::decodedBlocks = 0;
    VfsHandle a = OpenArchive(Fx(c.file));
    ASSERT_NE(0, a);
    auto all = List(a);
    EXPECT_EQ(c.decodedAtOpen, qvtest::decodedBlocks != 0) << qvtest::decodedBlocks << " blocks decoded";
    ASSERT_EQ(1u, all.size());
    if (c.listedSize != kAnySize) {
        EXPECT_EQ(c.listedSize, all[0].size);
    }
    VfsHandle m = Open(all[0].name, a);
    ASSERT_NE(0, m) << lastError;
    std::vector<uint8_t> data;
    EXPECT_FALSE(qvtest::ReadSequential(m, data, 4096));
    EXPECT_EQ(20u, VfsGetLastError());
    EXPECT_GE(data.size(), c.least);
    EXPECT_LE(data.size(), c.most);
    if (c.source) {
        const std::vector<uint8_t> source = Bytes(Fx(c.source));
        ASSERT_LE(data.size(), source.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), source.begin()));
    }
    uint8_t byte = 0;
    uint32_t got = 0;
    EXPECT_EQ(0, VfsRead(m, &byte, 1, &got));   // the archive stays damaged
    EXPECT_EQ(1, VfsClose(m));
    EXPECT_EQ(1, VfsClose(a));
}

constexpr uint32_t kText12m = 12582989;   // src/text12m.txt

INSTANTIATE_TEST_SUITE_P(
    Files, GzipRefusals,
    ::testing::Values(
        // a second member: its trailer claims 100 bytes of 70 KB of data, so the file is decoded at open
        GzipRefusal{"two_members.gz", nullptr, 100, true, 0, 0},
        // the same member again behind zero padding: CRC and size agree, the bytes behind the trailer do
        // not; the read that decodes the stream's last block fails
        GzipRefusal{"gz_second_after_padding.gz", "src/text1m.txt", 1000000, false, 1000000 - 131072, 999424},
        // other bytes behind the trailer; the same ending in zero bytes (decoded at open)
        GzipRefusal{"garbage.gz", "src/small.txt", 0x6B6E756Au, false, 0, 0},
        GzipRefusal{"gz_garbage_zeros.gz", nullptr, 0, true, 0, 0},
        // the same behind a member of more than 16 MiB: decoded at open up to 16 MiB, then the 8 bytes up
        // to the last byte that is not zero are taken; the reads find the stream ending before that size
        GzipRefusal{"gz_zeros20m_junk.gz", "src/zeros20m.bin", 0x6B6E756Au, true, 16u << 20, 20u << 20},
        // trailer CRC or size edited
        GzipRefusal{"crc_bad.gz", "src/small.txt", 100, false, 0, 0},
        GzipRefusal{"size_bad.gz", "src/small.txt", 99, false, 0, 0},
        // a stream that fails 12 MB in: everything before the fault reads right
        GzipRefusal{"gz_damaged_far.gz", "src/text12m.txt", kText12m + 100, false, kText12m / 4096 * 4096,
                    kText12m / 4096 * 4096},
        // 4 GiB + 1 MiB whose trailer says 1 MiB of 4 MB of data: decoded at open up to 16 MiB, then taken
        // as padded (its last byte is 0): the 8 bytes before it claim 256 MiB + a CRC byte, where the
        // stream goes on
        GzipRefusal{"big4g.gz", nullptr, kAnySize, true, 0, (1u << 28) + 256},
        // one zero byte behind a member of ratio 1000:1: its last 8 bytes claim 4096 bytes, which the
        // data could make, so they are taken; the stream makes more, and the first read says so
        GzipRefusal{"gz_pad1_zeros1m.gz", "src/zeros1m.bin", 4096, false, 0, 0}),
    FileCaseName<GzipRefusal>);

// A ZIP archive keeps one member record, the entry listed last: a member is
// opened by that entry's exact name; the name of an entry the listing has
// moved past, or not reached yet, is not found (19).
struct ZipNameCase {
    int listed;          // entries listed before the open
    const char* name;    // name opened
    uint32_t error;      // 0: opens and reads as its source
    const char* source;
};

class ZipOpenByName : public Container, public ::testing::WithParamInterface<ZipNameCase> {};

TEST_P(ZipOpenByName, OnlyTheEntryListedLastOpens)
{
    const ZipNameCase& c = GetParam();
    VfsHandle a = OpenArchive(Fx("zip_deflated.zip"));
    ASSERT_NE(0, a);
    VfsFindData d;
    VfsFindHandle f = 0;
    ASSERT_EQ(1, VfsFindFirst(&f, a, &d));
    for (int i = 1; i < c.listed; ++i)
        ASSERT_EQ(1, VfsFindNext(f, &d));
    VfsHandle m = Open(c.name, a);
    if (c.error) {
        EXPECT_EQ(0, m);
        EXPECT_EQ(c.error, lastError);
    } else {
        ASSERT_NE(0, m) << lastError;
        std::vector<uint8_t> data;
        ASSERT_TRUE(qvtest::ReadSequential(m, data));
        EXPECT_TRUE(data == Bytes(Fx(c.source)));
        EXPECT_EQ(1, VfsClose(m));
    }
    EXPECT_EQ(1, VfsFindClose(f));
    EXPECT_EQ(1, VfsClose(a));
}

INSTANTIATE_TEST_SUITE_P(Listing, ZipOpenByName,
                         ::testing::Values(ZipNameCase{2, "small.txt", 19, nullptr},       // moved past
                                           ZipNameCase{2, "dir/inner.txt", 19, nullptr},   // not reached
                                           ZipNameCase{1, "SMALL.TXT", 19, nullptr},       // names are exact
                                           ZipNameCase{2, "mid.bin", 0, "src/mid.bin"},
                                           ZipNameCase{1, "small.txt", 0, "src/small.txt"}));

} // namespace
