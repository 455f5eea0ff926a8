// Gate with chatter: the threshold moves by a fresh random offset every frame, so near it the
// gate flickers; more chatter also makes the gain follow faster.
#pragma once

#include <cmath>
#include <cstring>

struct GateBlock {
    float thr, chatter;
    float rate; // gain smoothing, 0.15 to 0.65
};

struct GateState {
    float env, gain;
};

inline GateBlock gate_prepare(const Snapshot& p) {
    return {p[GateThreshold], p[GateChatter], (0.5f * p[GateChatter]) + 0.15f};
}

// A closed gate's gain decays into subnormal numbers and stalls at the smallest one (a step of
// 0.15 to 0.5 of it rounds away); there it runs on whole steps (tiny.h).
inline bool gate_gain_is_tiny(float gain) {
    uint32_t b;
    std::memcpy(&b, &gain, sizeof b);
    return b != 0 && b < (1u << 20); // the gain is never negative
}

// Draw 9, the last of every frame.
inline void gate_step(const GateBlock& k, GateState& s, uint32_t& rng, Pair& x) {
    const float level = std::fabs(x[1]) + std::fabs(x[0]);
    s.env = ((level - s.env) * 0.1f) + s.env;
    const float u = rng_uniform(rng);
    const float t0 = ((((u + u) - 1.0f) * k.thr) * k.chatter) * 0.8f + k.thr;
    const float t = greater_of(t0, 0.0001f); // the floor also catches a NaN
    const float target = one_if_less(t, s.env);
    if (target == 0.0f && gate_gain_is_tiny(s.gain) && std::fabs(x[0]) < 4.0f &&
        std::fabs(x[1]) < 4.0f) {
        // gain + ((0 - gain) * rate), then x * gain, on whole steps (tiny.h); the products
        // stay below 2^22 steps, so every result is still subnormal or zero.
        const int32_t g = steps_of(s.gain);
        const int32_t next = g + nearest_steps(-static_cast<double>(g) * k.rate);
        s.gain = float_of_steps(next);
        for (int lane = 0; lane < 2; ++lane) {
            const int32_t n = nearest_steps(std::fabs(static_cast<double>(x[lane])) * next);
            x[lane] = std::copysign(float_of_steps(n), x[lane]);
        }
        return;
    }
    s.gain = s.gain + ((target - s.gain) * k.rate);
    x = x * s.gain;
}
