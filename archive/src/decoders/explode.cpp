// Explode: LZ77 with Shannon-Fano coded lengths and distances (and literals
// when the member has a literal tree), a 4 KiB or 8 KiB dictionary and a
// 32 KiB output window.
#include <algorithm>
#include <cstring>

#include "../container/decoder.h"
#include "inflate.h"

namespace {

constexpr uint16_t kFlag8K = 0x02;
constexpr uint16_t kFlagLiteralTree = 0x04;
constexpr uint32_t kExplodeWindowSize = 32768;

// Bases of the length codes (with and without a literal tree) and of the
// distance codes (4 KiB and 8 KiB dictionary); length code 63 takes 8 extra
// bits. The low distance bits come before the distance code.
struct Bases {
    uint16_t length2[64], length3[64], distance4k[64], distance8k[64];
    uint8_t lengthExtra[64], noExtra[64];
    Bases() {
        for (int k = 0; k < 64; ++k) {
            length2[k] = static_cast<uint16_t>(2 + k);
            length3[k] = static_cast<uint16_t>(3 + k);
            distance4k[k] = static_cast<uint16_t>(1 + 64 * k);
            distance8k[k] = static_cast<uint16_t>(1 + 128 * k);
            lengthExtra[k] = k == 63 ? 8 : 0;
            noExtra[k] = 0;
        }
    }
};
const Bases kBases;

// Bits least significant first. While the input buffer holds bytes, the
// refill takes whole bytes from it until more than 24 bits are buffered; at
// its end it goes through nextInputByte one byte at a time. At the end of the
// input the refill shifts in 1 bits (padding, the top `padding` bits of the
// buffer) as look-ahead for the table lookups; a code that takes any of
// them lies past the member's data (overran).
struct Bits {
    int32_t archive;
    VfsMember* member;
    uint32_t buf;
    uint32_t count;
    uint32_t padding;
    bool overran = false;

    // At least n (up to 25) bits buffered afterwards.
    void need(uint32_t n) {
        if (count >= n) return;
        if (member->inputLeft >= 4) {
            // the whole bytes that fit, from one 4-byte load
            uint32_t v;
            std::memcpy(&v, member->inputNext, 4);
            const uint32_t k = (32 - count) >> 3;
            buf |= (k == 4 ? v : v & ((1u << 8 * k) - 1)) << count;
            member->inputNext += k;
            member->inputLeft -= k;
            count += 8 * k;
            return;
        }
        if (count < n) refill(n);
    }
    // The refill at the end of the input buffer, out of the inner loop.
    __attribute__((noinline)) void refill(uint32_t n) {
        while (count < n) {
            const uint32_t b = nextInputByte(archive, member);
            if (b == kVfsEndOfInput)
                padding += 8;
            buf |= (b == kVfsEndOfInput ? 0xFFu : b) << count;
            count += 8;
        }
    }
    void drop(uint32_t n) {
        buf >>= n;
        count -= n;
        if (padding > count) {
            padding = count;
            overran = true;
        }
    }
    uint32_t take(uint32_t n) {
        need(n);
        const uint32_t v = buf & ((1u << n) - 1);
        drop(n);
        return v;
    }
    // True when every data bit is used: what follows is padding only.
    bool dataEnded() const { return padding != 0 && padding >= count; }
};

// Decodes one code. The trees are stored bit-inverted, so every lookup uses
// the complement of the next input bits. Null for an invalid code.
inline const VfsHuffmanEntry* decode(Bits& bits, const VfsHuffmanEntry* t, unsigned width) {
    bits.need(16);
    const VfsHuffmanEntry* e = t + (~bits.buf & ((1u << width) - 1));
    while (e->op > kHuffmanLiteral) {
        if (e->op == kHuffmanInvalid) return nullptr;
        const unsigned used = e->bits & 31;
        bits.buf >>= used;
        bits.count -= used;
        e = HuffmanSubtable(e) + (~bits.buf & ((1u << (e->op - 32)) - 1));
    }
    bits.drop(e->bits);
    return e;
}

// Copies n bytes forward from src to dst, each byte after the one before it,
// so that a source that overlaps the destination repeats its pattern. Eight
// bytes at a time where no byte of a group is read after it is written.
inline void copyForward(uint8_t* dst, const uint8_t* src, uint32_t n) {
    if (src > dst || dst - src >= 8) {
        for (; n >= 8; n -= 8, dst += 8, src += 8) std::memcpy(dst, src, 8);
    }
    while (n--) *dst++ = *src++;
}

// Writes a step's result back and reports a full window.
int32_t windowDone(VfsZipDecodeState& s, VfsZipDecodeState& live, const Bits& bits) {
    s.windowPosition = 0;
    s.firstWindow = 0;
    s.bitBuffer = bits.buf;
    s.bitCount = bits.count;
    s.paddingBits = static_cast<uint16_t>(bits.padding);
    s.inputPosition = static_cast<uint32_t>(InputPosition(bits.member));
    s.totalDecoded += kExplodeWindowSize;
    live = s;
    return static_cast<int32_t>(kExplodeWindowSize);
}

// Copies left bytes from window index src on; returns true when the window
// filled up (the rest of the match is then pending in s).
bool copyMatch(VfsZipDecodeState& s, uint8_t* window, uint32_t left, uint32_t src) {
    uint32_t w = s.windowPosition;
    while (left > 0) {
        src &= kExplodeWindowSize - 1;
        const uint32_t run = std::min(kExplodeWindowSize - std::max(src, w), left);
        if (s.firstWindow && w <= src) {
            std::memset(window + w, 0, run);  // before the start of the data
        } else {
            copyForward(window + w, window + src, run);
        }
        w += run;
        src += run;
        left -= run;
        if (w == kExplodeWindowSize) {
            s.windowPosition = w;
            s.matchLeft = static_cast<uint16_t>(left);
            s.matchSource = static_cast<uint16_t>(src & (kExplodeWindowSize - 1));
            s.matchRun = static_cast<uint16_t>(run);
            s.phase = left ? 3 : 2;
            return true;
        }
    }
    s.windowPosition = w;
    return false;
}

}  // namespace

// Tree lengths come as whole bytes: a count of bytes - 1, then per byte
// (codes - 1) << 4 | (length - 1).
int ExplodeReadTreeLengths(int32_t archive, VfsMember* member, uint8_t* lengths, unsigned n) {
    const uint16_t first = nextInputByte(archive, member);
    if (first == kVfsEndOfInput) return 4;
    unsigned k = 0;
    for (unsigned bytes = first + 1u; bytes > 0; --bytes) {
        const uint16_t b = nextInputByte(archive, member);
        if (b == kVfsEndOfInput) return 4;
        const unsigned len = (b & 0x0Fu) + 1;
        const unsigned count = (b >> 4) + 1u;
        if (k + count > n) return 4;
        for (unsigned i = 0; i < count; ++i) lengths[k++] = static_cast<uint8_t>(len);
    }
    return k == n ? 0 : 4;
}

namespace {

// Reads and builds one tree into *slot; false when it is damaged or not a
// complete code.
bool readTree(int32_t archive, VfsMember* m, unsigned n, unsigned simple, const uint16_t* base,
              const uint8_t* extra, VfsHuffmanEntry** slot, uint16_t* width) {
    uint8_t lengths[256];
    if (ExplodeReadTreeLengths(archive, m, lengths, n) != 0) return false;
    return HuffmanDecodeTableBuild(m->tablePool, lengths, n, simple, base, extra, base ? n : 0, base ? n : 0, slot,
                                   width) == 0;
}

void releaseTrees(VfsMember* m) {
    VfsDecoderBlock* d = m->decoder;
    for (VfsHuffmanEntry** t : {&d->explodeLiteral, &d->explodeLength, &d->explodeDistance}) {
        HuffmanDecodeTableFree(m->tablePool, *t);
        *t = nullptr;
    }
}

}  // namespace

int ExplodeInit(int32_t archive, VfsMember* member) {
    VfsDecoderBlock* d = member->decoder;
    if (!d || !InputSetPosition(archive, member, d->dataOffset, d->dataOffset)) return 0;
    d->explodeLengthBits = 7;
    d->explodeDistanceBits = member->packedSize > 200000 ? 8 : 7;
    d->explodeLiteralBits = 0;
    const bool literalTree = (d->flags & kFlagLiteralTree) != 0;
    bool ok = true;
    if (literalTree) {
        d->explodeLiteralBits = 9;
        ok = readTree(archive, member, 256, 256, nullptr, nullptr, &d->explodeLiteral, &d->explodeLiteralBits);
    }
    ok = ok && readTree(archive, member, 64, 0, literalTree ? kBases.length3 : kBases.length2, kBases.lengthExtra,
                        &d->explodeLength, &d->explodeLengthBits);
    ok = ok && readTree(archive, member, 64, 0, (d->flags & kFlag8K) ? kBases.distance8k : kBases.distance4k,
                        kBases.noExtra, &d->explodeDistance, &d->explodeDistanceBits);
    const int32_t pos = InputPosition(member);
    if (!ok || pos < 0) {
        releaseTrees(member);
        return 0;
    }
    return 1;
}

// Decodes one window load (32768 bytes, fewer at the end of the member) into
// the window from index 0. An invalid code gives -1 and leaves the state as
// it was at the start of the step.
int32_t ExplodeStep(int32_t archive, VfsMember* member) {
    VfsDecoderBlock* d = member->decoder;
    VfsZipDecodeState& live = d->liveState;
    if (live.phase == 0) return -1;
    VfsZipDecodeState s = live;  // committed only when the step succeeds
    uint8_t* window = s.window;
    const bool literalTree = (d->flags & kFlagLiteralTree) != 0;
    if (!d->explodeLength || !d->explodeDistance || (literalTree && !d->explodeLiteral)) return -1;
    s.windowStart = static_cast<int32_t>(s.totalDecoded);
    const uint32_t lowBits = (d->flags & kFlag8K) ? 7 : 6;
    if (s.phase == 1) {
        s.firstWindow = 1;
        s.masks[0] = static_cast<uint16_t>((1u << d->explodeLiteralBits) - 1);
        s.masks[1] = static_cast<uint16_t>((1u << d->explodeLengthBits) - 1);
        s.masks[2] = static_cast<uint16_t>((1u << d->explodeDistanceBits) - 1);
        s.remaining = static_cast<int32_t>(member->size);
        s.windowPosition = 0;
        s.phase = 2;
    }
    Bits bits{archive, member, s.bitBuffer, s.bitCount, s.paddingBits};
    if (s.phase == 3) {
        s.phase = 2;
        if (copyMatch(s, window, s.matchLeft, s.matchSource)) return windowDone(s, live, bits);
    }
    // The member ends at its size or where its data ends, whichever comes
    // first: no code is decoded from padding alone, and a code that would
    // take padding bits is not the member's (the member ends before it). The window position and
    // the remaining count stay in locals here (stores into the window could
    // alias the state) and go back into s before every exit. The remaining
    // count (a size of up to 4 GiB - 1, kept in the signed field as its
    // 32-bit pattern) counts down unsigned, to 0 once a match passes the size.
    uint32_t w = s.windowPosition;
    uint32_t remaining = static_cast<uint32_t>(s.remaining);
    while (remaining > 0) {
        bits.need(9);
        if (bits.dataEnded()) break;
        if (bits.buf & 1) {
            // a literal: 8 bits, or a symbol of the literal tree
            --remaining;
            uint32_t lit;
            if (literalTree) {
                bits.drop(1);
                const VfsHuffmanEntry* e = decode(bits, d->explodeLiteral, d->explodeLiteralBits);
                if (!e) return -1;
                lit = e->value;
            } else {
                lit = (bits.buf >> 1) & 0xFF;
                bits.drop(9);
            }
            if (bits.overran) break;
            window[w++] = static_cast<uint8_t>(lit);
            if (w == kExplodeWindowSize) {
                s.windowPosition = w;
                s.remaining = static_cast<int32_t>(remaining);
                s.phase = 2;
                return windowDone(s, live, bits);
            }
            continue;
        }
        // a match: low distance bits, distance code, length code (+ 8 bits)
        bits.drop(1);
        const uint32_t low = bits.take(lowBits);
        const VfsHuffmanEntry* de = decode(bits, d->explodeDistance, d->explodeDistanceBits);
        if (!de) return -1;
        const uint32_t distance = de->value + low;
        const VfsHuffmanEntry* le = decode(bits, d->explodeLength, d->explodeLengthBits);
        if (!le) return -1;
        uint32_t length = le->value;
        if (le->op) length += bits.take(le->op);
        if (bits.overran) break;
        remaining = length < remaining ? remaining - length : 0;
        if (distance <= w && w + length + 8 <= kExplodeWindowSize) {
            // Source and destination inside this window load, no wrap. With
            // 8 bytes or more between them, whole groups of 8: the up to 7
            // bytes written past the match lie ahead of the output, are
            // written again before the window load is done, and are older
            // than the farthest distance (8192 of 32768).
            uint8_t* to = window + w;
            const uint8_t* from = to - distance;
            if (distance >= 8) {
                for (uint32_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
            } else {
                copyForward(to, from, length);
            }
            w += length;
            continue;
        }
        s.windowPosition = w;
        s.remaining = static_cast<int32_t>(remaining);
        if (copyMatch(s, window, length, w - distance)) return windowDone(s, live, bits);
        w = s.windowPosition;
    }
    s.windowPosition = w;
    s.remaining = static_cast<int32_t>(remaining);
    const uint32_t produced = s.windowPosition;
    s.totalDecoded += produced;
    s.phase = 0;
    s.finished = 1;
    s.bitBuffer = bits.buf;
    s.bitCount = bits.count;
    s.paddingBits = static_cast<uint16_t>(bits.padding);
    s.inputPosition = static_cast<uint32_t>(InputPosition(member));
    live = s;
    return static_cast<int32_t>(produced);
}
