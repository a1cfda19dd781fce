// The rules by which this library refuses (or reads otherwise) packed data
// that the reference decoders take, found in the packed data by a reading of
// the format of its own: no code of the library's decoders is used. See
// rules.h for the table.
#include "rules.h"

#include <string.h>

#include <vector>

namespace qvfuzz {

namespace {

// Bits most significant first; zero bits past the data.
struct BitReader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;   // in bits

    uint32_t bit()
    {
        const size_t byte = at >> 3;
        const uint32_t b = byte < size ? (data[byte] >> (7 - (at & 7))) & 1u : 0u;
        ++at;
        return b;
    }
    uint32_t get(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    uint32_t peek(int n)
    {
        const size_t keep = at;
        const uint32_t v = get(n);
        at = keep;
        return v;
    }
};

// A canonical code (shorter codes first, equal lengths in symbol order).
struct Code {
    bool single = false;      // one symbol that takes no bits
    uint32_t singleSymbol = 0;
    uint32_t count[17] = {};
    std::vector<uint32_t> sorted;

    // Kraft sum over 2^16: exactly 65536 for a complete code.
    static uint64_t space(const std::vector<uint8_t>& lengths)
    {
        uint64_t s = 0;
        for (uint8_t k : lengths)
            if (k)
                s += 1u << (16 - k);
        return s;
    }
    void build(const std::vector<uint8_t>& lengths)
    {
        for (uint8_t k : lengths)
            if (k)
                ++count[k];
        for (uint32_t k = 1; k <= 16; ++k)
            for (uint32_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == k)
                    sorted.push_back(s);
    }
    uint32_t decode(BitReader& in) const
    {
        if (single)
            return singleSymbol;
        uint32_t code = 0, first = 0, index = 0;
        for (uint32_t k = 1; k <= 16; ++k) {
            code |= in.bit();
            if (code - first < count[k])
                return sorted[index + code - first];
            index += count[k];
            first = (first + count[k]) << 1;
            code <<= 1;
        }
        return 0;   // not reached for a complete code
    }
};

// One of the short codes of a block (the code-length code, the position
// code): m symbols, a count field of countBits, a run of zero lengths after
// index `special`. kRuleNone or the rule broken.
Rule readShortCode(BitReader& in, uint32_t m, int countBits, int special, Code& code)
{
    const uint32_t n = in.get(countBits);
    if (n == 0) {
        code.single = true;
        code.singleSymbol = in.get(countBits);
        return code.singleSymbol >= m ? kRuleSingleCodeBeyondSymbols : kRuleNone;
    }
    std::vector<uint8_t> lengths;
    while (lengths.size() < n) {
        uint32_t c = in.peek(3);
        if (c == 7) {
            in.get(3);
            while (in.bit())
                ++c;
            // the 0 bit that ends the run
            if (c > 16)
                return kRuleCodeLengthAbove16;
        } else {
            in.get(3);
        }
        lengths.push_back(static_cast<uint8_t>(c));
        if (static_cast<int>(lengths.size()) == special)
            for (uint32_t z = in.get(2); z > 0; --z)
                lengths.push_back(0);
    }
    lengths.resize(m, 0);   // lengths past the m symbols take no part
    if (Code::space(lengths) != 65536)
        return kRuleCodesDoNotAddUp;
    code.build(lengths);
    return kRuleNone;
}

// The static-Huffman methods -lh4- to -lh7-: the blocks, their codes and
// every symbol up to the member's size.
Rule staticMethod(const uint8_t* packed, size_t n, uint32_t size, int dictBits)
{
    const uint32_t posCodes = dictBits < 14 ? 14 : dictBits == 15 ? 16 : 17;
    const int posCountBits = dictBits < 14 ? 4 : 5;
    BitReader in{packed, n};
    uint64_t made = 0;
    while (made < size) {
        if (in.at > n * 8 + 64)
            return kRuleNone;   // past the data: the reference did not decode it either
        const uint32_t symbols = in.get(16);
        if (symbols == 0)
            return kRuleZeroBlockCounts65536;
        Code lengthCode, charCode, posCode;
        Rule r = readShortCode(in, 19, 5, 3, lengthCode);
        if (r != kRuleNone)
            return r;
        const uint32_t count = in.get(9);
        if (count == 0) {
            charCode.single = true;
            charCode.singleSymbol = in.get(9);
            if (charCode.singleSymbol >= 510)
                return kRuleSingleCodeBeyondSymbols;
        } else {
            std::vector<uint8_t> lengths;
            while (lengths.size() < count) {
                const uint32_t c = lengthCode.decode(in);
                if (c <= 2) {
                    const uint32_t zeros = c == 0 ? 1 : c == 1 ? in.get(4) + 3 : in.get(9) + 20;
                    lengths.insert(lengths.end(), zeros, 0);
                } else {
                    lengths.push_back(static_cast<uint8_t>(c - 2));
                }
            }
            lengths.resize(510, 0);
            for (uint8_t k : lengths)
                if (k > 16)
                    return kRuleCodeLengthAbove16;
            if (Code::space(lengths) != 65536)
                return kRuleCodesDoNotAddUp;
            charCode.build(lengths);
        }
        r = readShortCode(in, posCodes, posCountBits, -1, posCode);
        if (r != kRuleNone)
            return r;
        for (uint32_t i = 0; i < symbols && made < size; ++i) {
            const uint32_t c = charCode.decode(in);
            if (c < 256) {
                ++made;
                continue;
            }
            const uint32_t j = posCode.decode(in);
            const uint32_t position = j == 0 ? 0 : (1u << (j - 1)) + in.get(static_cast<int>(j) - 1);
            if (position >= (1u << dictBits))
                return kRulePositionPastDictionary;
            made += c - 253;
        }
    }
    return kRuleNone;
}

} // namespace

const RuleInfo kRules[] = {
    {kRuleNone, "none"},
    {kRuleSingleCodeBeyondSymbols, "a single code (a count of 0) whose symbol is beyond the code's symbols"},
    {kRuleCodesDoNotAddUp, "code lengths that do not make a complete code (incomplete, over-full or empty)"},
    {kRuleCodeLengthAbove16, "a code length above 16 bits"},
    {kRulePositionPastDictionary, "a match position at or past the method's dictionary size"},
    {kRuleZeroBlockCounts65536, "a block whose symbol count is 0 is read as one of 65,536 symbols (the reference reads it as empty)"},
    {kRuleTreeNotComplete, "an implode Shannon-Fano tree that is not a complete code"},
    {kRuleCodePastData, "implode data that ends before the member's size, or whose code takes bits past its end (the member ends there)"},
};

const char* RuleName(Rule r)
{
    for (const RuleInfo& i : kRules)
        if (i.rule == r)
            return i.text;
    return "?";
}

Rule LhaRuleBroken(const char* method, const uint8_t* packed, size_t n, uint32_t size)
{
    static const struct {
        const char* id;
        int dictBits;
    } kStatic[] = {{"-lh4-", 12}, {"-lh5-", 13}, {"-lh6-", 15}, {"-lh7-", 16}};
    for (const auto& s : kStatic)
        if (memcmp(method, s.id, 5) == 0)
            return staticMethod(packed, n, size, s.dictBits);
    return kRuleNone;
}

Rule ExplodeRuleBroken(const uint8_t* packed, size_t n, bool literalTree, bool window8k, uint32_t size)
{
    // The trees come as whole bytes: a count of bytes - 1, then per byte
    // (codes - 1) << 4 | (length - 1).
    size_t at = 0;
    const uint32_t sizes[3] = {256, 64, 64};
    Code trees[3];
    for (int t = literalTree ? 0 : 1; t < 3; ++t) {
        if (at >= n)
            return kRuleNone;
        std::vector<uint8_t> lengths;
        for (uint32_t bytes = packed[at++] + 1u; bytes > 0; --bytes) {
            if (at >= n)
                return kRuleNone;
            const uint8_t b = packed[at++];
            lengths.insert(lengths.end(), (b >> 4) + 1u, static_cast<uint8_t>((b & 15) + 1));
        }
        if (lengths.size() != sizes[t])
            return kRuleNone;   // the reference refuses it as well
        if (Code::space(lengths) != 65536)
            return kRuleTreeNotComplete;
        trees[t].build(lengths);
    }
    // The codes, least significant bit first and inverted, each a canonical
    // code's bits from its first on; a literal flag bit 1, else a match:
    // 6 or 7 low distance bits, the distance code, the length code (and 8
    // more bits after length code 63).
    struct Lsb {
        const uint8_t* data;
        size_t size;
        size_t at;
        uint32_t bit()
        {
            const size_t byte = at >> 3;
            const uint32_t b = byte < size ? (data[byte] >> (at & 7)) & 1u : 0u;
            ++at;
            return b;
        }
        uint32_t get(int k)
        {
            uint32_t v = 0;
            for (int i = 0; i < k; ++i)
                v |= bit() << i;
            return v;
        }
        uint32_t decode(const Code& c)
        {
            uint32_t code = 0, first = 0, index = 0;
            for (uint32_t k = 1; k <= 16; ++k) {
                code |= bit() ^ 1u;
                if (code - first < c.count[k])
                    return c.sorted[index + code - first];
                index += c.count[k];
                first = (first + c.count[k]) << 1;
                code <<= 1;
            }
            return 0;
        }
    } in{packed, n, at * 8};
    const size_t dataBits = n * 8;
    for (uint64_t made = 0; made < size;) {
        if (in.at >= dataBits)
            return kRuleCodePastData;   // no code from padding alone
        if (in.bit()) {
            if (literalTree)
                in.decode(trees[0]);
            else
                in.get(8);
            ++made;
        } else {
            in.get(window8k ? 7 : 6);
            in.decode(trees[2]);
            uint32_t length = in.decode(trees[1]) + (literalTree ? 3u : 2u);
            if (length - (literalTree ? 3u : 2u) == 63)
                length += in.get(8);
            made += length;
        }
        if (in.at > dataBits)
            return kRuleCodePastData;
    }
    return kRuleNone;
}

} // namespace qvfuzz
