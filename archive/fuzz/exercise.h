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

// Runs the library over `size` bytes at `data` as the in-memory file `name`.
// With `digests`, appends for every member read a digest of the bytes its
// straight read gave (and whether it reached the end), in reading order.
// `seed` 0: taken from the input.
void ExerciseInput(const char* name, const uint8_t* data, size_t size,
                   std::vector<uint64_t>* digests = nullptr, uint64_t seed = 0);

// Reports a broken promise of the library and aborts.
[[noreturn]] void Fail(const char* what, uint32_t a, uint32_t b);

} // namespace qvfuzz
