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

// In digital silence the honk and the cuts run down into subnormal numbers and stay there, the
// honk in a rounding cycle, the cuts parked. With a zero input and every value within 2^20 steps
// of zero, both run on whole steps (tiny.h), the hum is added in double, and the bits are the
// float formulas' own. No result of the path is ever -0.0 (each sum takes a +0.0 or a value
// that cannot round to zero: the high-pass coefficient is above 0.5), so steps stand for zeros.
inline bool front_on_steps(const HonkState& h, const CutsState& c) {
    return on_steps(pair_bits(h.y1) | pair_bits(h.y2) | pair_bits(c.lp) | pair_bits(c.hp) |
                    pair_bits(c.prev));
}

// Honk, cuts and hum for a frame whose shaped input is +0.0 in both lanes.
inline void front_silent_step(const HonkBlock& hk, const CutsBlock& ck, HonkState& h, CutsState& c,
                              float hum, Pair& x) {
    Pair y, lp, hp, out;
    for (int lane = 0; lane < 2; ++lane) {
        // y = (b * 0 + a1 * y1) + a2 * y2, h = (1 - amount) * 0 + (amount * y) * 0.35
        const int32_t ys = nearest_steps(static_cast<double>(hk.a1) * steps_of(h.y1[lane])) +
                           nearest_steps(static_cast<double>(hk.a2) * steps_of(h.y2[lane]));
        const int32_t hs = nearest_steps(
            0.35f * static_cast<double>(nearest_steps(static_cast<double>(hk.amount) * ys)));
        // lp = (lp - h) * aLp + h, hp = ((hp + lp) - prev) * aHp
        const int32_t ls =
            nearest_steps(static_cast<double>(ck.aLp) * (steps_of(c.lp[lane]) - hs)) + hs;
        const int32_t ps = nearest_steps(static_cast<double>(ck.aHp) *
                                         ((steps_of(c.hp[lane]) + ls) - steps_of(c.prev[lane])));
        y[lane] = float_of_steps(ys);
        lp[lane] = float_of_steps(ls);
        hp[lane] = float_of_steps(ps);
        out[lane] = static_cast<float>(ps * 0x1p-149 + static_cast<double>(hum));
    }
    h.y2 = h.y1;
    h.y1 = y;
    c.lp = lp;
    c.hp = hp;
    c.prev = lp;
    x = out;
}
