// Inflate (Deflate, ZIP method 8) and Deflate64 (method 9), one block per
// call, and the canonical-Huffman table builder that explode shares.
//
// The decoder keeps everything it needs between blocks in an InflateStream:
// a plain record whose "restart" fields, together with the 64 KiB window,
// are a complete restart point (copy them, then reposition the input).
#pragma once

#include <cstdint>

struct VfsTablePool;

// Huffman decoding table entry, indexed by the next `width` input bits
// (first input bit lowest).
//   op 0..16   a length or distance: base `value`, op extra bits follow
//   op 31      end of block
//   op 32      literal `value`
//   op 33..48  link to a subtable indexed by the next (op - 32) bits
//   op 99      a code that is not valid
// `bits` (low 5 bits) is the number of input bits the entry consumes. In a
// link, the subtable lies HuffmanSubtable(entry) entries further on.
struct VfsHuffmanEntry {
    uint8_t bits;
    uint8_t op;
    uint16_t value;
};

enum : uint8_t {
    kHuffmanEndOfBlock = 31,
    kHuffmanLiteral = 32,
    kHuffmanInvalid = 99
};

// The subtable a link entry (op 33..48) points to.
inline const VfsHuffmanEntry* HuffmanSubtable(const VfsHuffmanEntry* link)
{
    return link + (link->value | (uint32_t(link->bits >> 5) << 16));
}

// Builds the decoding table for `n` code lengths (0..16, at most 288 codes).
// Codes below `s` are simple: literals below 256, else end of block. Code c
// from s on gets base[c - s] and its extra bits extra[c - s] (99: invalid).
// *width: in, the requested first-level width; out, the width used (raised
// to the shortest length, lowered to the longest), 0 on failure.
// 0 complete; 1 incomplete but usable; 2 bad input (over-subscribed, every
// length 0, a base out of range), no table; 3 out of memory, no table.
uint16_t HuffmanDecodeTableBuild(VfsTablePool* pool, const uint8_t* lengths, uint32_t n, uint32_t s,
                                 const uint16_t* base, const uint8_t* extra, uint32_t baseCount,
                                 uint32_t extraCount, VfsHuffmanEntry** table, uint16_t* width);
void HuffmanDecodeTableFree(VfsTablePool* pool, VfsHuffmanEntry* table);

constexpr uint16_t kInflateEndOfInput = 0xFFFF;

struct InflateStream {
    // Compressed input: the current piece. When it is used up, fetch() takes
    // the next byte (kInflateEndOfInput when there is none) and may point
    // next/left at a new piece.
    const uint8_t* next;
    uint32_t left;
    uint16_t (*fetch)(InflateStream* stream);
    void* source;               // fetch's own data

    // Restart fields (copied with the window).
    uint32_t totalDecoded;      // member position of the next decoded byte
    int32_t windowStart;        // member position of window byte 0
    uint32_t lastBlock;         // 1 once a final block header was read
    uint32_t windowPosition;    // next write index in the window
    uint32_t bitBuffer;         // bits not yet used, first bit lowest
    uint32_t bitCount;

    // Per member, not copied.
    uint8_t* window;            // 65536 bytes, zeroed at the member's start
    uint32_t deflate64;         // 1 for method 9
    uint32_t position;          // member position of the first wanted byte
    uint32_t windowSize;        // set from the method at every block
    uint8_t* history;           // 131072 bytes, or null: no history kept
    uint32_t historyLength;
    int32_t historyStart;       // member position of history byte 0, -1 empty
    VfsHuffmanEntry* fixedLiteral[2];    // fixed tables, [deflate64]
    VfsHuffmanEntry* fixedDistance[2];
    uint16_t fixedLiteralBits[2];
    uint16_t fixedDistanceBits[2];
    VfsTablePool* pool;
    // 1: the block stops as failed (1) once *count reaches limit, instead
    // of decoding on to its end without storing.
    uint32_t stopAtLimit;
};

// Reads one block header and decodes that block. Every decoded byte at a
// member position >= stream->position goes to output[*count] while *count <
// limit; it is stored only while *count < capacity.
// A block that would carry member positions past 32 bits stops as failed,
// and so does one that reaches limit when stream->stopAtLimit is set.
// 0 decoded; 1 input ended, invalid code or incomplete code set; 2 block type
// 3 or a code set that cannot be built; 3 out of memory.
uint16_t InflateBlock(InflateStream* stream, uint8_t* output, uint32_t limit, uint32_t* count,
                      uint32_t capacity);
