// The module's sine and cosine (chain/sine.h) against the platform's sinf, cosf and sincosf, bit
// for bit (a NaN result only has to be NaN on both sides).
//
// They are meant to equal glibc's generic code, without FMA contraction. On a processor with FMA
// and AVX2, glibc (2.36) picks an FMA build of the same code through an ifunc, which rounds
// differently on some inputs above about 17.27 (cosf(17.2787418) is the first). CTest therefore
// runs these tests with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA, which makes glibc take its
// SSE2 build; PlatformIsTheNonFmaPath fails first, with that advice, where it did not.
//
// SineQuick covers the arguments the chain passes; SineExhaustive (label long) every float.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "chain/hum.h"
#include "chain/sine.h"
#include "chain/sine_pair.h"

namespace {

// Through a volatile, so the compiler cannot fold a platform call with a constant argument (it
// would use its own correctly rounded value).
float from_bits(uint32_t b) {
    volatile uint32_t v = b;
    const uint32_t w = v;
    float x;
    std::memcpy(&x, &w, sizeof x);
    return x;
}
uint32_t to_bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
bool same(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || to_bits(a) == to_bits(b);
}

// Mismatches of one function over bit patterns, with the first one for the message.
struct Tally {
    uint64_t bad = 0, checked = 0;
    uint32_t first = 0;
    void note(uint32_t b, bool ok) {
        ++checked;
        if (!ok && bad++ == 0) first = b;
    }
    void add(const Tally& t) {
        if (t.bad && !bad) first = t.first;
        bad += t.bad, checked += t.checked;
    }
};
std::string describe(const char* what, const Tally& t) {
    char s[160];
    std::snprintf(s, sizeof s, "%s: %llu of %llu differ, first at bits 0x%08x (%.9g)", what,
                  static_cast<unsigned long long>(t.bad),
                  static_cast<unsigned long long>(t.checked), t.first, from_bits(t.first));
    return s;
}

// sine_f, cosine_f and sine_cosine_f at one float, against the platform.
struct Three {
    Tally sin, cos, sincos;
    void check(uint32_t b) {
        const float x = from_bits(b);
        sin.note(b, same(sine_f(x), ::sinf(x)));
        cos.note(b, same(cosine_f(x), ::cosf(x)));
        float s, c, ps, pc;
        sine_cosine_f(x, s, c);
        ::sincosf(x, &ps, &pc);
        sincos.note(b, same(s, ps) && same(c, pc));
    }
    void add(const Three& t) { sin.add(t.sin), cos.add(t.cos), sincos.add(t.sincos); }
};

// Bit patterns lo, lo + stride, ... up to hi inclusive, over `threads` threads.
template <class Result, class Check>
Result over_bits(uint64_t lo, uint64_t hi, uint64_t stride, int threads, Check check) {
    std::vector<Result> part(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (uint64_t b = lo + t * stride; b <= hi; b += threads * stride)
                check(part[t], static_cast<uint32_t>(b));
        });
    for (auto& th : pool) th.join();
    Result all;
    for (const auto& p : part) all.add(p);
    return all;
}

void expect_clean(const Three& r) {
    EXPECT_EQ(r.sin.bad, 0u) << describe("sine_f", r.sin);
    EXPECT_EQ(r.cos.bad, 0u) << describe("cosine_f", r.cos);
    EXPECT_EQ(r.sincos.bad, 0u) << describe("sine_cosine_f", r.sincos);
}

const uint32_t kFourPiBits = to_bits(12.566371f); // the hum's arguments stay below
const uint32_t kPiBits = to_bits(3.1415927f);     // above every honk and pop angle

class SineQuick : public ::testing::Test {
  protected:
    void SetUp() override {
#if !defined(__GLIBC__)
        GTEST_SKIP() << "the reference is glibc's sinf, cosf and sincosf";
#endif
    }
};
using SineExhaustive = SineQuick;

// glibc's SSE2 and FMA builds round cosf(17.2787418) differently; this is the SSE2 one.
TEST_F(SineQuick, PlatformIsTheNonFmaPath) {
    EXPECT_EQ(to_bits(::cosf(from_bits(0x418a3add))), 0xb794f76fu)
        << "the platform's cosf is glibc's FMA build: run with "
           "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA";
}

// Each scheme's edges and the values that take care: signed zeros and tiny numbers, subnormals,
// the thresholds of 2^-12, 0.75 and 120 and the floats beside them, multiples of pi/2 and
// large arguments, infinities and NaN.
const uint32_t kEdges[] = {0x00000000, 0x00000001, 0x007fffff, 0x00800000, 0x39800000, 0x397fffff,
                           0x39800001, 0x3f400000, 0x3f3fffff, 0x3f490fdb, 0x3fc90fdb, 0x40490fdb,
                           0x40c90fdb, 0x42f00000, 0x42efffff, 0x42f00001, 0x43000000, 0x4b800000,
                           0x5a000000, 0x7effffff, 0x7f7fffff, 0x7f800000, 0x7fc00000, 0x7f800001,
                           0x418a3add, 0x4255b0a9, 0x3f800000, 0x47c35000, 0x7149f2ca};

TEST_F(SineQuick, EdgesOfEachScheme) {
    Three r;
    for (uint32_t b : kEdges) r.check(b), r.check(b | 0x80000000u);
    expect_clean(r);
    EXPECT_EQ(to_bits(sine_f(-0.0f)), 0x80000000u);
    EXPECT_EQ(cosine_f(-0.0f), 1.0f);
}

// The hum's sine over [0, 4 pi), every 64th float; honk's cosine and the pops' sine and cosine
// over [0, pi], every 16th.
TEST_F(SineQuick, StagesArgumentRanges) {
    const Tally hum = over_bits<Tally>(0, kFourPiBits, 64, 4, [](Tally& t, uint32_t b) {
        t.note(b, same(sine_f(from_bits(b)), ::sinf(from_bits(b))));
    });
    EXPECT_EQ(hum.bad, 0u) << describe("sine_f", hum);
    const Three angles =
        over_bits<Three>(0, kPiBits, 16, 4, [](Three& t, uint32_t b) { t.check(b); });
    EXPECT_EQ(angles.cos.bad, 0u) << describe("cosine_f", angles.cos);
    EXPECT_EQ(angles.sincos.bad, 0u) << describe("sine_cosine_f", angles.sincos);
}

// sine_pair's lanes against sine_f: the floats at b and c, then swapped.
struct PairTally {
    Tally lanes;
    void check(uint32_t b, uint32_t c) {
        const float x = from_bits(b), y = from_bits(c);
        const Pair s = sine_pair(Pair{x, y}), t = sine_pair(Pair{y, x});
        lanes.note(b, same(s[0], sine_f(x)) && same(t[1], sine_f(x)));
        lanes.note(c, same(s[1], sine_f(y)) && same(t[0], sine_f(y)));
    }
    void add(const PairTally& t) { lanes.add(t.lanes); }
};

// Every pair of edges, so each lane meets a neighbour on the scalar path (|x| >= 120, infinite
// or NaN) as well as on the vector one; and the hum's range, every 64th float, against its mirror.
TEST_F(SineQuick, PairAgreesWithSineF) {
    PairTally edges;
    for (uint32_t b : kEdges)
        for (uint32_t c : kEdges)
            for (uint32_t sign : {0u, 0x80000000u}) edges.check(b | sign, c);
    EXPECT_EQ(edges.lanes.bad, 0u) << describe("sine_pair", edges.lanes);
    const PairTally hum = over_bits<PairTally>(
        0, kFourPiBits, 64, 4, [](PairTally& t, uint32_t b) { t.check(b, kFourPiBits - b); });
    EXPECT_EQ(hum.lanes.bad, 0u) << describe("sine_pair", hum.lanes);
}

// The hum as it runs, through its own step: its value from every phase it reaches, and its two
// angles through sine_pair, against the platform's sinf. Rates from the lowest accepted to far
// above the usual, mains frequencies across the parameter's range.
TEST_F(SineQuick, HumRunsAgreeWithThePlatform) {
    uint64_t frames = 0, bad = 0;
    for (float sr : {1001.0f, 8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f})
        for (float f : {45.0f, 50.0f, 59.94f, 60.0f, 65.0f}) {
            const HumBlock k{f / sr, 1.0f};
            HumState st{0.0f};
            for (int i = 0; i < (1 << 19); ++i, ++frames) {
                const float hum = hum_next(k, st);
                const float a1 = (st.phase + st.phase) * 3.1415927f;
                const float a2 = (4.0f * st.phase) * 3.1415927f;
                const float s1 = ::sinf(from_bits(to_bits(a1)));
                const float s2 = ::sinf(from_bits(to_bits(a2)));
                const Pair s12 = sine_pair(Pair{a1, a2});
                const bool ok = same(hum, ((s2 * 0.35f + s1) * 1.0f) * 0.12f) && same(s12[0], s1) &&
                                same(s12[1], s2);
                if (!ok && bad++ == 0)
                    ADD_FAILURE() << "rate " << sr << ", " << f << " Hz, frame " << i << ": phase "
                                  << st.phase;
            }
        }
    EXPECT_EQ(bad, 0u) << "of " << frames << " frames";
}

TEST_F(SineExhaustive, EveryFloat) {
    expect_clean(over_bits<Three>(0, UINT32_MAX, 1, 4, [](Three& t, uint32_t b) { t.check(b); }));
}

// Every float in each lane of sine_pair, beside its neighbour, against sine_f.
TEST_F(SineExhaustive, PairEveryFloat) {
    const PairTally all = over_bits<PairTally>(0, UINT32_MAX, 2, 4,
                                               [](PairTally& t, uint32_t b) { t.check(b, b + 1); });
    EXPECT_EQ(all.lanes.bad, 0u) << describe("sine_pair", all.lanes);
    EXPECT_EQ(all.lanes.checked, uint64_t{1} << 32);
}

} // namespace
