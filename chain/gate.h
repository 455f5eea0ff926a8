// Gate with chatter: the threshold moves by a fresh random offset every frame, so near it the
// gate flickers; more chatter also makes the gain follow faster.
#pragma once

#include <cmath>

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

// Draw 9, the last of every frame.
inline void gate_step(const GateBlock& k, GateState& s, uint32_t& rng, Pair& x) {
    const float level = std::fabs(x[1]) + std::fabs(x[0]);
    s.env = ((level - s.env) * 0.1f) + s.env;
    const float u = rng_uniform(rng);
    const float t0 = ((((u + u) - 1.0f) * k.thr) * k.chatter) * 0.8f + k.thr;
    const float t = greater_of(t0, 0.0001f); // the floor also catches a NaN
    const float target = one_if_less(t, s.env);
    s.gain = s.gain + ((target - s.gain) * k.rate);
    x = x * s.gain;
}
