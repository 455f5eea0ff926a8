// sine_f of two floats at once, for the hum's two sines a frame: the same double operations in
// the two lanes of an SSE2 register, the quadrant's choice of polynomial and its sign taken by
// masks instead of branches. Bit for bit sine_f for every input; a test holds it to sine_f over
// every float.
#pragma once

#include "pair.h"
#include "sine.h"

#if defined(__SSE2__)
#include <immintrin.h>

namespace sine_detail {

// Every constant of the pair form in both lanes. Read through a pointer the compiler cannot see
// through (the empty asm), each is an operand straight from memory; seeing the values, GCC
// rebuilds every one from its scalar with two instructions per frame in the hum's loop.
typedef double DoublePair __attribute__((vector_size(16))); // __m128d without may_alias
struct PairConstants {
    Coefficients<DoublePair> poly;
    DoublePair twoOverPi24, halfPi;
};
constexpr DoublePair both(double c) {
    return DoublePair{c, c};
}
alignas(16) inline constexpr PairConstants kPairConstants = {
    {both(kS1), both(kS2), both(kS3), both(kC0), both(kC1), both(kC2), both(kC3), both(kC4)},
    both(kTwoOverPi24),
    both(kHalfPi)};

// For |x| < 120 in every lane the fast split serves; a lane that needs the large split, an
// infinity or a NaN (never the hum's) sends the pair to the scalar function.
// The two angles in lanes 0 and 1 of a register; lanes 2 and 3 may hold anything and come out as
// anything.
inline __m128 sine_wide_sse2(__m128 xf) {
    const __m128i a = _mm_and_si128(_mm_castps_si128(xf), _mm_set1_epi32(0x7FFFFFFF));
    const __m128i slow = _mm_cmpgt_epi32(a, _mm_set1_epi32(static_cast<int>(kFastBits) - 1));
    if (__builtin_expect(_mm_movemask_ps(_mm_castsi128_ps(slow)) & 3, 0))
        return _mm_setr_ps(sine_f(_mm_cvtss_f32(xf)),
                           sine_f(_mm_cvtss_f32(_mm_shuffle_ps(xf, xf, _MM_SHUFFLE(1, 1, 1, 1)))),
                           0.0f, 0.0f);

    const PairConstants* k = &kPairConstants;
    asm("" : "+r"(k));

    // split_fast in both lanes: truncate, add half a quadrant, shift.
    const __m128d xd = _mm_cvtps_pd(xf);
    const __m128i q = _mm_cvttpd_epi32(_mm_mul_pd(xd, k->twoOverPi24));
    const __m128i n = _mm_srai_epi32(_mm_add_epi32(q, _mm_set1_epi32(0x800000)), 24);
    const __m128d r = _mm_sub_pd(xd, _mm_mul_pd(_mm_cvtepi32_pd(n), k->halfPi));
    const __m128d r2 = _mm_mul_pd(r, r);
    const __m128d s = sin_poly<DoublePair>(r, r2, k->poly);
    const __m128d c = cos_poly<DoublePair>(r2, k->poly);

    // Odd quadrants take the cosine; quadrants 2 and 3 (mod 4) negate; tiny lanes are x.
    const __m128i one = _mm_set1_epi32(1);
    const __m128i odd32 = _mm_cmpeq_epi32(_mm_and_si128(n, one), one);
    const __m128d odd = _mm_castsi128_pd(_mm_shuffle_epi32(odd32, _MM_SHUFFLE(1, 1, 0, 0)));
    const __m128d v = _mm_or_pd(_mm_and_pd(odd, c), _mm_andnot_pd(odd, s));
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(n, _mm_set1_epi32(2)), 30);
    const __m128 f = _mm_xor_ps(_mm_cvtpd_ps(v), _mm_castsi128_ps(sign));
    const __m128 tiny =
        _mm_castsi128_ps(_mm_cmplt_epi32(a, _mm_set1_epi32(static_cast<int>(kTinyBits))));
    return _mm_or_ps(_mm_and_ps(tiny, xf), _mm_andnot_ps(tiny, f));
}

inline Pair sine_pair_sse2(Pair x) {
    double packed;
    std::memcpy(&packed, &x, sizeof packed);
    packed = _mm_cvtsd_f64(_mm_castps_pd(sine_wide_sse2(_mm_castpd_ps(_mm_set_sd(packed)))));
    std::memcpy(&x, &packed, sizeof packed);
    return x;
}

} // namespace sine_detail

inline Pair sine_pair(Pair x) {
    return sine_detail::sine_pair_sse2(x);
}
#else
inline Pair sine_pair(Pair x) {
    return Pair{sine_f(x[0]), sine_f(x[1])};
}
#endif
