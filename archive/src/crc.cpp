// CRC-32 eight bytes at a time (eight tables: each byte of a 64-bit group
// looked up at its distance from the group's end), CRC-16 a byte at a time.
#include "crc.h"

#include <cstring>

namespace {

struct Crc32Tables {
    uint32_t t[8][256];
    Crc32Tables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

struct Crc16Table {
    uint16_t t[256];
    Crc16Table()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xA001u ^ (c >> 1) : c >> 1;
            t[i] = static_cast<uint16_t>(c);
        }
    }
};

const Crc32Tables kCrc32;
const Crc16Table kCrc16;

inline uint32_t Load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

uint32_t VfsCrc32(uint32_t crc, const uint8_t* data, size_t n)
{
    const auto& t = kCrc32.t;
    uint32_t c = ~crc;
    for (; n >= 8; n -= 8, data += 8) {
        const uint32_t lo = Load32(data) ^ c;
        const uint32_t hi = Load32(data + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    while (n--)
        c = t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint16_t VfsCrc16(uint16_t crc, const uint8_t* data, size_t n)
{
    uint32_t c = crc;
    while (n--)
        c = kCrc16.t[(c ^ *data++) & 0xFF] ^ (c >> 8);
    return static_cast<uint16_t>(c);
}
