// Bitcrush: each sample rounded to the nearest multiple of 1 / 2^bits; off from 15.9 bits.
#pragma once

#include <cmath>

struct CrushBlock {
    bool on;
    float steps; // 2^bits, bits at least 1
};

inline CrushBlock crush_prepare(const Snapshot& p) {
    const float bits = p[BitcrushBits];
    return {bits < 15.9f, std::pow(2.0f, bits > 1.0f ? bits : 1.0f)};
}

inline void crush_step(const CrushBlock& k, float& l, float& r) {
    if (!k.on) return;
    l = std::round(l * k.steps) / k.steps;
    r = std::round(r * k.steps) / k.steps;
}
