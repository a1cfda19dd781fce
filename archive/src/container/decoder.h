// Member records and decoder state shared by the container driver and the
// decoders of the compressed methods.
//
// The container driver owns every record below: it builds members while
// listing, allocates their buffers and windows when a member is opened, keeps
// restart points (a saved decoder state together with a copy of its window
// and tables) and frees everything when the member is closed. A decoder keeps
// ALL of its progress in the member's live state (ZIP/gzip: decoder->liveState
// plus the fields of VfsDecoderBlock; LHA: lhaParams->liveState and its tables
// blocks), never in static or heap memory of its own, so that a restart point
// can resume it by copying the state and the window back.
//
// Decoders by method. Each decoder file defines the functions of its method
// under the names declared at the end of this header; the driver calls them
// by the member's method:
//   ZIP/gzip method 8, 9   DeflateDecodeBlock                 (inflate.cpp)
//   ZIP method 6           ExplodeInit, ExplodeStep           (explode.cpp)
//   ZIP method 1           UnshrinkStep                       (unshrink.cpp)
//   LHA index 1..9         LhaDecodeOps[index - 1]            (lha_*.cpp)
//   ZIP 0, LHA 0 and 10    stored: read by the driver itself
// After ExplodeInit the driver starts the member's first restart point at
// InputPosition (the first coded byte behind the trees); decoder->dataOffset
// stays at the start of the data, which with packedSize bounds the input.
//
// Compressed input comes only from nextInputByte / InputSetPosition /
// InputPosition. nextInputByte positions the archive itself before every
// refill, so members of one archive can be read in turn.
#pragma once

#include <cstdint>

struct VfsMember;
struct VfsRestartPoint;
struct VfsHuffmanEntry;   // Huffman decoding table entry (defined by inflate)
struct VfsTablePool;

// ---------------------------------------------------------------------------
// Member positions in the signed 32-bit start fields (windowStart,
// historyStart): -1 means none; any other value is a position of a member of
// up to 4 GiB - 1 kept as its 32-bit pattern (such starts are multiples of a
// window size, never 0xFFFFFFFF). Read them only through MemberPosition.
inline int64_t MemberPosition(int32_t field)
{
    return field == -1 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(field));
}

// ---------------------------------------------------------------------------
// ZIP and gzip decoder state: a copy of this record plus a copy of the window
// is a restart point. Fields common to all methods first.
struct VfsZipDecodeState {
    uint32_t inputPosition;   // archive offset of the next unread compressed byte
    uint32_t totalDecoded;    // member position of the next decoded byte
    int32_t windowStart;      // member position of window byte 0; -1 while empty
    uint8_t* window;          // 64 KiB; never copied between states
    uint32_t finished;        // inflate: last block seen; explode/unshrink: done.
                              // 1 also marks the live state invalid.
    uint16_t phase;           // explode/unshrink: 0 finished, 1 first step, ...
    uint32_t windowPosition;  // next write index in the window
    uint32_t bitBuffer;
    uint32_t bitCount;

    // explode
    int32_t remaining;        // bytes still to produce
    uint16_t matchLeft;       // pending match: bytes left to copy
    uint16_t matchSource;     //   current source index
    uint16_t matchRun;        //   run length
    uint16_t masks[3];        // bit masks of the three lookup widths
    uint16_t firstWindow;     // 1 until the window wraps once
    uint16_t paddingBits;     // bits of the bit buffer that lie past the data

    // unshrink
    uint32_t endOfInput;
    uint16_t codeSize;
    uint16_t code;            // the code just read
    uint16_t previousCode;
    uint16_t lastFreeCode;
    uint16_t walkCode;        // current code of a chain walk
    uint16_t stringLength;    // length of the pending string
    uint16_t previousWasFree;
    uint16_t stackPosition;   // stack index of the next pending byte
};

// Per-member decoder block of a ZIP or gzip member. Restart points do not
// copy the fields after liveState.
struct VfsDecoderBlock {
    uint32_t dataOffset;      // archive offset of the member's compressed data
    uint16_t flags;           // ZIP general-purpose flags (explode bits 1 and 2)
    VfsRestartPoint* restartHead;
    VfsRestartPoint* restartTail;
    VfsZipDecodeState liveState;  // its window is the member's window

    // inflate
    uint32_t windowSize;      // 32768 (method 8) or 65536 (method 9)
    uint8_t* history;         // 131072 bytes, or null: no history kept
    uint32_t historyLength;
    int32_t historyStart;     // member position of history byte 0; -1 = empty
    VfsHuffmanEntry* fixedLiteral;      // fixed Deflate tables, built on first use
    VfsHuffmanEntry* fixedDistance;
    uint16_t fixedLiteralBits;
    uint16_t fixedDistanceBits;
    VfsHuffmanEntry* fixed64Literal;    // fixed Deflate64 tables
    VfsHuffmanEntry* fixed64Distance;
    uint16_t fixed64LiteralBits;
    uint16_t fixed64DistanceBits;
    uint32_t stopAtLimit;     // 1 while the listing's pass decodes: a block stops at its limit

    // explode
    VfsHuffmanEntry* explodeLiteral;
    VfsHuffmanEntry* explodeLength;
    VfsHuffmanEntry* explodeDistance;
    uint16_t explodeLiteralBits;
    uint16_t explodeLengthBits;
    uint16_t explodeDistanceBits;
};
// Every VfsHuffmanEntry* above is released by the driver's decoder reset with
// HuffmanDecodeTableFree(member->tablePool, table) and set to null.

// ---------------------------------------------------------------------------
// LHA tables blocks (allocated by the driver per the method's table flags; a
// restart point holds a copy of each).
struct VfsLhaStaticTables {
    uint16_t left[1019];
    uint16_t right[1019];
    uint8_t charLen[510];
    uint8_t posLen[128];
    uint16_t charTable[4096];
    uint16_t posTable[256];
    uint16_t remaining;       // symbols left in the current block
    uint16_t posCodes;
};

struct VfsLhaAdaptiveTables {
    uint32_t nextGrowth;
    uint16_t lastPositionNode;
    uint16_t groupsInUse;
    uint16_t positionUpdates;
    int16_t child[884];       // leaf: ~symbol
    uint16_t parent[884];
    uint16_t group[884];
    uint16_t leader[884];
    uint16_t spareGroups[884];
    uint16_t leafOf[442];
    uint16_t weight[885];
};

// LHA decoder state: method fields first, then the driver's window loop.
struct VfsLhaState {
    uint32_t bytesToFeed;     // compressed bytes still to feed (starts at packedSize)
    uint32_t bytesPastEnd;    // zero bytes fed after them
    uint16_t bitBuffer;
    uint8_t pendingByte;
    uint8_t pendingBits;      // bits left in the pending byte
    uint32_t matchPosition;   // lzs, lz5
    uint32_t lz5Flags;
    uint32_t lz5FlagCount;

    // window loop (driver)
    uint32_t inputPosition;
    uint32_t totalDecoded;    // member position at the end of the window's output
    int32_t windowStart;      // -1 while empty
    uint16_t phase;           // 1 not started, 0 finished, 2 after a literal, 3 inside a match
    uint32_t matchSource;
    uint32_t matchLength;
    uint32_t matchCopied;
    uint32_t charsDecoded;    // output bytes produced so far (read by lh1/lh2)
    uint8_t* window;          // dictionary; never copied between states
    VfsLhaStaticTables* staticTables;      // or null
    VfsLhaAdaptiveTables* adaptiveTables;  // or null
};

struct VfsLhaParams {
    uint16_t unixMode;        // 0x81B6 when the header has none
    uint16_t dictBits;
    uint32_t dictSize;        // 1 << dictBits
    uint16_t tableFlags;      // bit 0 static tables, bit 1 adaptive tables
    uint32_t errorFlag;       // set by the decoding operations on bad data
    VfsRestartPoint* restartHead;
    VfsRestartPoint* restartTail;
    VfsLhaState liveState;
    uint32_t windowPosition;  // next write index in the window
    uint16_t matchAdjust;     // 253, or 254 for -lzs-
    uint16_t maxMatch;
    uint16_t charCodes;
    uint16_t escapeCode;
    uint32_t positionLimit;   // lh2
};

// A saved state with its own window (and LHA tables copies). The first
// record of a ZIP archive lives in the archive's state and is reused.
struct VfsRestartPoint {
    VfsRestartPoint* next;
    VfsZipDecodeState zip;    // ZIP/gzip members
    VfsLhaState lha;          // LHA members
};

// ---------------------------------------------------------------------------
// Decoded-data cache of an open member.
struct VfsCachePiece {
    uint32_t start;           // member position
    uint32_t length;
    uint8_t* data;
    VfsCachePiece* next;
};

struct VfsDecodedCache {
    uint32_t count;
    uint32_t bytes;
    uint32_t full;
    uint32_t disabled;
    VfsCachePiece* head;
    VfsCachePiece* tail;
    uint32_t budget;
    uint32_t reach;           // no piece ends past this member position (evictions leave it)
};

// ---------------------------------------------------------------------------
// One archive member.
struct VfsMember {
    VfsMember* next;
    uint16_t storedAttributes;  // bit 0x10: folder
    uint32_t timeStamp;
    int16_t method;             // ZIP/gzip method number; LHA method index or -1
    uint32_t compressed;
    uint32_t encrypted;
    char name[260];
    uint32_t isOpen;
    uint32_t readFailed;        // set by a failing LHA window or unshrink step
    uint32_t position;          // read position in the uncompressed bytes
    uint32_t packedSize;
    uint32_t size;
    uint32_t crc16Valid;
    uint32_t crc32Valid;
    uint16_t crc16;
    uint32_t crc32;
    uint32_t dataOffset;        // ZIP: local header; LHA, gzip: first data byte
    uint8_t versionMadeBy;      // ZIP: low byte of the central "made by" field
    uint32_t generation;        // ZIP: counts the entries the shared record held
    // ZIP: the code an open of the entry fails with, 0 when it may open: 41
    // for sizes or an offset beyond 32 bits, 20 for a zip64 field too short
    // for the values its record marks. Such an entry is listed with the
    // values it could give and refused alone.
    uint32_t openRefused;
    // What the reads delivered in order from the start (reset at open): the
    // stored CRC is compared once they reach the end.
    uint32_t checkedUpTo;       // bytes 0 .. checkedUpTo - 1 are in runningCrc
    uint32_t runningCrc;        // CRC-32 (ZIP, gzip) or CRC-16 (LHA) of them
    uint32_t crcChecked;        // 1 once compared

    // compressed input (16 KiB)
    uint8_t* inputBuffer;
    uint32_t inputBlockStart;   // archive offset of inputBuffer[0]
    uint32_t inputLeft;         // bytes not yet taken
    uint8_t* inputNext;

    uint8_t* window;            // live window (ZIP/gzip 64 KiB; LHA dictionary)
    uint32_t restartSpacing;
    uint32_t restartsMade;
    uint32_t restartMemory;
    uint32_t restartLimit;
    VfsDecoderBlock* decoder;   // ZIP and gzip
    VfsLhaParams* lhaParams;    // LHA
    VfsDecodedCache memberCache;
    VfsTablePool* tablePool;    // ZIP and gzip
};

// ---------------------------------------------------------------------------
// Compressed-byte source (container driver). `archive` is the archive's
// VfsHandle.
constexpr uint16_t kVfsEndOfInput = 0xFFFF;
constexpr uint32_t kVfsInputBufferSize = 16384;

// The next compressed byte, or kVfsEndOfInput at the end of the member's
// compressed data (data offset + packedSize) or on a read failure.
uint16_t nextInputByte(int32_t archive, VfsMember* member);
// Makes the byte at absolute archive offset `position` the next input byte;
// `dataStart` is the start of the member's compressed data. 1 or 0.
int InputSetPosition(int32_t archive, VfsMember* member, uint32_t position, uint32_t dataStart);
// InputSetPosition for a decoding that goes on from a saved state. A state
// may have taken every packed byte and still have output to make (a match
// cut by a window's end, bits held in its bit buffer): a position at or past
// the end of the data is then the end of the input, not a failure, and the
// decoder fails on its own if it asks for another byte. 1 or 0.
int ResumeInput(int32_t archive, VfsMember* member, uint32_t position, uint32_t dataStart);
// Absolute archive offset of the next unread input byte; -1 without a buffer.
int32_t InputPosition(const VfsMember* member);

// Table pool of a ZIP/gzip member: every Huffman table of its decoders is
// allocated and released through it.
VfsTablePool* VfsTablePoolCreate();
void* VfsTablePoolAllocate(VfsTablePool* pool, uint32_t size);
void VfsTablePoolFree(VfsTablePool* pool, void* block);
void VfsTablePoolDestroy(VfsTablePool* pool);

// ---------------------------------------------------------------------------
// Decoders by method.

// Methods 8 and 9 (and gzip). Decodes one block. Every decoded byte at member
// position >= member->position goes to output[*count] while *count < limit
// (stored only while *count < capacity; *count counts up to limit). Sets
// liveState.finished from the block's final bit and records inputPosition.
// 0 ok, 1 input ended / invalid code / incomplete set, 2 block type 3 or
// unbuildable code, 3 out of memory.
uint16_t DeflateDecodeBlock(int32_t archive, VfsMember* member, uint8_t* output,
                            uint32_t limit, uint32_t* count, uint32_t capacity);
// Releases a table chain built by the inflate table builder (null is ignored).
void HuffmanDecodeTableFree(VfsTablePool* pool, VfsHuffmanEntry* table);

// Method 6. ExplodeInit reads the trees at decoder->dataOffset (called by the
// member open) and leaves the input behind them, 1 or 0. ExplodeStep decodes the next window load of up to
// 32768 bytes into the window starting at index 0 and returns its byte count
// (0 at the end), or -1 on an invalid code or after the end.
int ExplodeInit(int32_t archive, VfsMember* member);
int32_t ExplodeStep(int32_t archive, VfsMember* member);

// Method 1. Decodes up to `capacity` (8192) bytes into `output`; returns the
// count (0 at the end) or -1 (also after member->readFailed was set).
int32_t UnshrinkStep(int32_t archive, VfsMember* member, uint8_t* output, uint32_t capacity);

// LHA methods: row = method index - 1 (rows 0..8 for -lh1- .. -lz5-).
// Failures set member->lhaParams->errorFlag.
using VfsLhaOperation = uint16_t (*)(int32_t archive, VfsMember* member, VfsLhaState* state);
struct VfsLhaDecodeOps {
    VfsLhaOperation decodeChar;      // < 256 literal; else match length + matchAdjust
    VfsLhaOperation decodePosition;  // match copies from window[(w - p - 1) & (dictSize - 1)]
    VfsLhaOperation start;           // once, after the window was filled with spaces
};
extern const VfsLhaDecodeOps LhaDecodeOps[9];
