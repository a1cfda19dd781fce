// Counts what the block decoder makes. A program that links
// decode_counter.cpp with QV_COUNT_DECODED_BLOCKS (-Wl,--wrap of the block
// decoder) sees every DeflateDecodeBlock call of the archive library here.
#pragma once

#include <cstdint>

namespace qvtest {
extern uint64_t decodedBytes;    // member bytes decoded, all calls
extern uint64_t decodedBlocks;   // calls
extern uint64_t inputTaken;      // compressed bytes the calls went through
} // namespace qvtest
