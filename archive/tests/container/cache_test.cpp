// The decoded-data cache, the restart parameters and the listing pattern
// match, through the container's internal functions.
#include "container/container.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Checks which byte ranges the decoded-data cache keeps, joins, trims and evicts, how many restart
// points a member size gives and how far apart, and which names a listing pattern takes. The cache
// tests share one fixture, whose source bytes follow from their offsets, so a range read back can
// be compared with the same range of the source. They store ranges in a set order, then look at
// the hits, the piece list or the counters. The restart and pattern tests use no cache.
struct Cache {
    Cache() { cache.budget = kDefaultCacheBudget; }
    // Runs also when a failed ASSERT leaves a test early.
    ~Cache() { CacheReset(&cache); }
    // The range must lie within the 1000 source bytes, since `start` also indexes them.
    void store(uint32_t start, uint32_t length) { CacheStore(&cache, start, length, bytes.data() + start); }
    bool lookup(uint32_t start, uint32_t length, std::vector<uint8_t>& out)
    {
        // Zeroed first, so bytes left from an earlier lookup cannot pass for a hit's data.
        out.assign(length, 0);
        return CacheLookup(&cache, start, length, out.data()) != 0;
    }
    // The pieces as (start, length) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> pieces() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> all;
        for (VfsCachePiece* p = cache.head; p; p = p->next)
            all.emplace_back(p->start, p->length);
        return all;
    }

    VfsDecodedCache cache{};
    std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(1000);
        // Values wrap at 256: offset 300 holds 44.
        std::iota(v.begin(), v.end(), 0);
        return v;
    }();
};

TEST(DecodedCache, LookupJoinsAdjacentPiecesAndMissesGaps)
{
    Cache c;
    c.store(0, 10);
    c.store(10, 10);
    c.store(40, 10);
    std::vector<uint8_t> out;
    ASSERT_TRUE(c.lookup(5, 10, out));
    EXPECT_EQ(std::vector<uint8_t>(c.bytes.begin() + 5, c.bytes.begin() + 15), out);
    EXPECT_FALSE(c.lookup(15, 10, out));   // 20..25 is missing
    EXPECT_TRUE(c.lookup(40, 10, out));
    // 45..50 is held but 50..55 is not; a partly covered range is a miss.
    EXPECT_FALSE(c.lookup(45, 10, out));
}

struct TrimCase {
    uint32_t start, length;
    std::vector<std::pair<uint32_t, uint32_t>> after;   // pieces after storing
};

class CacheTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(CacheTrim, NewRangeIsTrimmedAgainstOverlappingPieces)
{
    Cache c;
    c.store(10, 10);
    // Only this second range is trimmed; the piece at 10..20 stays whole. Storing 15..25 leaves
    // 20..25, the pair {20, 5}.
    c.store(GetParam().start, GetParam().length);
    EXPECT_EQ(GetParam().after, c.pieces());
    std::vector<uint8_t> out;
    for (auto p : c.pieces()) {
        // With {0, 30} stored over {10, 10} the pieces overlap, and both must still read back
        // right.
        ASSERT_TRUE(c.lookup(p.first, p.second, out));
        EXPECT_EQ(std::vector<uint8_t>(c.bytes.begin() + p.first, c.bytes.begin() + p.first + p.second), out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, CacheTrim,
    ::testing::Values(TrimCase{12, 6, {{10, 10}}},                  // inside a piece: nothing stored
                      TrimCase{15, 10, {{10, 10}, {20, 5}}},        // front cut to the piece's end
                      TrimCase{5, 10, {{10, 10}, {5, 5}}},          // tail cut to the piece's start
                      TrimCase{0, 30, {{10, 10}, {0, 30}}},         // a piece inside is not trimmed against
                      TrimCase{30, 5, {{10, 10}, {30, 5}}}));

TEST(DecodedCache, OverBudgetEvictsTheTwoOldestAndStoresNothing)
{
    Cache c;
    c.cache.budget = 25;
    c.store(0, 10);
    c.store(100, 10);
    c.store(200, 10);
    EXPECT_EQ(3u, c.cache.count);   // 30 bytes: over budget only now
    // 30 held bytes exceed 25, so this call drops the pieces at 0 and 100 and its own range is not
    // kept.
    c.store(300, 10);
    EXPECT_EQ(1u, c.cache.full);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{200, 10}}), c.pieces());
    EXPECT_EQ(10u, c.cache.bytes);
    // With 10 bytes left the same range now fits.
    c.store(300, 10);
    EXPECT_EQ(2u, c.cache.count);
}

TEST(DecodedCache, MoreThan10000PiecesEvict)
{
    Cache c;
    for (uint32_t i = 0; i < 10001; ++i)
        CacheStore(&c.cache, i * 2, 1, c.bytes.data());
    EXPECT_EQ(10001u, c.cache.count);
    CacheStore(&c.cache, 50000, 1, c.bytes.data());
    EXPECT_EQ(9999u, c.cache.count);
    // The pieces at 0 and 2 went, and 50000 was not stored: 10001 - 2 = 9999.
    EXPECT_EQ(4u, c.cache.head->start);
}

TEST(DecodedCache, DisabledCacheNeverHits)
{
    Cache c;
    c.store(0, 10);
    // Set after the store, so the miss comes from the flag and not from an empty cache.
    c.cache.disabled = 1;
    std::vector<uint8_t> out;
    EXPECT_FALSE(c.lookup(0, 10, out));
}

struct RestartCase {
    bool lha;
    uint32_t dictSize;
    uint32_t size;
    uint32_t limit;
    uint32_t spacing;
};

class RestartParams : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartParams, LimitAndSpacing)
{
    VfsMember m{};
    VfsLhaParams lp{};
    m.size = GetParam().size;
    if (GetParam().lha) {
        lp.dictSize = GetParam().dictSize;
        m.lhaParams = &lp;
        RestartParamsLha(&m);
    } else {
        RestartParamsZip(&m);
    }
    EXPECT_EQ(GetParam().limit, m.restartLimit);
    EXPECT_EQ(GetParam().spacing, m.restartSpacing);
}

// Where the spacing is neither 1500000 (ZIP) nor 500000 (LHA), it is the size over the limit less
// a half, rounded down: 10485760 / 3.5 = 2995931. In the other rows that quotient would be
// smaller, as 2000000 / 4.5 = 444444.
INSTANTIATE_TEST_SUITE_P(Sizes, RestartParams,
                         ::testing::Values(RestartCase{false, 0, 2000000, 2, 1500000},
                                           RestartCase{false, 0, 10485760, 4, 2995931},
                                           RestartCase{false, 0, 100, 1, 1500000},
                                           RestartCase{true, 65536, 2000000, 4, 571428},
                                           RestartCase{true, 8192, 2000000, 5, 500000},
                                           RestartCase{true, 8192, 20000000, 36, 563380}));

TEST(ListingPattern, WildcardsAndCase)
{
    EXPECT_TRUE(WildcardMatch("*.*", "no dot", 0));
    EXPECT_TRUE(WildcardMatch("a?c", "abc", 0));
    EXPECT_FALSE(WildcardMatch("a?c", "abbc", 0));
    // The star also runs across a slash.
    EXPECT_TRUE(WildcardMatch("*.txt", "dir/x.txt", 0));
    EXPECT_FALSE(WildcardMatch("*.txt", "x.txt.gz", 0));
    EXPECT_TRUE(WildcardMatch("a*b*c", "aXXbYYc", 0));
    EXPECT_FALSE(WildcardMatch("A.TXT", "a.txt", 0));
    // A last argument of 1 ignores case.
    EXPECT_TRUE(WildcardMatch("A.TXT", "a.txt", 1));
    EXPECT_TRUE(WildcardMatch("*", "", 0));
}

} // namespace
