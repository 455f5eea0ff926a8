// Honk: a two-pole resonator per channel, cross-faded with the dry sound, gives the nasal peak.
#pragma once

#include <cmath>

struct HonkBlock {
    float b, a1, a2; // input weight and feedback
    float dry, amount;
};

struct HonkState {
    float y1L, y2L, y1R, y2R;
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
    return {gHonkY1L, gHonkY2L, gHonkY1R, gHonkY2R};
}
inline void honk_store(const HonkState& s) {
    gHonkY1L = s.y1L, gHonkY2L = s.y2L, gHonkY1R = s.y1R, gHonkY2R = s.y2R;
}

inline float honk_channel(const HonkBlock& k, float s, float& y1, float& y2) {
    const float y = (k.b * s + k.a1 * y1) + k.a2 * y2;
    const float h = k.dry * s + (k.amount * y) * 0.35f;
    y2 = y1;
    y1 = y;
    return h;
}

inline void honk_step(const HonkBlock& k, HonkState& s, float& l, float& r) {
    l = honk_channel(k, l, s.y1L, s.y2L);
    r = honk_channel(k, r, s.y1R, s.y2R);
}
