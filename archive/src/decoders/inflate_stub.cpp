// Placeholder until the inflate decoder lands: every deflated member fails.
#include "../container/decoder.h"

uint16_t DeflateDecodeBlock(int32_t, VfsMember*, uint8_t*, uint32_t, uint32_t*, uint32_t)
{
    return 2;
}

void HuffmanDecodeTableFree(VfsTablePool*, VfsHuffmanEntry*)
{
}
