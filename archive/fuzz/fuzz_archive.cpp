// The whole library over one input: identify, list, open every member and
// read it straight through and at random positions.
#include "exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::ExerciseInput("input.bin", data, size);
    return 0;
}
