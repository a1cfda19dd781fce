// The rules of this library that a reference decoder (lhasa, unzip) does not
// share: packed data that the reference decodes to the member's size with
// its stored check value, yet this library refuses or reads otherwise, by
// design. A member is valid for the fuzz oracles unless it breaks one of
// them: every read of a valid member must succeed with the reference's
// bytes. Each rule is found in the packed data by a reading of the format of
// the oracle's own (rules.cpp), and each has a test (rules_test.cpp) that it
// is found and that the library does refuse (or read otherwise) such data.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qvfuzz {

enum Rule {
    kRuleNone = 0,
    // -lh4- .. -lh7-: a code given as one symbol (a count of 0) whose
    // symbol is not one of the code's (19, 510, or the position codes)
    kRuleSingleCodeBeyondSymbols,
    // -lh4- .. -lh7-: code lengths that are not a complete code (the
    // reference decodes with an incomplete or over-full one)
    kRuleCodesDoNotAddUp,
    // -lh4- .. -lh7-: a code-length code's length above 16
    kRuleCodeLengthAbove16,
    // -lh4- .. -lh7-: a match reaching back the dictionary size or further
    // (the library's window is the method's dictionary; the reference's may
    // be larger)
    kRulePositionPastDictionary,
    // -lh4- .. -lh7-: a block counting 0 symbols, where the member needs
    // symbols behind its header, is one of 65,536 here (the reference reads
    // it as empty and goes on with the next block's header)
    kRuleZeroBlockCounts65536,
    // implode: a Shannon-Fano tree whose lengths are not a complete code
    kRuleTreeNotComplete,
    // implode: the packed data ends, or a code takes bits past its end,
    // before the member's size is reached: the library ends the member there
    // (and a read below the size fails); the reference reads on from what
    // follows the data (where that does not change its bytes, as in a match
    // within a run, padding does not tell)
    kRuleCodePastData,
};

struct RuleInfo {
    Rule rule;
    const char* text;
};
extern const RuleInfo kRules[];
const char* RuleName(Rule r);

// The rule that the packed data of an LHA member of `size` bytes breaks
// (method: its five-character id), or kRuleNone.
Rule LhaRuleBroken(const char* method, const uint8_t* packed, size_t n, uint32_t size);
// The rule that the packed data of an imploded member of `size` bytes breaks
// (its trees, its codes).
Rule ExplodeRuleBroken(const uint8_t* packed, size_t n, bool literalTree, bool window8k, uint32_t size);

} // namespace qvfuzz
