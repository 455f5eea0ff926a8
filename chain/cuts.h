// High cut then low cut: a one-pole low-pass, then a leaky differentiator on its output.
#pragma once

#include <cmath>

#include "stage.h"

// Per channel: the low-pass output, the high-pass output and the high-pass input of the last
// frame (which is the low-pass output again, kept as a state of its own).
// Each value's left-right pair lies side by side, so that a frame loads and stores a Pair whole.
alignas(16) inline float gCuts[6] = {}; // low-pass, high-pass, high-pass input: L, R each
inline float& gLpStateL = gCuts[0];
inline float& gLpStateR = gCuts[1];
inline float& gHpStateL = gCuts[2];
inline float& gHpStateR = gCuts[3];
inline float& gHpPrevInL = gCuts[4];
inline float& gHpPrevInR = gCuts[5];

struct CutsBlock {
    float aLp, aHp;
};

struct CutsState {
    Pair lp, hp, prev;
};

inline void cuts_reset() {
    gLpStateL = gLpStateR = gHpStateL = gHpStateR = gHpPrevInL = gHpPrevInR = 0.0f;
}
inline CutsState cuts_load() {
    return {pair_load(gCuts), pair_load(gCuts + 2), pair_load(gCuts + 4)};
}
inline void cuts_store(const CutsState& s) {
    pair_store(gCuts, s.lp);
    pair_store(gCuts + 2, s.hp);
    pair_store(gCuts + 4, s.prev);
}
template <class Visit> void cuts_statics(Visit&& v) {
    v("gLpStateL", gLpStateL), v("gLpStateR", gLpStateR), v("gHpStateL", gHpStateL);
    v("gHpStateR", gHpStateR), v("gHpPrevInL", gHpPrevInL), v("gHpPrevInR", gHpPrevInR);
}

inline CutsBlock cuts_prepare(const Snapshot& p, const Rate& rt) {
    // The guard frequencies sit below the parameter ranges; they only protect the exponent.
    const float nLp = -guarded_numerator(p[HighCutoff], 20.0f, 125.66371f, rt.guard);
    const float nHp = -guarded_numerator(p[LowCutoff], 5.0f, 31.415928f, rt.guard);
    return {std::exp(nLp / rt.sr), std::exp(nHp / rt.sr)};
}

template <class K, class S, class X> inline void cuts_step(const K& k, S& s, X& x) {
    s.lp = (s.lp - x) * k.aLp + x;
    s.hp = ((s.hp + s.lp) - s.prev) * k.aHp;
    s.prev = s.lp;
    x = s.hp;
}
