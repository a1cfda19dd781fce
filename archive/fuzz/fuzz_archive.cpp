// The whole library over one input: identify, list, open every member and
// read it straight through and at random positions (deflated ZIP members are
// checked against the host's zlib, and a member read to its end against its
// stored CRC). The input is read twice, in pieces of other sizes and the
// second time at random positions first; both runs must agree.
//
// Besides libFuzzer's byte mutations, the mutator works on records: a ZIP
// input gets central-directory records duplicated, swapped, dropped or
// pointed at another record's (or any) local header; a gzip input gets a
// second member, zero padding or other bytes behind its trailer, or its
// header CRC flag.
#include "exercise.h"

#include <string.h>

#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

struct Rng {
    uint64_t s;
    uint32_t below(uint32_t n)
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return n ? static_cast<uint32_t>(s >> 33) % n : 0;
    }
};

// One record-level change of a ZIP input whose central directory lies right
// before its end record; false when the input is not such a ZIP.
bool mutateZipRecords(std::vector<uint8_t>& z, Rng& r)
{
    if (z.size() < 22)
        return false;
    size_t end = z.size() - 22;
    while (le32(&z[end]) != 0x06054B50) {
        if (end == 0 || z.size() - end > 22 + 65535)
            return false;
        --end;
    }
    const uint32_t central = le32(&z[end + 16]);
    if (central > end)
        return false;
    std::vector<std::vector<uint8_t>> records;
    for (size_t at = central; at + 46 <= end && le32(&z[at]) == 0x02014B50;) {
        const size_t next = at + 46 + le16(&z[at + 28]) + le16(&z[at + 30]) + le16(&z[at + 32]);
        if (next > end)
            break;
        records.emplace_back(z.begin() + at, z.begin() + next);
        at = next;
    }
    if (records.empty())
        return false;
    const uint32_t n = static_cast<uint32_t>(records.size());
    const uint32_t i = r.below(n), j = r.below(n);
    switch (r.below(4)) {
    case 0: records.insert(records.begin() + i, records[j]); break;   // duplicated
    case 1: std::swap(records[i], records[j]); break;                   // swapped
    case 2:                                                              // dropped
        if (n < 2)
            return false;
        records.erase(records.begin() + i);
        break;
    default:                                                             // re-pointed
        put32(&records[i][42], r.below(2) ? le32(&records[j][42]) : r.below(central + 1));
        break;
    }
    std::vector<uint8_t> tail(z.begin() + end, z.end());
    z.resize(central);
    for (const auto& rec : records)
        z.insert(z.end(), rec.begin(), rec.end());
    const uint32_t count = static_cast<uint32_t>(records.size());
    put16(&tail[8], count);
    put16(&tail[10], count);
    put32(&tail[12], static_cast<uint32_t>(z.size()) - central);
    z.insert(z.end(), tail.begin(), tail.end());
    return true;
}

// One member-level change of a gzip input.
bool mutateGzip(std::vector<uint8_t>& g, Rng& r)
{
    if (g.size() < 18 || g[0] != 0x1F || g[1] != 0x8B)
        return false;
    switch (r.below(4)) {
    case 0: {   // a second member: the input again
        const std::vector<uint8_t> copy(g);
        g.insert(g.end(), copy.begin(), copy.end());
        break;
    }
    case 1: g.insert(g.end(), 1 + r.below(600), 0); break;   // zero padding
    case 2:                                                   // other bytes
        for (uint32_t k = 1 + r.below(16); k; --k)
            g.push_back(static_cast<uint8_t>(r.below(256)));
        break;
    default: g[3] ^= 0x02; break;   // header CRC flag
    }
    return true;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
    if (r.below(4) == 0) {
        std::vector<uint8_t> v(data, data + size);
        if ((mutateZipRecords(v, r) || mutateGzip(v, r)) && v.size() <= maxSize) {
            memcpy(data, v.data(), v.size());
            return v.size();
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint64_t seed = qvfuzz::SeedOf(data, size);
    std::vector<qvfuzz::MemberRead> first, second;
    qvfuzz::ExerciseInput("input.bin", data, size, &first, seed);
    qvfuzz::ExerciseInput("input.bin", data, size, &second, ~seed, true);
    qvfuzz::CompareReads(first, second);
    return 0;
}
