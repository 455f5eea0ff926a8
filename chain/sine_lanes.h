// sine_f of every lane of a W-lane vector, for the multi-clip engine's hum: the operations of
// sine_pair (the fast split and the two polynomials, in double) in each lane, the quadrant's
// choice and sign by masks. A vector with a lane that needs the large split, an infinity or a
// NaN takes sine_f lane by lane.
#pragma once

#include <cstdint>

#include "lanes.h"
#include "sine.h"

template <class V> inline V sine_lanes(V x) {
    using namespace sine_detail;
    constexpr int W = sizeof(V) / sizeof(float);
    using I = typename LaneTypes<W>::Mask;
    using D = typename LaneTypes<W>::Doubles;
    const I a = reinterpret_cast<I>(x) & 0x7FFFFFFF;
    if (any_lane(a > static_cast<int32_t>(kFastBits) - 1)) {
        V out;
        for (int i = 0; i < W; ++i) out[i] = sine_f(x[i]);
        return out;
    }
    // Filled in place: a function returning a vector wider than the build's registers would
    // change the calling convention.
    auto fill = [](D& d, double c) {
        for (int i = 0; i < W; ++i) d[i] = c;
    };
    Coefficients<D> poly;
    fill(poly.s1, kS1), fill(poly.s2, kS2), fill(poly.s3, kS3), fill(poly.c0, kC0);
    fill(poly.c1, kC1), fill(poly.c2, kC2), fill(poly.c3, kC3), fill(poly.c4, kC4);
    // split_fast in every lane: truncate, add half a quadrant, shift.
    const D xd = __builtin_convertvector(x, D);
    const D scaled = xd * kTwoOverPi24;
    const I q = __builtin_convertvector(scaled, I);
    const I n = (q + 0x800000) >> 24;
    const D nd = __builtin_convertvector(n, D);
    const D r = xd - nd * kHalfPi;
    const D r2 = r * r;
    const D s = sin_poly<D>(r, r2, poly);
    const D c = cos_poly<D>(r2, poly);
    // Odd quadrants take the cosine; quadrants 2 and 3 (mod 4) negate; tiny lanes are x.
    // Narrowed first, then chosen: narrowing picks no operand, and a float select takes the
    // 32-bit mask as it stands.
    const I odd = (n & 1) == 1;
    const V f = odd ? __builtin_convertvector(c, V) : __builtin_convertvector(s, V);
    const I sign = (n & 2) << 30;
    const V signed_f = reinterpret_cast<V>(reinterpret_cast<I>(f) ^ sign);
    return a < static_cast<int32_t>(kTinyBits) ? x : signed_f;
}
