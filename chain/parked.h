// Exact fast forms for values parked in the subnormal range. A struck pop dies away into a
// cycle a few dozen steps of 2^-149 from zero and rings there for good; a closed gate's gain
// decays to a step or two and stays there through every pause of speech. Float operations on
// such values take the processor's slow path. In that range every value
// is a whole number of steps: a product rounds to the nearest step (ties to even) of the exact
// product, which double holds, and sums of steps are exact, so integer steps give the very
// bits that float arithmetic gives.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "gate.h"
#include "pops.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Both lanes of a pair within 2^20 steps of zero: exponent zero, high mantissa bits clear.
inline bool on_steps(uint64_t pairBits) {
    return (pairBits & 0x7FF000007FF00000ull) == 0;
}

// Both lanes zero, of either sign: zeros cost nothing in float.
inline bool all_zero(uint64_t pairBits) {
    return (pairBits & 0x7FFFFFFF7FFFFFFFull) == 0;
}

inline int32_t steps_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    const auto m = static_cast<int32_t>(b & 0x7FFFFFFFu);
    return b >> 31 ? -m : m;
}

inline float float_of_steps(int32_t n) {
    const uint32_t b = n < 0 ? 0x80000000u | static_cast<uint32_t>(-n) : static_cast<uint32_t>(n);
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Nearest whole number, ties to even (a block runs in round-to-nearest).
inline int32_t nearest_steps(double v) {
#if defined(__SSE2__)
    return _mm_cvtsd_si32(_mm_set_sd(v));
#else
    return static_cast<int32_t>(std::nearbyint(v));
#endif
}

// The unstruck ring is parked: both of its last outputs on steps and not all zero.
inline bool pops_ring_parked(const PopsState& s) {
    const uint64_t both = pair_bits(s.y1) | pair_bits(s.y2);
    return on_steps(both) && !all_zero(both);
}

// pops_ring(k, s, false) for a parked ring. ((c * y1) + 0) + (m * y2): the +0 leaves a whole
// number of steps as it is, and the sum stays below 2^21 steps, still exact. 0.9 y rounds to
// zero only where y is +0 itself, so the ring's sign of zero is the float one too.
inline Pair pops_ring_on_steps(const PopsBlock& k, PopsState& s) {
    const double c = k.c, m = kPopFeedback, g = kPopGain;
    Pair y, ring;
    for (int lane = 0; lane < 2; ++lane) {
        const int32_t n =
            nearest_steps(c * steps_of(s.y1[lane])) + nearest_steps(m * steps_of(s.y2[lane]));
        y[lane] = float_of_steps(n);
        ring[lane] = float_of_steps(nearest_steps(g * n));
    }
    s.y2 = s.y1;
    s.y1 = y;
    return ring;
}

// The gate's gain is parked: on steps and not zero (it is never negative).
inline bool gate_gain_parked(const GateState& s) {
    uint32_t b;
    std::memcpy(&b, &s.gain, sizeof b);
    return (b & 0x7FF00000u) == 0 && b != 0;
}

// x * gain for a gain of `next` steps, lane by lane: the integer form for |x| below 4, the float
// product otherwise or for a gain gone to zero. Out of line: with SSE2 only a frame with such a
// lane comes here, and that is rare.
[[gnu::noinline]] inline Pair gated_on_steps(Pair x, int32_t next, float gain) {
    for (int lane = 0; lane < 2; ++lane) {
        const float v = x[lane];
        x[lane] =
            next != 0 && std::fabs(v) < 4.0f
                ? std::copysign(float_of_steps(nearest_steps(static_cast<double>(v) * next)), v)
                : v * gain;
    }
    return x;
}

// gate_step for a parked gain. While the gate stays shut, gain + ((0 - gain) * rate) is a sum
// of steps, and x * gain rounds x * n steps to the nearest step, a zero keeping the sign of x;
// below 4 (whatever the chain hands on) times 2^20 steps it stays in the subnormal range. An
// opening gate, or an x outside that range (infinite, NaN), takes the float formula.
#if defined(__SSE2__)
inline __m128 register_of(Pair x) {
    return pair_wide(x);
}
inline void set_low_lanes(Pair& x, __m128 v) {
    x = pair_narrow(v);
}
inline void set_low_lanes(PairWide& x, __m128 v) {
    x = wide_of(v);
}
inline PairWide gated_on_steps(PairWide x, int32_t next, float gain) {
    return widen(gated_on_steps(narrow(x), next, gain));
}
#endif

// X: a Pair, or a PairWide for a pass over many frames (the same operations in its low lanes).
template <class X> inline void gate_step_on_steps(const GateBlock& k, GateState& s, float t, X& x) {
    gate_follow(s, x);
    if (t < s.env) { // opening: the gain leaves the subnormal range
        s.gain = s.gain + ((1.0f - s.gain) * k.rate);
        x = x * s.gain;
        return;
    }
    // The gain is never negative (from 1, each step takes off at most 0.65 of it, and a sum that
    // cancels exactly is +0), so its bits are its steps: steps_of without its sign.
    uint32_t bits;
    std::memcpy(&bits, &s.gain, sizeof bits);
    const auto n = static_cast<int32_t>(bits);
    const int32_t next = n + nearest_steps(-static_cast<double>(n) * k.rate);
    s.gain = float_of_steps(next);
#if defined(__SSE2__)
    // Both lanes at once where both take the integer form, as they nearly always do: the
    // magnitude of the rounded product with the sign of x, as copysign gives it.
    const WideConstants* c = wide_constants();
    const __m128 v = register_of(x);
    const __m128 sign = mask_of(c->sign);
    const __m128 small =
        _mm_cmplt_ps(_mm_and_ps(v, mask_of(c->magnitude)), reinterpret_cast<__m128>(c->four));
    if (next != 0 && (_mm_movemask_ps(small) & 3) == 3) {
        const __m128i m =
            _mm_cvtpd_epi32(_mm_mul_pd(_mm_cvtps_pd(v), _mm_set1_pd(static_cast<double>(next))));
        const __m128i neg = _mm_srai_epi32(m, 31);
        const __m128i mag = _mm_sub_epi32(_mm_xor_si128(m, neg), neg);
        set_low_lanes(x, _mm_or_ps(_mm_castsi128_ps(mag), _mm_and_ps(sign, v)));
        return;
    }
#endif
    x = gated_on_steps(x, next, s.gain);
}

// The unstruck ring at rest: y1 and y2 hold the same bits v in each lane, and an unstruck step
// from (v, v) gives v again. The ring then stays at (v, v) and adds the same 0.9 v on every frame
// until the next strike: each unstruck step is the same float operations on the same operands,
// so it gives the same bits and leaves the same state. A struck ring takes about 20,000 frames to
// get there (at 65 Hz; other boom frequencies may cycle for good and never do). Sets `ring` to
// the value the resting ring adds.
inline bool pops_ring_at_rest(const PopsBlock& k, const PopsState& s, Pair& ring) {
    if (pair_bits(s.y1) != pair_bits(s.y2)) return false;
    PopsState next = s;
    ring = pops_ring_parked(s) ? pops_ring_on_steps(k, next) : pops_ring(k, next, false);
    return pair_bits(next.y1) == pair_bits(s.y1);
}
