// Pops: a low resonator per channel, struck at random checks (the right at 0.85 of the left)
// and added after the connection gain, so dropouts do not silence them.
#pragma once

#include <cmath>

struct PopBlock {
    int32_t interval;
    float amount; // chance per check
    Pair strike;  // excitations: sin(w) left, 0.85 * sin(w) right
    float c;      // 1.99 * cos(w); poles at radius 0.995
};

struct PopState {
    int32_t counter;
    Pair y1, y2; // the resonators' last two outputs, left and right
};

inline PopBlock pop_prepare(const Snapshot& p, const Rate& rt) {
    const float rate = p[PopRate];
    PopBlock k;
    k.interval = check_interval(rt.sr, rate > 0.05f ? rate : 0.05f);
    k.amount = p[PopAmount];
    const float w = guarded_numerator(p[PopBoomFreq], 20.0f, 125.66371f, rt.guard) / rt.sr;
    float s, c;
    sincosf(w, &s, &c);
    k.strike = Pair{s, 0.85f * s};
    k.c = c * 1.99f;
    return k;
}

// gPopArmed is set and consumed within one frame, so it is false between blocks.
inline PopState pop_load() {
    return {gPopCheckCounter, Pair{gPopY1L, gPopY1R}, Pair{gPopY2L, gPopY2R}};
}
inline void pop_store(const PopState& s) {
    gPopArmed = false;
    gPopCheckCounter = s.counter;
    gPopY1L = s.y1[0], gPopY1R = s.y1[1], gPopY2L = s.y2[0], gPopY2R = s.y2[1];
}

// A pop that has died away leaves its resonators ringing for good a few dozen steps of 2^-149
// from zero (rounding keeps a slow cycle alive); there they run on whole steps (tiny.h).
inline bool pop_ring_is_tiny(const PopState& s) {
    const uint64_t both = pair_bits(s.y1) | pair_bits(s.y2);
    return on_steps(both) && !all_zero(both);
}

inline void pop_ring_tiny(const PopBlock& k, PopState& s, Pair& x) {
    const double c = k.c, m = -0.990025f, g = 0.9f;
    Pair y, out;
    for (int lane = 0; lane < 2; ++lane) {
        // ((c * y1) + 0) + (m * y2): the unstruck +0 leaves a whole number of steps as it is.
        const int32_t n =
            nearest_steps(c * steps_of(s.y1[lane])) + nearest_steps(m * steps_of(s.y2[lane]));
        y[lane] = float_of_steps(n);
        // (0.9 * y) + x: double holds 0.9 * y exactly, and rounding the sum to double first
        // and then to float gives the float sum (53 >= 2 * 24 + 2 bits). A NaN or infinite x
        // takes the float sum, so no payload ever travels through a conversion.
        const int32_t t = nearest_steps(g * n);
        out[lane] = std::isfinite(x[lane])
                        ? static_cast<float>(static_cast<double>(x[lane]) + t * 0x1p-149)
                        : float_of_steps(t) + x[lane];
    }
    s.y2 = s.y1;
    s.y1 = y;
    x = out;
}

// Draw 6 on every check, whether or not a pop still rings.
inline void pop_step(const PopBlock& k, PopState& s, uint32_t& rng, Pair& x) {
    bool armed = false;
    if (--s.counter < 1) {
        s.counter = k.interval;
        armed = rng_uniform(rng) < k.amount;
    }
    if (!armed && pop_ring_is_tiny(s)) return pop_ring_tiny(k, s, x);
    // An unstruck frame adds a real +0.0: it turns a -0.0 product into +0.0.
    const Pair e = armed ? k.strike : Pair{0.0f, 0.0f};
    const Pair y = ((k.c * s.y1) + e) + (-0.990025f * s.y2);
    s.y2 = s.y1;
    s.y1 = y;
    x = (0.9f * y) + x;
}
