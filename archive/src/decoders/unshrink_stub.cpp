// Placeholder until the unshrink decoder lands: shrunk members fail to read.
#include "../container/decoder.h"

int32_t UnshrinkStep(int32_t, VfsMember*, uint8_t*, uint32_t)
{
    return -1;
}
