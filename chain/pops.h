// Pops: a low resonator per channel, struck at random checks (the right at 0.85 of the left)
// and added after the connection gain, so dropouts do not silence them.
#pragma once

#include "noise.h"
#include "sine.h"
#include "stage.h"

// Never set: a frame's strike goes from pops_next to pops_ring as a value. It stays among the
// statics, false, so that the state checks see no pop armed between blocks.
inline bool gPopArmed = false;
inline int32_t gPopCheckCounter = 0;
// The resonators' last two outputs, each as a left-right pair in memory (a Pair loads whole).
alignas(16) inline float gPopY[4] = {}; // y1 L, y1 R, y2 L, y2 R
inline float& gPopY1L = gPopY[0];
inline float& gPopY1R = gPopY[1];
inline float& gPopY2L = gPopY[2];
inline float& gPopY2R = gPopY[3];

struct PopsBlock {
    int32_t interval;
    float amount; // chance per check
    Pair strike;  // excitations: sin(w) left, 0.85 * sin(w) right
    float c;      // 1.99 * cos(w); poles at radius 0.995
};

struct PopsState {
    int32_t counter;
    Pair y1, y2; // the resonators' last two outputs, left and right
};

inline void pops_reset() {
    gPopArmed = false;
    gPopCheckCounter = 0;
    gPopY1L = gPopY2L = gPopY1R = gPopY2R = 0.0f;
}
inline PopsState pops_load() {
    return {gPopCheckCounter, pair_load(gPopY), pair_load(gPopY + 2)};
}
inline void pops_store(const PopsState& s) {
    gPopArmed = false;
    gPopCheckCounter = s.counter;
    pair_store(gPopY, s.y1);
    pair_store(gPopY + 2, s.y2);
}
template <class Visit> void pops_statics(Visit&& v) {
    v("gPopArmed", gPopArmed), v("gPopCheckCounter", gPopCheckCounter);
    v("gPopY1L", gPopY1L), v("gPopY2L", gPopY2L), v("gPopY1R", gPopY1R), v("gPopY2R", gPopY2R);
}

inline PopsBlock pops_prepare(const Snapshot& p, const Rate& rt) {
    const float rate = p[PopRate];
    PopsBlock k;
    k.interval = check_interval(rt.sr, rate > 0.05f ? rate : 0.05f);
    k.amount = p[PopAmount];
    const float w = guarded_numerator(p[PopBoomFreq], 20.0f, 125.66371f, rt.guard) / rt.sr;
    float s, c;
    sine_cosine_f(w, s, c);
    k.strike = Pair{s, 0.85f * s};
    k.c = c * 1.99f;
    return k;
}

// Draw 6 on every check, whether or not a pop still rings. True on a frame that strikes.
inline bool pops_next(const PopsBlock& k, PopsState& s, uint32_t& rng) {
    if (--s.counter < 1) {
        s.counter = k.interval;
        return rng_uniform(rng) < k.amount;
    }
    return false;
}

// The resonators' feedback and the stage's gain, which the fast forms (parked.h,
// control_lanes.h) take from here.
constexpr float kPopFeedback = -0.990025f;
constexpr float kPopGain = 0.9f;

// The resonators, struck or not. Returns 0.9 y, what the stage adds to each channel. An
// unstruck frame adds a real +0.0: it turns a -0.0 product into +0.0.
inline Pair pops_ring(const PopsBlock& k, PopsState& s, bool struck) {
    const Pair e = struck ? k.strike : Pair{0.0f, 0.0f};
    const Pair y = ((k.c * s.y1) + e) + (kPopFeedback * s.y2);
    s.y2 = s.y1;
    s.y1 = y;
    return kPopGain * y;
}

template <class X> inline void pops_step(X ring, X& x) {
    x = ring + x;
}
