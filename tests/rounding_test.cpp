// The inline rounding against std::round for every one of the 2^32 float bit patterns, and the
// pair forms of the clamps against their comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "whitebox.h"

namespace {

TEST(Rounding, HalfAwayFromZeroMatchesStdRoundForEveryFloat) {
    // A few threads: the run is short enough, and the suite runs beside other tests.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::atomic<uint64_t> mismatches{0}, firstBad{~0ull};
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            const uint64_t from = ((1ull << 32) * w / workers) & ~1ull;
            const uint64_t to = ((1ull << 32) * (w + 1) / workers) & ~1ull;
            uint64_t bad = 0;
            for (uint64_t b = from; b < to; b += 2) { // two patterns a call, one per lane
                const uint32_t bits[2] = {static_cast<uint32_t>(b), static_cast<uint32_t>(b + 1)};
                Pair x;
                std::memcpy(&x, bits, sizeof x);
                const Pair r = pair_round(x);
                for (int lane = 0; lane < 2; ++lane) {
                    if (bits_of(r[lane]) != bits_of(std::round(x[lane]))) {
                        if (!bad) firstBad = bits[lane];
                        ++bad;
                    }
                }
            }
            mismatches += bad;
        });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(mismatches.load(), 0u) << "first mismatch at bits " << std::hex << firstBad.load();
}

TEST(Rounding, PowerOfTwoStepsUseTheExactReciprocal) {
    for (float bits : {1.0f, 6.0f, 9.0f, 15.0f}) {
        Snapshot p = default_snapshot();
        p.p[BitcrushBits] = bits;
        const BitcrushBlock k = bitcrush_prepare(p);
        EXPECT_TRUE(k.exact) << bits;
        for (float q = -70000.0f; q <= 70000.0f; q += 1.0f) ASSERT_EQ(q * k.inv, q / k.steps);
    }
    Snapshot p = default_snapshot();
    p.p[BitcrushBits] = 9.5f;
    EXPECT_FALSE(bitcrush_prepare(p).exact);
}

} // namespace

namespace {

// The pair forms of the two comparisons (MAXPS and MINPS) against the scalar formulas, lane by
// lane, bit for bit: NaNs with payloads and signs, both zeros, infinities, subnormals, ties.
TEST(Clamps, PairFormsAreTheComparisonsBitForBit) {
    uint32_t nanBits[] = {0x7FC00000u, 0xFFC12345u, 0x7FC00001u};
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            4.0f,
                            -4.0f,
                            3.9999998f,
                            1e-45f,
                            -1e-45f,
                            1e30f,
                            -1e30f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (uint32_t b : nanBits) {
        float f;
        std::memcpy(&f, &b, 4);
        v.push_back(f);
    }
    for (float lo : v)
        for (float x : v)
            for (float y : {0.5f, -0.0f}) {
                const Pair g = greater_of(Pair{lo, lo}, Pair{x, y});
                const Pair l = less_of(Pair{lo, lo}, Pair{y, x});
                const float gl = lo > x ? lo : x, gr = lo > y ? lo : y;
                const float ll = lo < y ? lo : y, lr = lo < x ? lo : x;
                ASSERT_EQ(pair_bits(g), pair_bits(Pair{gl, gr})) << lo << " " << x;
                ASSERT_EQ(pair_bits(l), pair_bits(Pair{ll, lr})) << lo << " " << x;
                ASSERT_EQ(bits_of(greater_of(lo, x)), bits_of(gl));
                ASSERT_EQ(bits_of(less_of(lo, x)), bits_of(lr));
            }
}

} // namespace
