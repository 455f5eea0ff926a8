// The control half's lane forms (chain/control_lanes.h) against the stages' scalar control
// functions, frame for frame: eight lanes, each with its own settings and state, events set to
// fire often, rings parked on subnormal steps and lines of every size, and every draw, value,
// tap and noise state compared bit for bit with that lane run alone.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>

#include "chain/control_lanes.h"
#include "chain/parked.h"

namespace {

constexpr int W = 8;
using T = ControlLanes<W>;
using V = T::V;
using M = T::M;

// Floats are compared as raw bits, so +0.0 and -0.0 count as different and a NaN equals a NaN of
// the same payload, which a float comparison would get the other way round.
uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// One lane's scalar settings and states. All stages draw from the single rng, so one draw too many
// or too few in any stage shifts the ones after it.
struct Lane {
    uint32_t rng;
    BurstsBlock kb;
    BurstsState bs;
    DropoutsBlock kc;
    DropoutsState cs;
    PopsBlock kp;
    PopsState ps;
    JitterBlock kj;
    JitterState js;
};

// The distribution includes both ends, hence size() - 1; an empty list would wrap that bound. A
// list of int literals picks the int32_t overload below, a list of float literals this one.
float pick_of(std::mt19937& g, std::initializer_list<float> v) {
    return v.begin()[std::uniform_int_distribution<size_t>(0, v.size() - 1)(g)];
}
int32_t pick_of(std::mt19937& g, std::initializer_list<int32_t> v) {
    return v.begin()[std::uniform_int_distribution<size_t>(0, v.size() - 1)(g)];
}

// A lane's settings and state: short intervals so that checks, bursts, dropouts and strikes
// come often, and pop rings at zero, ringing, or parked a few steps from zero.
Lane random_lane(std::mt19937& g, float sr) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Lane l{};
    // Setting the lowest bit keeps the starting state from being zero.
    l.rng = g() | 1u;
    // Braced lists are evaluated left to right, so the order of draws from g, and with it every
    // lane, is the same on each run.
    l.kb = {pick_of(g, {1, 2, 3, 7, 50}), pick_of(g, {1, 2, 5, 40}), u(g) < 0.8f, u(g)};
    l.bs = {u(g) < 0.3f, pick_of(g, {0, 1, 3}), pick_of(g, {0, 1, 5}), u(g) - 0.5f};
    l.kc = {pick_of(g, {1, 2, 9, 30}), pick_of(g, {1, 4, 60}), pick_of(g, {0.0f, 0.3f, 1.0f})};
    l.cs = {u(g) < 0.3f, pick_of(g, {0, 2}), pick_of(g, {0, 3}), pick_of(g, {1.0f, 0.5f, 0.0f})};
    const float w = pick_of(g, {0.01f, 0.05f, 0.3f});
    // The right strike is 0.85 of the left, so swapped channels would show up. For w = 0.3 the
    // coefficient is 1.99 * cos(0.3), about 1.901.
    l.kp = {pick_of(g, {1, 3, 20, 400}), pick_of(g, {0.0f, 0.2f, 1.0f}),
            Pair{std::sin(w), 0.85f * std::sin(w)}, 1.99f * std::cos(w)};
    // Case 0 leaves the ring at the zeros of Lane l{}. The tiny values are drawn in all three
    // cases, with either sign, and y1 and y2 take them crosswise.
    const int ring = std::uniform_int_distribution<int>(0, 2)(g);
    const float tiny = float_of_steps(std::uniform_int_distribution<int32_t>(-40, 40)(g));
    const float tiny2 = float_of_steps(std::uniform_int_distribution<int32_t>(-40, 40)(g));
    if (ring == 1) l.ps.y1 = Pair{u(g) - 0.5f, u(g) - 0.5f}, l.ps.y2 = Pair{u(g), -u(g)};
    if (ring == 2) l.ps.y1 = Pair{tiny, tiny2}, l.ps.y2 = Pair{tiny2, tiny};
    l.ps.counter = pick_of(g, {0, 1, 2});
    l.kj = {u(g), 0.0f, 0.02f * sr, pick_of(g, {1, 2, 5, 8})};
    // The dry share depends on the j just drawn, so it is filled in afterwards.
    l.kj.dry = 1.0f - l.kj.j;
    // The test overwrites js.write once it knows the line's size.
    l.js = {0, 1.0f, pick_of(g, {0, 1, 4}), Pair{}, pick_of(g, {0, 1})};
    return l;
}

// The same data with one vector per field. The pops are split in two here: popCounter serves the
// choice of strikes, kr and rs the ring that the strikes feed.
struct Lanes {
    T::U rng;
    BurstsLanesBlock<W> kb;
    BurstsLanes<W> bs;
    ConnLanesBlock<W> kc;
    ConnLanes<W> cs;
    PopLanesBlock<W> kp;
    M popCounter;
    RingLanesBlock<W> kr;
    RingLanes<W> rs;
    JitterLanesBlock<W> kj;
    JitterLanes<W> js;
};

// Transposes eight scalar lanes into vectors, element i coming from l[i]. It copies the states as
// they stand, so it has to run after the last change to l and before the first frame.
Lanes lanes_of(const Lane (&l)[W], int32_t cap) {
    Lanes v{};
    for (int i = 0; i < W; ++i) {
        v.rng[i] = l[i].rng;
        v.kb.interval[i] = l[i].kb.interval, v.kb.length[i] = l[i].kb.length;
        // A true lane is -1, all bits set, as vector comparisons give it; 1 would set a single bit
        // and break bitwise selection.
        v.kb.enabled[i] = l[i].kb.enabled ? -1 : 0, v.kb.intensity[i] = l[i].kb.intensity;
        v.bs.active[i] = l[i].bs.active ? -1 : 0, v.bs.framesLeft[i] = l[i].bs.framesLeft;
        v.bs.counter[i] = l[i].bs.counter, v.bs.bp[i] = l[i].bs.bp;
        v.kc.interval[i] = l[i].kc.interval, v.kc.length[i] = l[i].kc.length;
        v.kc.amount[i] = l[i].kc.amount;
        v.cs.active[i] = l[i].cs.active ? -1 : 0, v.cs.framesLeft[i] = l[i].cs.framesLeft;
        v.cs.counter[i] = l[i].cs.counter, v.cs.env[i] = l[i].cs.env;
        v.kp.interval[i] = l[i].kp.interval, v.kp.amount[i] = l[i].kp.amount;
        v.popCounter[i] = l[i].ps.counter;
        v.kr.strike.l[i] = l[i].kp.strike[0], v.kr.strike.r[i] = l[i].kp.strike[1];
        v.kr.c[i] = l[i].kp.c;
        v.rs.y1.l[i] = l[i].ps.y1[0], v.rs.y1.r[i] = l[i].ps.y1[1];
        v.rs.y2.l[i] = l[i].ps.y2[0], v.rs.y2.r[i] = l[i].ps.y2[1];
        v.kj.j[i] = l[i].kj.j, v.kj.span[i] = l[i].kj.span, v.kj.period[i] = l[i].kj.period;
        v.js.write[i] = l[i].js.write, v.js.delay[i] = l[i].js.delay;
        v.js.drawCounter[i] = l[i].js.drawCounter, v.js.holdCounter[i] = l[i].js.holdCounter;
    }
    // One capacity serves all lanes, so lanes run together need lines of equal size.
    v.kj.cap = cap;
    v.kj.capF = static_cast<float>(cap);
    return v;
}

// Line capacities: a small one, one as a 48 kHz instance sizes it, and the largest accepted,
// whose float rounds up to 2^31 (a read index there wraps).
struct LineCase {
    float sr;
    int32_t cap, firstWrite;
};
// The capacities are 165, 9888 and INT32_MAX. With the 0 to 63 the test adds, the second line
// starts 25 to 88 frames before its end and the third 7 to 70, so an index moving on by one each
// frame passes the end well within 600 frames.
constexpr LineCase kLines[] = {
    {1001.0f, 1001 / 8 + 40, 0},
    {48000.0f, 5760 + 4096 + 32, 9800},
    {1.0e9f, INT32_MAX, INT32_MAX - 70},
};

// Runs 3 lines of 40 sets of 600 frames. Both forms start from equal state and are never brought
// back in step, so a difference persists; ASSERT stops at the first, where the trace names the
// frame.
TEST(ControlLanes, EveryLaneTakesItsOwnInstancesDrawsAndEvents) {
    std::mt19937 g(22);
    for (const LineCase& line : kLines) {
        for (int set = 0; set < 40; ++set) {
            Lane l[W];
            for (Lane& x : l) {
                x = random_lane(g, line.sr);
                // The largest start is INT32_MAX - 70 + 63 = INT32_MAX - 7, which still fits in
                // int32_t and lies inside the line.
                x.js.write = line.firstWrite + static_cast<int32_t>(g() % 64);
                if (x.js.write >= line.cap) x.js.write = 0;
            }
            Lanes v = lanes_of(l, line.cap);
            // The storage pointer is null, which holds only as long as jitter_next works out the
            // tap without touching samples.
            const JitterLine scalarLine{nullptr, line.cap, static_cast<float>(line.cap)};
            for (int32_t f = 0; f < 600; ++f) {
                SCOPED_TRACE(testing::Message()
                             << "cap " << line.cap << " set " << set << " frame " << f);
                // The order of calls from here to kg is part of the test: the scalar loop below
                // must draw in the same order, as each lane has one generator.
                const M k1 = rng_draw_k_lanes(v.rng), k2 = rng_draw_k_lanes(v.rng);
                const V burst = bursts_next_lanes(v.kb, v.bs, v.rng);
                const V conn = dropouts_next_lanes(v.kc, v.cs, v.rng);
                const M struck = pops_next_lanes(v.kp, v.popCounter, v.rng);
                const Frame<V> ring = pops_ring_lanes(v.kr, v.rs, struck);
                const JitterLanesTap<W> tap = jitter_next_lanes(v.kj, v.js, v.rng);
                const M kg = rng_draw_k_lanes(v.rng);
                for (int i = 0; i < W; ++i) {
                    Lane& s = l[i];
                    // The scalar calls inside the assertions advance s; gtest evaluates each
                    // argument once, so each draw happens once.
                    ASSERT_EQ(k1[i], rng_draw_k(s.rng));
                    ASSERT_EQ(k2[i], rng_draw_k(s.rng));
                    ASSERT_EQ(bits(burst[i]), bits(bursts_next(s.kb, s.bs, s.rng)));
                    ASSERT_EQ(bits(conn[i]), bits(dropouts_next(s.kc, s.cs, s.rng)));
                    const bool hit = pops_next(s.kp, s.ps, s.rng);
                    ASSERT_EQ(struck[i] != 0, hit);
                    // A parked ring that is not struck takes the scalar step form, any other the
                    // ordinary one. The lane form has a single entry point and must match
                    // whichever applies in each lane.
                    const Pair r = !hit && pops_ring_parked(s.ps) ? pops_ring_on_steps(s.kp, s.ps)
                                                                  : pops_ring(s.kp, s.ps, hit);
                    ASSERT_EQ(bits(ring.l[i]), bits(r[0]));
                    ASSERT_EQ(bits(ring.r[i]), bits(r[1]));
                    const JitterTap t = jitter_next(s.kj, s.js, scalarLine, s.rng);
                    ASSERT_EQ(tap.write[i], t.write);
                    // The scalar tap marks a frame without a capture by a negative a; its a, b and
                    // frac are then not compared.
                    ASSERT_EQ(tap.capture[i] != 0, t.a >= 0);
                    if (t.a >= 0) {
                        ASSERT_EQ(tap.a[i], t.a);
                        ASSERT_EQ(tap.b[i], t.b);
                        ASSERT_EQ(bits(tap.frac[i]), bits(t.frac));
                    }
                    ASSERT_EQ(kg[i], rng_draw_k(s.rng));
                    // Equal states after the last draw show that both forms consumed the same
                    // number of draws, even where the outputs happened to agree.
                    ASSERT_EQ(v.rng[i], s.rng);
                }
            }
        }
    }
}

} // namespace
