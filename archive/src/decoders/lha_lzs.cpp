// Method -lzs-: a flag bit, then a literal byte or an 11-bit position with a
// 4-bit length (2 to 17).
#include "lha_decoders.h"

uint16_t LhaStartLzs(LhaDecoder& d) {
    LhaResetBits(d);
    return 0;
}

uint16_t LhaDecodeCharLzs(LhaDecoder& d) {
    if (LhaTakeBits(d, 1)) return LhaTakeBits(d, 8);
    d.state->matchPosition = LhaTakeBits(d, 11);
    return static_cast<uint16_t>(LhaTakeBits(d, 4) + 256);
}

uint16_t LhaDecodePositionLzs(LhaDecoder& d) {
    return static_cast<uint16_t>((d.params->windowPosition - d.state->matchPosition - 18) & 0x7FF);
}
