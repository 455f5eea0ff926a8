// Gate with chatter: the threshold moves by a fresh random offset every frame, so near it the
// gate flickers; more chatter also makes the gain follow faster.
#pragma once

#include <cmath>

#include "noise.h"
#include "stage.h"

inline float gGateEnv = 0.0f;  // level envelope, in units of |L| + |R|
inline float gGateGain = 1.0f; // the smoothed gain, in [0, 1]

struct GateBlock {
    float thr, chatter;
    float rate; // gain smoothing, 0.15 to 0.65
};

struct GateState {
    float env, gain;
};

inline void gate_reset() {
    gGateEnv = 0.0f;
    gGateGain = 1.0f;
}
inline GateState gate_load() {
    return {gGateEnv, gGateGain};
}
inline void gate_store(const GateState& s) {
    gGateEnv = s.env, gGateGain = s.gain;
}
template <class Visit> void gate_statics(Visit&& v) {
    v("gGateEnv", gGateEnv), v("gGateGain", gGateGain);
}

inline GateBlock gate_prepare(const Snapshot& p) {
    return {p[GateThreshold], p[GateChatter], (0.5f * p[GateChatter]) + 0.15f};
}

// Draw 9, the last of every frame: the threshold of this frame, at least 0.0001.
template <class K, class U> inline U gate_next_of(const K& k, U u) {
    const U t = ((((u + u) - 1.0f) * k.thr) * k.chatter) * 0.8f + k.thr;
    return greater_of(t, like(t, 0.0001f)); // t > 0.0001 ? t : 0.0001
}
inline float gate_next(const GateBlock& k, uint32_t& rng) {
    return gate_next_of(k, rng_uniform(rng));
}

// The envelope follower: the level of both channels, smoothed. Its parked form shares it.
template <class S, class X> inline void gate_follow(S& s, const X& x) {
    const X m = magnitude(x); // both lanes' |x| at once
    const auto level = m[1] + m[0];
    s.env = ((level - s.env) * 0.1f) + s.env;
}

template <class K, class S, class V, class X> inline void gate_step(const K& k, S& s, V t, X& x) {
    gate_follow(s, x);
    const auto target = pick(t < s.env, like(s.env, 1.0f), like(s.env, 0.0f));
    s.gain = s.gain + ((target - s.gain) * k.rate);
    x = x * s.gain;
}
