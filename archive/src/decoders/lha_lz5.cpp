// Method -lz5-: byte oriented; a flag byte announces eight items, each a
// literal byte or a two-byte match (12-bit position, length 3 to 18).
#include <cstring>

#include "lha_decoders.h"

// The window starts with a fixed pattern that matches may refer to: 18 zero
// bytes (where the encoder's buffer ends), then from offset 18 runs of each
// byte value, both byte sequences, zeros and spaces.
uint16_t LhaStartLz5(LhaDecoder& d) {
    d.state->lz5FlagCount = 0;
    std::memset(d.state->window, 0, 18);
    uint8_t* w = d.state->window + 18;
    for (int i = 0; i < 256; ++i) {
        std::memset(w, i, 13);
        w += 13;
    }
    for (int i = 0; i < 256; ++i) *w++ = static_cast<uint8_t>(i);
    for (int i = 255; i >= 0; --i) *w++ = static_cast<uint8_t>(i);
    std::memset(w, 0, 128);
    w += 128;
    std::memset(w, ' ', 110);
    return 0;
}

uint16_t LhaDecodeCharLz5(LhaDecoder& d) {
    VfsLhaState& s = *d.state;
    if (s.lz5FlagCount == 0) {
        s.lz5Flags = LhaNextByte(d);
        s.lz5FlagCount = 8;
    }
    --s.lz5FlagCount;
    uint16_t c = LhaNextByte(d);
    if ((s.lz5Flags & 1) == 0) {
        const uint8_t b = LhaNextByte(d);
        s.matchPosition = c + ((b & 0xF0u) << 4);
        c = static_cast<uint16_t>((b & 0x0F) + 256);
    }
    s.lz5Flags >>= 1;
    return c;
}

uint16_t LhaDecodePositionLz5(LhaDecoder& d) {
    return static_cast<uint16_t>((d.params->windowPosition - d.state->matchPosition - 19) & 0xFFF);
}
