// Random-access property check for an open archive member (any method):
// seeded random sequences of VfsSeek and VfsRead must give exactly the bytes
// of a sequential read.
//
//   std::vector<uint8_t> all;
//   ASSERT_TRUE(qvtest::ReadSequential(member, all));
//   EXPECT_TRUE(qvtest::RandomAccessMatches(member, all, /*seed*/ 7));
#pragma once

#include <qvarchive/vfs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace qvtest {

// Reads the object from position 0 to its end in `chunk`-byte reads.
inline ::testing::AssertionResult ReadSequential(VfsHandle h, std::vector<uint8_t>& out,
                                                 uint32_t chunk = 10240)
{
    out.clear();
    uint32_t size = 0;
    if (!VfsGetSize(h, &size))
        return ::testing::AssertionFailure() << "VfsGetSize failed, error " << VfsGetLastError();
    // An empty object is not sought at all, so its reads start from wherever the open left it.
    if (size != 0 && !VfsSeek(h, 0, 0))
        return ::testing::AssertionFailure() << "VfsSeek(0) failed, error " << VfsGetLastError();
    std::vector<uint8_t> buf(chunk);
    // The end is found by a read that gives 0 bytes, not by the size. With 25000 bytes and the
    // default chunk the reads give 10240, 10240, 4520 and 0.
    for (;;) {
        uint32_t got = 0;
        if (!VfsRead(h, buf.data(), static_cast<int32_t>(chunk), &got))
            return ::testing::AssertionFailure() << "VfsRead at " << out.size() << " failed, error "
                                                 << VfsGetLastError();
        if (got == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        // Also ends the loop for an object that would go on giving data for ever.
        if (out.size() > size)
            return ::testing::AssertionFailure() << "read past the size " << size;
    }
    if (out.size() != size)
        return ::testing::AssertionFailure() << "read " << out.size() << " bytes, size says " << size;
    return ::testing::AssertionSuccess();
}

// `operations` random seeks (all three origins) each followed by a read of a
// random length (small, medium, or up to the whole member), plus VfsTell
// checks. Every byte must equal `expected` at the same position.
inline ::testing::AssertionResult RandomAccessMatches(VfsHandle h, const std::vector<uint8_t>& expected,
                                                      uint32_t seed, int operations = 200)
{
    const uint32_t size = static_cast<uint32_t>(expected.size());
    // The generator's output is fixed by the C++ standard, and taking remainders avoids the
    // library's own distributions, so a seed gives the same sequence with each standard library.
    std::mt19937 rng(seed);
    // Gives 0..n-1, and 0 for n = 0, where the remainder would divide by zero.
    auto below = [&rng](uint32_t n) { return n == 0 ? 0u : static_cast<uint32_t>(rng() % n); };
    std::vector<uint8_t> buf;
    // The position the object should have. Relative seeks are computed from it, so it must follow
    // each seek and read.
    uint32_t pos = 0;
    if (size != 0 && !VfsSeek(h, 0, 0))
        return ::testing::AssertionFailure() << "VfsSeek(0) failed, error " << VfsGetLastError();
    for (int op = 0; op < operations; ++op) {
        // For an empty member the seeks are left out, and each read must give 0 bytes.
        if (size != 0) {
            // size + 1 makes the end itself a possible target.
            uint32_t target = below(size + 1);
            // About one target in eight is moved close to the end: for size 1000 it falls in
            // 701..1000. For short members the limit is size + 1, so the subtraction cannot go
            // below 0.
            if (below(8) == 0)
                target = size - below(size < 300 ? size + 1 : 300);  // near the end
            const uint32_t origin = below(3);
            // The same target is expressed for each origin. With target 200, position 500 and size
            // 1000 the offsets are 200, -300 and -800.
            int32_t offset = static_cast<int32_t>(target);
            if (origin == 1)
                offset = static_cast<int32_t>(target) - static_cast<int32_t>(pos);
            else if (origin == 2)
                offset = static_cast<int32_t>(target) - static_cast<int32_t>(size);
            if (!VfsSeek(h, offset, origin))
                return ::testing::AssertionFailure() << "op " << op << ": VfsSeek(" << offset << ", "
                                                     << origin << ") failed, error " << VfsGetLastError();
            pos = target;
            uint32_t told = 0;
            if (!VfsTell(h, &told) || told != pos)
                return ::testing::AssertionFailure() << "op " << op << ": VfsTell gave " << told
                                                     << ", expected " << pos;
        }
        uint32_t count;
        // A count is at least 1. The last choice goes up to size + 1, so even a read from position
        // 0 can ask for more than there is.
        switch (below(4)) {
        case 0: count = 1 + below(16); break;
        case 1: count = 1 + below(4096); break;
        case 2: count = 1 + below(70000); break;
        default: count = 1 + below(size + 1); break;
        }
        // Refilled for each read, so bytes left from an earlier one cannot pass for delivered
        // data.
        buf.assign(count, 0xCC);
        uint32_t got = 0xFFFFFFFFu;
        if (!VfsRead(h, buf.data(), static_cast<int32_t>(count), &got))
            return ::testing::AssertionFailure() << "op " << op << ": VfsRead(" << count << ") at " << pos
                                                 << " failed, error " << VfsGetLastError();
        // A read is cut at the end: at 900 of 1000, a count of 300 must give 100. pos never
        // exceeds size, so the subtraction cannot wrap.
        const uint32_t want = count < size - pos ? count : size - pos;
        if (got != want)
            return ::testing::AssertionFailure() << "op " << op << ": read " << got << " bytes at " << pos
                                                 << ", expected " << want;
        if (got != 0 && std::memcmp(buf.data(), expected.data() + pos, got) != 0) {
            uint32_t i = 0;
            // Needs no bound, because memcmp has already found a difference within the bytes read.
            while (buf[i] == expected[pos + i])
                ++i;
            return ::testing::AssertionFailure() << "op " << op << ": read of " << count << " at " << pos
                                                 << " differs at member position " << pos + i;
        }
        pos += got;
    }
    return ::testing::AssertionSuccess();
}

} // namespace qvtest
