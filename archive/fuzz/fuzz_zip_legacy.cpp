// Explode (method 6) and unshrink (method 1) behind a synthetic one-member
// ZIP. Byte 0: bit 0 selects explode, bits 1 and 2 are explode's flags
// (8 KiB window, literal tree), bit 3 adds 100 MiB to the claimed size so
// that the listing leaves the member to be decoded on read; bytes 1..3 the
// claimed size; bytes 4 and 5 the length of an extra field in front of the
// data (where the data starts in the archive's 16 KiB blocks); the rest is
// the member's data. The archive is read twice, with different bytes between
// the data and the central directory and in pieces of other sizes: the
// member must read the same.
#include "exercise.h"
#include "rules.h"
#include "unzip_oracle.h"

#include <stdio.h>

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace {

struct Member {
    uint16_t method;
    uint16_t flags;
    uint32_t claimed;
    uint32_t extra;
    const uint8_t* body;
    uint32_t packed;
    uint32_t crc;   // stored in both records
};

// The member behind a ZIP whose 64 bytes between the data and the central
// directory are `gapByte`.
std::vector<uint8_t> zipOf(const Member& m, uint8_t gapByte)
{
    return qvfuzz::OneMemberZip({10, m.flags, m.method, m.crc, m.claimed, m.extra, 64, gapByte, 0x20}, m.body,
                                m.packed);
}

// What Info-ZIP's unzip (a decoder of its own for both methods) writes for
// the member of `zip`, at most `cap` bytes; false when it cannot be run.
bool unzipMember(const std::vector<uint8_t>& zip, uint32_t cap, std::vector<uint8_t>& out)
{
    return qvfuzz::UnzipMember(zip, "legacy", cap, out);
}

// unzip's reference for the member: where it writes exactly the member's
// claimed size and the same bytes come out with 8 bytes of 0x00 or of 0xFF
// behind the packed data (no code took a bit past them; unshrink then goes
// on past the size, so only the first `claimed` bytes are compared), the
// member is valid and unzip reads it right: `valid` is set and the
// reference holds its bytes.
void unzipReference(const Member& m, qvfuzz::Reference& reference, bool* valid)
{
    *valid = false;
    static bool missing = false;
    std::vector<uint8_t> made;
    if (missing || !unzipMember(zipOf(m, 0x00), m.claimed, made)) {
        if (!missing)
            fprintf(stderr, "qvfuzz: unzip cannot be run: members go without a reference decoder\n");
        missing = true;
        return;
    }
    // (output past the size, the whole of a last match or string, makes the
    // library's size that of its output: not the claimed size's CRC)
    if (made.size() != m.claimed)
        return;
    for (const uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> longer(m.body, m.body + m.packed), other;
        longer.insert(longer.end(), 8, fill);
        Member padded = m;
        padded.body = longer.data();
        padded.packed = static_cast<uint32_t>(longer.size());
        if (!unzipMember(zipOf(padded, 0x00), m.claimed, other))
            return;
        // unzip reads unshrink codes to the end of the packed data: bytes of
        // 1 bits behind it make a code it refuses, and it writes nothing
        // (those of 0 bits are literal zeros behind the member's size)
        if (other.empty() && m.method == 1 && fill == 0xFF)
            continue;
        if (other.size() < m.claimed || !std::equal(made.begin(), made.end(), other.begin()))
            return;
    }
    reference.known = true;
    reference.bytes = made;
    reference.ended = true;
    reference.crcAgrees = true;
    reference.stopped = false;
    reference.sameBytes = true;
    *valid = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    Member m;
    m.method = (data[0] & 1) ? 6 : 1;
    m.flags = data[0] & 6;
    m.claimed = data[1] | (data[2] << 8) | (data[3] << 16);
    if (data[0] & 8)
        m.claimed += 100u << 20;
    m.extra = (data[4] | (data[5] << 8)) & 0x3FFF;
    m.body = data + 6;
    m.packed = static_cast<uint32_t>(size - 6);
    // The stored CRC-32: where unzip reads the member right (see
    // unzipReference) and the member breaks none of the library's rules
    // that unzip does not share (the table of rules.h, found in the packed
    // data without the library's decoders), the CRC of unzip's bytes, and
    // no read of the member may fail: every read (in one piece or others,
    // at random places, after seeks, ending at window ends) must succeed
    // with unzip's bytes. Otherwise (damaged data) the CRC of what this
    // library decodes, so that reads to the end can succeed: it decides no
    // rule of the oracle.
    m.crc = 0;
    qvfuzz::Reference reference;
    bool valid = false;
    if (m.claimed <= (1u << 20)) {
        unzipReference(m, reference, &valid);
        if (valid && m.method == 6)
            valid = qvfuzz::ExplodeRuleBroken(m.body, m.packed, (m.flags & 4) != 0, (m.flags & 2) != 0, m.claimed) ==
                    qvfuzz::kRuleNone;
        if (valid)
            m.crc = static_cast<uint32_t>(crc32(0, reference.bytes.data(), static_cast<uInt>(reference.bytes.size())));
        if (!valid) {
            m.crc = 0;
            const std::vector<uint8_t> probe = zipOf(m, 0x00);
            std::vector<uint8_t> content;
            if (qvfuzz::MemberContent("legacy.zip", probe.data(), probe.size(), 1u << 20, content))
                m.crc = static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size())));
        }
    }

    const uint64_t seed = qvfuzz::SeedOf(data, size);
    std::vector<qvfuzz::MemberRead> first, second;
    std::vector<uint8_t> zip = zipOf(m, 0x00);
    const qvfuzz::Reference* firstMember = valid ? &reference : nullptr;
    qvfuzz::ExerciseInput("legacy.zip", zip.data(), zip.size(), &first, seed, false, firstMember);
    zip = zipOf(m, 0xFF);
    qvfuzz::ExerciseInput("legacy.zip", zip.data(), zip.size(), &second, ~seed, true, firstMember);
    qvfuzz::CompareReads(first, second);
    return 0;
}
