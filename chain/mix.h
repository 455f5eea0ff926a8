// Mono collapse, dry/wet mix and output gain.
#pragma once

#include "stage.h"

struct MixBlock {
    float mono, wide; // wide = 1 - mono
    float mix, dry;   // dry = 1 - mix
    float gain;
};

inline MixBlock mix_prepare(const Snapshot& p) {
    return {p[MonoCollapse], 1.0f - p[MonoCollapse], p[Mix], 1.0f - p[Mix], p[OutputGain]};
}

// Lane for lane this is wL = (wide * gL) + mid and oL = ((dL * dry) + (wL * mix)) * gain; the
// right channel's sums are written the other way round, and a two-term float sum is the same
// either way round.
template <class K, class X> inline void mix_step(const K& k, X dry, X& x) {
    const auto mid = (0.5f * (x[0] + x[1])) * k.mono;
    const X w = (k.wide * x) + mid;
    x = ((dry * k.dry) + (w * k.mix)) * k.gain;
}
