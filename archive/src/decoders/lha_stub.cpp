// Placeholder until the LHA decoders land: compressed LHA members fail to read.
#include "../container/decoder.h"

namespace {
uint16_t fail(int32_t, VfsMember* member, VfsLhaState*)
{
    if (member && member->lhaParams)
        member->lhaParams->errorFlag = 1;
    return 0;
}
} // namespace

const VfsLhaDecodeOps LhaDecodeOps[9] = {
    {fail, fail, fail}, {fail, fail, fail}, {fail, fail, fail},
    {fail, fail, fail}, {fail, fail, fail}, {fail, fail, fail},
    {fail, fail, fail}, {fail, fail, fail}, {fail, fail, fail},
};
