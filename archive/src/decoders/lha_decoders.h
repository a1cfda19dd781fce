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
#include <cstring>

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

// Where the input buffer runs dry: the next byte through LhaNextByte, the
// member's input fields read back after it.
struct LhaRefilled {
    uint32_t byte;
    const uint8_t* next;
    uint32_t left;
};
LhaRefilled LhaRefillInput(LhaDecoder d, const uint8_t* next, uint32_t left);
// A byte asked for past the packed size: 0, counted. The bit buffer may
// hold such bytes as look-ahead; a code that takes one of their bits fails
// (LhaBitsOf::drop).
uint32_t LhaPastEnd(const LhaDecoder& d);
// Sets the error flag: a code took bits past the packed size.
void LhaTookPastEnd(const LhaDecoder& d);

// The bit input of a decode operation or of a run of them: the state's
// 16-bit buffer and the pending byte's bits held in one register, with the
// feed count and the member's input pointer in locals. load() reads them
// from the state and the member (the constructor), store() writes them back
// (the destructor, and before other code reads them), so that the state
// between operations is the one LhaFillBits keeps. Whole bytes come straight
// from the member's input buffer; only a refill of that buffer calls out.
// The buffer's bytes left and the feed count are kept as the bytes that may
// be taken without a check (avail_: the smaller of the two, none once the
// error flag is set) and what each has beyond it, so that a byte or a pair
// from the buffer costs one test. With kWordRefill (a run of symbols) two
// bytes come in at once while two are available, and store() gives back the
// byte that leaves more than the state holds; without it (a single
// operation, whose pair would mostly go back) one at a time. Bytes past the
// packed size always come one by one.
template <bool kWordRefill>
class LhaBitsOf {
public:
    explicit LhaBitsOf(const LhaDecoder& d) : d_(d) { load(); }
    ~LhaBitsOf() { store(); }
    LhaBitsOf(const LhaBitsOf&) = delete;
    LhaBitsOf& operator=(const LhaBitsOf&) = delete;

    void load() {
        const VfsLhaState& s = *d_.state;
        acc_ = (static_cast<uint32_t>(s.bitBuffer) << s.pendingBits) |
               static_cast<uint32_t>(s.pendingByte >> (8 - s.pendingBits));
        count_ = 16 + s.pendingBits;
        next_ = d_.member->inputNext;
        account(d_.member->inputLeft, s.bytesToFeed);
    }
    void store() {
        uint32_t left = avail_ + leftOver_;
        uint32_t feed = avail_ + feedOver_;
        // a byte beyond the state's 16 + 7 bits goes back to the input (the
        // last one read, from the buffer: only the pair refill reads it)
        if (kWordRefill && count_ >= 24) {
            acc_ >>= 8;
            count_ -= 8;
            --next_;
            ++left;
            ++feed;
            ++leftOver_;
            ++feedOver_;
        }
        VfsLhaState& s = *d_.state;
        const int pending = count_ - 16;
        s.pendingBits = static_cast<uint8_t>(pending);
        s.bitBuffer = static_cast<uint16_t>(acc_ >> pending);
        s.pendingByte = static_cast<uint8_t>(acc_ << (8 - pending));
        s.bytesToFeed = feed;
        d_.member->inputNext = const_cast<uint8_t*>(next_);
        d_.member->inputLeft = left;
    }

    // The next n (0..16) bits, not taken.
    uint32_t peek(int n) const { return (acc_ >> (count_ - n)) & ((1u << n) - 1); }
    // Drops n (0..16) bits; bytes come in while fewer than 16 bits are left.
    // The zero bytes fed past the packed size are the last ones held; a drop
    // that leaves fewer bits than they make up took bits past the data.
    // They come one by one once fewer than 16 bits are held, so the buffer
    // then holds 16..23 bits, at most 16 of them past the end: only a drop
    // that leaves fewer than 16 bits can reach into them, and it refills.
    void drop(int n) {
        count_ -= n;
        if (count_ >= 16) return;
        if (kWordRefill && avail_ >= 2) {
            // at most 15 bits are held: a pair of bytes brings them to 16..31
            acc_ = (acc_ << 16) | static_cast<uint32_t>(next_[0]) << 8 | next_[1];
            count_ += 16;
            next_ += 2;
            avail_ -= 2;
            return;
        }
        if (count_ < static_cast<int>(d_.state->bytesPastEnd * 8)) {
            const LhaDecoder d = d_;  // a copy, as in nextByteChecked
            LhaTookPastEnd(d);
        }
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
    void account(uint32_t left, uint32_t feed) {
        avail_ = d_.params->errorFlag != 0 ? 0 : left < feed ? left : feed;
        leftOver_ = left - avail_;
        feedOver_ = feed - avail_;
    }

    uint32_t nextByte() {
        if (avail_ != 0) {
            --avail_;
            return *next_++;
        }
        return nextByteChecked();
    }
    // Once the packed size is used up, zero bytes come in. Inline: a call
    // would take the object's address and keep its fields in memory.
    [[gnu::always_inline]] uint32_t nextByteChecked() {
        uint32_t left = leftOver_;
        uint32_t feed = feedOver_;
        uint32_t b;
        if (feed == 0) {
            const LhaDecoder d = d_;  // a copy: the object's address stays unused, its fields in registers
            b = LhaPastEnd(d);
        } else {
            --feed;
            if (left != 0 && d_.params->errorFlag == 0) {
                --left;
                b = *next_++;
            } else {
                const LhaRefilled r = LhaRefillInput(d_, next_, left);
                next_ = r.next;
                left = r.left;
                b = r.byte;
            }
        }
        account(left, feed);
        return b;
    }

    LhaDecoder d_;
    uint32_t acc_;  // the low count_ bits are the input, oldest first
    int count_;     // 16..31 between calls (16..23 after store(), or without kWordRefill)
    const uint8_t* next_;
    uint32_t avail_;     // bytes of the buffer that are also within the feed count
    uint32_t leftOver_;  // the buffer's bytes left beyond avail_
    uint32_t feedOver_;  // the state's bytesToFeed beyond avail_
};

// Builds the lookup table (and the tree below it) of a canonical code; 0 when
// the lengths are not a complete code or an access would leave its array.
// packLengths: each symbol's lookup entries carry its code length in bits
// 12..15 (tree entries stay as they are), so that a short code takes one
// lookup.
int LhaBuildDecodeTable(uint32_t n, const uint8_t* lengths, uint32_t lengthsCapacity, int lookupBits,
                        uint16_t* table, uint32_t tableCapacity, uint16_t* right, uint32_t rightCapacity,
                        uint16_t* left, uint32_t leftCapacity, bool packLengths = false);
// Follows the tree below a lookup entry j with the input bits (mask: the bit
// to test first) until a symbol below `symbols`; -1 on a broken walk.
int lhaWalkTree(const VfsLhaStaticTables& t, int j, uint32_t symbols, uint16_t bits, uint16_t mask);
void LhaBuiltInPosLengths(VfsLhaStaticTables& t, int row);
bool lhaBuildPositionTable(LhaDecoder& d, uint32_t codes, bool packLengths = false);
// Decodes one position code through the position table and tree; -1 (with
// the error flag set) on a broken walk.
int lhaDecodePositionCode(LhaDecoder& d);

// Static Huffman methods lh4 to lh7.
uint16_t LhaStartStatic(LhaDecoder& d);
// The symbol decoding has the window loop's signature: it is called directly.
uint16_t LhaDecodeCharStatic(int32_t archive, VfsMember* member, VfsLhaState* state);
uint16_t LhaDecodePositionStatic(int32_t archive, VfsMember* member, VfsLhaState* state);
int LhaReadShortLengths(LhaDecoder& d, int m, int countBits, int special, bool packLengths);
int LhaReadCharLengths(LhaDecoder& d);
// The three codes at the start of a block; false (error flag set) when broken.
bool LhaReadBlockCodes(LhaDecoder& d);
// Symbol decoding of the static methods for a run of symbols (one symbol
// each for the operations above, a whole window load in the window loop):
// the bit input (LhaBitsOf<true>) and the symbols left in the block stay in
// locals for the run.
class LhaStaticSymbols {
public:
    static constexpr bool kReadsProgress = false;
    LhaStaticSymbols(int32_t archive, VfsMember* member, VfsLhaState* state)
        : d_{archive, member, member->lhaParams, state}, t_(state->staticTables), bits_(d_),
          remaining_(t_->remaining) {}
    ~LhaStaticSymbols() { t_->remaining = static_cast<uint16_t>(remaining_); }
    LhaStaticSymbols(const LhaStaticSymbols&) = delete;
    LhaStaticSymbols& operator=(const LhaStaticSymbols&) = delete;

    // A character code: < 256 a literal, else a match length + 253; 0 with
    // the error flag set on a broken code or block.
    uint16_t character() {
        if (remaining_ == 0) {
            bits_.store();
            LhaDecoder d = d_;
            const bool ok = LhaReadBlockCodes(d);
            bits_.load();
            remaining_ = t_->remaining;
            if (!ok) return 0;
        }
        --remaining_;
        // A code of up to 12 bits: one lookup gives the symbol and its length.
        const uint16_t e = t_->charTable[bits_.peek(12)];
        int j = e & 0xFFF;
        if (j < static_cast<int>(kCharCodes)) {
            bits_.drop(e >> 12);
            return static_cast<uint16_t>(j);
        }
        // A longer one: the tree below the entry, from the 13th bit on.
        j = lhaWalkTree(*t_, j, kCharCodes, static_cast<uint16_t>(bits_.peek(16)), 1u << 3);
        if (j < 0 || t_->charLen[j] < 12) {
            d_.params->errorFlag = 1;
            return 0;
        }
        bits_.drop(t_->charLen[j]);
        return static_cast<uint16_t>(j);
    }

    // A position: the position code (8-bit lookup, tree below), then j - 1
    // plain bits; 0 with the error flag set on a broken code.
    uint16_t position() {
        const uint16_t e = t_->posTable[bits_.peek(8)];
        int j = e & 0xFFF;
        if (j < t_->posCodes) {
            bits_.drop(e >> 12);
        } else {
            j = lhaWalkTree(*t_, j, t_->posCodes, static_cast<uint16_t>(bits_.peek(16)), 1u << 7);
            if (j < 0 || t_->posLen[j] < 8) {
                d_.params->errorFlag = 1;
                return 0;
            }
            bits_.drop(t_->posLen[j]);
        }
        if (j == 0) return 0;
        return static_cast<uint16_t>((1u << (j - 1)) + bits_.take(j - 1));
    }

private:
    static constexpr uint32_t kCharCodes = 510;

    LhaDecoder d_;
    VfsLhaStaticTables* t_;
    LhaBitsOf<true> bits_;
    uint32_t remaining_;  // the tables' symbols left in the block (16 bits)
};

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
