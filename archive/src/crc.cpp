// CRC-32 and CRC-16, both reflected, sixteen bytes at a time: sixteen tables
// per polynomial, each byte of a group looked up at its distance from the
// group's end. The CRC-16 runs in the low 16 bits of the same 32-bit loop
// (its table entries have no higher bits, so neither has the result).
#include "crc.h"

namespace {

template <uint32_t kPoly>
struct SlicedTables {
    uint32_t t[16][256];
    SlicedTables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? kPoly ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 16; ++k)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const SlicedTables<0xEDB88320u> kCrc32;
const SlicedTables<0xA001u> kCrc16;

inline uint32_t Load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The register form of either CRC over n bytes.
inline uint32_t Sliced(const uint32_t (&t)[16][256], uint32_t c, const uint8_t* data, size_t n)
{
    for (; n >= 16; n -= 16, data += 16) {
        const uint32_t a = Load32(data) ^ c;
        const uint32_t b = Load32(data + 4);
        const uint32_t d = Load32(data + 8);
        const uint32_t e = Load32(data + 12);
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
            t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
    }
    while (n--)
        c = t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
    return c;
}

} // namespace

uint32_t VfsCrc32(uint32_t crc, const uint8_t* data, size_t n)
{
    return ~Sliced(kCrc32.t, ~crc, data, n);
}

uint16_t VfsCrc16(uint16_t crc, const uint8_t* data, size_t n)
{
    return static_cast<uint16_t>(Sliced(kCrc16.t, crc, data, n));
}
