// Bitcrush: each sample rounded to the nearest multiple of 1 / 2^bits; off from 15.9 bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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
#if defined(__SSE2__)
inline Pair round_half_away(Pair x) {
    double bits;
    std::memcpy(&bits, &x, sizeof bits);
    const __m128 v = _mm_castpd_ps(_mm_set_sd(bits));
    const __m128 a = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    const __m128 small = _mm_cmplt_ps(a, _mm_set1_ps(8388608.0f));
    const __m128d halfUp = _mm_add_pd(_mm_cvtps_pd(_mm_and_ps(a, small)), _mm_set1_pd(0.5));
    const __m128 r = _mm_cvtepi32_ps(_mm_cvttpd_epi32(halfUp));
    __m128 out = _mm_or_ps(r, _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN))));
    if ((_mm_movemask_ps(small) & 3) != 3) { // a lane is whole already, infinite or NaN
        const __m128 finite = _mm_cmple_ps(a, _mm_set1_ps(3.4028235e38f));
        const __m128 whole =
            _mm_or_ps(_mm_and_ps(finite, v), _mm_andnot_ps(finite, _mm_add_ps(v, v)));
        out = _mm_or_ps(_mm_and_ps(small, out), _mm_andnot_ps(small, whole));
    }
    bits = _mm_cvtsd_f64(_mm_castps_pd(out));
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}
#else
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
#endif

inline void crush_step(const CrushBlock& k, Pair& x) {
    if (!k.on) return;
    const Pair q = round_half_away(x * k.steps);
    x = k.exact ? q * k.inv : q / k.steps;
}
