// Bit input shared by the LHA methods.
#include "lha_decoders.h"

uint8_t LhaNextByte(LhaDecoder& d) {
    if (d.params->errorFlag) return 0;
    const uint16_t b = nextInputByte(d.archive, d.member);
    if (b == kVfsEndOfInput) {
        d.params->errorFlag = 1;
        return 0;
    }
    return static_cast<uint8_t>(b);
}

// Drops n (0..16) bits from the bit buffer and shifts in n new ones. Once the
// packed size is used up, zero bits come in.
void LhaFillBits(LhaDecoder& d, int n) {
    VfsLhaState& s = *d.state;
    uint32_t buf = s.bitBuffer;
    while (n > s.pendingBits) {
        n -= s.pendingBits;
        buf = (buf << s.pendingBits) + (s.pendingByte >> (8 - s.pendingBits));
        if (s.bytesToFeed > 0) {
            --s.bytesToFeed;
            s.pendingByte = LhaNextByte(d);
        } else {
            s.pendingByte = 0;
        }
        s.pendingBits = 8;
    }
    s.pendingBits = static_cast<uint8_t>(s.pendingBits - n);
    buf = (buf << n) + (s.pendingByte >> (8 - n));
    s.pendingByte = static_cast<uint8_t>(s.pendingByte << n);
    s.bitBuffer = static_cast<uint16_t>(buf);
}

uint16_t LhaTakeBits(LhaDecoder& d, int n) {
    if (n == 0) return 0;
    const uint16_t v = lhaPeekBits(d, n);
    LhaFillBits(d, n);
    return v;
}

void LhaResetBits(LhaDecoder& d) {
    d.state->bitBuffer = 0;
    d.state->pendingByte = 0;
    d.state->pendingBits = 0;
    LhaFillBits(d, 16);
}
