// Counts the explode and unshrink steps of the archive library: the test
// program links with -Wl,--wrap of both step functions (see CMakeLists.txt).
#include "step_counter.h"

#include "container/decoder.h"
#include "../linker_name.h"

namespace qvtest {
uint64_t explodeSteps = 0;
uint64_t unshrinkSteps = 0;
} // namespace qvtest


int32_t realExplodeStep(int32_t, VfsMember*) __asm__(QV_LINKER_NAME("__real__Z11ExplodeStepiP9VfsMember"));
int32_t countingExplodeStep(int32_t, VfsMember*) __asm__(QV_LINKER_NAME("__wrap__Z11ExplodeStepiP9VfsMember"));
int32_t realUnshrinkStep(int32_t, VfsMember*, uint8_t*, uint32_t)
    __asm__(QV_LINKER_NAME("__real__Z12UnshrinkStepiP9VfsMemberPhj"));
int32_t countingUnshrinkStep(int32_t, VfsMember*, uint8_t*, uint32_t)
    __asm__(QV_LINKER_NAME("__wrap__Z12UnshrinkStepiP9VfsMemberPhj"));

int32_t countingExplodeStep(int32_t archive, VfsMember* m)
{
    ++qvtest::explodeSteps;
    return realExplodeStep(archive, m);
}

int32_t countingUnshrinkStep(int32_t archive, VfsMember* m, uint8_t* out, uint32_t capacity)
{
    ++qvtest::unshrinkSteps;
    return realUnshrinkStep(archive, m, out, capacity);
}
