// Automatic gain control on the summed level (hum included), then the microphone's self noise,
// which the gain never touches.
#pragma once

#include <cmath>

#include "noise.h"
#include "stage.h"

inline float gAgcEnv = 0.0f; // level envelope, in units of |L| + |R|

struct AgcBlock {
    float attack;  // time constant 0.25 / speed seconds
    float release; // time constant 3.0 / speed seconds, formed like the attack
    float amount, dry;
    float noise;
};

struct AgcState {
    float env;
};

inline void agc_reset() {
    gAgcEnv = 0.0f;
}
inline AgcState agc_load() {
    return {gAgcEnv};
}
inline void agc_store(const AgcState& s) {
    gAgcEnv = s.env;
}
template <class Visit> void agc_statics(Visit&& v) {
    v("gAgcEnv", gAgcEnv);
}

inline AgcBlock agc_prepare(const Snapshot& p, const Rate& rt) {
    AgcBlock k;
    const float speed = p[AgcSpeed] > 0.2f ? p[AgcSpeed] : 0.2f;
    const float perSpeed = rt.sr / speed;
    k.attack = std::exp(-1.0f / (perSpeed * 0.25f));
    k.release = std::exp(-1.0f / (perSpeed * 3.0f));
    k.amount = p[AgcAmount];
    k.dry = 1.0f - p[AgcAmount];
    k.noise = p[SelfNoise];
    return k;
}

// Draws 1 and 2, on every frame whatever the noise level: the self noise of the left and the
// right channel, (bipolar * noise) * 0.05.
template <class K, class U> inline U agc_next_of(const K& k, U u) {
    return (((u + u) - 1.0f) * k.noise) * 0.05f;
}
inline Pair agc_next(const AgcBlock& k, uint32_t& rng) {
    float u1, u2;
    rng_uniform2(rng, u1, u2);
    const Pair u{u1, u2};
    return (((u + u) - 1.0f) * k.noise) * 0.05f;
}

// The gain pulls the level toward 0.35, between 0.2 and 4.0; "AGC Amount" blends it with unity.
template <class K, class S, class X> inline void agc_step(const K& k, S& s, X noise, X& x) {
    const X m = magnitude(x); // both lanes' |x| at once
    const auto level = m[0] + m[1];
    const auto coef = pick(level > s.env, k.attack, k.release);
    s.env = (s.env - level) * coef + level;
    const auto gain = clamp_lo_first(0.35f / (s.env + 0.05f), like(s.env, 0.2f), like(s.env, 4.0f));
    const auto g = gain * k.amount + k.dry;
    x = g * x + noise;
}
