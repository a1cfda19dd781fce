// Explode (method 6) and unshrink (method 1) behind a synthetic one-member
// ZIP. Byte 0: bit 0 selects explode, bits 1 and 2 are explode's flags
// (8 KiB window, literal tree), bit 3 adds 100 MiB to the claimed size so
// that the listing leaves the member to be decoded on read; bytes 1..3 the
// claimed size; bytes 4 and 5 the length of an extra field in front of the
// data (where the data starts in the archive's 16 KiB blocks); the rest is
// the member's data. The archive is read twice, with different bytes between
// the data and the central directory and in pieces of other sizes: the
// member must read the same.
#include "exercise.h"

#include <stdio.h>
#include <stdlib.h>

#include <zlib.h>

#include <vector>

namespace {

void put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

struct Member {
    uint16_t method;
    uint16_t flags;
    uint32_t claimed;
    uint32_t extra;
    const uint8_t* body;
    uint32_t packed;
    uint32_t crc;   // stored in both records
};

std::vector<uint8_t> zipOf(const Member& m, uint8_t gapByte)
{
    static const char name[] = "member.bin";
    const uint32_t nameLength = sizeof name - 1;
    std::vector<uint8_t> zip;
    // local header
    put32(zip, 0x04034B50);
    put16(zip, 10);
    put16(zip, m.flags);
    put16(zip, m.method);
    put16(zip, 0);
    put16(zip, 0x21);
    put32(zip, m.crc);
    put32(zip, m.packed);
    put32(zip, m.claimed);
    put16(zip, nameLength);
    put16(zip, m.extra);
    zip.insert(zip.end(), name, name + nameLength);
    zip.insert(zip.end(), m.extra, 0);
    zip.insert(zip.end(), m.body, m.body + m.packed);
    zip.insert(zip.end(), 64, gapByte);
    // central directory
    const uint32_t central = static_cast<uint32_t>(zip.size());
    put32(zip, 0x02014B50);
    put16(zip, 10);
    put16(zip, 10);
    put16(zip, m.flags);
    put16(zip, m.method);
    put16(zip, 0);
    put16(zip, 0x21);
    put32(zip, m.crc);
    put32(zip, m.packed);
    put32(zip, m.claimed);
    put16(zip, nameLength);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put32(zip, 0x20);
    put32(zip, 0);
    zip.insert(zip.end(), name, name + nameLength);
    const uint32_t centralSize = static_cast<uint32_t>(zip.size()) - central;
    // end record
    put32(zip, 0x06054B50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, centralSize);
    put32(zip, central);
    put16(zip, 0);
    return zip;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    Member m;
    m.method = (data[0] & 1) ? 6 : 1;
    m.flags = data[0] & 6;
    m.claimed = data[1] | (data[2] << 8) | (data[3] << 16);
    if (data[0] & 8)
        m.claimed += 100u << 20;
    m.extra = (data[4] | (data[5] << 8)) & 0x3FFF;
    m.body = data + 6;
    m.packed = static_cast<uint32_t>(size - 6);
    // The stored CRC-32: where the member decodes to its size, the CRC of
    // what it decodes to, so that reads to its end succeed; else 0.
    m.crc = 0;
    if (m.claimed <= (1u << 20)) {
        const std::vector<uint8_t> probe = zipOf(m, 0x00);
        std::vector<uint8_t> content;
        if (qvfuzz::MemberContent("legacy.zip", probe.data(), probe.size(), 1u << 20, content))
            m.crc = static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size())));
    }

    const uint64_t seed = qvfuzz::SeedOf(data, size);
    std::vector<qvfuzz::MemberRead> first, second;
    std::vector<uint8_t> zip = zipOf(m, 0x00);
    qvfuzz::ExerciseInput("legacy.zip", zip.data(), zip.size(), &first, seed);
    zip = zipOf(m, 0xFF);
    qvfuzz::ExerciseInput("legacy.zip", zip.data(), zip.size(), &second, ~seed, true);
    qvfuzz::CompareReads(first, second);
    return 0;
}
