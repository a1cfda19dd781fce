// What every whole-library fuzz target does with an input: open it as a
// file, list it when it is an archive, open every member (and archives
// inside members), read each member straight through and then at seeded
// random positions, checking that both ways give the same bytes.
#pragma once

#include <qvarchive/vfs.h>

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qvfuzz {

// Starts the library for one input and stops it again, closing what is
// still open; aborts when either fails.
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// A stable seed for the input's random choices.
uint64_t SeedOf(const uint8_t* data, size_t size);

// What a straight read of a member gave.
struct MemberRead {
    enum Status { kStopped, kComplete, kFailed } status;   // stopped: at the read limit
    std::vector<uint8_t> bytes;
    // Random reads made before the straight read (second order only): the end
    // of the first request that failed, 0 when none failed. The straight
    // read is then left out of the comparison.
    uint32_t randomFailEnd = 0;
};

// What an independent decoder (the host's zlib, lhasa) made of a member's
// packed data: every read that succeeds, straight or at a random place and
// size, must give its bytes; when it stopped before the cap (at the
// stream's end, an error, or the end of the packed data) no read may
// succeed past them; when it decoded the member to its size with the stored
// CRC, no read may fail.
struct Reference {
    bool known = false;          // the decoder was run on the member
    bool ended = false;          // it reached the stream's end (zlib) or the member's size
    bool crcAgrees = false;      // ended, and the output's CRC is the stored one
    // crcAgrees, and its output as long as the recorded size or longer (a ZIP
    // member's size is the larger of the two): the member's size is that of
    // its output, and no read of it may fail, whatever size the listing gives
    bool givesSize = false;
    bool stopped = false;        // it stopped before the cap: nothing follows its bytes
    bool sameBytes = true;       // reads must give its bytes (else only where it stopped counts)
    std::vector<uint8_t> bytes;  // what it decoded, up to the cap
    // Where it stopped for want of data but may part ways with the library on
    // damaged data (lhasa): what the library makes of the packed data with
    // more bytes behind it. Past the stop a read may give only these bytes,
    // which the member's own data decide; empty: nothing past the stop.
    std::vector<uint8_t> beyond;
};

// Runs the library over `size` bytes at `data` as the in-memory file `name`.
// With `reads`, appends what the straight read of every member gave, in
// reading order. `seed` 0: taken from the input. `randomFirst`: each member
// is read at random positions before it is read straight through.
// `firstMember`: the reference of the first member listed (in place of
// zlib's view of a ZIP input).
void ExerciseInput(const char* name, const uint8_t* data, size_t size,
                   std::vector<MemberRead>* reads = nullptr, uint64_t seed = 0, bool randomFirst = false,
                   const Reference* firstMember = nullptr);

// Two runs over archives whose members hold the same data, read in pieces of
// other sizes (and orders), must agree: a member read to its end gives the
// same bytes in both and fails in neither; otherwise the bytes both got are
// the same; a random read fails only past what the other run read.
void CompareReads(const std::vector<MemberRead>& a, const std::vector<MemberRead>& b);

// The bytes of the first member of the archive `data` (as the in-memory file
// `name`) that a straight read delivers, its last byte read again after a
// reopen and a skip (a read that skips bytes compares no CRC): what a
// synthetic archive's stored CRC is made from. False when the member is
// larger than `cap`, or a read fails or ends early.
bool MemberContent(const char* name, const uint8_t* data, size_t size, uint32_t cap, std::vector<uint8_t>& out);
// What straight reads of 64 KiB deliver of the first member of the archive
// `data` (as the in-memory file `name`), up to `cap` bytes, until one fails;
// the member's last byte is read after a reopen and a skip, so that the
// archive's stored CRC plays no part.
void MemberPrefix(const char* name, const uint8_t* data, size_t size, uint32_t cap, std::vector<uint8_t>& out);
// Whether the first member of the archive `data` (as the in-memory file
// `name`), opened without identification and read in one request from a
// fresh state, gives exactly `expected` with success (a read to the end
// compares the stored CRC: the archive should carry that of `expected`).
bool MemberReadsInOnePiece(const char* name, const uint8_t* data, size_t size, const std::vector<uint8_t>& expected);
// CRC-16 of LHA (reflected 0xA001, starting at 0).
uint16_t LhaCrc16(const uint8_t* data, size_t size);
// Reports a broken promise of the library and aborts.
[[noreturn]] void Fail(const char* what, uint32_t a, uint32_t b);

} // namespace qvfuzz
