// Canonical Huffman tables of the LHA methods: lookup table plus a tree for
// the codes longer than the lookup width.
#include "lha_decoders.h"
#include "smart_buffer.h"

namespace {

// Codes are handed out canonically: shorter lengths first and, within a length, by rising symbol.
// A symbol of up to lookupBits bits fills a run of table slots; a longer one hangs from a table
// slot through left and right. Returns 0 when the code is not complete. A length over 16 or an
// array that is too small throws.
int buildTable(uint32_t n, const SmartBuffer<const uint8_t>& len, int lookupBits, const SmartBuffer<uint16_t>& table,
               const SmartBuffer<uint16_t>& right, const SmartBuffer<uint16_t>& left, bool packLengths) {
    uint32_t count[17] = {};
    uint32_t weight[17];
    uint32_t start[18];
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t k = len[i];
        if (k > 16) throw SmartBufferAccessException{k, 17};
        count[k]++;
    }
    // Code space: a complete code fills exactly 1 << 16. An empty set decodes
    // nothing and is refused as well.
    start[1] = 0;
    // Codes sit left-aligned in 16 bits, so one of length i takes 1 << (16 - i) units. Lengths 1,
    // 2, 2 give starts 0 and 0x8000 and end at 0x10000.
    for (int i = 1; i <= 16; ++i) {
        weight[i] = 1u << (16 - i);
        start[i + 1] = start[i] + count[i] * weight[i];
    }
    if (start[17] != 0x10000) return 0;

    const int shift = 16 - lookupBits;
    // From here lengths up to lookupBits are measured in table slots, longer ones still in 16-bit
    // units. With lookupBits 8 a 3-bit code weighs 0x2000 >> 8 = 32 slots.
    for (int i = 1; i <= lookupBits; ++i) {
        start[i] >>= shift;
        weight[i] >>= shift;
    }
    uint32_t clear = start[lookupBits + 1] >> shift;
    const uint32_t tableSize = 1u << lookupBits;
    if (clear != 0)
        while (clear < tableSize) table[clear++] = 0;

    // Starting at n keeps node numbers apart from symbols: a reader takes a value below n as a
    // symbol and walks on from a higher one.
    uint32_t avail = n;  // next free tree node
    // Selects the first bit past the lookup width, 0x80 for 8 bits; code shifts left at each
    // level, so one mask serves them all.
    const uint32_t mask = 1u << (15 - lookupBits);
    for (uint32_t ch = 0; ch < n; ++ch) {
        const int k = len[ch];
        if (k == 0) continue;
        const uint32_t next = start[k] + weight[k];
        if (k <= lookupBits) {
            // the run checked at both ends, which bounds every entry between
            const uint16_t entry = static_cast<uint16_t>(packLengths ? ch | k << 12 : ch);
            uint16_t* const run = &table[start[k]];
            (void)table[next - 1];
            for (uint32_t i = 0; i < next - start[k]; ++i) run[i] = entry;
        } else {
            // Follow the remaining k - lookupBits bits, making nodes on the way.
            uint32_t code = start[k];
            const SmartBuffer<uint16_t>* arr = &table;
            uint32_t slot = code >> shift;
            for (int i = k - lookupBits; i > 0; --i) {
                if ((*arr)[slot] == 0) {
                    right[avail] = 0;
                    left[avail] = 0;
                    (*arr)[slot] = static_cast<uint16_t>(avail++);
                }
                const uint32_t node = (*arr)[slot];
                arr = (code & mask) ? &right : &left;
                slot = node;
                code <<= 1;
            }
            (*arr)[slot] = static_cast<uint16_t>(ch);
        }
        start[k] = next;
    }
    return 1;
}

}  // namespace

// Wraps the raw arrays in checked views, so that an overrun ends as result 0, just like an
// incomplete code.
int LhaBuildDecodeTable(uint32_t n, const uint8_t* lengths, uint32_t lengthsCapacity, int lookupBits,
                        uint16_t* table, uint32_t tableCapacity, uint16_t* right, uint32_t rightCapacity,
                        uint16_t* left, uint32_t leftCapacity, bool packLengths) {
    try {
        return buildTable(n, SmartBuffer<const uint8_t>(lengths, lengthsCapacity), lookupBits,
                          SmartBuffer<uint16_t>(table, tableCapacity), SmartBuffer<uint16_t>(right, rightCapacity),
                          SmartBuffer<uint16_t>(left, leftCapacity), packLengths);
    } catch (const SmartBufferAccessException&) {
        return 0;
    }
}

int lhaWalkTree(const VfsLhaStaticTables& t, int j, uint32_t symbols, uint16_t bits, uint16_t mask) {
    while (static_cast<uint32_t>(j) >= symbols) {
        // The mask runs out after at most 16 steps, and left and right are built with 1019
        // entries; either limit ends the walk with -1.
        if (mask == 0 || j >= 1019) return -1;
        j = (bits & mask) ? t.right[j] : t.left[j];
        mask >>= 1;
    }
    return j;
}

void LhaBuiltInPosLengths(VfsLhaStaticTables& t, int row) {
    static const uint16_t kRows[2][16] = {
        {3, 1, 4, 12, 24, 48, 0},
        {2, 1, 1, 3, 6, 13, 31, 78, 0},
    };
    const uint16_t* r = kRows[row];
    const uint32_t codes = row == 0 ? 64 : 128;
    uint8_t len = static_cast<uint8_t>(r[0]);
    int next = 1;
    for (uint32_t i = 0; i < codes; ++i) {
        // A loop, because a length may be skipped: row 1 lists 1 twice, so code 0 has 2 bits and
        // codes 1 and 2 have 4.
        while (r[next] != 0 && i == r[next]) {
            ++len;
            ++next;
        }
        t.posLen[i] = len;
    }
}

// codes must equal the posCodes that lhaDecodePositionCode compares with, and that reader needs
// packLengths false, since it takes an entry as the bare code.
bool lhaBuildPositionTable(LhaDecoder& d, uint32_t codes, bool packLengths) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    if (LhaBuildDecodeTable(codes, t.posLen, sizeof t.posLen, 8, t.posTable, 256, t.right, 1019, t.left, 1019,
                            packLengths))
        return true;
    d.params->errorFlag = 1;
    return false;
}

int lhaDecodePositionCode(LhaDecoder& d) {
    VfsLhaStaticTables& t = *d.state->staticTables;
    int j = t.posTable[lhaPeekBits(d, 8)];
    if (j < t.posCodes) {
        LhaFillBits(d, t.posLen[j]);
        return j;
    }
    LhaFillBits(d, 8);
    j = lhaWalkTree(t, j, t.posCodes, d.state->bitBuffer, 0x8000);
    // A length below 8 would make the number of bits still to consume negative. A 9-bit code takes
    // 8 bits above and 1 below.
    if (j < 0 || t.posLen[j] < 8) {
        d.params->errorFlag = 1;
        return -1;
    }
    LhaFillBits(d, t.posLen[j] - 8);
    return j;
}

// Position code of lh1 and lh3: a Huffman-coded upper part and 6 plain bits.
uint16_t LhaDecodePositionFixed(LhaDecoder& d) {
    const int j = lhaDecodePositionCode(d);
    if (j < 0) return 0;
    return static_cast<uint16_t>((j << 6) + LhaTakeBits(d, 6));
}
