// Pops: a low resonator per channel, struck at random checks (the right at 0.85 of the left)
// and added after the connection gain, so dropouts do not silence them.
#pragma once

#include <cmath>

struct PopBlock {
    int32_t interval;
    float amount; // chance per check
    float sL, sR; // excitations: sin(w) and 0.85 * sin(w)
    float c;      // 1.99 * cos(w); poles at radius 0.995
};

struct PopState {
    int32_t counter;
    float y1L, y2L, y1R, y2R;
};

inline PopBlock pop_prepare(const Snapshot& p, const Rate& rt) {
    const float rate = p[PopRate];
    PopBlock k;
    k.interval = check_interval(rt.sr, rate > 0.05f ? rate : 0.05f);
    k.amount = p[PopAmount];
    const float w = guarded_numerator(p[PopBoomFreq], 20.0f, 125.66371f, rt.guard) / rt.sr;
    float s, c;
    sincosf(w, &s, &c);
    k.sL = s;
    k.sR = 0.85f * s;
    k.c = c * 1.99f;
    return k;
}

// gPopArmed is set and consumed within one frame, so it is false between blocks.
inline PopState pop_load() {
    return {gPopCheckCounter, gPopY1L, gPopY2L, gPopY1R, gPopY2R};
}
inline void pop_store(const PopState& s) {
    gPopArmed = false;
    gPopCheckCounter = s.counter;
    gPopY1L = s.y1L, gPopY2L = s.y2L, gPopY1R = s.y1R, gPopY2R = s.y2R;
}

inline float pop_channel(float c, float e, float in, float& y1, float& y2) {
    const float y = ((c * y1) + e) + (-0.990025f * y2);
    y2 = y1;
    y1 = y;
    return (0.9f * y) + in;
}

// Draw 6 on every check, whether or not a pop still rings.
inline void pop_step(const PopBlock& k, PopState& s, uint32_t& rng, float& l, float& r) {
    bool armed = false;
    if (--s.counter < 1) {
        s.counter = k.interval;
        armed = rng_uniform(rng) < k.amount;
    }
    // An unstruck frame adds a real +0.0: it turns a -0.0 product into +0.0.
    l = pop_channel(k.c, armed ? k.sL : 0.0f, l, s.y1L, s.y2L);
    r = pop_channel(k.c, armed ? k.sR : 0.0f, r, s.y1R, s.y2R);
}
