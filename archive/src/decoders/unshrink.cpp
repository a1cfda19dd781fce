// Unshrink: LZW whose code size grows on request (escape 256, 1) and whose
// table is partially cleared on request (escape 256, 2).
//
// Window layout: parent codes (8192 x 16 bits: 13-bit parent, 0x2000 free,
// 0x4000 has a child), then the last byte of each code's string (8192), then
// the stack on which a string is spelled backwards (8192). Every access goes
// through a SmartBuffer, so damaged data ends in SmartBufferAccessException.
#include <cstring>

#include "../container/decoder.h"
#include "smart_buffer.h"

namespace {

constexpr uint16_t kEscape = 256;
constexpr uint16_t kFree = 0x2000;
constexpr uint16_t kHasChild = 0x4000;
constexpr uint16_t kCodeMask = 0x1FFF;
constexpr uint32_t kCodes = 8192;
constexpr uint32_t kStackTop = 8192;
constexpr uint32_t kStepSize = 8192;

// The n (at least 1) elements of a view from index i as one pointer: the
// first and the last index are checked, which bounds every index between.
template <class T>
T* span(const SmartBuffer<T>& view, uint32_t i, uint32_t n) {
    T* p = &view[i];
    (void)view[i + n - 1];
    return p;
}

struct Tables {
    SmartBuffer<uint16_t> parent;
    SmartBuffer<uint8_t> value;
    SmartBuffer<uint8_t> stack;

    explicit Tables(uint8_t* window)
        : parent(reinterpret_cast<uint16_t*>(window), kCodes),
          value(window + 2 * kCodes, kCodes),
          stack(window + 3 * kCodes, kCodes) {}
};

// Adds the code for the string just written (its first byte) as a child of
// the previous code. It works on the window's tables (laid out as above,
// checked once as a whole by UnshrinkDecode): the scan for a free code and the stack index are checked
// here, ending as a checked access would, with the exception, when there is
// no free code below 8192 or the index is outside the stack.
inline void addCode(VfsZipDecodeState& s, uint8_t* window) {
    uint16_t* const parent = reinterpret_cast<uint16_t*>(window);
    uint8_t* const value = window + 2 * kCodes;
    const uint8_t* const stack = window + 3 * kCodes;
    uint32_t f = s.lastFreeCode + 1u;
    while (f < kCodes && parent[f] != kFree) ++f;
    if (f >= kCodes) throw SmartBufferAccessException{f, kCodes};
    const uint32_t first = kStackTop - s.stringLength;
    if (first >= kStackTop) throw SmartBufferAccessException{first, kStackTop};
    s.lastFreeCode = static_cast<uint16_t>(f);
    value[f] = stack[first];
    parent[f] = s.previousCode;
    s.previousCode = s.code;
}

}  // namespace

// The next n bits, least significant first. When fewer are buffered, bytes
// are added up to 25 bits. A code that the input ends inside is the end of
// the input (endOfInput set), not a code.
uint16_t UnshrinkTakeBits(int32_t archive, VfsMember* member, int n) {
    VfsZipDecodeState& s = member->decoder->liveState;
    uint32_t count = s.bitCount;
    if (count < static_cast<uint32_t>(n)) {
        s.endOfInput = 1;
        while (count < 25) {
            uint16_t b;
            if (member->inputLeft != 0) {  // nextInputByte's common case, inline
                --member->inputLeft;
                b = *member->inputNext++;
            } else {
                b = nextInputByte(archive, member);
            }
            if (b == kVfsEndOfInput) break;
            s.bitBuffer |= static_cast<uint32_t>(b) << count;
            count += 8;
            s.endOfInput = 0;
        }
        s.bitCount = count;
        if (count < static_cast<uint32_t>(n)) {
            s.endOfInput = 1;
            return 0;
        }
    }
    const uint16_t v = static_cast<uint16_t>(s.bitBuffer & ((1u << n) - 1));
    s.bitBuffer >>= n;
    s.bitCount = count - n;
    return v;
}

namespace {

// UnshrinkTakeBits with its common cases inline: enough bits buffered, or
// the bytes up to 25 bits all in the input buffer (four or more left there,
// so that the input does not end on the way).
inline uint16_t takeBits(int32_t archive, VfsMember* member, VfsZipDecodeState& s, int n) {
    uint32_t count = s.bitCount;
    uint32_t buffer = s.bitBuffer;
    if (count < static_cast<uint32_t>(n)) {
        if (member->inputLeft < 4) return UnshrinkTakeBits(archive, member, n);
        uint8_t* p = member->inputNext;
        do {
            buffer |= static_cast<uint32_t>(*p++) << count;
            count += 8;
        } while (count < 25);
        member->inputLeft -= static_cast<uint32_t>(p - member->inputNext);
        member->inputNext = p;
        s.endOfInput = 0;
    }
    const uint16_t v = static_cast<uint16_t>(buffer & ((1u << n) - 1));
    s.bitBuffer = buffer >> n;
    s.bitCount = count - n;
    return v;
}

}  // namespace

void UnshrinkFreeLeaves(const SmartBuffer<uint16_t>& parent) {
    for (uint32_t c = kEscape + 1; c < kCodes; ++c) {
        const uint32_t p = parent[c] & kCodeMask;
        if (p > kEscape) parent[p] = static_cast<uint16_t>(parent[p] | kHasChild);
    }
    for (uint32_t c = kEscape + 1; c < kCodes; ++c) {
        if (parent[c] & kHasChild)
            parent[c] = static_cast<uint16_t>(parent[c] & ~kHasChild);
        else
            parent[c] = kFree;
    }
}

int32_t UnshrinkDecode(int32_t archive, VfsMember* member, uint8_t* out, uint32_t capacity) {
    VfsZipDecodeState& s = member->decoder->liveState;
    if (s.phase == 0) return -1;
    const Tables t(member->window);
    const SmartBuffer<uint8_t> output(out, capacity);
    // The tables whole, checked once: codes have at most 13 bits and the
    // walk masks its codes to 13 bits, so their indexes stay inside.
    uint16_t* const parent = span(t.parent, 0, kCodes);
    uint8_t* const value = span(t.value, 0, kCodes);
    uint8_t* const stack = span(t.stack, 0, kStackTop);
    uint32_t count = 0;
    auto finish = [&]() {
        s.totalDecoded += count;
        s.phase = 0;
        s.finished = 1;
        s.inputPosition = static_cast<uint32_t>(InputPosition(member));
        return static_cast<int32_t>(count);
    };
    // Writes the pending string from the stack (its output range checked
    // as a whole); false when the step is full.
    auto writeString = [&]() {
        const uint32_t pos = s.stackPosition;
        const uint32_t left = kStackTop - pos;
        const uint32_t room = kStepSize - count;
        const uint32_t n = left < room ? left : room;
        if (n) std::memcpy(span(output, count, n), stack + pos, n);
        count += n;
        s.stackPosition = static_cast<uint16_t>(pos + n);
        if (count == kStepSize) {
            s.phase = 2;
            s.inputPosition = static_cast<uint32_t>(InputPosition(member));
            s.totalDecoded += kStepSize;
            return false;
        }
        return true;
    };

    if (s.phase == 1) {
        for (uint32_t c = 0; c < kEscape; ++c) {
            value[c] = static_cast<uint8_t>(c);
            parent[c] = kEscape;
        }
        for (uint32_t c = kEscape + 1; c < kCodes; ++c) parent[c] = kFree;
        s.codeSize = 9;
        s.lastFreeCode = kEscape;
        const uint16_t first = takeBits(archive, member, s, s.codeSize);
        if (s.endOfInput) return finish();
        output[count++] = static_cast<uint8_t>(first);
        s.previousCode = first;
        s.phase = 3;
    } else if (s.phase == 2) {
        if (!writeString()) return static_cast<int32_t>(count);
        addCode(s, member->window);
        s.phase = 3;
    }

    for (;;) {
        s.code = takeBits(archive, member, s, s.codeSize);
        if (s.endOfInput) return finish();
        while (s.code == kEscape) {
            const uint16_t sub = takeBits(archive, member, s, s.codeSize);
            if (s.endOfInput) return finish();
            if (sub == 1) {
                if (s.codeSize >= 13) throw SmartBufferAccessException{s.codeSize + 1u, 14};
                s.codeSize++;
            } else if (sub == 2) {
                UnshrinkFreeLeaves(t.parent);
                s.lastFreeCode = kEscape;
            }
            s.code = takeBits(archive, member, s, s.codeSize);
            if (s.endOfInput) return finish();
        }

        // Spell the string backwards onto the stack. A code not defined yet
        // is the previous string followed by its own first byte.
        uint32_t pos = kStackTop;
        uint32_t walk = s.code;
        s.previousWasFree = parent[s.code] == kFree;  // codes have at most 13 bits
        if (s.previousWasFree) {
            --pos;
            walk = s.previousCode & kCodeMask;
        }
        do {
            if (pos == 0) throw SmartBufferAccessException{pos - 1, kStackTop};  // the stack overflows
            stack[--pos] = value[walk];
            walk = parent[walk] & kCodeMask;
        } while (walk != kEscape);
        s.walkCode = static_cast<uint16_t>(walk);
        if (s.previousWasFree) stack[kStackTop - 1] = stack[pos];
        s.stringLength = static_cast<uint16_t>(kStackTop - pos);
        s.stackPosition = static_cast<uint16_t>(pos);
        if (!writeString()) return static_cast<int32_t>(count);
        addCode(s, member->window);
    }
}

int32_t UnshrinkStep(int32_t archive, VfsMember* member, uint8_t* output, uint32_t capacity) {
    if (member->readFailed || !member->decoder || !member->window) return -1;
    try {
        return UnshrinkDecode(archive, member, output, capacity);
    } catch (const SmartBufferAccessException&) {
        member->readFailed = 1;
        return -1;
    }
}
