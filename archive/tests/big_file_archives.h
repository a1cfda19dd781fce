// Small archives of one stored member, built in memory, for files of 2 GiB
// and more whose bulk is a hole: a ZIP, a gzip file and an LHA archive, each
// the way its own tools write it; and the checks of such a file below 2 GiB
// that the Windows and the host tests share.
#pragma once

#include <qvarchive/vfs.h>

#include "le_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvtest {

inline uint32_t SmallCrc32(const std::vector<uint8_t>& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

inline uint16_t SmallCrc16(const std::vector<uint8_t>& data)
{
    uint16_t crc = 0;
    for (uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>((crc >> 1) ^ (0xA001u & (0u - (crc & 1))));
    }
    return crc;
}

// A ZIP of one stored member; its offsets count from the ZIP's own start.
inline std::vector<uint8_t> StoredZip(const std::string& name, const std::vector<uint8_t>& data)
{
    const uint32_t crc = SmallCrc32(data);
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> z;
    Put32(z, 0x04034B50);
    Put16(z, 10);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 0x5A21);
    Put32(z, crc);
    Put32(z, n);
    Put32(z, n);
    Put16(z, static_cast<uint32_t>(name.size()));
    Put16(z, 0);
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), data.begin(), data.end());
    const uint32_t central = static_cast<uint32_t>(z.size());
    Put32(z, 0x02014B50);
    Put16(z, 0x031E);
    Put16(z, 10);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 0x5A21);
    Put32(z, crc);
    Put32(z, n);
    Put32(z, n);
    Put16(z, static_cast<uint32_t>(name.size()));
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 0);
    Put32(z, 0x81A40000u);
    Put32(z, 0);
    z.insert(z.end(), name.begin(), name.end());
    const uint32_t centralSize = static_cast<uint32_t>(z.size()) - central;
    Put32(z, 0x06054B50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, 1);
    Put16(z, 1);
    Put32(z, centralSize);
    Put32(z, central);
    Put16(z, 0);
    return z;
}

// A gzip file of one member in a stored deflate block (data under 64 KiB).
inline std::vector<uint8_t> StoredGzip(const std::vector<uint8_t>& data)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> g = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 1};
    Put16(g, n);
    Put16(g, ~n & 0xFFFF);
    g.insert(g.end(), data.begin(), data.end());
    Put32(g, SmallCrc32(data));
    Put32(g, n);
    return g;
}

// An LHA archive of one -lh0- member behind a level-2 header.
inline std::vector<uint8_t> StoredLha(const std::string& name, const std::vector<uint8_t>& data)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> h;
    Put16(h, 24 + 3 + static_cast<uint32_t>(name.size()) + 2);
    for (char c : std::string("-lh0-"))
        h.push_back(static_cast<uint8_t>(c));
    Put32(h, n);
    Put32(h, n);
    Put32(h, 0x5F000000);
    h.push_back(0x20);
    h.push_back(2);
    Put16(h, SmallCrc16(data));
    h.push_back('M');
    Put16(h, 3 + static_cast<uint32_t>(name.size()));
    h.push_back(1);
    h.insert(h.end(), name.begin(), name.end());
    Put16(h, 0);
    h.insert(h.end(), data.begin(), data.end());
    h.push_back(0);
    return h;
}

// The big files: an archive at the start, the rest a hole, and (for a ZIP)
// another ZIP at the very end whose one member is "hidden-payload.txt".
enum class BigFileStart { kZip, kGzip, kLha };

struct BigFileCase {
    const char* label;
    uint64_t size;         // 0: the start archive alone, with the end ZIP right behind it
    BigFileStart start;
    bool endZip;
};

// The file's pieces: the start archive (at 0) and the end one (at size - its
// length); the file's size is `size` (with 0: their lengths together).
inline void BigFilePieces(const BigFileCase& c, std::vector<uint8_t>& head, std::vector<uint8_t>& tail,
                          uint64_t& size)
{
    std::vector<uint8_t> text;
    for (int i = 0; i < 600; ++i)
        for (char ch : std::string("the start's member, a line of text\n"))
            text.push_back(static_cast<uint8_t>(ch));
    switch (c.start) {
    case BigFileStart::kZip: head = StoredZip("start.txt", text); break;
    case BigFileStart::kGzip: head = StoredGzip(text); break;
    case BigFileStart::kLha: head = StoredLha("start.txt", text); break;
    }
    const std::string payload = "hidden payload at the end of the file\n";
    tail = c.endZip ? StoredZip("hidden-payload.txt", std::vector<uint8_t>(payload.begin(), payload.end()))
                    : std::vector<uint8_t>();
    // 4 GiB + N: N the start archive's length, so that the file's low 32
    // bits make exactly that archive.
    size = c.size == 0 ? head.size() + tail.size() : c.size;
    if (size == (1ull << 32) + 1)
        size = (1ull << 32) + head.size();
}

constexpr uint64_t kGiB = 1ull << 30;
// The cases: sizes around 2 GiB and 4 GiB ((1 << 32) + 1 stands for
// 4 GiB + the start archive's length).
inline std::vector<BigFileCase> BigFileCases()
{
    return {
        {"small_zip_and_end_zip", 0, BigFileStart::kZip, true},
        {"zip_2g_less1", 2 * kGiB - 1, BigFileStart::kZip, true},
        {"zip_2g", 2 * kGiB, BigFileStart::kZip, true},
        {"zip_4g_less1", 4 * kGiB - 1, BigFileStart::kZip, true},
        {"zip_4g_plus_start", (1ull << 32) + 1, BigFileStart::kZip, true},
        {"gzip_4g_plus_start", (1ull << 32) + 1, BigFileStart::kGzip, false},
        {"gzip_2g", 2 * kGiB, BigFileStart::kGzip, false},
        {"lha_4g_plus_start", (1ull << 32) + 1, BigFileStart::kLha, false},
        {"lha_2g_less1", 2 * kGiB - 1, BigFileStart::kLha, false},
        {"lha_4g_less1", 4 * kGiB - 1, BigFileStart::kLha, false},
    };
}

// A big file below 2 GiB, made of `head` and `tail` at `path`, opens by its
// true size: its one member (the end ZIP's, or the start archive's where
// there is none) is listed and reads as it was stored.
inline void ExpectReadByTrueSize(const BigFileCase& c, const std::string& path, const std::vector<uint8_t>& head,
                                 const std::vector<uint8_t>& tail)
{
    VfsHandle a = 0;
    VfsOpenInfo info;
    ASSERT_EQ(1, VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info)) << VfsGetLastError();
    ASSERT_EQ(1u, info.isArchive);
    VfsFindData d;
    std::memset(&d, 0, sizeof d);
    VfsFindHandle f = 0;
    std::vector<std::string> names;
    for (int ok = VfsFindFirst(&f, a, &d); ok; ok = VfsFindNext(f, &d))
        names.push_back(d.name);
    EXPECT_EQ(18u, VfsGetLastError());
    const std::string expected = c.endZip ? "hidden-payload.txt" : "start.txt";
    EXPECT_EQ(std::vector<std::string>{expected}, names);
    VfsHandle m = 0;
    ASSERT_EQ(1, VfsOpenA(&m, a, expected.c_str(), 0, 0, 0, 0, 0, &info)) << VfsGetLastError();
    std::vector<uint8_t> data(70000);
    uint32_t got = 0;
    EXPECT_EQ(1, VfsRead(m, data.data(), static_cast<int32_t>(data.size()), &got)) << VfsGetLastError();
    data.resize(got);
    const std::vector<uint8_t>& archive = c.endZip ? tail : head;
    EXPECT_EQ(c.endZip ? 38u : 21000u, got);
    EXPECT_NE(archive.end(), std::search(archive.begin(), archive.end(), data.begin(), data.end()));
    EXPECT_EQ(1, VfsClose(m));
    if (f) {
        EXPECT_EQ(1, VfsFindClose(f));
    }
    EXPECT_EQ(1, VfsClose(a));
}

} // namespace qvtest
