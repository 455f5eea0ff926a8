// Bitcrush: each sample rounded to the nearest multiple of 1 / 2^bits; off from 15.9 bits.
#pragma once

#include <cmath>
#include <cstring>

#include "stage.h"

struct BitcrushBlock {
    bool on;
    float steps; // 2^bits, bits at least 1
    // For whole bits steps is a power of two: dividing by it and multiplying by its (exact)
    // reciprocal round the same real number, so the cheaper product gives the same bits.
    bool exact;
    float inv;
};

inline BitcrushBlock bitcrush_prepare(const Snapshot& p) {
    const float bits = p[BitcrushBits];
    BitcrushBlock k;
    k.on = bits < 15.9f;
    k.steps = std::pow(2.0f, bits > 1.0f ? bits : 1.0f);
    uint32_t b;
    std::memcpy(&b, &k.steps, 4);
    k.exact = (b & 0x7FFFFFu) == 0 && k.steps < 1e30f;
    k.inv = 1.0f / k.steps;
    return k;
}

// roundf(h * steps) / steps, per lane.
template <class K, class X> inline void bitcrush_step(const K& k, X& x) {
    if (!any_lane(k.on)) return;
    const X q = pair_round(x * k.steps);
    const X crushed = choose(
        k.exact, [&] { return q * k.inv; }, [&] { return q / k.steps; });
    x = choose(
        k.on, [&] { return crushed; }, [&] { return x; });
}
