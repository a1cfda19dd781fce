// Method -lh3-: static Huffman blocks with 286 character codes and a
// 128-code position code (stored, or built in).
#include <cstring>

#include "lha_decoders.h"

namespace {
constexpr uint32_t kLh3CharCodes = 286;
constexpr uint32_t kLh3PosCodes = 128;
}  // namespace

uint16_t LhaStartLh3(LhaDecoder& d) {
    d.params->charCodes = kLh3CharCodes;
    d.params->maxMatch = 256;
    LhaResetBits(d);
    d.state->staticTables->posCodes = kLh3PosCodes;
    // A zero count makes the first LhaDecodeCharLh3 call read a block header before it decodes a
    // symbol.
    d.state->staticTables->remaining = 0;
    return 0;
}

// A clear flag bit means length 0; a set one is followed by four bits holding the length minus
// one, so 1 then 0101 gives 6.
void LhaReadLh3CharLengths(LhaDecoder& d) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    for (uint32_t i = 0; i < kLh3CharCodes; ++i) {
        t.charLen[i] = LhaTakeBits(d, 1) ? static_cast<uint8_t>(LhaTakeBits(d, 4) + 1) : 0;
        // Three codes of one bit cannot coexist in a prefix code, so these lengths are free to
        // mark the single-code form.
        if (i == 2 && t.charLen[0] == 1 && t.charLen[1] == 1 && t.charLen[2] == 1) {
            // A single code that takes no bits.
            const uint16_t c = LhaTakeBits(d, 9);
            if (c >= kLh3CharCodes) {
                d.params->errorFlag = 1;
                return;
            }
            // With zero lengths LhaDecodeCharLh3 drops no bits for a symbol, while each table
            // entry yields c.
            std::memset(t.charLen, 0, kLh3CharCodes);
            for (uint16_t& e : t.charTable) e = c;
            return;
        }
    }
    if (!LhaBuildDecodeTable(kLh3CharCodes, t.charLen, sizeof t.charLen, 12, t.charTable, 4096, t.right, 1019, t.left,
                             1019))
        d.params->errorFlag = 1;
}

// Returns true when the lengths still need a table; false after the single
// code form, which fills the table itself.
bool LhaReadLh3PosLengths(LhaDecoder& d) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    for (uint32_t i = 0; i < kLh3PosCodes; ++i) {
        t.posLen[i] = static_cast<uint8_t>(LhaTakeBits(d, 4));
        if (i == 2 && t.posLen[0] == 1 && t.posLen[1] == 1 && t.posLen[2] == 1) {
            // Seven bits reach at most 127, so c is within the 128 codes without a check.
            const uint16_t c = LhaTakeBits(d, 7);
            std::memset(t.posLen, 0, kLh3PosCodes);
            for (uint16_t& e : t.posTable) e = c;
            return false;
        }
    }
    return true;
}

uint16_t LhaDecodeCharLh3(LhaDecoder& d) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    if (t.remaining == 0) {
        t.remaining = LhaTakeBits(d, 16);
        LhaReadLh3CharLengths(d);
        if (d.params->errorFlag) return 0;
        bool build = true;
        if (LhaTakeBits(d, 1))
            build = LhaReadLh3PosLengths(d);
        else
            LhaBuiltInPosLengths(t, 1);
        if (build && !lhaBuildPositionTable(d, kLh3PosCodes)) return 0;
    }
    --t.remaining;
    int j = t.charTable[lhaPeekBits(d, 12)];
    if (j < static_cast<int>(kLh3CharCodes)) {
        LhaFillBits(d, t.charLen[j]);
    } else {
        // With the 12 looked-up bits dropped, the 13th code bit is at the top of the buffer, where
        // mask 0x8000 starts the walk. A 14-bit code then drops 2 more; a length under 12 would
        // make that count negative.
        LhaFillBits(d, 12);
        j = lhaWalkTree(t, j, kLh3CharCodes, d.state->bitBuffer, 0x8000);
        if (j < 0 || t.charLen[j] < 12) {
            d.params->errorFlag = 1;
            return 0;
        }
        LhaFillBits(d, t.charLen[j] - 12);
    }
    // The last symbol, 285, takes eight more bits and becomes 285 to 540: extra bits of 3 give
    // 288.
    if (j == static_cast<int>(kLh3CharCodes) - 1) j += LhaTakeBits(d, 8);
    return static_cast<uint16_t>(j);
}
