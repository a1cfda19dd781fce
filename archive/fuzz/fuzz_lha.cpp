// Each LHA method behind a synthetic level-2 header. Byte 0 picks the
// method (-lh0- .. -lh7-, -lzs-, -lz5-, -lz4-), bytes 1..3 the claimed
// size; the rest is the member's data. An empty member follows whose header
// carries 40 bytes the reader skips; the archive is read twice with
// different bytes there and in pieces of other sizes, and the first member
// must read the same.
#include "exercise.h"
#include "../tests/le_bytes.h"
#include "rules.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// lhasa's decoder interface (liblhasa, loaded at run time: the runtime
// package is enough), the reference of every method it decodes (all but
// -lh2- and -lh3-).
extern "C" {
typedef size_t (*LhasaCallback)(void* buf, size_t len, void* data);
}
struct Lhasa {
    void* (*forName)(char* name) = nullptr;
    void* (*create)(void* type, LhasaCallback callback, void* data, size_t length) = nullptr;
    void (*destroy)(void* decoder) = nullptr;
    size_t (*read)(void* decoder, uint8_t* buf, size_t len) = nullptr;
    bool ok = false;

    Lhasa()
    {
        void* lib = dlopen("liblhasa.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            fprintf(stderr, "qvfuzz: liblhasa.so.0 not found: LHA members go without a reference decoder\n");
            return;
        }
        forName = reinterpret_cast<void* (*)(char*)>(dlsym(lib, "lha_decoder_for_name"));
        create = reinterpret_cast<void* (*)(void*, LhasaCallback, void*, size_t)>(dlsym(lib, "lha_decoder_new"));
        destroy = reinterpret_cast<void (*)(void*)>(dlsym(lib, "lha_decoder_free"));
        read = reinterpret_cast<size_t (*)(void*, uint8_t*, size_t)>(dlsym(lib, "lha_decoder_read"));
        ok = forName && create && destroy && read;
    }
};

struct PackedSource {
    const uint8_t* at;
    size_t left;
    bool askedPastEnd;
};

extern "C" size_t lhasaFeed(void* buf, size_t len, void* data)
{
    PackedSource* s = static_cast<PackedSource*>(data);
    if (s->left == 0)
        s->askedPastEnd = true;
    const size_t n = len < s->left ? len : s->left;
    memcpy(buf, s->at, n);
    s->at += n;
    s->left -= n;
    return n;
}

// Bytes the reference decodes per member at most.
const uint32_t kReferenceCap = 4u << 20;

// lhasa's output for `n` packed bytes at `packed` of a member of `size`
// bytes (at most kReferenceCap); false when it does not decode the method.
bool lhasaDecode(const char* method, const uint8_t* packed, size_t n, uint32_t size, std::vector<uint8_t>& out,
                 bool* askedPastEnd)
{
    static const Lhasa lhasa;
    if (!lhasa.ok)
        return false;
    char id[6];
    memcpy(id, method, 6);
    void* type = lhasa.forName(id);
    if (!type)
        return false;
    PackedSource source{packed, n, false};
    void* decoder = lhasa.create(type, lhasaFeed, &source, size);
    if (!decoder)
        return false;
    const uint32_t want = size < kReferenceCap ? size : kReferenceCap;
    out.resize(want);
    size_t made = 0;
    while (made < want) {
        const size_t got = lhasa.read(decoder, out.data() + made, want - made);
        if (got == 0)
            break;
        made += got;
    }
    lhasa.destroy(decoder);
    out.resize(made);
    *askedPastEnd = source.askedPastEnd;
    return true;
}

// What lhasa makes of the packed data of a member of `size` bytes; unknown
// when it does not decode the method. Where it decodes the member to its
// size and the same bytes come out with 8 bytes of 0x00 or of 0xFF behind
// the packed data (no code took a bit past them), the member is valid and
// lhasa reads it right: its bytes are the member's, and `valid` is set (the
// archive then stores their CRC, and no read of the member may fail). Its
// stop for want of data counts as far as the library's bytes past it do not
// depend on what follows the packed data (the caller's `beyond`): on damaged
// data the two may part ways (a block that one reads otherwise, a match
// beyond the method's dictionary).
void lhasaReference(const char* method, const uint8_t* packed, size_t n, uint32_t size, qvfuzz::Reference& out,
                    bool* valid)
{
    *valid = false;
    bool asked = false;
    if (!lhasaDecode(method, packed, n, size, out.bytes, &asked))
        return;
    out.known = true;
    const uint32_t want = size < kReferenceCap ? size : kReferenceCap;
    out.ended = out.bytes.size() == size;
    out.stopped = out.bytes.size() < want && asked;
    out.sameBytes = false;
    if (!out.ended)
        return;
    for (const uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> longer(packed, packed + n), other;
        longer.insert(longer.end(), 8, fill);
        if (!lhasaDecode(method, longer.data(), longer.size(), size, other, &asked) || other != out.bytes)
            return;
    }
    *valid = true;
}

// Members up to this size are decoded once more to make their stored CRC.
const uint32_t kProbeCap = 1u << 20;

const char* const kMethods[] = {"-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-",
                                "-lh7-", "-lzs-", "-lz5-", "-lh0-", "-lz4-"};

using qvtest::Put16;
using qvtest::Put32;

} // namespace

// The archive: the member of `n` packed bytes at `b`, with its stored
// CRC-16, then the empty member whose skipped header holds `skipped` bytes.
std::vector<uint8_t> archiveOf(const char* method, uint32_t claimed, const uint8_t* b, uint32_t n, uint16_t crc,
                               uint8_t skipped)
{
    static const char name[] = "member.bin";
    const uint32_t nameLength = sizeof name - 1;
    std::vector<uint8_t> lha;
    // the fixed part up to the first extended header's size, the
    // extended headers (each counting its own size), the closing 0
    const uint32_t headerSize = 24 + 3 + nameLength + 2;
    Put16(lha, headerSize);
    lha.insert(lha.end(), method, method + 5);
    Put32(lha, n);
    Put32(lha, claimed);
    Put32(lha, 0x5F000000);
    lha.push_back(0x20);
    lha.push_back(2);           // level
    Put16(lha, crc);            // CRC-16
    lha.push_back('M');         // system
    Put16(lha, 3 + nameLength); // name header
    lha.push_back(1);
    lha.insert(lha.end(), name, name + nameLength);
    Put16(lha, 0);              // no more headers
    lha.insert(lha.end(), b, b + n);
    // the empty member: a header of a type the reader skips, then its name
    Put16(lha, 24 + 43 + 4 + 2);
    lha.insert(lha.end(), {'-', 'l', 'h', '0', '-'});
    Put32(lha, 0);
    Put32(lha, 0);
    Put32(lha, 0x5F000000);
    lha.push_back(0x20);
    lha.push_back(2);
    Put16(lha, 0);
    lha.push_back('M');
    Put16(lha, 43);
    lha.push_back(0x7E);
    lha.insert(lha.end(), 40, skipped);
    Put16(lha, 4);
    lha.push_back(1);
    lha.push_back('z');
    Put16(lha, 0);
    lha.push_back(0);           // end of archive
    return lha;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const char* method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
    const uint32_t claimed = data[1] | (data[2] << 8) | (data[3] << 16);
    const uint8_t* body = data + 4;
    const uint32_t packed = static_cast<uint32_t>(size - 4);

    // The references: -lh0- and -lz4- are stored, their data is their
    // content; lhasa for the methods it decodes (see lhasaReference).
    qvfuzz::Reference reference;
    bool valid = false;
    const bool stored = strcmp(method, "-lh0-") == 0 || strcmp(method, "-lz4-") == 0;
    if (stored) {
        reference.known = true;
        reference.bytes.assign(body, body + (packed < claimed ? packed : claimed));
        reference.ended = reference.bytes.size() == claimed;
        reference.stopped = true;
        valid = reference.ended;
    } else {
        lhasaReference(method, body, packed, claimed, reference, &valid);
    }
    // lhasa takes streams that this library refuses or reads otherwise by
    // its rules (the table of rules.h: a single code beyond the symbols, a
    // code set that does not add up, positions past the dictionary, ...),
    // found in the packed data without the library's decoders. A member that
    // lhasa reads right and that breaks none of them is valid: every read
    // of it (in one piece or others, at random places, after seeks, ending
    // at window ends) must succeed with lhasa's bytes.
    uint16_t crc = 0;
    if (!stored && reference.known && qvfuzz::LhaRuleBroken(method, body, packed, claimed) != qvfuzz::kRuleNone) {
        // read otherwise by design: neither lhasa's bytes nor its stop bind
        valid = false;
        reference.stopped = false;
    }
    const uint64_t seed = qvfuzz::SeedOf(data, size);
    std::vector<qvfuzz::MemberRead> first, second;
    // The stored CRC-16: that of the reference's bytes where the member is
    // valid. Otherwise (damaged data, or -lh2- and -lh3-, which lhasa does
    // not decode) the CRC of what this library decodes, so that reads to
    // the end can succeed: it decides no rule of the oracle, and those
    // members are judged only against the reference's stop and between the
    // two runs.
    if (valid) {
        crc = qvfuzz::LhaCrc16(reference.bytes.data(), reference.bytes.size());
        reference.crcAgrees = true;
        reference.sameBytes = true;
    } else {
        crc = 0;
        std::vector<uint8_t> content;
        const std::vector<uint8_t> probe = archiveOf(method, claimed, body, packed, 0, 0);
        if (qvfuzz::MemberContent("method.lzh", probe.data(), probe.size(), kProbeCap, content))
            crc = qvfuzz::LhaCrc16(content.data(), content.size());
    }
    if (!stored && !valid && reference.stopped) {
        // 8 more packed bytes of 1 bits: what the member gives from its
        // own data stays the same
        std::vector<uint8_t> longer(body, body + packed);
        longer.insert(longer.end(), 8, 0xFF);
        const std::vector<uint8_t> other =
            archiveOf(method, claimed, longer.data(), static_cast<uint32_t>(longer.size()), 0, 0);
        qvfuzz::MemberPrefix("method.lzh", other.data(), other.size(), kReferenceCap, reference.beyond);
    }
    for (int pass = 1; pass < 3; ++pass) {
        const uint8_t skipped = pass == 2 ? 0xFF : 0x00;
        const std::vector<uint8_t> lha = archiveOf(method, claimed, body, packed, crc, skipped);
        qvfuzz::ExerciseInput("method.lzh", lha.data(), lha.size(), skipped ? &second : &first, skipped ? ~seed : seed,
                              skipped != 0, &reference);
    }
    qvfuzz::CompareReads(first, second);
    return 0;
}
