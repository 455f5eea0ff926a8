// The control half of the chain over W lanes: each lane's noise state, event countdowns and
// running events in vectors, one lane per clip. Each function takes, frame for frame, the very
// draws and steps of its scalar form (noise.h, bursts.h, dropouts.h, pops.h, jitter.h) in every
// lane: a lane takes a draw where its mask holds and keeps its noise state where not, so each
// lane's sequence of draws is its own instance's. A draw no lane takes is skipped, so an event
// that fires in no lane costs a countdown and a test.
#pragma once

#include <cstdint>

#include "bursts.h"
#include "dropouts.h"
#include "jitter.h"
#include "lanes.h"
#include "noise.h"
#include "pops.h"

template <int W> struct ControlLanes {
    using V = typename LaneTypes<W>::Vec;
    using M = typename LaneTypes<W>::Mask; // masks, and int32 counts
    using U = typename LaneTypes<W>::Bits;
};

// One xorshift step of every lane.
template <class U> [[gnu::always_inline]] inline U rng_next_lanes(U x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
// The k of a draw every lane takes.
template <class U> [[gnu::always_inline]] inline auto rng_draw_k_lanes(U& x) {
    typedef int32_t M __attribute__((vector_size(sizeof(U))));
    x = rng_next_lanes(x);
    return reinterpret_cast<M>(x & 0xFFFFFFu);
}
// The k of a draw the lanes in m take; the others keep their state (their k means nothing).
template <class M, class U> [[gnu::always_inline]] inline M rng_draw_k_where(M m, U& x) {
    const U n = rng_next_lanes(x);
    x = m ? n : x;
    return reinterpret_cast<M>(n & 0xFFFFFFu);
}

// Static bursts (bursts.h).
template <int W> struct BurstsLanesBlock {
    using T = ControlLanes<W>;
    typename T::M interval, length, enabled;
    typename T::V intensity;
};
template <int W> struct BurstsLanes {
    using T = ControlLanes<W>;
    typename T::M active, framesLeft, counter;
    typename T::V bp;
};

// bursts_next of every lane.
template <int W>
[[gnu::always_inline]] inline typename ControlLanes<W>::V
bursts_next_lanes(const BurstsLanesBlock<W>& k, BurstsLanes<W>& s,
                  typename ControlLanes<W>::U& rng) {
    using V = typename ControlLanes<W>::V;
    using M = typename ControlLanes<W>::M;
    s.counter -= 1;
    const M check = s.counter < 1;
    s.counter = check ? k.interval : s.counter;
    const M ask = check & ~s.active; // draw 3
    if (any_lane(ask)) {
        const V u = uniform_of(rng_draw_k_where(ask, rng));
        const M start = ask & (u < 0.5f) & k.enabled;
        s.active |= start;
        s.framesLeft = start ? k.length : s.framesLeft;
    }
    V value = splat<V>(-0.0f);
    if (any_lane(s.active)) { // draw 4
        s.framesLeft += s.active;
        const V u = uniform_of(rng_draw_k_where(s.active, rng));
        const V w = (u + u) - 1.0f;
        const V bp = ((w - s.bp) * 0.35f) + s.bp;
        s.bp = s.active ? bp : s.bp;
        value = s.active ? ((w - bp) * k.intensity) * 0.6f : value;
        s.active &= s.framesLeft > 0;
    }
    return value;
}

// Connection dropouts (dropouts.h).
template <int W> struct ConnLanesBlock {
    using T = ControlLanes<W>;
    typename T::M interval, length;
    typename T::V amount;
};
template <int W> struct ConnLanes {
    using T = ControlLanes<W>;
    typename T::M active, framesLeft, counter;
    typename T::V env;
};

// dropouts_next of every lane.
template <int W>
[[gnu::always_inline]] inline typename ControlLanes<W>::V
dropouts_next_lanes(const ConnLanesBlock<W>& k, ConnLanes<W>& s, typename ControlLanes<W>::U& rng) {
    using V = typename ControlLanes<W>::V;
    using M = typename ControlLanes<W>::M;
    s.counter -= 1;
    const M check = s.counter < 1;
    s.counter = check ? k.interval : s.counter;
    const M ask = check & ~s.active; // draw 5
    if (any_lane(ask)) {
        const V u = uniform_of(rng_draw_k_where(ask, rng));
        const M start = ask & (u < k.amount);
        s.active |= start;
        s.framesLeft = start ? k.length : s.framesLeft;
    }
    const V target = s.active ? splat<V>(0.0f) : splat<V>(1.0f);
    s.framesLeft += s.active;
    s.active &= s.framesLeft > 0;
    s.env = ((target - s.env) * 0.08f) + s.env;
    return s.env;
}

// dropouts_at_rest of every lane, as a mask.
template <int W> inline typename ControlLanes<W>::M dropouts_at_rest_lanes(const ConnLanes<W>& s) {
    using V = typename ControlLanes<W>::V;
    using M = typename ControlLanes<W>::M;
    const V next = ((1.0f - s.env) * 0.08f) + s.env;
    return ~s.active & (reinterpret_cast<M>(next) == reinterpret_cast<M>(s.env));
}

// The pops' checks (pops.h): the strikes; the resonators ring on per lane.
template <int W> struct PopLanesBlock {
    using T = ControlLanes<W>;
    typename T::M interval;
    typename T::V amount;
};

// pops_next of every lane: the mask of the lanes that strike.
template <int W>
[[gnu::always_inline]] inline typename ControlLanes<W>::M
pops_next_lanes(const PopLanesBlock<W>& k, typename ControlLanes<W>::M& counter,
                typename ControlLanes<W>::U& rng) {
    using V = typename ControlLanes<W>::V;
    using M = typename ControlLanes<W>::M;
    counter -= 1;
    const M check = counter < 1;
    counter = check ? k.interval : counter;
    if (!any_lane(check)) return M{};
    const V u = uniform_of(rng_draw_k_where(check, rng)); // draw 6
    return check & (u < k.amount);
}

// Clock jitter (jitter.h).
template <int W> struct JitterLanesBlock {
    using T = ControlLanes<W>;
    typename T::V j, span;
    typename T::M period;
    int32_t cap;
    float capF;
};
template <int W> struct JitterLanes {
    using T = ControlLanes<W>;
    typename T::M write;
    typename T::V delay;
    typename T::M drawCounter, holdCounter;
};
// A frame's taps of every lane: a and b are 0 and frac 0 in a lane that does not capture.
template <int W> struct JitterLanesTap {
    using T = ControlLanes<W>;
    typename T::M write, a, b;
    typename T::V frac;
    typename T::M capture;
};

// jitter_next of every lane.
template <int W>
[[gnu::always_inline]] inline JitterLanesTap<W>
jitter_next_lanes(const JitterLanesBlock<W>& k, JitterLanes<W>& s,
                  typename ControlLanes<W>::U& rng) {
    using V = typename ControlLanes<W>::V;
    using M = typename ControlLanes<W>::M;
    using U = typename ControlLanes<W>::U;
    s.drawCounter -= 1;
    const M fire = s.drawCounter < 1;
    if (any_lane(fire)) { // draws 7 and 8
        const V u7 = uniform_of(rng_draw_k_where(fire, rng));
        s.drawCounter = fire ? __builtin_convertvector(u7 * 40.0f, M) + 4 : s.drawCounter;
        const V u8 = uniform_of(rng_draw_k_where(fire, rng));
        s.delay = fire ? ((u8 * k.j) * k.span) + 1.0f : s.delay;
    }
    JitterLanesTap<W> tap{s.write, M{}, M{}, V{}, M{}};
    V pos = float_of(s.write) - s.delay;
    pos = pos < 0.0f ? pos + k.capF : pos;
    s.write = s.write + 1 < k.cap ? s.write + 1 : 0;
    tap.capture = s.holdCounter < 1;
    if (any_lane(tap.capture)) {
        // pos lies in [0, cap]; each whole part is a float's, so it converts back exactly.
        // Below 2^30 frames int32 holds them all, and converts and compares in fewer steps.
        if (k.cap < (1 << 30)) {
            const M i = __builtin_convertvector(pos, M);
            const M i1 = i + 1;
            tap.frac = tap.capture ? pos - float_of(i) : V{};
            tap.a = tap.capture ? (i >= k.cap ? i - k.cap : i) : M{};
            tap.b = tap.capture ? (i1 >= k.cap ? i1 - k.cap : i1) : M{};
        } else { // up to 2^31, in unsigned
            const U i = __builtin_convertvector(pos, U);
            const U cap = static_cast<uint32_t>(k.cap) + U{};
            const U i1 = i + 1;
            const V frac = pos - __builtin_convertvector(i, V);
            tap.frac = tap.capture ? frac : V{};
            tap.a = tap.capture ? reinterpret_cast<M>(i >= cap ? i - cap : i) : M{};
            tap.b = tap.capture ? reinterpret_cast<M>(i1 >= cap ? i1 - cap : i1) : M{};
        }
        s.holdCounter = tap.capture ? k.period : s.holdCounter;
    }
    s.holdCounter -= 1;
    return tap;
}

// The pops' resonators of every lane (pops_ring, and pops_ring_on_steps where a lane is parked).
template <int W> struct RingLanesBlock {
    using T = ControlLanes<W>;
    Frame<typename T::V> strike;
    typename T::V c;
};
template <int W> struct RingLanes {
    using T = ControlLanes<W>;
    Frame<typename T::V> y1, y2;
};

// Whole steps of 2^-149 of every lane, and back; a double rounded to the nearest whole number,
// ties to even (the block runs in round-to-nearest, and every value here is far below 2^51).
template <class V> inline auto steps_of_lanes(V v) {
    typedef int32_t M __attribute__((vector_size(sizeof(V))));
    const M b = reinterpret_cast<M>(v);
    const M m = b & 0x7FFFFFFF;
    const M neg = b >> 31;
    return (m ^ neg) - neg;
}
template <class M> inline auto float_of_steps_lanes(M n) {
    typedef float V __attribute__((vector_size(sizeof(M))));
    const M neg = n >> 31;
    return reinterpret_cast<V>(((n ^ neg) - neg) | (neg & INT32_MIN));
}
template <class D> inline D nearest_lanes(D v) {
    return (v + 6755399441055744.0) - 6755399441055744.0;
}
// nearest_steps(f * n) of every lane: f a float widened to double as the scalar form does.
template <class M, class F> inline M nearest_steps_lanes(F f, M n) {
    using D = typename LaneTypes<sizeof(M) / sizeof(int32_t)>::Doubles;
    const D d = __builtin_convertvector(n, D) * __builtin_convertvector(f, D);
    return __builtin_convertvector(nearest_lanes(d), M);
}

// One frame of every lane's resonators: returns 0.9 y. A lane whose ring is parked and that
// does not strike takes the integer steps, on which float arithmetic would take the slow path;
// the float form then runs on zeros in that lane.
template <int W>
[[gnu::always_inline]] inline Frame<typename ControlLanes<W>::V>
pops_ring_lanes(const RingLanesBlock<W>& k, RingLanes<W>& s, typename ControlLanes<W>::M struck) {
    using V = typename ControlLanes<W>::V;
    using M = typename ControlLanes<W>::M;
    using F = Frame<V>;
    const M both = reinterpret_cast<M>(s.y1.l) | reinterpret_cast<M>(s.y1.r) |
                   reinterpret_cast<M>(s.y2.l) | reinterpret_cast<M>(s.y2.r);
    const M parked = ~struck & ((both & 0x7FF00000) == 0) & ((both & 0x7FFFFFFF) != 0);
    const F zero{V{}, V{}};
    const F e = pick(struck, k.strike, zero);
    if (!any_lane(parked)) {
        const F y = ((k.c * s.y1) + e) + (kPopFeedback * s.y2);
        s.y2 = s.y1;
        s.y1 = y;
        return kPopGain * y;
    }
    const F y1 = pick(parked, zero, s.y1), y2 = pick(parked, zero, s.y2);
    const F y = ((k.c * y1) + e) + (kPopFeedback * y2);
    const V m = splat<V>(kPopFeedback), g = splat<V>(kPopGain);
    // Zeros outside the parked lanes, whose steps would overflow int32.
    auto steps = [&](V a1, V a2, V& yOut, V& ringOut) {
        const M n = nearest_steps_lanes(k.c, steps_of_lanes(pick(parked, a1, V{}))) +
                    nearest_steps_lanes(m, steps_of_lanes(pick(parked, a2, V{})));
        yOut = float_of_steps_lanes(n);
        ringOut = float_of_steps_lanes(nearest_steps_lanes(g, n));
    };
    F ys, rs;
    steps(s.y1.l, s.y2.l, ys.l, rs.l);
    steps(s.y1.r, s.y2.r, ys.r, rs.r);
    s.y2 = s.y1;
    s.y1 = pick(parked, ys, y);
    return pick(parked, rs, kPopGain * y);
}
