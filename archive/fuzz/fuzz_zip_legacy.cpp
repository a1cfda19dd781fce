// Explode (method 6) and unshrink (method 1) behind a synthetic one-member
// ZIP. Byte 0: bit 0 selects explode, bits 1 and 2 are explode's flags
// (8 KiB window, literal tree), bit 3 adds 100 MiB to the claimed size so
// that the listing leaves the member to be decoded on read; bytes 1..3 the
// claimed size; the rest is the member's data.
#include "exercise.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint16_t method = (data[0] & 1) ? 6 : 1;
    const uint16_t flags = data[0] & 6;
    uint32_t claimed = data[1] | (data[2] << 8) | (data[3] << 16);
    if (data[0] & 8)
        claimed += 100u << 20;
    const uint8_t* body = data + 4;
    const uint32_t packed = static_cast<uint32_t>(size - 4);
    static const char name[] = "member.bin";
    const uint32_t nameLength = sizeof name - 1;

    std::vector<uint8_t> zip;
    // local header
    put32(zip, 0x04034B50);
    put16(zip, 10);
    put16(zip, flags);
    put16(zip, method);
    put16(zip, 0);
    put16(zip, 0x21);
    put32(zip, 0);
    put32(zip, packed);
    put32(zip, claimed);
    put16(zip, nameLength);
    put16(zip, 0);
    zip.insert(zip.end(), name, name + nameLength);
    zip.insert(zip.end(), body, body + packed);
    // central directory
    const uint32_t central = static_cast<uint32_t>(zip.size());
    put32(zip, 0x02014B50);
    put16(zip, 10);
    put16(zip, 10);
    put16(zip, flags);
    put16(zip, method);
    put16(zip, 0);
    put16(zip, 0x21);
    put32(zip, 0);
    put32(zip, packed);
    put32(zip, claimed);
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

    qvfuzz::ExerciseInput("legacy.zip", zip.data(), zip.size());
    return 0;
}
