// Automatic gain control on the summed level (hum included), then the microphone's self noise.
#pragma once

#include <cmath>

struct AgcBlock {
    float k;    // attack: time constant 0.25 / speed seconds
    float kRel; // release: time constant 3.0 / speed seconds, formed like the attack
    float amount, dry;
    float noise;
};

inline AgcBlock agc_prepare(const Snapshot& p, const Rate& rt) {
    AgcBlock a;
    const float speed = p[AgcSpeed] > 0.2f ? p[AgcSpeed] : 0.2f;
    const float perSpeed = rt.sr / speed;
    a.k = std::exp(-1.0f / (perSpeed * 0.25f));
    a.kRel = std::exp(-1.0f / (perSpeed * 3.0f));
    a.amount = p[AgcAmount];
    a.dry = 1.0f - p[AgcAmount];
    a.noise = p[SelfNoise];
    return a;
}

// Takes draws 1 and 2 of the frame, on every frame.
inline void agc_step(const AgcBlock& a, float& env, uint32_t& rng, Pair& x) {
    const float level = std::fabs(x[0]) + std::fabs(x[1]);
    // Attack while the level is above the envelope, release otherwise.
    const float coef = level > env ? a.k : a.kRel;
    env = (env - level) * coef + level;
    const float gain = clamp_lo_first(0.35f / (env + 0.05f), 0.2f, 4.0f);
    const float g = gain * a.amount + a.dry;
    float u1, u2;
    rng_uniform2(rng, u1, u2);
    const Pair u{u1, u2};
    x = g * x + (((u + u) - 1.0f) * a.noise) * 0.05f;
}
