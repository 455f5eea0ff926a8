// Honk: a two-pole resonator per channel, cross-faded with the dry sound, gives the nasal peak.
#pragma once

#include <cmath>

struct HonkBlock {
    float b, a1, a2; // input weight and feedback
    float dry, amount;
};

struct HonkState {
    Pair y1, y2; // the resonator's last two outputs, left and right
};

inline HonkBlock honk_prepare(const Snapshot& p, const Rate& rt) {
    HonkBlock k;
    const float r = p[HonkResonance] * 0.098f + 0.9f;
    const float w = guarded_numerator(p[HonkFrequency], 40.0f, 251.32742f, rt.guard) / rt.sr;
    k.b = 1.0f - r;
    k.a1 = (r + r) * std::cos(w);
    k.a2 = (-r) * r;
    k.dry = 1.0f - p[HonkAmount];
    k.amount = p[HonkAmount];
    return k;
}

inline HonkState honk_load() {
    return {Pair{gHonkY1L, gHonkY1R}, Pair{gHonkY2L, gHonkY2R}};
}
inline void honk_store(const HonkState& s) {
    gHonkY1L = s.y1[0], gHonkY1R = s.y1[1], gHonkY2L = s.y2[0], gHonkY2R = s.y2[1];
}

inline void honk_step(const HonkBlock& k, HonkState& s, Pair& x) {
    const Pair y = (k.b * x + k.a1 * s.y1) + k.a2 * s.y2;
    x = k.dry * x + (k.amount * y) * 0.35f;
    s.y2 = s.y1;
    s.y1 = y;
}
