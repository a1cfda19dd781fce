// CRC-32 and CRC-16, both reflected, two ways.
//
// Tables, sixteen bytes at a time: sixteen tables per polynomial, each byte
// of a group looked up at its distance from the group's end. The CRC-16 runs
// in the low 16 bits of the same 32-bit loop (its table entries have no
// higher bits, so neither has the result).
//
// Carry-less multiplication (PCLMULQDQ), where the processor has it. The
// register of a reflected CRC of width w over a message M, started at r, is
// (r * x^|M| + M * x^w) mod P, with the message's first bit as its highest
// coefficient; r * x^|M| is the same as r added into the first w bits of M.
// So the data can be summed into 128-bit blocks, each the remainder class of
// everything before it: a block X (bit j the coefficient of x^(127-j), the
// order in which a little-endian load puts the message's bits) carried D bits
// further is X * x^D = Q0 * x^(D+64) + Q1 * x^D, Q0 the low and Q1 the high
// 64-bit lane. Both products are taken with x^k mod P (degree < w), and give
// 127-bit results that the next block's bits line up with. Four blocks run
// side by side 512 bits apart, are then folded into one, and that one and
// the tail of the data go through the table code: X * x^w mod P is the table
// CRC of X's sixteen bytes started at 0.
#include "crc.h"

#if defined(__x86_64__) || defined(__i386__)
#define VFS_CRC_CARRYLESS 1
#include <emmintrin.h>
#include <wmmintrin.h>
#endif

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

#if VFS_CRC_CARRYLESS
// x^k mod P for a reflected polynomial of kBits bits (bit i of the register
// is the coefficient of x^(kBits-1-i)), placed at the top of a 64-bit lane
// (bit i of the lane: x^(63-i)). The lane times a data lane gives bit m the
// coefficient of x^(126-m): one degree below the 128-bit block order, so
// each constant is taken one power lower than the distance it stands for.
template <uint32_t kPoly, int kBits>
constexpr uint64_t PowerModP(unsigned k)
{
    uint32_t r = 1u << (kBits - 1);
    for (; k; --k)
        r = (r >> 1) ^ ((r & 1) ? kPoly : 0);
    return static_cast<uint64_t>(r) << (64 - kBits);
}

// The pair that carries a block `bits` further: the low lane's constant in
// the low half, the high lane's in the high half.
template <uint32_t kPoly, int kBits, unsigned bits>
struct Carry {
    static constexpr uint64_t low = PowerModP<kPoly, kBits>(bits + 63);
    static constexpr uint64_t high = PowerModP<kPoly, kBits>(bits - 1);
};

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load128(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register form of a CRC over n bytes by folding (64 bytes or more;
// shorter runs go to the tables).
template <uint32_t kPoly, int kBits>
__attribute__((target("pclmul,sse2"))) uint32_t Folded(const uint32_t (&t)[16][256], uint32_t c, const uint8_t* p,
                                                      size_t n)
{
    if (n < 64)
        return Sliced(t, c, p, n);
    using C512 = Carry<kPoly, kBits, 512>;
    using C128 = Carry<kPoly, kBits, 128>;
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(C512::high), static_cast<long long>(C512::low));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(C128::high), static_cast<long long>(C128::low));
    // the start register goes into the first bits of the data
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = Load128(p + 16), x2 = Load128(p + 32), x3 = Load128(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x0 = Fold(x0, k512, Load128(p));
        x1 = Fold(x1, k512, Load128(p + 16));
        x2 = Fold(x2, k512, Load128(p + 32));
        x3 = Fold(x3, k512, Load128(p + 48));
    }
    // four blocks into one, then whole blocks of the rest
    __m128i x = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
    for (; n >= 16; p += 16, n -= 16)
        x = Fold(x, k128, Load128(p));
    uint8_t block[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), x);
    return Sliced(t, Sliced(t, 0, block, 16), p, n);
}
#endif

} // namespace

bool vfsCrcTableOnly = false;

bool VfsCrcCarryLessAvailable()
{
#if VFS_CRC_CARRYLESS
    static const bool have =
        (__builtin_cpu_init(), __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse2") != 0);
    return have;
#else
    return false;
#endif
}

uint32_t VfsCrc32Table(uint32_t crc, const uint8_t* data, size_t n)
{
    return ~Sliced(kCrc32.t, ~crc, data, n);
}

uint16_t VfsCrc16Table(uint16_t crc, const uint8_t* data, size_t n)
{
    return static_cast<uint16_t>(Sliced(kCrc16.t, crc, data, n));
}

uint32_t VfsCrc32CarryLess(uint32_t crc, const uint8_t* data, size_t n)
{
#if VFS_CRC_CARRYLESS
    return ~Folded<0xEDB88320u, 32>(kCrc32.t, ~crc, data, n);
#else
    return VfsCrc32Table(crc, data, n);
#endif
}

uint16_t VfsCrc16CarryLess(uint16_t crc, const uint8_t* data, size_t n)
{
#if VFS_CRC_CARRYLESS
    return static_cast<uint16_t>(Folded<0xA001u, 16>(kCrc16.t, crc, data, n));
#else
    return VfsCrc16Table(crc, data, n);
#endif
}

uint32_t VfsCrc32(uint32_t crc, const uint8_t* data, size_t n)
{
    return !vfsCrcTableOnly && VfsCrcCarryLessAvailable() ? VfsCrc32CarryLess(crc, data, n)
                                                          : VfsCrc32Table(crc, data, n);
}

uint16_t VfsCrc16(uint16_t crc, const uint8_t* data, size_t n)
{
    return !vfsCrcTableOnly && VfsCrcCarryLessAvailable() ? VfsCrc16CarryLess(crc, data, n)
                                                          : VfsCrc16Table(crc, data, n);
}
