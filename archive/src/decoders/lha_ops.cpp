// The operations of each LHA method, by method index - 1.
#include "lha_decoders.h"

namespace {
// Gives a decoder function the window loop's signature. The LhaDecoder is rebuilt for each call
// and holds only the archive number and pointers, so progress lives in the structures they point
// to.
template <uint16_t (*F)(LhaDecoder&)>
uint16_t op(int32_t archive, VfsMember* member, VfsLhaState* state) {
    LhaDecoder d{archive, member, member->lhaParams, state};
    return F(d);
}
}  // namespace

// Each row holds decode-character, decode-position and start, in that order. The four static
// methods share the same functions; LhaStartStatic picks the number of position codes from
// dictBits.
const VfsLhaDecodeOps LhaDecodeOps[9] = {
    {op<LhaDecodeCharDynamic>, op<LhaDecodePositionFixed>, op<LhaStartLh1>},      // -lh1-
    {op<LhaDecodeCharDynamic>, op<LhaDecodePositionDynamic>, op<LhaStartLh2>},    // -lh2-
    {op<LhaDecodeCharLh3>, op<LhaDecodePositionFixed>, op<LhaStartLh3>},          // -lh3-
    {LhaDecodeCharStatic, LhaDecodePositionStatic, op<LhaStartStatic>},           // -lh4-
    {LhaDecodeCharStatic, LhaDecodePositionStatic, op<LhaStartStatic>},           // -lh5-
    {LhaDecodeCharStatic, LhaDecodePositionStatic, op<LhaStartStatic>},           // -lh6-
    {LhaDecodeCharStatic, LhaDecodePositionStatic, op<LhaStartStatic>},           // -lh7-
    {op<LhaDecodeCharLzs>, op<LhaDecodePositionLzs>, op<LhaStartLzs>},            // -lzs-
    {op<LhaDecodeCharLz5>, op<LhaDecodePositionLz5>, op<LhaStartLz5>},            // -lz5-
};
