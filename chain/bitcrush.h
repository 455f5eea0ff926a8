// Bitcrush: each sample rounded to the nearest multiple of 1 / 2^bits; off from 15.9 bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

struct CrushBlock {
    bool on;
    float steps; // 2^bits, bits at least 1
    // For whole bits steps is a power of two: dividing by it and multiplying by its (exact)
    // reciprocal round the same real number, so the cheaper product gives the same bits.
    bool exact;
    float inv;
};

inline CrushBlock crush_prepare(const Snapshot& p) {
    const float bits = p[BitcrushBits];
    CrushBlock k;
    k.on = bits < 15.9f;
    k.steps = std::pow(2.0f, bits > 1.0f ? bits : 1.0f);
    uint32_t b;
    std::memcpy(&b, &k.steps, 4);
    k.exact = (b & 0x7FFFFFu) == 0 && k.steps < 1e30f;
    k.inv = 1.0f / k.steps;
    return k;
}

// Rounding to nearest with halves away from zero, bit-identical to std::round for every float
// (an exhaustive test proves it), without the library call and without a data-dependent
// branch: below 2^23, |x| + 0.5 is exact in double, so truncating it rounds halves up.
inline float round_half_away(float x) {
    const float a = std::fabs(x);
    if (!(a < 8388608.0f)) return a <= 3.4028235e38f ? x : x + x; // whole already; NaN quieted
    const float r = static_cast<float>(static_cast<int32_t>(static_cast<double>(a) + 0.5));
    return std::copysign(r, x);
}

inline float crush_channel(const CrushBlock& k, float h) {
    const float q = round_half_away(h * k.steps);
    return k.exact ? q * k.inv : q / k.steps;
}

inline void crush_step(const CrushBlock& k, float& l, float& r) {
    if (!k.on) return;
    l = crush_channel(k, l);
    r = crush_channel(k, r);
}
