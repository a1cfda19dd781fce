// Inflate on an archive member: the member's input buffer, live state,
// window, history and fixed tables feed an InflateStream for one block.
#include "inflate.h"

#include "../container/decoder.h"

namespace {

// Gives the fetch callback the archive and member it needs. It sits on the stack of
// DeflateDecodeBlock, so the stream's source pointer is good only during that one call.
struct MemberInput {
    int32_t archive;
    VfsMember* member;
};

// The decoder advances the stream's copy of the input cursor, while nextInputByte works on the
// member's. The copy is therefore written back first and reloaded afterwards, as the call may have
// moved to another piece.
uint16_t fetchMemberByte(InflateStream* s)
{
    MemberInput* in = static_cast<MemberInput*>(s->source);
    VfsMember* m = in->member;
    m->inputNext = const_cast<uint8_t*>(s->next);
    m->inputLeft = s->left;
    const uint16_t b = nextInputByte(in->archive, m);
    s->next = m->inputNext;
    s->left = m->inputLeft;
    return b;
}

} // namespace

// Loads a local stream from the member, decodes one block and stores the changed fields back
// whatever the result, so the next call resumes where this one stopped.
uint16_t DeflateDecodeBlock(int32_t archive, VfsMember* m, uint8_t* output, uint32_t limit, uint32_t* count,
                            uint32_t capacity)
{
    VfsDecoderBlock* d = m->decoder;
    VfsZipDecodeState& st = d->liveState;
    MemberInput source = {archive, m};

    InflateStream s = {};
    s.next = m->inputNext;
    s.left = m->inputLeft;
    s.fetch = fetchMemberByte;
    s.source = &source;
    s.totalDecoded = st.totalDecoded;
    s.windowStart = st.windowStart;
    s.lastBlock = st.finished;
    s.windowPosition = st.windowPosition;
    s.bitBuffer = st.bitBuffer;
    s.bitCount = st.bitCount;
    s.window = m->window;
    s.deflate64 = m->method == 9;
    s.position = m->position;
    s.windowSize = d->windowSize;
    s.history = d->history;
    s.historyLength = d->historyLength;
    s.historyStart = d->historyStart;
    // Slot 0 holds the method 8 tables and slot 1 the method 9 ones, matching deflate64 as index.
    s.fixedLiteral[0] = d->fixedLiteral;
    s.fixedDistance[0] = d->fixedDistance;
    s.fixedLiteralBits[0] = d->fixedLiteralBits;
    s.fixedDistanceBits[0] = d->fixedDistanceBits;
    s.fixedLiteral[1] = d->fixed64Literal;
    s.fixedDistance[1] = d->fixed64Distance;
    s.fixedLiteralBits[1] = d->fixed64LiteralBits;
    s.fixedDistanceBits[1] = d->fixed64DistanceBits;
    s.pool = m->tablePool;
    s.stopAtLimit = d->stopAtLimit;

    const uint16_t r = InflateBlock(&s, output, limit, count, capacity);

    m->inputNext = const_cast<uint8_t*>(s.next);
    m->inputLeft = s.left;
    st.totalDecoded = s.totalDecoded;
    st.windowStart = s.windowStart;
    st.finished = s.lastBlock;
    st.windowPosition = s.windowPosition;
    st.bitBuffer = s.bitBuffer;
    st.bitCount = s.bitCount;
    // Taken after the cursor is back in the member, so that it belongs with the bit buffer saved
    // above.
    st.inputPosition = static_cast<uint32_t>(InputPosition(m));
    d->windowSize = s.windowSize;
    d->historyLength = s.historyLength;
    d->historyStart = s.historyStart;
    // The stream is local, so a table pointer set during the call would be lost without this copy.
    d->fixedLiteral = s.fixedLiteral[0];
    d->fixedDistance = s.fixedDistance[0];
    d->fixedLiteralBits = s.fixedLiteralBits[0];
    d->fixedDistanceBits = s.fixedDistanceBits[0];
    d->fixed64Literal = s.fixedLiteral[1];
    d->fixed64Distance = s.fixedDistance[1];
    d->fixed64LiteralBits = s.fixedLiteralBits[1];
    d->fixed64DistanceBits = s.fixedDistanceBits[1];
    return r;
}
