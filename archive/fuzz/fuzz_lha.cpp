// Each LHA method behind a synthetic level-2 header. Byte 0 picks the
// method (-lh0- .. -lh7-, -lzs-, -lz5-, -lz4-), bytes 1..3 the claimed
// size; the rest is the member's data. An empty member follows whose header
// carries 40 bytes the reader skips; the archive is read twice with
// different bytes there and in pieces of other sizes, and the first member
// must read the same.
#include "exercise.h"

#include <string.h>

#include <vector>

namespace {

// Members up to this size are decoded once more to make their stored CRC.
const uint32_t kProbeCap = 1u << 20;

const char* const kMethods[] = {"-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-",
                                "-lh7-", "-lzs-", "-lz5-", "-lh0-", "-lz4-"};

void put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const char* method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
    const uint32_t claimed = data[1] | (data[2] << 8) | (data[3] << 16);
    const uint8_t* body = data + 4;
    const uint32_t packed = static_cast<uint32_t>(size - 4);
    static const char name[] = "member.bin";
    const uint32_t nameLength = sizeof name - 1;

    const uint64_t seed = qvfuzz::SeedOf(data, size);
    std::vector<qvfuzz::MemberRead> first, second;
    // The stored CRC-16: 0 at first; then, where the member decodes to its
    // size, the CRC of what it decodes to, so that reads to its end succeed.
    uint16_t crc = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const uint8_t skipped = pass == 2 ? 0xFF : 0x00;
        std::vector<uint8_t> lha;
        // the fixed part up to the first extended header's size, the
        // extended headers (each counting its own size), the closing 0
        const uint32_t headerSize = 24 + 3 + nameLength + 2;
        put16(lha, headerSize);
        lha.insert(lha.end(), method, method + 5);
        put32(lha, packed);
        put32(lha, claimed);
        put32(lha, 0x5F000000);
        lha.push_back(0x20);
        lha.push_back(2);           // level
        put16(lha, crc);            // CRC-16
        lha.push_back('M');         // system
        put16(lha, 3 + nameLength); // name header
        lha.push_back(1);
        lha.insert(lha.end(), name, name + nameLength);
        put16(lha, 0);              // no more headers
        lha.insert(lha.end(), body, body + packed);
        // the empty member: a header of a type the reader skips, then its name
        put16(lha, 24 + 43 + 4 + 2);
        lha.insert(lha.end(), {'-', 'l', 'h', '0', '-'});
        put32(lha, 0);
        put32(lha, 0);
        put32(lha, 0x5F000000);
        lha.push_back(0x20);
        lha.push_back(2);
        put16(lha, 0);
        lha.push_back('M');
        put16(lha, 43);
        lha.push_back(0x7E);
        lha.insert(lha.end(), 40, skipped);
        put16(lha, 4);
        lha.push_back(1);
        lha.push_back('z');
        put16(lha, 0);
        lha.push_back(0);           // end of archive
        if (pass == 0) {
            std::vector<uint8_t> content;
            if (qvfuzz::MemberContent("method.lzh", lha.data(), lha.size(), kProbeCap, content))
                crc = qvfuzz::LhaCrc16(content.data(), content.size());
            continue;
        }
        qvfuzz::ExerciseInput("method.lzh", lha.data(), lha.size(), skipped ? &second : &first, skipped ? ~seed : seed,
                              skipped != 0);
    }
    qvfuzz::CompareReads(first, second);
    return 0;
}
