// Static Huffman methods -lh4- to -lh7-: blocks of symbols, each with its own
// code-length code, character code and position code.
#include <cstring>

#include "lha_decoders.h"

namespace {
constexpr uint32_t kCharCodes = 510;
constexpr uint32_t kLengthCodes = 19;
}  // namespace

uint16_t LhaStartStatic(LhaDecoder& d) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    LhaResetBits(d);
    t.remaining = 0;
    t.posCodes = d.params->dictBits < 14 ? 14 : d.params->dictBits == 15 ? 16 : 17;
    return 0;
}

namespace {
// Width of the position code's count field: 4 bits for 14 codes, else 5.
int positionCountBits(const VfsLhaStaticTables& t) { return t.posCodes == 14 ? 4 : 5; }
}  // namespace

// Lengths of a short code (the code-length code, or the position code) into
// posLen, and its 8-bit table (with packed lengths for the position code).
// special: index after which a 2-bit run of zero lengths follows, -1 for none.
int LhaReadShortLengths(LhaDecoder& d, int m, int countBits, int special, bool packLengths) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    const int n = LhaTakeBits(d, countBits);
    if (n == 0) {
        // A single code that takes no bits; it must be one of the m symbols.
        const uint16_t c = LhaTakeBits(d, countBits);
        if (c >= m) return 0;
        std::memset(t.posLen, 0, m);
        for (uint16_t& e : t.posTable) e = c;
        return 1;
    }
    int i = 0;
    while (i < n) {
        int c = lhaPeekBits(d, 3);
        if (c == 7) {
            for (uint16_t mask = 1u << 12; mask & d.state->bitBuffer; mask >>= 1) ++c;
            if (c > 16) return 0;
        }
        LhaFillBits(d, c < 7 ? 3 : c - 3);
        t.posLen[i++] = static_cast<uint8_t>(c);
        if (i == special) {
            int z = LhaTakeBits(d, 2);
            while (z-- > 0 && i < static_cast<int>(sizeof t.posLen)) t.posLen[i++] = 0;
        }
    }
    while (i < m) t.posLen[i++] = 0;
    lhaBuildPositionTable(d, m, packLengths);
    return 1;
}

int LhaReadCharLengths(LhaDecoder& d) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    const int n = LhaTakeBits(d, 9);
    if (n == 0) {
        const uint16_t c = LhaTakeBits(d, 9);
        if (c >= kCharCodes) return 0;
        std::memset(t.charLen, 0, sizeof t.charLen);
        for (uint16_t& e : t.charTable) e = c;
        return 1;
    }
    uint32_t i = 0;
    while (i < static_cast<uint32_t>(n)) {
        int c = t.posTable[lhaPeekBits(d, 8)];
        if (c >= static_cast<int>(kLengthCodes)) {
            c = lhaWalkTree(t, c, kLengthCodes, d.state->bitBuffer, 0x80);
            if (c < 0) return 0;
        }
        if (c > 127) return 0;
        LhaFillBits(d, t.posLen[c]);
        if (c <= 2) {
            uint32_t zeros = c == 0 ? 1 : c == 1 ? LhaTakeBits(d, 4) + 3u : LhaTakeBits(d, 9) + 20u;
            while (zeros-- > 0) {
                if (i < kCharCodes) t.charLen[i] = 0;
                ++i;
            }
        } else {
            if (i < kCharCodes) t.charLen[i] = static_cast<uint8_t>(c - 2);
            ++i;
        }
    }
    for (; i < kCharCodes; ++i) t.charLen[i] = 0;
    if (!LhaBuildDecodeTable(kCharCodes, t.charLen, sizeof t.charLen, 12, t.charTable, 4096, t.right, 1019, t.left,
                             1019, true))
        d.params->errorFlag = 1;
    return 1;
}

// The three codes at the start of a block. Kept out of line: the symbol
// decoding around it stays small.
[[gnu::noinline]] bool LhaReadBlockCodes(LhaDecoder& d) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    t.remaining = LhaTakeBits(d, 16);
    if (!LhaReadShortLengths(d, kLengthCodes, 5, 3, false)) d.params->errorFlag = 1;
    if (d.params->errorFlag) return false;
    if (!LhaReadCharLengths(d)) d.params->errorFlag = 1;
    if (d.params->errorFlag) return false;
    if (!LhaReadShortLengths(d, t.posCodes, positionCountBits(t), -1, true)) d.params->errorFlag = 1;
    if (d.params->errorFlag) return false;
    return true;
}

uint16_t LhaDecodeCharStatic(int32_t archive, VfsMember* member, VfsLhaState* state) {
    return LhaStaticSymbols(archive, member, state).character();
}

uint16_t LhaDecodePositionStatic(int32_t archive, VfsMember* member, VfsLhaState* state) {
    return LhaStaticSymbols(archive, member, state).position();
}
