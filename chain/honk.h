// Honk: a two-pole resonator per channel, cross-faded with the dry sound, gives the nasal peak.
#pragma once

#include "sine.h"
#include "stage.h"

// The resonator's last two outputs, each as a left-right pair in memory, so that a frame loads
// and stores a Pair whole; the names are the channels' values.
alignas(16) inline float gHonkY[4] = {}; // y1 L, y1 R, y2 L, y2 R
inline float& gHonkY1L = gHonkY[0];
inline float& gHonkY1R = gHonkY[1];
inline float& gHonkY2L = gHonkY[2];
inline float& gHonkY2R = gHonkY[3];

struct HonkBlock {
    float b, a1, a2; // input weight and feedback
    float dry, amount;
};

struct HonkState {
    Pair y1, y2;
};

inline void honk_reset() {
    gHonkY1L = gHonkY2L = gHonkY1R = gHonkY2R = 0.0f;
}
inline HonkState honk_load() {
    return {pair_load(gHonkY), pair_load(gHonkY + 2)};
}
inline void honk_store(const HonkState& s) {
    pair_store(gHonkY, s.y1);
    pair_store(gHonkY + 2, s.y2);
}
template <class Visit> void honk_statics(Visit&& v) {
    v("gHonkY1L", gHonkY1L), v("gHonkY2L", gHonkY2L), v("gHonkY1R", gHonkY1R);
    v("gHonkY2R", gHonkY2R);
}

inline HonkBlock honk_prepare(const Snapshot& p, const Rate& rt) {
    HonkBlock k;
    const float r = p[HonkResonance] * 0.098f + 0.9f; // pole radius, 0.9 to 0.998
    const float w = guarded_numerator(p[HonkFrequency], 40.0f, 251.32742f, rt.guard) / rt.sr;
    k.b = 1.0f - r;
    k.a1 = (r + r) * cosine_f(w);
    k.a2 = (-r) * r;
    k.dry = 1.0f - p[HonkAmount];
    k.amount = p[HonkAmount];
    return k;
}

// The resonator runs whatever the amount, so a honk faded in is already ringing.
template <class K, class S, class X> inline void honk_step(const K& k, S& s, X& x) {
    const X y = (k.b * x + k.a1 * s.y1) + k.a2 * s.y2;
    x = k.dry * x + (k.amount * y) * 0.35f;
    s.y2 = s.y1;
    s.y1 = y;
}
