// Internal interface of the LHA decoders (-lh1- to -lh7-, -lzs-, -lz5-).
//
// Every method is a sliding-dictionary coder. The container's window loop
// fills the window with spaces, runs the method's start operation once and
// then asks decode-character for each symbol: below 256 a literal, else a
// match of (value - matchAdjust) bytes whose source decode-position gives.
// All state lives in the member's VfsLhaParams, its live VfsLhaState and the
// tables blocks, so a copy of them with the window resumes decoding exactly.
#pragma once
#include <cstdint>

#include "../container/decoder.h"

// What one decode operation works on.
struct LhaDecoder {
    int32_t archive;
    VfsMember* member;
    VfsLhaParams* params;
    VfsLhaState* state;
};

// Bit input, most significant bit first.
uint8_t LhaNextByte(LhaDecoder& d);
void LhaFillBits(LhaDecoder& d, int n);
uint16_t LhaTakeBits(LhaDecoder& d, int n);
void LhaResetBits(LhaDecoder& d);
inline uint16_t lhaPeekBits(const LhaDecoder& d, int n) {
    return static_cast<uint16_t>(d.state->bitBuffer >> (16 - n));
}

// The bit input of one decode operation: the state's 16-bit buffer and the
// pending byte's bits held in one register, read in when the operation starts
// and written back when it ends (the destructor), so that the state between
// operations is the one LhaFillBits keeps. Whole bytes come straight from the
// member's input buffer; only a refill of that buffer calls out.
class LhaBits {
public:
    explicit LhaBits(LhaDecoder& d)
        : d_(d),
          acc_((static_cast<uint32_t>(d.state->bitBuffer) << d.state->pendingBits) |
               static_cast<uint32_t>(d.state->pendingByte >> (8 - d.state->pendingBits))),
          count_(16 + d.state->pendingBits) {}
    ~LhaBits() {
        VfsLhaState& s = *d_.state;
        const int pending = count_ - 16;
        s.pendingBits = static_cast<uint8_t>(pending);
        s.bitBuffer = static_cast<uint16_t>(acc_ >> pending);
        s.pendingByte = static_cast<uint8_t>(acc_ << (8 - pending));
    }
    LhaBits(const LhaBits&) = delete;
    LhaBits& operator=(const LhaBits&) = delete;

    // The next n (0..16) bits, not taken.
    uint32_t peek(int n) const { return (acc_ >> (count_ - n)) & ((1u << n) - 1); }
    // Drops n (0..16) bits; bytes come in while fewer than 16 bits are left.
    void drop(int n) {
        count_ -= n;
        while (count_ < 16) {
            acc_ = (acc_ << 8) | nextByte();
            count_ += 8;
        }
    }
    uint32_t take(int n) {
        const uint32_t v = peek(n);
        drop(n);
        return v;
    }

private:
    // Once the packed size is used up, zero bytes come in.
    uint32_t nextByte() {
        VfsLhaState& s = *d_.state;
        if (s.bytesToFeed == 0) return 0;
        --s.bytesToFeed;
        VfsMember& m = *d_.member;
        if (m.inputLeft != 0 && d_.params->errorFlag == 0) {
            --m.inputLeft;
            return *m.inputNext++;
        }
        return LhaNextByte(d_);
    }

    LhaDecoder& d_;
    uint32_t acc_;  // the low count_ bits are the input, oldest first
    int count_;     // 16..23 between calls
};

// Builds the lookup table (and the tree below it) of a canonical code; 0 when
// the lengths are not a complete code or an access would leave its array.
int LhaBuildDecodeTable(uint32_t n, const uint8_t* lengths, uint32_t lengthsCapacity, int lookupBits,
                        uint16_t* table, uint32_t tableCapacity, uint16_t* right, uint32_t rightCapacity,
                        uint16_t* left, uint32_t leftCapacity);
// Follows the tree below a lookup entry j with the input bits (mask: the bit
// to test first) until a symbol below `symbols`; -1 on a broken walk.
int lhaWalkTree(const VfsLhaStaticTables& t, int j, uint32_t symbols, uint16_t bits, uint16_t mask);
void LhaBuiltInPosLengths(VfsLhaStaticTables& t, int row);
bool lhaBuildPositionTable(LhaDecoder& d, uint32_t codes);
// Decodes one position code through the position table and tree; -1 (with
// the error flag set) on a broken walk.
int lhaDecodePositionCode(LhaDecoder& d);

// Static Huffman methods lh4 to lh7.
uint16_t LhaStartStatic(LhaDecoder& d);
// The symbol decoding has the window loop's signature: it is called directly.
uint16_t LhaDecodeCharStatic(int32_t archive, VfsMember* member, VfsLhaState* state);
uint16_t LhaDecodePositionStatic(int32_t archive, VfsMember* member, VfsLhaState* state);
int LhaReadShortLengths(LhaDecoder& d, int m, int countBits, int special);
int LhaReadCharLengths(LhaDecoder& d);

// lh3 and the fixed position code of lh1 and lh3.
uint16_t LhaStartLh3(LhaDecoder& d);
uint16_t LhaDecodeCharLh3(LhaDecoder& d);
void LhaReadLh3CharLengths(LhaDecoder& d);
bool LhaReadLh3PosLengths(LhaDecoder& d);
uint16_t LhaDecodePositionFixed(LhaDecoder& d);

// Adaptive Huffman coding of lh1 and lh2.
uint16_t LhaStartLh1(LhaDecoder& d);
uint16_t LhaStartLh2(LhaDecoder& d);
uint16_t LhaDecodeCharDynamic(LhaDecoder& d);
uint16_t LhaDecodePositionDynamic(LhaDecoder& d);
void LhaInitCharTree(LhaDecoder& d);
void LhaInitPositionTree(LhaDecoder& d);

// lzs and lz5.
uint16_t LhaStartLzs(LhaDecoder& d);
uint16_t LhaDecodeCharLzs(LhaDecoder& d);
uint16_t LhaDecodePositionLzs(LhaDecoder& d);
uint16_t LhaStartLz5(LhaDecoder& d);
uint16_t LhaDecodeCharLz5(LhaDecoder& d);
uint16_t LhaDecodePositionLz5(LhaDecoder& d);
