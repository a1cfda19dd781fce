/*
 * Calls that --wrap redirects land in countingDecodeBlock, which hands them unchanged to the real
 * decoder and adds what each one produced and consumed to the shared totals. The totals only grow
 * here, so a test zeroes them before the stretch it measures.
 */
#include "decode_counter.h"

#include "container/decoder.h"
#include "../linker_name.h"

namespace qvtest {
uint64_t decodedBytes = 0;
uint64_t decodedBlocks = 0;
uint64_t inputTaken = 0;
} // namespace qvtest


uint16_t realDecodeBlock(int32_t, VfsMember*, uint8_t*, uint32_t, uint32_t*, uint32_t)
    __asm__(QV_LINKER_NAME("__real__Z18DeflateDecodeBlockiP9VfsMemberPhjPjj"));

uint16_t countingDecodeBlock(int32_t archive, VfsMember* m, uint8_t* out, uint32_t limit, uint32_t* count,
                             uint32_t capacity) __asm__(QV_LINKER_NAME("__wrap__Z18DeflateDecodeBlockiP9VfsMemberPhjPjj"));

uint16_t countingDecodeBlock(int32_t archive, VfsMember* m, uint8_t* out, uint32_t limit, uint32_t* count,
                             uint32_t capacity)
{
    // Taken before the call because decoding moves both; the differences afterwards are this
    // call's share.
    const uint32_t before = m->decoder->liveState.totalDecoded;
    const int32_t inputBefore = InputPosition(m);
    const uint16_t r = realDecodeBlock(archive, m, out, limit, count, capacity);
    qvtest::decodedBytes += m->decoder->liveState.totalDecoded - before;
    qvtest::inputTaken += static_cast<uint32_t>(InputPosition(m) - inputBefore);
    qvtest::decodedBlocks++;
    return r;
}
