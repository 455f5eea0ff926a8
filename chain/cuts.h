// High cut then low cut: a one-pole low-pass, then a leaky differentiator on its output.
#pragma once

#include <cmath>

#include "stage.h"

// Per channel: the low-pass output, the high-pass output and the high-pass input of the last
// frame (which is the low-pass output again, kept as a state of its own).
inline float gLpStateL = 0.0f, gLpStateR = 0.0f, gHpStateL = 0.0f, gHpStateR = 0.0f;
inline float gHpPrevInL = 0.0f, gHpPrevInR = 0.0f;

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
    return {Pair{gLpStateL, gLpStateR}, Pair{gHpStateL, gHpStateR}, Pair{gHpPrevInL, gHpPrevInR}};
}
inline void cuts_store(const CutsState& s) {
    gLpStateL = s.lp[0], gLpStateR = s.lp[1], gHpStateL = s.hp[0], gHpStateR = s.hp[1];
    gHpPrevInL = s.prev[0], gHpPrevInR = s.prev[1];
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
