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
};

// Runs the library over `size` bytes at `data` as the in-memory file `name`.
// With `reads`, appends what the straight read of every member gave, in
// reading order. `seed` 0: taken from the input.
void ExerciseInput(const char* name, const uint8_t* data, size_t size,
                   std::vector<MemberRead>* reads = nullptr, uint64_t seed = 0);

// Two runs over archives whose members hold the same data, read in pieces of
// other sizes, must agree: a member read to its end gives the same bytes in
// both and fails in neither; otherwise the bytes both got are the same.
void CompareReads(const std::vector<MemberRead>& a, const std::vector<MemberRead>& b);

// Reports a broken promise of the library and aborts.
[[noreturn]] void Fail(const char* what, uint32_t a, uint32_t b);

} // namespace qvfuzz
