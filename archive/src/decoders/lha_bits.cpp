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

LhaRefilled LhaRefillInput(LhaDecoder d, const uint8_t* next, uint32_t left) {
    d.member->inputNext = const_cast<uint8_t*>(next);
    d.member->inputLeft = left;
    const uint8_t b = LhaNextByte(d);
    return {b, d.member->inputNext, d.member->inputLeft};
}

// The bit buffer holds 16 to 23 bits between operations, so a stream that
// ends with its last code has at most two zero bytes shifted in behind its
// data (a count that stays small: a third can only come after a code took
// bits of the first, which fails the decoding).
uint32_t LhaPastEnd(const LhaDecoder& d) {
    if (d.state->bytesPastEnd < 3) ++d.state->bytesPastEnd;
    return 0;
}

void LhaTookPastEnd(const LhaDecoder& d) { d.params->errorFlag = 1; }

// Drops n (0..16) bits from the bit buffer and shifts in n new ones. Once the
// packed size is used up, zero bits come in.
void LhaFillBits(LhaDecoder& d, int n) {
    LhaBitsOf<false> bits(d);
    bits.drop(n);
}

uint16_t LhaTakeBits(LhaDecoder& d, int n) {
    LhaBitsOf<false> bits(d);
    return static_cast<uint16_t>(bits.take(n));
}

void LhaResetBits(LhaDecoder& d) {
    d.state->bitBuffer = 0;
    d.state->pendingByte = 0;
    d.state->pendingBits = 0;
    LhaFillBits(d, 16);
}
