// Mono collapse, dry/wet mix and output gain.
#pragma once

struct MixBlock {
    float mono, wide; // wide = 1 - mono
    float mix, dry;   // dry = 1 - mix
    float gain;
};

inline MixBlock mix_prepare(const Snapshot& p) {
    return {p[MonoCollapse], 1.0f - p[MonoCollapse], p[Mix], 1.0f - p[Mix], p[OutputGain]};
}

inline void mix_step(const MixBlock& k, float dL, float dR, float& l, float& r) {
    const float mid = (0.5f * (l + r)) * k.mono;
    const float wL = (k.wide * l) + mid;
    const float wR = mid + (r * k.wide);
    l = ((dL * k.dry) + (wL * k.mix)) * k.gain;
    r = ((wR * k.mix) + (dR * k.dry)) * k.gain;
}
