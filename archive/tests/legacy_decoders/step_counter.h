// Explode and unshrink steps run by the archive library so far (all calls,
// listing and reads), counted through a linker wrap: step_counter.cpp.
#pragma once

#include <cstdint>

namespace qvtest {
extern uint64_t explodeSteps;
extern uint64_t unshrinkSteps;
} // namespace qvtest
