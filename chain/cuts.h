// High cut then low cut: a one-pole low-pass, then a leaky differentiator on its output.
#pragma once

#include <cmath>

struct CutsBlock {
    float aLp, aHp;
};

struct CutsState {
    Pair lp, hp, prev; // low-pass output, high-pass output, high-pass input of the last frame
};

inline CutsBlock cuts_prepare(const Snapshot& p, const Rate& rt) {
    // The guard frequencies sit below the parameter ranges; they only protect the exponent.
    const float nLp = -guarded_numerator(p[HighCutoff], 20.0f, 125.66371f, rt.guard);
    const float nHp = -guarded_numerator(p[LowCutoff], 5.0f, 31.415928f, rt.guard);
    return {std::exp(nLp / rt.sr), std::exp(nHp / rt.sr)};
}

inline CutsState cuts_load() {
    return {Pair{gLpStateL, gLpStateR}, Pair{gHpStateL, gHpStateR}, Pair{gHpPrevInL, gHpPrevInR}};
}
inline void cuts_store(const CutsState& s) {
    gLpStateL = s.lp[0], gLpStateR = s.lp[1], gHpStateL = s.hp[0], gHpStateR = s.hp[1];
    gHpPrevInL = s.prev[0], gHpPrevInR = s.prev[1];
}

inline void cuts_step(const CutsBlock& k, CutsState& s, Pair& x) {
    s.lp = (s.lp - x) * k.aLp + x;
    s.hp = ((s.hp + s.lp) - s.prev) * k.aHp;
    s.prev = s.lp;
    x = s.hp;
}
