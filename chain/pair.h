// A frame's two channels side by side, and the exact forms of the few scalar operations that
// need care. Most stages apply the same float operation to left and right, so a two-lane vector
// does both at once: the same IEEE operation per lane, the same bits, half the instructions.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#else
#include <cmath>
#endif

typedef float Pair __attribute__((vector_size(8)));

inline Pair pair_load(const float* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void pair_store(float* p, Pair v) {
    std::memcpy(p, &v, sizeof v);
}

inline uint64_t pair_bits(Pair v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// "lo > x ? lo : x" and "hi < x ? hi : x", written as the comparisons themselves: a NaN x fails
// the test and comes out, and of two zeros x comes out. That is exactly what MAXSS/MAXPS and
// MINSS/MINPS do with x as their second operand. The pair forms say so with the intrinsics (for
// an eight-byte vector the compiler would build a compare and a blend); the scalar forms are
// left to the compiler, which makes a compare and a branch of some (the AGC's clamp), and
// forcing MAXSS/MINSS there made the code around them worse. The pair is widened with MOVQ,
// whose upper lanes are zero.
inline float greater_of(float lo, float x) {
    return lo > x ? lo : x;
}
inline float less_of(float hi, float x) {
    return hi < x ? hi : x;
}
#if defined(__SSE2__)
inline __m128 pair_wide(Pair v) {
    double d;
    std::memcpy(&d, &v, sizeof d);
    return _mm_castpd_ps(_mm_set_sd(d));
}
inline Pair pair_narrow(__m128 v) {
    const double d = _mm_cvtsd_f64(_mm_castps_pd(v));
    Pair p;
    std::memcpy(&p, &d, sizeof p);
    return p;
}
inline Pair greater_of(Pair lo, Pair x) {
    return pair_narrow(_mm_max_ps(pair_wide(lo), pair_wide(x)));
}
inline Pair less_of(Pair hi, Pair x) {
    return pair_narrow(_mm_min_ps(pair_wide(hi), pair_wide(x)));
}

// A Pair in the low half of an SSE register, for a pass over many frames: a float constant of a
// step becomes one whole register (or an operand straight from memory) instead of a pair the
// compiler widens again on every frame. The high lanes start as zeros and their values are
// never used; the low lanes take the Pair's very operations. A type of its own, not the bare
// four-lane vector, which is the batch engine's lane type at four lanes.
struct PairWide {
    typedef float Lanes __attribute__((vector_size(16)));
    Lanes v;
    float operator[](int i) const { return v[i]; }
};
#define QUINDLE_WIDE_OP(op)                                                                        \
    inline PairWide operator op(PairWide a, PairWide b) {                                          \
        return {a.v op b.v};                                                                       \
    }                                                                                              \
    inline PairWide operator op(PairWide a, float b) {                                             \
        return {a.v op b};                                                                         \
    }                                                                                              \
    inline PairWide operator op(float a, PairWide b) {                                             \
        return {a op b.v};                                                                         \
    }
QUINDLE_WIDE_OP(+)
QUINDLE_WIDE_OP(-)
QUINDLE_WIDE_OP(*)
QUINDLE_WIDE_OP(/)
#undef QUINDLE_WIDE_OP
// The SSE2 forms' constants in every lane. Read through a pointer the compiler cannot see
// through (the empty asm), each is a whole register loaded once or an operand from memory;
// seeing the values, GCC builds each one again from its scalar (a load and a shuffle) on every
// frame of a loop.
struct WideConstants {
    typedef int32_t Bits __attribute__((vector_size(16)));
    Bits magnitude, sign;
    PairWide::Lanes twoPow23, floatMax, four, minusFour;
    double half __attribute__((vector_size(16)));
};
alignas(16) inline constexpr WideConstants kWideConstants = {
    {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
    {8388608.0f, 8388608.0f, 8388608.0f, 8388608.0f},
    {3.4028235e38f, 3.4028235e38f, 3.4028235e38f, 3.4028235e38f},
    {4.0f, 4.0f, 4.0f, 4.0f},
    {-4.0f, -4.0f, -4.0f, -4.0f},
    {0.5, 0.5}};
inline const WideConstants* wide_constants() {
    const WideConstants* k = &kWideConstants;
    asm("" : "+r"(k));
    return k;
}
inline __m128 mask_of(WideConstants::Bits b) {
    return reinterpret_cast<__m128>(b);
}

inline PairWide wide_of(__m128 v) {
    return {reinterpret_cast<PairWide::Lanes>(v)};
}
inline __m128 register_of(PairWide x) {
    return reinterpret_cast<__m128>(x.v);
}
inline PairWide widen(Pair v) {
    return wide_of(pair_wide(v));
}
inline Pair narrow(PairWide x) {
    return pair_narrow(register_of(x));
}
inline PairWide magnitude(PairWide x) {
    return wide_of(_mm_and_ps(register_of(x), mask_of(wide_constants()->magnitude)));
}
inline PairWide clamp_lo_first(PairWide x, float lo, float hi) {
    return wide_of(_mm_min_ps(_mm_set1_ps(hi), _mm_max_ps(_mm_set1_ps(lo), register_of(x))));
}
// The output limit, clamp_lo_first(x, -4.0f, 4.0f), with its bounds from memory.
inline PairWide limit_of(PairWide x) {
    const WideConstants* k = wide_constants();
    const __m128 lo = reinterpret_cast<__m128>(k->minusFour);
    const __m128 hi = reinterpret_cast<__m128>(k->four);
    return wide_of(_mm_min_ps(hi, _mm_max_ps(lo, register_of(x))));
}
#else
inline Pair greater_of(Pair lo, Pair x) {
    return lo > x ? lo : x;
}
inline Pair less_of(Pair hi, Pair x) {
    return hi < x ? hi : x;
}
#endif

// "If lo > x then lo, otherwise if x > hi then hi, otherwise x", for lo <= hi: the two tests
// exclude each other, so it is a max then a min.
inline float clamp_lo_first(float x, float lo, float hi) {
    return less_of(hi, greater_of(lo, x));
}
inline Pair clamp_lo_first(Pair x, float lo, float hi) {
    return less_of(Pair{hi, hi}, greater_of(Pair{lo, lo}, x));
}
inline Pair clamp_lo_first(Pair x, Pair lo, Pair hi) {
    return less_of(hi, greater_of(lo, x));
}

// std::round of both lanes (halves away from zero), bit for bit for every float, without a call
// or a data-dependent branch; an exhaustive test holds it to std::round. Below 2^23, |x| + 0.5
// is exact in double, so truncating it rounds halves up; larger values are whole already, and
// a NaN comes back quieted as from std::round.
#if defined(__SSE2__)
// The low two lanes of v; the high ones come out of no use.
inline __m128 round_low_lanes(__m128 v) {
    const WideConstants* k = wide_constants();
    const __m128 a = _mm_and_ps(v, mask_of(k->magnitude));
    const __m128 small = _mm_cmplt_ps(a, reinterpret_cast<__m128>(k->twoPow23));
    const __m128d halfUp =
        _mm_add_pd(_mm_cvtps_pd(_mm_and_ps(a, small)), reinterpret_cast<__m128d>(k->half));
    const __m128 r = _mm_cvtepi32_ps(_mm_cvttpd_epi32(halfUp));
    __m128 out = _mm_or_ps(r, _mm_and_ps(v, mask_of(k->sign)));
    if ((_mm_movemask_ps(small) & 3) != 3) { // a lane is whole already, infinite or NaN
        const __m128 finite = _mm_cmple_ps(a, reinterpret_cast<__m128>(k->floatMax));
        const __m128 whole =
            _mm_or_ps(_mm_and_ps(finite, v), _mm_andnot_ps(finite, _mm_add_ps(v, v)));
        out = _mm_or_ps(_mm_and_ps(small, out), _mm_andnot_ps(small, whole));
    }
    return out;
}
inline Pair pair_round(Pair x) {
    return pair_narrow(round_low_lanes(pair_wide(x)));
}
inline PairWide pair_round(PairWide x) {
    return wide_of(round_low_lanes(register_of(x)));
}
#else
inline Pair pair_round(Pair x) {
    return Pair{std::round(x[0]), std::round(x[1])};
}
#endif
