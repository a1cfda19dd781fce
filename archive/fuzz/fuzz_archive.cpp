// The whole library over one input: identify, list, open every member and
// read it straight through and at random positions (deflated ZIP members are
// checked against the host's zlib). The input is read twice, in pieces of
// other sizes and the second time at random positions first; both runs must
// agree.
#include "exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint64_t seed = qvfuzz::SeedOf(data, size);
    std::vector<qvfuzz::MemberRead> first, second;
    qvfuzz::ExerciseInput("input.bin", data, size, &first, seed);
    qvfuzz::ExerciseInput("input.bin", data, size, &second, ~seed, true);
    qvfuzz::CompareReads(first, second);
    return 0;
}
