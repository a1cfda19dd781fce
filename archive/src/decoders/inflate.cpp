// Inflate and Deflate64 (RFC 1951; Deflate64 widens the window to 64 KiB,
// gives length code 285 sixteen extra bits and adds distance codes 30, 31).
//
// Decoded bytes go into the ring window first; the output rule (what the
// caller wants, from which member position on, up to which count) and the
// two-window history run over whole runs of the window, before each wrap and
// at the end of a call.
#include "inflate.h"

#include "../container/decoder.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr unsigned kMaxLength = 16;
constexpr unsigned kMaxCodes = 288;

// Length codes 257..287: base and extra bits (286, 287 invalid); [1] is
// Deflate64, whose code 285 has base 3 and 16 extra bits.
const uint16_t kLengthBase[2][31] = {
    {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
     35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0, 0},
    {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
     35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3, 0, 0}};
const uint8_t kLengthExtra[2][31] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
     3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
     3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16, 99, 99}};

// Distance codes 0..31 (30, 31 only in Deflate64).
const uint16_t kDistanceBase[32] = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
    32769, 49153};
const uint8_t kDistanceExtra[2][32] = {
    {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99},
    {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14}};

// Order in which a dynamic header sends the code-length code lengths.
const uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Each byte with its bits in reverse order.
const uint8_t kReversed[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
};

// Code c of len bits (len <= 16) with its bits in reverse order: first bit
// lowest, as the input sends them.
inline unsigned reverseCode(unsigned c, unsigned len)
{
    return (kReversed[c & 0xFF] << 8 | kReversed[c >> 8 & 0xFF]) >> (16 - len);
}

// ---------------------------------------------------------------------------
// Table building

struct CodeSet {
    const uint16_t* sorted;   // symbols by code length, then symbol order
    unsigned real;            // symbols with a code; later codes are fillers
    unsigned simple;          // s
    const uint16_t* base;
    const uint8_t* extra;
    unsigned endOfBlock;      // length of code 256 in sets of more than 256
};

// An entry as one word (bits, op, value from the low byte up), so that it is
// stored whole.
static_assert(sizeof(VfsHuffmanEntry) == 4, "an entry is a word");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "entries packed low byte first");

inline uint32_t entryWord(unsigned bits, unsigned op, unsigned value)
{
    return bits | op << 8 | value << 16;
}

inline void putEntry(VfsHuffmanEntry* t, uint32_t word)
{
    std::memcpy(t, &word, sizeof word);
}

// The entry of the code at cs.sorted[next] that takes `bits` more bits.
inline uint32_t codeEntry(const CodeSet& cs, unsigned next, unsigned bits)
{
    if (next >= cs.real)
        return entryWord(bits, kHuffmanInvalid, 0);
    const unsigned sym = cs.sorted[next];
    if (sym < cs.simple)
        return entryWord(bits, sym < 256 ? kHuffmanLiteral : kHuffmanEndOfBlock, sym);
    return entryWord(bits, cs.extra[sym - cs.simple], cs.base[sym - cs.simple]);
}

// The first-level table (root bits) of the codes up to root bits: entries
// with no such code stay invalid (links are set later). The codes go in by
// length, each stored once at its own index; before each longer length the
// table doubles, so that every shorter code repeats at its period.
void fillRootTable(const unsigned* count, unsigned shortest, unsigned root, const CodeSet& cs, VfsHuffmanEntry* t)
{
    const uint32_t invalid = entryWord(0, kHuffmanInvalid, 0);
    uint32_t size = 1u << shortest;
    for (uint32_t i = 0; i < size; i++)
        putEntry(t + i, invalid);
    unsigned code = 0;   // canonical code, first bit highest
    unsigned next = 0;
    for (unsigned len = shortest; len <= root; len++) {
        if (len > shortest) {
            std::memcpy(t + size, t, size * sizeof *t);
            size <<= 1;
        }
        for (unsigned a = count[len]; a > 0; a--, code++)
            putEntry(t + reverseCode(code, len), codeEntry(cs, next++, len));
        code <<= 1;
    }
}

// Walks the canonical codes longer than root in order, opening the tables
// below the first level as the codes need them. `code`: the first of them,
// first bit lowest; `next`: its index in cs.sorted. With `t` null only counts
// the entries; otherwise fills them. Returns the number of entries of all
// tables, the first level's 1 << root included.
uint32_t layoutTables(const unsigned* count, unsigned longest, unsigned root, const CodeSet& cs, uint32_t code,
                      unsigned next, VfsHuffmanEntry* t)
{
    unsigned wid[kMaxLength + 2];   // wid[h + 1]: width of the table at level h
    uint32_t start[kMaxLength + 1]; // its first entry
    uint32_t prefix[kMaxLength + 1];// the code bits that select it
    int h = 0;                      // current level
    unsigned w = 0;                 // bits used by the tables above level h
    uint32_t used = 1u << root;
    wid[0] = 0;
    wid[1] = root;
    start[0] = 0;
    prefix[0] = 0;
    for (unsigned k = root + 1; k <= longest; k++) {
        for (unsigned a = count[k]; a-- > 0;) {   // a: codes of length k after this one
            // open tables down to the level that holds a code of k bits
            while (k > w + wid[h + 1]) {
                w += wid[h + 1];
                h++;
                // smallest table that the codes of this prefix fill
                const unsigned cap = longest - w < root ? longest - w : root;
                unsigned j = k - w;
                uint32_t room = 1u << j;
                if (room > a + 1) {
                    room -= a + 1;
                    for (unsigned len = k; ++j < cap;) {
                        room <<= 1;
                        if (room <= count[++len])
                            break;
                        room -= count[len];
                    }
                }
                // let the end-of-block code end at the table's last bit
                if (cs.endOfBlock > w && cs.endOfBlock < w + j)
                    j = cs.endOfBlock - w;
                wid[h + 1] = j;
                start[h] = used;
                used += 1u << j;
                prefix[h] = code;
                const uint32_t at = start[h - 1] + ((code & ((1u << w) - 1)) >> (w - wid[h]));
                if (t) {
                    const uint32_t off = start[h] - at;
                    putEntry(t + at, entryWord(wid[h] | ((off >> 16) << 5), 32 + j, off & 0xFFFF));
                }
            }
            // the entry of this code
            if (t) {
                const uint32_t r = codeEntry(cs, next, k - w);
                const uint32_t size = 1u << wid[h + 1];
                for (uint32_t i = code >> w; i < size; i += 1u << (k - w))
                    putEntry(t + start[h] + i, r);
            }
            next++;
            // next canonical code: add 1 to the bit-reversed code
            uint32_t b = 1u << (k - 1);
            while (code & b) {
                code ^= b;
                b >>= 1;
            }
            code ^= b;
            // back up over the tables that are full
            while (h > 0 && (code & ((1u << w) - 1)) != prefix[h]) {
                h--;
                w -= wid[h + 1];
            }
        }
    }
    return used;
}

} // namespace

uint16_t HuffmanDecodeTableBuild(VfsTablePool* pool, const uint8_t* lengths, uint32_t n, uint32_t s,
                                 const uint16_t* base, const uint8_t* extra, uint32_t baseCount,
                                 uint32_t extraCount, VfsHuffmanEntry** table, uint16_t* width)
{
    const unsigned requested = *width;
    *table = nullptr;
    *width = 0;
    if (n > kMaxCodes)
        return 2;

    // count the codes of each length; every coded symbol must have its base
    unsigned count[kMaxLength + 1] = {};
    for (uint32_t i = 0; i < n; i++) {
        const unsigned len = lengths[i];
        if (len > kMaxLength)
            return 2;
        count[len]++;
    }
    uint32_t based = s;   // codes from s on have a base up to here
    if (base && extra && s < n) {
        const uint32_t m = baseCount < extraCount ? baseCount : extraCount;
        based = m < n - s ? s + m : n;
    }
    for (uint32_t i = based; i < n; i++)
        if (lengths[i])
            return 2;
    if (count[0] == n)
        return 2;
    unsigned shortest = 1;
    while (!count[shortest])
        shortest++;
    unsigned longest = kMaxLength;
    while (!count[longest])
        longest--;
    unsigned root = requested < shortest ? shortest : requested;
    if (root > longest)
        root = longest;

    // check the lengths against the code space; fill what is left with
    // invalid codes of the longest length
    int room = 2;
    for (unsigned len = 1; len <= longest; len++) {
        room -= static_cast<int>(count[len]);
        if (room < 0)
            return 2;
        if (len < longest)
            room <<= 1;
    }
    // symbols in canonical order
    uint16_t sorted[kMaxCodes];
    unsigned offset[kMaxLength + 1];
    offset[1] = 0;
    for (unsigned len = 1; len < kMaxLength; len++)
        offset[len + 1] = offset[len] + count[len];
    for (uint32_t i = 0; i < n; i++)
        if (lengths[i])
            sorted[offset[lengths[i]]++] = static_cast<uint16_t>(i);
    const unsigned real = n - count[0];
    count[longest] += static_cast<unsigned>(room);

    CodeSet cs = {sorted, real, s, base, extra, n > 256 ? lengths[256] : 0u};
    // the codes longer than root: the first one and its index in sorted
    uint32_t code = 0;
    unsigned next = 0;
    for (unsigned len = 1; len <= root; len++) {
        code = (code + count[len]) << 1;
        next += count[len];
    }
    if (root < longest)
        code = reverseCode(code, root + 1);
    const uint32_t entries = layoutTables(count, longest, root, cs, code, next, nullptr);
    if (entries >= (1u << 19))
        return 2;
    VfsHuffmanEntry* t = static_cast<VfsHuffmanEntry*>(
        VfsTablePoolAllocate(pool, entries * static_cast<uint32_t>(sizeof(VfsHuffmanEntry))));
    if (!t)
        return 3;
    fillRootTable(count, shortest, root, cs, t);
    for (uint32_t i = 1u << root; i < entries; i++)
        putEntry(t + i, entryWord(0, kHuffmanInvalid, 0));
    layoutTables(count, longest, root, cs, code, next, t);
    *table = t;
    *width = static_cast<uint16_t>(root);
    return room == 0 || longest == 1 ? 0 : 1;
}

void HuffmanDecodeTableFree(VfsTablePool* pool, VfsHuffmanEntry* table)
{
    if (table)
        VfsTablePoolFree(pool, table);
}

// ---------------------------------------------------------------------------
// Block decoding

namespace {

enum Step { kGoOn, kEndOfBlock, kFailed };

// One call of InflateBlock.
struct Job {
    InflateStream* s;
    uint8_t* out;
    uint32_t limit;
    uint32_t* count;
    uint32_t capacity;
    uint32_t hold;          // bit buffer
    uint32_t bits;          // bits in it
    bool ended;             // the input gave its end marker
    uint8_t* window;
    uint32_t wsize;
    uint32_t wpos;          // next write index
    uint32_t wstart;        // member position of window[0]
    uint32_t flushed;       // window[flushed, wpos) has not been through the output rule
    int phase;              // history: window loads kept in this call
    bool produced;          // this window load produced output
    bool kept1, kept2;      // the kept loads produced output
    bool stop;              // output past what the caller allows: fail the block
};

// Output rule for window[flushed, wpos).
void flush(Job& j)
{
    const uint32_t n = j.wpos - j.flushed;
    // member position of the first of them; the last one's end may be 4 GiB
    const uint64_t from = static_cast<uint64_t>(j.wstart) + j.flushed;
    const uint32_t c = *j.count;
    const uint32_t want = j.s->position;
    if (n && c < j.limit && from + n > want) {
        const uint32_t skip = want > from ? static_cast<uint32_t>(want - from) : 0;
        uint32_t take = n - skip;
        if (take > j.limit - c)
            take = j.limit - c;
        if (c < j.capacity)
            std::memcpy(j.out + c, j.window + j.flushed + skip, take < j.capacity - c ? take : j.capacity - c);
        *j.count = c + take;
        j.produced = true;
    }
    j.flushed = j.wpos;
}

// Enters window[0, w) into the history; `full` at a wrap.
void keep(Job& j, uint32_t w, bool full)
{
    InflateStream* s = j.s;
    uint8_t* h = s->history;
    if (!h)
        return;
    const uint32_t ws = j.wsize;
    if (j.phase == 0) {
        std::memcpy(h, j.window, w);
        s->historyStart = static_cast<int32_t>(j.wstart);
        s->historyLength = w;
        j.kept1 = j.produced;
        if (full)
            j.phase = 1;
    } else if (j.phase == 1) {
        std::memcpy(h + ws, j.window, w);
        s->historyLength += w;
        j.kept2 = j.produced;
        if (full)
            j.phase = 2;
    } else if (j.produced || !j.kept1) {
        // drop the older load unless it holds output and this one does not
        std::memcpy(h, h + ws, ws);
        // a member position of up to 4 GiB - 1 in the signed field: added
        // as unsigned, stored as its 32-bit pattern
        s->historyStart = static_cast<int32_t>(static_cast<uint32_t>(s->historyStart) + ws);
        std::memcpy(h + ws, j.window, w);
        s->historyLength = ws + w;
        j.kept1 = j.kept2;
        j.kept2 = j.produced;
    }
}

// The window is full: deliver it and start over at 0. False, with the
// block stopped, when the full window ends at 4 GiB: a member holds at
// most 4 GiB - 1 bytes, so the window keeps the bytes up to that size, left
// for the caller's flush, and member positions never pass 32 bits.
bool wrap(Job& j)
{
    if (j.wstart > 0xFFFFFFFFu - j.wsize) {
        j.wpos = 0xFFFFFFFFu - j.wstart;
        j.stop = true;
        return false;
    }
    flush(j);
    keep(j, j.wsize, true);
    j.wpos = 0;
    j.flushed = 0;
    j.produced = false;
    j.wstart += j.wsize;
    // the caller's limit when it asks to stop there
    if (j.s->stopAtLimit && *j.count >= j.limit)
        j.stop = true;
    return true;
}

// Tops the bit buffer up to n bits (n <= 24) while input lasts.
bool need(Job& j, unsigned n)
{
    while (j.bits < n) {
        unsigned b;
        InflateStream* s = j.s;
        if (s->left) {
            b = *s->next++;
            s->left--;
        } else {
            if (j.ended)
                return false;
            b = s->fetch(s);
            if (b > 255) {
                j.ended = true;
                return false;
            }
        }
        j.hold |= b << j.bits;
        j.bits += 8;
    }
    return true;
}

// n bits (n <= 16), or -1 when the input ends first.
inline int32_t take(Job& j, unsigned n)
{
    if (!need(j, n))
        return -1;
    const uint32_t v = j.hold & ((1u << n) - 1);
    j.hold >>= n;
    j.bits -= n;
    return static_cast<int32_t>(v);
}

// Decodes one code with the bits that the input still has: a lookup may
// reach past the end of the data as long as the code itself does not.
// Null for an invalid code or a code cut off by the end of the input.
const VfsHuffmanEntry* decode(Job& j, const VfsHuffmanEntry* t, unsigned width)
{
    for (;;) {
        need(j, width);
        const VfsHuffmanEntry* e = t + (j.hold & ((1u << width) - 1));
        const unsigned b = e->bits & 31;
        if (e->op == kHuffmanInvalid || b > j.bits)
            return nullptr;
        j.hold >>= b;
        j.bits -= b;
        if (e->op <= kHuffmanLiteral)
            return e;
        width = e->op - 32;
        t = HuffmanSubtable(e);
    }
}

// Copies len bytes from dist back, in runs up to the next wrap of either end.
void copyMatch(Job& j, uint32_t len, uint32_t dist)
{
    uint8_t* win = j.window;
    uint32_t src = (j.wpos - dist) & 0xFFFF & (j.wsize - 1);
    while (len) {
        if (j.wpos == j.wsize) {
            wrap(j);
            if (j.stop)
                return;
        }
        const uint32_t far = src > j.wpos ? src : j.wpos;
        uint32_t run = j.wsize - far;
        if (run > len)
            run = len;
        uint8_t* o = win + j.wpos;
        const uint8_t* f = win + src;
        if (f > o || o - f >= static_cast<int32_t>(run))
            std::memmove(o, f, run);
        else
            for (uint32_t i = 0; i < run; i++)
                o[i] = f[i];
        j.wpos += run;
        src += run;
        if (src == j.wsize)
            src = 0;
        len -= run;
    }
}

// Decodes one code the careful way (near the end of the input piece).
Step decodeOne(Job& j, const VfsHuffmanEntry* lit, const VfsHuffmanEntry* dist, unsigned lw, unsigned dw)
{
    const VfsHuffmanEntry* e = decode(j, lit, lw);
    if (!e)
        return kFailed;
    if (e->op == kHuffmanLiteral) {
        if (j.wpos == j.wsize)
            wrap(j);
        if (j.stop)
            return kFailed;
        j.window[j.wpos++] = static_cast<uint8_t>(e->value);
        return kGoOn;
    }
    if (e->op == kHuffmanEndOfBlock)
        return kEndOfBlock;
    const int32_t lx = take(j, e->op);
    if (lx < 0 || !dist)
        return kFailed;
    const uint32_t len = e->value + static_cast<uint32_t>(lx);
    e = decode(j, dist, dw);
    if (!e)
        return kFailed;
    const int32_t dx = take(j, e->op);
    if (dx < 0)
        return kFailed;
    copyMatch(j, len, e->value + static_cast<uint32_t>(dx));
    return j.stop ? kFailed : kGoOn;
}

// The fast loop's bit buffer: a machine word, so that one refill on x86_64
// holds a whole length/distance pair. Refills load a word and keep all but
// its last byte: 56..63 bits (x86_64) or 24..31 bits (i686) after each.
#if defined(__x86_64__)
typedef uint64_t BitWord;
#elif defined(__i386__)
typedef uint32_t BitWord;
#else
typedef uintptr_t BitWord;
#endif
constexpr unsigned kWordBits = sizeof(BitWord) * 8;

inline BitWord loadWord(const uint8_t* p)
{
    BitWord v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A fast pass's match that comes near the window's end: copied in runs
// that wrap. Returns the new write position, null once the block must stop
// (taken by value: the loop's own pointer stays in a register).
uint8_t* copyAcrossEnd(Job& j, uint8_t* o, uint32_t len, uint32_t d)
{
    j.wpos = static_cast<uint32_t>(o - j.window);
    copyMatch(j, len, d);
    return j.stop ? nullptr : j.window + j.wpos;
}

// Ends a fast pass: whole bytes beyond what the careful path's 32-bit
// buffer holds go back to the input (they are the last ones this pass read).
Step endFast(Job& j, const uint8_t* start, const uint8_t* in, BitWord hold, unsigned bits, uint8_t* o, Step r)
{
    if (bits > 24) {
        uint32_t back = (bits - 24 + 7) >> 3;
        if (back > static_cast<uint32_t>(in - start))
            back = static_cast<uint32_t>(in - start);
        in -= back;
        bits -= 8 * back;
    }
    InflateStream* s = j.s;
    s->left -= static_cast<uint32_t>(in - start);
    s->next = in;
    j.hold = bits ? static_cast<uint32_t>(hold & (~BitWord(0) >> (kWordBits - bits))) : 0;
    j.bits = bits;
    j.wpos = static_cast<uint32_t>(o - j.window);
    return r;
}

// Bits a refill leaves at least: 56 with a 64-bit word, 24 with a 32-bit one.
constexpr unsigned kRefillBits = kWordBits - 8;

// The fast loop's first-level entries, packed in 32 bits and built per
// block from its code lengths:
//   bits 0..7    input bits the entry takes: a code with its extra bits, or
//                the two codes of a literal pair
//   bits 8..11   the code's own length (its extra bits follow it)
//   bit 12       a literal pair: the second literal in bits 24..31
//   bit 13       literal, in bits 16..23
//   bit 14       anything else (a longer code, end of block, invalid): the
//                loop follows the original table
//   bits 16..31  base of a length or distance
constexpr uint32_t kPairBit = 1u << 12, kLiteralBit = 1u << 13, kSlowBit = 1u << 14;
constexpr unsigned kFastLiteralBits = 11, kFastDistanceBits = 9;

struct FastTables {
    uint32_t lit[1u << kFastLiteralBits];
    uint32_t dist[1u << kFastDistanceBits];
    // the original tables and their first-level masks, for slow entries
    // (read through this record: the loop keeps its registers for itself)
    const VfsHuffmanEntry* litTable;
    const VfsHuffmanEntry* distTable;
    BitWord litMask, distMask;
};

// The packed entry of a length or distance symbol (base, extra bits) with a
// code of len bits; slow when its extra bits mark it invalid, or when code
// and extra bits together need more than a refill leaves (on i686: a
// Deflate64 length 285 whose code is longer than 8 bits).
inline uint32_t packValue(unsigned len, const uint16_t* base, const uint8_t* extra, unsigned i)
{
    return extra[i] > 16 || len + extra[i] > kRefillBits ? kSlowBit
                                                         : (len + extra[i]) | len << 8 | uint32_t(base[i]) << 16;
}

// The codes of at most `width` bits among n code lengths, by length, then by
// symbol: sorted[at[len]..at[len + 1]) are the symbols of len bits, and
// codes[sym] is each one's canonical code, first bit lowest.
struct ShortCodes {
    uint16_t sorted[kMaxCodes];
    uint16_t codes[kMaxCodes];
    unsigned at[kFastLiteralBits + 2];
};

// Fills a packed table of `width` bits (at most kFastLiteralBits) from n
// code lengths: every index whose low bits are a code of at most `width`
// bits gets entry(symbol, length), every other index kSlowBit. The codes go
// in by length, each stored once at its own index; before each longer
// length the table doubles, so that every shorter code repeats at its
// period.
template <class Entry>
void packCodes(uint32_t* t, unsigned width, const uint8_t* lengths, unsigned n, ShortCodes& sc, Entry entry)
{
    unsigned count[kMaxLength + 1] = {};
    for (unsigned i = 0; i < n; i++)
        count[lengths[i]]++;
    unsigned fill[kFastLiteralBits + 1];
    sc.at[1] = 0;
    for (unsigned len = 1; len <= width; len++)
        fill[len] = sc.at[len + 1] = sc.at[len] + count[len];
    for (unsigned i = n; i-- > 0;)
        if (lengths[i] - 1u < width)
            sc.sorted[--fill[lengths[i]]] = static_cast<uint16_t>(i);
    // from the shortest code (or the whole width) on
    unsigned len = 1;
    while (len < width && !count[len])
        len++;
    uint32_t size = 1u << len;
    for (uint32_t i = 0; i < size; i++)
        t[i] = kSlowBit;
    unsigned code = 0;   // canonical code, first bit highest
    for (;; len++) {
        for (unsigned k = sc.at[len]; k < sc.at[len + 1]; k++, code++) {
            const unsigned sym = sc.sorted[k];
            const unsigned c = reverseCode(code, len);
            sc.codes[sym] = static_cast<uint16_t>(c);
            t[c] = entry(sym, len);
        }
        if (len == width)
            break;
        code <<= 1;
        std::memcpy(t + size, t, size * sizeof *t);
        size <<= 1;
    }
}

// Fills every index of a packed table of `width` bits whose low bits are
// `code` (len bits) with e.
inline void fillCode(uint32_t* t, unsigned width, unsigned code, unsigned len, uint32_t e)
{
    for (uint32_t i = code; i < (1u << width); i += 1u << len)
        t[i] = e;
}

// Builds the packed tables straight from the code lengths of the block (nl
// literal/length codes, then nd distance codes): each code of at most the
// packed width fills its indices. Codes longer than that, end of block, and
// the room of an incomplete set stay slow; the original tables decode them.
// False when a first level is wider than the packed one (the careful path
// then decodes the block).
bool packTables(FastTables& f, const uint8_t* lengths, unsigned nl, unsigned nd, int v, const VfsHuffmanEntry* lit,
                const VfsHuffmanEntry* dist, unsigned lw, unsigned dw)
{
    if (lw > kFastLiteralBits || dw > kFastDistanceBits)
        return false;
    f.litTable = lit;
    f.distTable = dist;
    f.litMask = (BitWord(1) << lw) - 1;
    f.distMask = (BitWord(1) << dw) - 1;
    ShortCodes sc;
    const uint16_t* const lengthBase = kLengthBase[v];
    const uint8_t* const lengthExtra = kLengthExtra[v];
    packCodes(f.lit, kFastLiteralBits, lengths, nl, sc, [=](unsigned c, unsigned len) {
        return c < 256 ? len | kLiteralBit | c << 16
                       : c == 256 ? kSlowBit : packValue(len, lengthBase, lengthExtra, c - 257);
    });
    // a literal whose code leaves room in the index for the next literal's
    // whole code carries that one too: literals of at most `most` bits,
    // where `most` leaves room for the shortest literal, by length
    uint16_t pairable[256];
    unsigned pairs = 0, shortest = 1;
    while (shortest < kFastLiteralBits && (sc.at[shortest + 1] == sc.at[shortest] || sc.sorted[sc.at[shortest]] > 255))
        shortest++;
    const unsigned most = kFastLiteralBits - shortest;
    for (unsigned k = 0; k < sc.at[most + 1]; k++)
        if (sc.sorted[k] < 256)
            pairable[pairs++] = sc.sorted[k];
    for (unsigned a = 0; a < pairs; a++) {
        const unsigned c1 = pairable[a], l1 = lengths[c1];
        for (unsigned b = 0; b < pairs && lengths[pairable[b]] <= kFastLiteralBits - l1; b++) {
            const unsigned c2 = pairable[b], l2 = lengths[c2];
            fillCode(f.lit, kFastLiteralBits, sc.codes[c1] | sc.codes[c2] << l1, l1 + l2,
                     (l1 + l2) | kLiteralBit | kPairBit | c1 << 16 | c2 << 24);
        }
    }
    if (dist) {
        packCodes(f.dist, kFastDistanceBits, lengths + nl, nd, sc, [=](unsigned c, unsigned len) {
            return packValue(len, kDistanceBase, kDistanceExtra[v], c);
        });
    } else {
        for (uint32_t i = 0; i < (1u << kFastDistanceBits); i++)
            f.dist[i] = kSlowBit;
    }
    return true;
}

// Follows a slow entry's links down the original table to the final entry
// (whose own bits are not taken yet).
inline __attribute__((always_inline)) const VfsHuffmanEntry* followLinks(const VfsHuffmanEntry* x, BitWord& hold,
                                                                         unsigned& bits)
{
    while (x->op > kHuffmanLiteral && x->op != kHuffmanInvalid) {
        const unsigned op = x->op;
        hold >>= x->bits & 31;
        bits -= x->bits & 31;
        x = HuffmanSubtable(x) + (hold & ((BitWord(1) << (op - 32)) - 1));
    }
    return x;
}

// The final entry of a slow entry of table t (first-level mask), its code
// bits taken; null for an invalid code, or when there is no table.
inline __attribute__((always_inline)) const VfsHuffmanEntry* slowEntry(const VfsHuffmanEntry* t, BitWord mask,
                                                                       BitWord& hold, unsigned& bits)
{
    if (!t)
        return nullptr;
    const VfsHuffmanEntry* x = followLinks(t + (hold & mask), hold, bits);
    if (x->op == kHuffmanInvalid)
        return nullptr;
    hold >>= x->bits & 31u;
    bits -= x->bits & 31u;
    return x;
}

inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store64(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}

// 16 bytes from `from` to o, read before written.
inline void copy16(uint8_t* o, const uint8_t* from)
{
    uint8_t t[16];
    std::memcpy(t, from, 16);
    std::memcpy(o, t, 16);
}

// Copies a match in chunks of 16 bytes at least, that may run up to 15 bytes
// past len; the 16 bytes there are put back after (a later match may reach
// back a whole window to them). The window has 16 bytes of room past both
// ends. A source ahead of o (the window's previous load) or 16 bytes or more
// behind goes in 16-byte chunks, one 8 to 15 behind in 8-byte chunks, each
// read before being overwritten; a run of one byte is stored a word at a
// time, a longer pattern a word at a time too.
inline __attribute__((always_inline)) void copyWords(uint8_t* o, const uint8_t* from, uint32_t len)
{
    uint8_t* const end = o + len;
    const uint64_t after0 = load64(end), after1 = load64(end + 8);
    if (from >= o || o - from >= 16) {
        copy16(o, from);
        for (o += 16, from += 16; o < end; o += 16, from += 16)
            copy16(o, from);
    } else if (o - from >= 8) {
        store64(o, load64(from));
        store64(o + 8, load64(from + 8));
        if (len > 16) {
            o += 16;
            from += 16;
#if defined(__clang__)
#pragma clang loop vectorize(disable)
#endif
            do {
                store64(o, load64(from));
                o += 8;
                from += 8;
            } while (o < end);
        }
    } else if (o - from == 1) {
        const uint64_t v = *from * (~uint64_t(0) / 255);
        store64(o, v);
        store64(o + 8, v);
        for (o += 16; o < end; o += 8)
            store64(o, v);
    } else {
        // a pattern of 2..7 bytes: `step` bytes (whole patterns) byte by
        // byte, then words each read `step` back, whose first `step` bytes
        // are right and the rest set right by the next word
        const std::ptrdiff_t d = o - from;
        const std::ptrdiff_t step = 8 - 8 % d;
        for (std::ptrdiff_t k = 0; k < step; k++)
            o[k] = from[k];
        for (o += step; o < end; o += step)
            store64(o, load64(o - step));
    }
    store64(end, after0);
    store64(end + 8, after1);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
// Masks of the low n bits, for i686 processors without BMI2: a load, where
// the shift that makes one would need CL (the counts' only register there)
// once more.
const uint32_t kLowMask[25] = {
    0x0, 0x1, 0x3, 0x7, 0xF, 0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF,
    0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF, 0x1FFFF, 0x3FFFF, 0x7FFFF, 0xFFFFF, 0x1FFFFF, 0x3FFFFF, 0x7FFFFF, 0xFFFFFF};
#endif

// The low n bits of v (n at most kRefillBits), through kLowMask or a shift.
template <bool kMaskTable>
inline BitWord lowBits(BitWord v, unsigned n)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    if (kMaskTable)
        return v & kLowMask[n];
#endif
    return v & ((BitWord(1) << n) - 1);
}

// The fast loops' bit steps, on their locals hold, bits and in: a refill
// (a word load that keeps all but its last byte), taking n bits, and the
// value of a final table entry x or of a packed entry e (the loop names
// kMaskTable: how lowBits makes its mask).
#define REFILL() (hold |= loadWord(in) << bits, in += (kWordBits - 1 - bits) >> 3, bits |= kRefillBits)
#define TAKE(n) (hold >>= (n), bits -= (n))
// v = base of the final table entry x plus its extra bits
#define FINAL_VALUE(v) (v = x->value + static_cast<uint32_t>(hold & ((BitWord(1) << x->op) - 1)), TAKE(x->op))
// v = base of packed entry e plus the extra bits after its code
#define PACKED_VALUE(v)                                                                     \
    do {                                                                                    \
        const BitWord saved = hold;                                                         \
        TAKE_ENTRY();                                                                       \
        v = (e >> 16) + static_cast<uint32_t>(lowBits<kMaskTable>(saved, e & 0xFF) >> (e >> 8 & 15)); \
    } while (0)

// A fast pass's match that the pass's own copy does not take: copied
// within the window when neither end comes within 16 bytes of its end,
// else in runs that wrap. Returns the new write position, null once the
// block must stop.
template <void (*Copy)(uint8_t*, const uint8_t*, uint32_t)>
inline __attribute__((always_inline)) uint8_t* copyFar(Job& j, uint8_t* win, uint8_t* o, uint32_t len, uint32_t d,
                                                       uint32_t at)
{
    const uint8_t* from = o - d;
    if (d > at)
        from += j.wsize;
    const uint8_t* const wend = win + j.wsize;
    if (len + 16 <= static_cast<uint32_t>(wend - from) && len + 16 <= static_cast<uint32_t>(wend - o)) {
        Copy(o, from, len);
        return o + len;
    }
    return copyAcrossEnd(j, o, len, d);
}

// Decodes codes while the input piece holds at least 32 bytes and the
// window 280 bytes of room: no end-of-input or wrap checks per code. A
// refill leaves 56..63 bits on x86_64 (a word load keeps all but its last
// byte; a pass refills at most three times), and all 64 bits of the buffer
// hold input. Each pass starts refilled with its first lookup done: up to
// three literal entries (at most 11 bits each), or up to two and a length
// code (at most 31 bits with its extra bits); at least 11 of the 64 bits
// are left for the distance lookup, which goes ahead of the refill that
// covers the distance (at most 29) and the next lookup, which goes ahead of
// its own refill in turn (three literal entries leave 31 bits for it).
// Builds with a 32-bit buffer run decodeFastNarrow instead.
#if UINTPTR_MAX != 0xFFFFFFFFu
inline __attribute__((always_inline)) Step decodeFastBody(Job& j, const FastTables& f)
{
    static_assert(kWordBits == 64, "a 64-bit buffer");
    constexpr bool kMaskTable = false;
#define TAKE_ENTRY() TAKE(e & 0xFF)
// e = t[index] with the buffer refilled: the lookup goes first, on the bits
// still held (enough wherever this is used), so that the refill runs beside
// the table load rather than ahead of it
#define LOOKUP_REFILL(t, index)   \
    do {                          \
        e = (t)[hold & (index)];  \
        REFILL();                 \
    } while (0)
// stores the literal(s) of entry e; a single literal leaves o[1] as it was
// (a match a whole window back may still read it)
#define LITERALS()                                                    \
    do {                                                              \
        TAKE(e & 0xFF);                                               \
        const uint32_t pair = 0u - (e >> 12 & 1);                     \
        o[0] = static_cast<uint8_t>(e >> 16);                         \
        o[1] = static_cast<uint8_t>((e >> 24 & pair) | (o[1] & ~pair)); \
        o += 1 - pair;                                                \
    } while (0)
    constexpr std::ptrdiff_t kInRoom = 32, kOutRoom = 280;
    constexpr BitWord kLitIndex = (1u << kFastLiteralBits) - 1, kDistIndex = (1u << kFastDistanceBits) - 1;
    InflateStream* const s = j.s;
    const uint8_t* in = s->next;
    BitWord hold = j.hold;
    unsigned bits = j.bits;
    uint8_t* const win = j.window;
    uint8_t* o = win + j.wpos;
    Step r = kGoOn;
    if (j.wpos == j.wsize) {
        wrap(j);
        o = win;
        if (j.stop)
            return kFailed;
    }
    if (s->left < kInRoom)
        return endFast(j, s->next, in, hold, bits, o, r);
    // the last positions at which a pass may start
    const uint8_t* const inLast = in + s->left - kInRoom;
    const uint8_t* const outLast = win + j.wsize - kOutRoom;
    REFILL();
    for (uint32_t e = f.lit[hold & kLitIndex]; in <= inLast && o <= outLast;) {
        if (e & kLiteralBit) {
            LITERALS();
            e = f.lit[hold & kLitIndex];
            if (e & kLiteralBit) {
                LITERALS();
                e = f.lit[hold & kLitIndex];
                if (e & kLiteralBit) {
                    LITERALS();
                    LOOKUP_REFILL(f.lit, kLitIndex);
                    continue;
                }
            }
        }
        // a length code, or a slow entry
        uint32_t len;
        if (__builtin_expect(e & kSlowBit, 0)) {
            const VfsHuffmanEntry* x = slowEntry(f.litTable, f.litMask, hold, bits);
            if (!x || x->op == kHuffmanEndOfBlock) {
                r = x ? kEndOfBlock : kFailed;
                break;
            }
            if (x->op == kHuffmanLiteral) {
                *o++ = static_cast<uint8_t>(x->value);
                REFILL();
                e = f.lit[hold & kLitIndex];
                continue;
            }
            FINAL_VALUE(len);
        } else {
            PACKED_VALUE(len);
        }
        // distance code
        uint32_t d;
        LOOKUP_REFILL(f.dist, kDistIndex);
        if (__builtin_expect(e & kSlowBit, 0)) {
            const VfsHuffmanEntry* x = slowEntry(f.distTable, f.distMask, hold, bits);
            if (!x) {
                r = kFailed;
                break;
            }
            FINAL_VALUE(d);
        } else {
            PACKED_VALUE(d);
        }
        // the next lookup goes ahead of the copy
        LOOKUP_REFILL(f.lit, kLitIndex);
        // copy within the window when neither end comes within 16 bytes of
        // its end, else in runs; a source behind o with a length of at most
        // the room the pass started with less 16 needs no further check
        const uint32_t at = static_cast<uint32_t>(o - win);
        if (__builtin_expect(d <= at && len <= kOutRoom - 16, 1)) {
            copyWords(o, o - d, len);
            o += len;
            continue;
        }
        if (uint8_t* const moved = copyFar<copyWords>(j, win, o, len, d, at)) {
            o = moved;
        } else {
            r = kFailed;
            break;
        }
    }
#undef LITERALS
#undef LOOKUP_REFILL
#undef TAKE_ENTRY
    return endFast(j, s->next, in, hold, bits, o, r);
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu

// copyWords for the narrow loop: chunks of 4 bytes (a register each), that
// may run up to 3 bytes past len; the word there is put back after. A
// source ahead of o or 4 or more bytes behind goes in chunks, each read
// before being overwritten; a run of one byte is stored a word at a time, a
// pattern of 2 or 3 bytes byte by byte.
inline __attribute__((always_inline)) void copyNarrow(uint8_t* o, const uint8_t* from, uint32_t len)
{
    uint8_t* const end = o + len;
    const BitWord after = loadWord(end);
    BitWord w;
    if (from >= o || o - from >= 4) {
        do {
            w = loadWord(from);
            std::memcpy(o, &w, 4);
            o += 4;
            from += 4;
        } while (o < end);
    } else if (o - from == 1) {
        w = *from * 0x01010101u;
        do {
            std::memcpy(o, &w, 4);
            o += 4;
        } while (o < end);
    } else {
        do
            *o++ = *from++;
        while (o < end);
    }
    std::memcpy(end, &after, 4);
}

// The fast loop for a 32-bit bit buffer (i686), shaped for a machine of
// seven registers. The common passes (literals, and matches whose codes are
// in the packed tables and whose copy stays inside the window) run in an
// inner loop whose live values are the input and output pointers, the
// buffer, its bit count and the current entry; the bounds, the tables and
// the window are read through memory (a pass compares both pointers with
// their bounds there, which measured no dearer than a count of passes kept
// in a register that the rest then lacks). Anything else leaves the inner
// loop and finishes its pass outside.
// A refill leaves 24..31 bits: literal entries (at most 11 bits each) go
// two to a refill; a length code with its extra bits (at most 20 bits) and
// a packed distance (at most 24) get one each, and so does the next lookup
// (at the top of the next pass); a slow code (up to 15 bits) gets one more
// before its extra bits (up to 16). A pass thus refills at most five times,
// 3 bytes each.
// kMaskTable: masks from kLowMask (without BMI2), else from a shift (BMI2's
// bzhi).
template <bool kMaskTable>
inline __attribute__((always_inline)) Step decodeFastNarrow(Job& j, const FastTables& f)
{
// stores the literal(s) of entry e; a single literal leaves o[1] as it was
// (a match a whole window back may still read it)
#define LITERALS()                                                        \
    do {                                                                  \
        TAKE_ENTRY();                                                     \
        const uint8_t second = (e & kPairBit) ? static_cast<uint8_t>(e >> 24) : o[1]; \
        o[0] = static_cast<uint8_t>(e >> 16);                             \
        o[1] = second;                                                    \
        o += 1 + (e >> 12 & 1);                                           \
    } while (0)
// the bit count is the low byte of `bits` (bits 8 and up are of no
// account): taking a packed entry's bits subtracts the whole entry (its low
// byte is the count, under 32), and a refill uses that byte (shifts take
// CL, or a register's low bits, as they are)
#define TAKE_ENTRY() (hold >>= (e & 31), bits -= e)
#undef REFILL
#define REFILL() \
    (hold |= loadWord(in) << static_cast<uint8_t>(bits), in += (~bits >> 3) & 3, bits |= kRefillBits)
    static_assert(kWordBits == 32, "a 32-bit buffer");
    constexpr std::ptrdiff_t kInRoom = 32, kOutRoom = 280;
    // the most a pass moves the input (five refills) and the output (two
    // literal pairs, or a match copied in place) by
    constexpr uint32_t kInPass = 15, kOutPass = kOutRoom - 16;
    static_assert(kInPass <= kInRoom, "a pass stays inside the input piece");
    constexpr uint32_t kLitIndex = (1u << kFastLiteralBits) - 1, kDistIndex = (1u << kFastDistanceBits) - 1;
    InflateStream* const s = j.s;
    const uint8_t* in = s->next;
    uint32_t hold = j.hold;
    unsigned bits = j.bits;
    // the window's start in a local: the loop's byte stores could alias j
    uint8_t* const win = j.window;
    uint8_t* o = win + j.wpos;
    Step r = kGoOn;
    if (j.wpos == j.wsize) {
        wrap(j);
        o = win;
        if (j.stop)
            return kFailed;
    }
    if (s->left < kInRoom)
        return endFast(j, s->next, in, hold, bits, o, r);
    // the last positions at which a pass may start
    const uint8_t* const inLast = in + s->left - kInRoom;
    REFILL();
    uint32_t e, len, d;
    const uint8_t* const outLast = win + j.wsize - kOutRoom;
    for (;;) {
        // the common passes: literals, and matches whose codes are in the
        // packed tables and whose copy stays inside the window; anything
        // else leaves this loop, so that its registers serve these alone
        enum { kSlowCode, kSlowDistance, kCopy } why;
        for (;;) {
            if (in > inLast || o > outLast)
                goto done;
            e = f.lit[hold & kLitIndex];
            if (e & kLiteralBit) {
                LITERALS();
                e = f.lit[hold & kLitIndex];
                if (e & kLiteralBit) {
                    LITERALS();
                    REFILL();
                    continue;
                }
            }
            // a length code, or a slow entry
            REFILL();
            if (__builtin_expect(e & kSlowBit, 0)) {
                why = kSlowCode;
                break;
            }
            PACKED_VALUE(len);
            // distance code
            REFILL();
            e = f.dist[hold & kDistIndex];
            if (__builtin_expect(e & kSlowBit, 0)) {
                why = kSlowDistance;
                break;
            }
            PACKED_VALUE(d);
            REFILL();
            // a source behind o with a length of at most what a pass may
            // write needs no further check
            if (__builtin_expect(d > static_cast<uint32_t>(o - win) || len > kOutPass, 0)) {
                why = kCopy;
                break;
            }
            copyNarrow(o, o - d, len);
            o += len;
        }
        // the rest of such a pass
        if (why == kSlowCode) {
            const VfsHuffmanEntry* x = followLinks(f.litTable + (hold & f.litMask), hold, bits);
            if (x->op == kHuffmanInvalid) {
                r = kFailed;
                break;
            }
            TAKE(x->bits & 31u);
            if (x->op == kHuffmanEndOfBlock) {
                r = kEndOfBlock;
                break;
            }
            if (x->op == kHuffmanLiteral) {
                *o++ = static_cast<uint8_t>(x->value);
                REFILL();
                continue;
            }
            REFILL();
            FINAL_VALUE(len);
            REFILL();
            e = f.dist[hold & kDistIndex];
            if (e & kSlowBit) {
                why = kSlowDistance;
            } else {
                PACKED_VALUE(d);
                REFILL();
            }
        }
        if (why == kSlowDistance) {
            if (!f.distTable) {
                r = kFailed;
                break;
            }
            const VfsHuffmanEntry* x = followLinks(f.distTable + (hold & f.distMask), hold, bits);
            if (x->op == kHuffmanInvalid) {
                r = kFailed;
                break;
            }
            TAKE(x->bits & 31u);
            REFILL();
            FINAL_VALUE(d);
            REFILL();
        }
        // copy within the window when neither end comes within 16 bytes of
        // its end, else in runs
        const uint32_t at = static_cast<uint32_t>(o - win);
        if (d <= at && len <= kOutPass) {
            copyNarrow(o, o - d, len);
            o += len;
        } else if (uint8_t* const moved = copyFar<copyNarrow>(j, win, o, len, d, at)) {
            o = moved;
        } else {
            r = kFailed;
            break;
        }
    }
done:
#undef LITERALS
#undef TAKE_ENTRY
    return endFast(j, s->next, in, hold, static_cast<uint8_t>(bits), o, r);
}
#endif
#undef PACKED_VALUE
#undef FINAL_VALUE
#undef TAKE
#undef REFILL

// The loop as built for any processor (the narrow one where the buffer has
// 32 bits), and on x86 processors again with BMI2's shifts (no count in CL,
// no flags: on i686 that frees a register) for the processors that have them.
Step decodeFast(Job& j, const FastTables& f)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    return decodeFastNarrow<true>(j, f);
#else
    return decodeFastBody(j, f);
#endif
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("bmi2"))) Step decodeFastBmi2(Job& j, const FastTables& f)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    return decodeFastNarrow<false>(j, f);
#else
    return decodeFastBody(j, f);
#endif
}

bool haveBmi2()
{
    static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("bmi2") != 0);
    return have;
}
#endif

// Ends a block body normally: the window goes through the output rule and,
// when partly filled, into the history. False when it ends the member past
// its largest size.
bool finishBody(Job& j)
{
    const bool whole = j.wpos < j.wsize || wrap(j);
    flush(j);
    if (whole && j.wpos > 0)
        keep(j, j.wpos, false);
    return whole;
}

// lengths: the nl literal/length code lengths, then the nd distance ones.
uint16_t DeflateDecodeSymbols(Job& j, const uint8_t* lengths, unsigned nl, unsigned nd, const VfsHuffmanEntry* lit,
                              const VfsHuffmanEntry* dist, unsigned lw, unsigned dw)
{
    FastTables f;
    const bool fast = packTables(f, lengths, nl, nd, j.s->deflate64 ? 1 : 0, lit, dist, lw, dw);
#if defined(__x86_64__) || defined(__i386__)
    Step (*const loop)(Job&, const FastTables&) = haveBmi2() ? decodeFastBmi2 : decodeFast;
#else
    Step (*const loop)(Job&, const FastTables&) = decodeFast;
#endif
    for (;;) {
        Step r = fast ? loop(j, f) : kGoOn;
        if (r == kGoOn)
            r = decodeOne(j, lit, dist, lw, dw);
        if (r == kEndOfBlock)
            return finishBody(j) ? 0 : 1;
        if (r == kFailed) {
            flush(j);
            return 1;
        }
    }
}

uint16_t DeflateCopyStoredBlock(Job& j)
{
    // drop the bits up to the byte boundary; LEN and its complement
    j.hold >>= j.bits & 7;
    j.bits -= j.bits & 7;
    const int32_t len = take(j, 16);
    const int32_t nlen = take(j, 16);
    if (len < 0 || nlen < 0 || len != (~nlen & 0xFFFF))
        return 1;
    uint32_t left = static_cast<uint32_t>(len);
    // bytes still in the bit buffer first, then runs straight from the input
    InflateStream* s = j.s;
    while (left) {
        if (j.wpos == j.wsize && !wrap(j)) {
            flush(j);
            return 1;
        }
        if (j.bits >= 8 || s->left == 0) {
            const int32_t b = take(j, 8);
            if (b < 0) {
                flush(j);
                return 1;
            }
            j.window[j.wpos++] = static_cast<uint8_t>(b);
            left--;
            continue;
        }
        uint32_t run = j.wsize - j.wpos;
        if (run > left)
            run = left;
        if (run > s->left)
            run = s->left;
        std::memcpy(j.window + j.wpos, s->next, run);
        s->next += run;
        s->left -= run;
        j.wpos += run;
        left -= run;
    }
    return finishBody(j) ? 0 : 1;
}

uint16_t DeflateDecodeFixedBlock(Job& j)
{
    InflateStream* s = j.s;
    const int v = s->deflate64 ? 1 : 0;
    // Deflate64 writers use distance codes 30 and 31 in fixed blocks too
    const uint32_t nd = v ? 32 : 30;
    uint8_t lengths[288 + 32];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    std::memset(lengths + 288, 5, nd);
    if (!s->fixedLiteral[v]) {
        uint16_t lw = 9;   // every fixed code in one lookup
        uint16_t r = HuffmanDecodeTableBuild(s->pool, lengths, 288, 257, kLengthBase[v], kLengthExtra[v], 31, 31,
                                             &s->fixedLiteral[v], &lw);
        if (r != 0) {
            HuffmanDecodeTableFree(s->pool, s->fixedLiteral[v]);
            s->fixedLiteral[v] = nullptr;
            return r;
        }
        uint16_t dw = 5;
        r = HuffmanDecodeTableBuild(s->pool, lengths + 288, nd, 0, kDistanceBase, kDistanceExtra[v], 32, 32,
                                    &s->fixedDistance[v], &dw);
        if (r > 1) {
            HuffmanDecodeTableFree(s->pool, s->fixedLiteral[v]);
            HuffmanDecodeTableFree(s->pool, s->fixedDistance[v]);
            s->fixedLiteral[v] = s->fixedDistance[v] = nullptr;
            return r;
        }
        s->fixedLiteralBits[v] = lw;
        s->fixedDistanceBits[v] = dw;
    }
    return DeflateDecodeSymbols(j, lengths, 288, nd, s->fixedLiteral[v], s->fixedDistance[v],
                                s->fixedLiteralBits[v], s->fixedDistanceBits[v]) ? 1 : 0;
}

uint16_t DeflateDecodeDynamicBlock(Job& j)
{
    InflateStream* s = j.s;
    const int v = s->deflate64 ? 1 : 0;
    const int32_t hlit = take(j, 5);
    const int32_t hdist = take(j, 5);
    const int32_t hclen = take(j, 4);
    if (hlit < 0 || hdist < 0 || hclen < 0)
        return 1;
    const unsigned nl = 257 + hlit, nd = 1 + hdist, nb = 4 + hclen;
    if (nl > 288 || nd > 32)
        return 1;

    // code-length code
    uint8_t lengths[288 + 32];
    std::memset(lengths, 0, 19);
    for (unsigned i = 0; i < nb; i++) {
        const int32_t len = take(j, 3);
        if (len < 0)
            return 1;
        lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(len);
    }
    VfsHuffmanEntry* cl = nullptr;
    uint16_t cw = 7;
    uint16_t r = HuffmanDecodeTableBuild(s->pool, lengths, 19, 19, nullptr, nullptr, 0, 0, &cl, &cw);
    if (r != 0) {
        HuffmanDecodeTableFree(s->pool, cl);
        return r;
    }

    // literal/length and distance code lengths
    unsigned prev = 0;
    for (unsigned i = 0; i < nl + nd;) {
        const VfsHuffmanEntry* e = decode(j, cl, cw);
        if (!e) {
            HuffmanDecodeTableFree(s->pool, cl);
            return 1;
        }
        unsigned sym = e->value, fill, repeat;
        if (sym < 16) {
            lengths[i++] = static_cast<uint8_t>(prev = sym);
            continue;
        }
        int32_t x;
        if (sym == 16) {
            x = take(j, 2);
            fill = prev;
            repeat = 3 + static_cast<unsigned>(x);
        } else if (sym == 17) {
            x = take(j, 3);
            fill = prev = 0;
            repeat = 3 + static_cast<unsigned>(x);
        } else {
            x = take(j, 7);
            fill = prev = 0;
            repeat = 11 + static_cast<unsigned>(x);
        }
        if (x < 0 || i + repeat > nl + nd) {
            HuffmanDecodeTableFree(s->pool, cl);
            return 1;
        }
        std::memset(lengths + i, static_cast<int>(fill), repeat);
        i += repeat;
    }
    HuffmanDecodeTableFree(s->pool, cl);

    VfsHuffmanEntry* lit = nullptr;
    VfsHuffmanEntry* dist = nullptr;
    uint16_t lw = 11, dw = 8;   // first-level widths: most codes in one lookup
    r = HuffmanDecodeTableBuild(s->pool, lengths, nl, 257, kLengthBase[v], kLengthExtra[v], 31, 31, &lit, &lw);
    if (r != 0) {
        HuffmanDecodeTableFree(s->pool, lit);
        return r;
    }
    r = HuffmanDecodeTableBuild(s->pool, lengths + nl, nd, 0, kDistanceBase, kDistanceExtra[v], 32, 32, &dist, &dw);
    if (r == 3) {
        HuffmanDecodeTableFree(s->pool, lit);
        HuffmanDecodeTableFree(s->pool, dist);
        return 3;
    }
    // an incomplete distance set, or none at all, fails only when used
    r = DeflateDecodeSymbols(j, lengths, nl, nd, lit, dist, lw, dw);
    HuffmanDecodeTableFree(s->pool, lit);
    HuffmanDecodeTableFree(s->pool, dist);
    return r ? 1 : 0;
}

} // namespace

uint16_t InflateBlock(InflateStream* s, uint8_t* output, uint32_t limit, uint32_t* count, uint32_t capacity)
{
    Job j = {};
    j.s = s;
    j.out = output;
    j.limit = limit;
    j.count = count;
    j.capacity = capacity;
    j.hold = s->bitBuffer;
    j.bits = s->bitCount;
    j.window = s->window;
    j.wsize = s->windowSize = s->deflate64 ? 65536u : 32768u;
    j.wpos = s->windowPosition;
    j.wstart = s->totalDecoded - j.wpos;
    j.flushed = j.wpos;
    s->windowStart = static_cast<int32_t>(j.wstart);

    // header: final flag and block type
    uint16_t r;
    const int32_t header = take(j, 3);
    if (header < 0)
        return 1;
    s->lastBlock = static_cast<uint32_t>(header) & 1;
    switch (header >> 1) {
    case 0: r = DeflateCopyStoredBlock(j); break;
    case 1: r = DeflateDecodeFixedBlock(j); break;
    case 2: r = DeflateDecodeDynamicBlock(j); break;
    default: return 2;
    }
    s->totalDecoded = j.wstart + j.wpos;
    s->windowStart = static_cast<int32_t>(j.wstart);
    if (r == 0) {
        s->windowPosition = j.wpos;
        s->bitBuffer = j.hold;
        s->bitCount = j.bits;
    }
    return r;
}
