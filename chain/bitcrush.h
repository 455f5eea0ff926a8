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
// (an exhaustive test proves it), for both lanes at once and without a data-dependent branch:
// below 2^23, |x| + 0.5 is exact in double, so truncating it rounds halves up. Larger values
// are whole already (a NaN comes back quieted, as from std::round).
inline Pair round_half_away(Pair x) {
    const Pair a = pair_abs(x);
    const PairI small = a < 8388608.0f;
    const Pair safe = small ? a : Pair{0.0f, 0.0f}; // keeps the conversion in range
    const PairD halfUp = __builtin_convertvector(safe, PairD) + 0.5;
    const Pair r = __builtin_convertvector(__builtin_convertvector(halfUp, PairI), Pair);
    const PairI sign = reinterpret_cast<PairI>(x) & static_cast<int32_t>(0x80000000u);
    const Pair rounded = reinterpret_cast<Pair>(reinterpret_cast<PairI>(r) | sign);
    const Pair whole = a <= 3.4028235e38f ? x : x + x;
    return small ? rounded : whole;
}

inline void crush_step(const CrushBlock& k, Pair& x) {
    if (!k.on) return;
    const Pair q = round_half_away(x * k.steps);
    x = k.exact ? q * k.inv : q / k.steps;
}
