// High cut then low cut: a one-pole low-pass, then a leaky differentiator on its output.
#pragma once

#include <cmath>

struct CutsBlock {
    float aLp, aHp;
};

struct CutsState {
    float lpL, lpR, hpL, hpR, prevL, prevR;
};

inline CutsBlock cuts_prepare(const Snapshot& p, const Rate& rt) {
    // The guard frequencies sit below the parameter ranges; they only protect the exponent.
    const float nLp = -guarded_numerator(p[HighCutoff], 20.0f, 125.66371f, rt.guard);
    const float nHp = -guarded_numerator(p[LowCutoff], 5.0f, 31.415928f, rt.guard);
    return {std::exp(nLp / rt.sr), std::exp(nHp / rt.sr)};
}

inline CutsState cuts_load() {
    return {gLpStateL, gLpStateR, gHpStateL, gHpStateR, gHpPrevInL, gHpPrevInR};
}
inline void cuts_store(const CutsState& s) {
    gLpStateL = s.lpL, gLpStateR = s.lpR, gHpStateL = s.hpL, gHpStateR = s.hpR;
    gHpPrevInL = s.prevL, gHpPrevInR = s.prevR;
}

inline float cuts_channel(const CutsBlock& k, float h, float& lp, float& hp, float& prev) {
    lp = (lp - h) * k.aLp + h;
    hp = ((hp + lp) - prev) * k.aHp;
    prev = lp;
    return hp;
}

inline void cuts_step(const CutsBlock& k, CutsState& s, float& l, float& r) {
    l = cuts_channel(k, l, s.lpL, s.hpL, s.prevL);
    r = cuts_channel(k, r, s.lpR, s.hpR, s.prevR);
}
