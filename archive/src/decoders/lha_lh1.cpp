// Method -lh1-: adaptive Huffman characters (314 codes, matches up to 60
// bytes) with the fixed 64-code position code.
#include <cstring>

#include "lha_decoders.h"

uint16_t LhaStartLh1(LhaDecoder& d) {
    std::memset(d.state->adaptiveTables, 0, sizeof *d.state->adaptiveTables);
    d.params->charCodes = 314;
    d.params->maxMatch = 60;
    LhaResetBits(d);
    d.state->staticTables->posCodes = 64;
    LhaInitCharTree(d);
    LhaBuiltInPosLengths(*d.state->staticTables, 0);
    lhaBuildPositionTable(d, 64);
    return 0;
}
