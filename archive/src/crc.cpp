// CRC-32 and CRC-16, both reflected, three ways.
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
// CRC of X's sixteen bytes started at 0. Where the processor multiplies
// 256-bit registers lane by lane (VPCLMULQDQ, AVX2), four such registers
// carry eight blocks 1024 bits apart, which end as eight blocks in order.
#include "crc.h"

#if defined(__x86_64__) || defined(__i386__)
#define VFS_CRC_CARRYLESS 1
#include <immintrin.h>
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

// x^0 is the register's top bit; x^w mod P is the polynomial's own low terms.
static_assert(PowerModP<0xEDB88320u, 32>(0) == 0x80000000ull << 32, "x^0");
static_assert(PowerModP<0xEDB88320u, 32>(32) == 0xEDB88320ull << 32, "x^32 mod P");
static_assert(PowerModP<0xA001u, 16>(16) == 0xA001ull << 48, "x^16 mod P");

// The pair that carries a block `bits` further: the low lane's constant in
// the low half, the high lane's in the high half.
template <uint32_t kPoly, int kBits, unsigned bits>
struct Carry {
    static constexpr long long low = static_cast<long long>(PowerModP<kPoly, kBits>(bits + 63));
    static constexpr long long high = static_cast<long long>(PowerModP<kPoly, kBits>(bits - 1));
};

#define VFS_CRC_SSE __attribute__((target("pclmul,sse2"), always_inline)) inline
#define VFS_CRC_AVX __attribute__((target("vpclmulqdq,avx2,pclmul"), always_inline)) inline

VFS_CRC_SSE __m128i Load128(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VFS_CRC_SSE __m128i Fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

VFS_CRC_AVX __m256i Load256(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VFS_CRC_AVX __m256i Fold(__m256i y, __m256i k, __m256i next)
{
    return _mm256_xor_si256(
        _mm256_xor_si256(_mm256_clmulepi64_epi128(y, k, 0x00), _mm256_clmulepi64_epi128(y, k, 0x11)), next);
}

// Ends a run folded into x: the whole blocks of the rest folded in, then x
// and the last bytes through the tables.
template <uint32_t kPoly, int kBits>
VFS_CRC_SSE uint32_t Finish(const uint32_t (&t)[16][256], __m128i x, const uint8_t* p, size_t n)
{
    using C = Carry<kPoly, kBits, 128>;
    const __m128i k128 = _mm_set_epi64x(C::high, C::low);
    for (; n >= 16; p += 16, n -= 16)
        x = Fold(x, k128, Load128(p));
    uint8_t block[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), x);
    return Sliced(t, Sliced(t, 0, block, 16), p, n);
}

// The register form of a CRC over n bytes by folding 128-bit blocks (64
// bytes or more; shorter runs go to the tables).
template <uint32_t kPoly, int kBits>
__attribute__((target("pclmul,sse2"))) uint32_t Folded(const uint32_t (&t)[16][256], uint32_t c, const uint8_t* p,
                                                      size_t n)
{
    if (n < 64)
        return Sliced(t, c, p, n);
    using C512 = Carry<kPoly, kBits, 512>;
    using C128 = Carry<kPoly, kBits, 128>;
    const __m128i k512 = _mm_set_epi64x(C512::high, C512::low);
    const __m128i k128 = _mm_set_epi64x(C128::high, C128::low);
    // the start register goes into the first bits of the data
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = Load128(p + 16), x2 = Load128(p + 32), x3 = Load128(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x0 = Fold(x0, k512, Load128(p));
        x1 = Fold(x1, k512, Load128(p + 16));
        x2 = Fold(x2, k512, Load128(p + 32));
        x3 = Fold(x3, k512, Load128(p + 48));
    }
    // four blocks into one
    return Finish<kPoly, kBits>(t, Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3), p, n);
}

// The same with 256-bit registers, two blocks each (256 bytes or more).
template <uint32_t kPoly, int kBits>
__attribute__((target("vpclmulqdq,avx2,pclmul"))) uint32_t FoldedWide(const uint32_t (&t)[16][256], uint32_t c,
                                                                     const uint8_t* p, size_t n)
{
    if (n < 256)
        return Folded<kPoly, kBits>(t, c, p, n);
    using C1024 = Carry<kPoly, kBits, 1024>;
    using C128 = Carry<kPoly, kBits, 128>;
    const __m256i k1024 = _mm256_set_epi64x(C1024::high, C1024::low, C1024::high, C1024::low);
    const __m128i k128 = _mm_set_epi64x(C128::high, C128::low);
    __m256i y0 = _mm256_xor_si256(Load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
    __m256i y1 = Load256(p + 32), y2 = Load256(p + 64), y3 = Load256(p + 96);
    for (p += 128, n -= 128; n >= 128; p += 128, n -= 128) {
        y0 = Fold(y0, k1024, Load256(p));
        y1 = Fold(y1, k1024, Load256(p + 32));
        y2 = Fold(y2, k1024, Load256(p + 64));
        y3 = Fold(y3, k1024, Load256(p + 96));
    }
    // the eight blocks into one, in their order
    __m128i x = Fold(_mm256_castsi256_si128(y0), k128, _mm256_extracti128_si256(y0, 1));
    x = Fold(Fold(x, k128, _mm256_castsi256_si128(y1)), k128, _mm256_extracti128_si256(y1, 1));
    x = Fold(Fold(x, k128, _mm256_castsi256_si128(y2)), k128, _mm256_extracti128_si256(y2, 1));
    x = Fold(Fold(x, k128, _mm256_castsi256_si128(y3)), k128, _mm256_extracti128_si256(y3, 1));
    return Finish<kPoly, kBits>(t, x, p, n);
}
#endif

// The register form by a given way.
template <uint32_t kPoly, int kBits>
uint32_t By(VfsCrcWay way, const uint32_t (&t)[16][256], uint32_t c, const uint8_t* p, size_t n)
{
#if VFS_CRC_CARRYLESS
    if (way == kVfsCrcCarryLessWide)
        return FoldedWide<kPoly, kBits>(t, c, p, n);
    if (way == kVfsCrcCarryLess)
        return Folded<kPoly, kBits>(t, c, p, n);
#else
    (void)way;
#endif
    return Sliced(t, c, p, n);
}

VfsCrcWay Chosen()
{
    const VfsCrcWay best = VfsCrcBestWay();
    return vfsCrcWayLimit < best ? vfsCrcWayLimit : best;
}

} // namespace

VfsCrcWay vfsCrcWayLimit = kVfsCrcCarryLessWide;

VfsCrcWay VfsCrcBestWay()
{
#if VFS_CRC_CARRYLESS
    static const VfsCrcWay best = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("sse2") || !__builtin_cpu_supports("pclmul"))
            return kVfsCrcTable;
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("vpclmulqdq"))
            return kVfsCrcCarryLess;
        return kVfsCrcCarryLessWide;
    }();
    return best;
#else
    return kVfsCrcTable;
#endif
}

uint32_t VfsCrc32By(VfsCrcWay way, uint32_t crc, const uint8_t* data, size_t n)
{
    return ~By<0xEDB88320u, 32>(way, kCrc32.t, ~crc, data, n);
}

uint16_t VfsCrc16By(VfsCrcWay way, uint16_t crc, const uint8_t* data, size_t n)
{
    return static_cast<uint16_t>(By<0xA001u, 16>(way, kCrc16.t, crc, data, n));
}

uint32_t VfsCrc32(uint32_t crc, const uint8_t* data, size_t n)
{
    return VfsCrc32By(Chosen(), crc, data, n);
}

uint16_t VfsCrc16(uint16_t crc, const uint8_t* data, size_t n)
{
    return VfsCrc16By(Chosen(), crc, data, n);
}
