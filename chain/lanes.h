// The lane types a stage's step is written over. One instance runs a frame as a Pair (left and
// right in two lanes) with float per-block values; the batch engine runs W clips at once as a
// Frame of two W-lane vectors (every clip's left, every clip's right) with a vector of each
// per-block value. A step reads the same on both: the same float operation on the same operands,
// lane for lane, so each clip's bits are its own instance's bits. The helpers below are what the
// two forms do differently: a choice is a branch on a bool or a select on a lane mask.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "pair.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// W lanes of float, and their mask (all ones where a comparison holds).
template <int W> struct LaneTypes {
    typedef float Vec __attribute__((vector_size(4 * W)));
    typedef int32_t Mask __attribute__((vector_size(4 * W)));
    typedef uint32_t Bits __attribute__((vector_size(4 * W))); // the noise states
    typedef double Doubles __attribute__((vector_size(8 * W)));
};

template <class T> struct is_lane_vector : std::false_type {};
template <class V> struct Frame;
template <class T> struct is_frame : std::false_type {};
template <class V> struct is_frame<Frame<V>> : std::true_type {};

// Every clip's left and right: x[0] is the left lanes, x[1] the right, as in a Pair.
template <class V> struct Frame {
    V l, r;
    V operator[](int i) const { return i == 0 ? l : r; }
};

// A float in every lane (a copy, so -0.0 stays -0.0).
template <class V> inline V splat(float f) {
    V v;
    for (int i = 0; i < static_cast<int>(sizeof(V) / sizeof(float)); ++i) v[i] = f;
    return v;
}
// A value of the kind of `like`: the float itself for a float, in every lane for a vector.
inline float like(float, float f) {
    return f;
}
template <class V> inline V like(V, float f) requires(!std::is_same_v<V, float>) {
    return splat<V>(f);
}

// An int32 as float, lane for lane (exact below 2^24, as every draw is).
inline float float_of(int32_t k) {
    return static_cast<float>(k);
}
template <class I> inline auto float_of(I k) requires(!std::is_same_v<I, int32_t>) {
    typedef float V __attribute__((vector_size(sizeof(I))));
    return __builtin_convertvector(k, V);
}

// |x|: fabs for a float, the sign bit cleared in every lane for a vector (what fabs does).
inline float magnitude(float x) {
    return std::fabs(x);
}
template <class V> inline V magnitude(V x) requires(!std::is_same_v<V, float>) {
    typedef int32_t I __attribute__((vector_size(sizeof(V))));
    return reinterpret_cast<V>(reinterpret_cast<I>(x) & 0x7FFFFFFF);
}

template <class V> inline Frame<V> magnitude(Frame<V> x) {
    return {magnitude(x.l), magnitude(x.r)};
}

// c ? a : b, the operands already formed: a branch on a bool, a select per lane on a mask.
template <class T> inline T pick(bool c, T a, T b) {
    return c ? a : b;
}
template <class M, class V> inline V pick(M m, V a, V b) requires(!std::is_same_v<M, bool>) {
    if constexpr (is_frame<V>::value)
        return V{m ? a.l : b.l, m ? a.r : b.r};
    else
        return m ? a : b;
}
// c ? fa() : fb(): a bool forms only the value it picks; a mask forms both and selects.
template <class A, class B> inline auto choose(bool c, A fa, B fb) {
    return c ? fa() : fb();
}
template <class M, class A, class B>
inline auto choose(M m, A fa, B fb) requires(!std::is_same_v<M, bool>) {
    return pick(m, fa(), fb());
}
// Whether any lane holds: the bool itself, or any lane of the mask.
inline bool any_lane(bool c) {
    return c;
}
template <class M> inline bool any_lane(M m) requires(!std::is_same_v<M, bool>) {
    // One test of the register where the target has it: the lane loop stays a loop.
#if defined(__AVX512F__)
    if constexpr (sizeof(M) == 64) {
        const auto v = reinterpret_cast<__m512i>(m);
        return _mm512_test_epi32_mask(v, v) != 0;
    }
#endif
#if defined(__AVX__)
    if constexpr (sizeof(M) == 32) {
        const auto v = reinterpret_cast<__m256i>(m);
        return _mm256_testz_si256(v, v) == 0;
    }
#endif
#if defined(__SSE2__)
    if constexpr (sizeof(M) == 16) return _mm_movemask_epi8(reinterpret_cast<__m128i>(m)) != 0;
#endif
    for (int i = 0; i < static_cast<int>(sizeof(M) / sizeof(int32_t)); ++i)
        if (m[i]) return true;
    return false;
}

// The max-then-min forms of pair.h, lane for lane: "lo > x ? lo : x", "hi < x ? hi : x".
template <class V> inline V greater_of(V lo, V x) requires(!std::is_same_v<V, Pair>) {
    return lo > x ? lo : x;
}
template <class V> inline V less_of(V hi, V x) requires(!std::is_same_v<V, Pair>) {
    return hi < x ? hi : x;
}
template <class V> inline V clamp_lo_first(V x, V lo, V hi) requires(!std::is_same_v<V, Pair>) {
    return less_of(hi, greater_of(lo, x));
}
// A per-block value as lanes: a float in every lane, a vector as it is.
template <class V> inline V as_lanes(float f) {
    return splat<V>(f);
}
template <class V> inline V as_lanes(V v) requires(!std::is_same_v<V, float>) {
    return v;
}
template <class V, class L> inline Frame<V> clamp_lo_first(Frame<V> x, L lo, L hi) {
    const V vlo = as_lanes<V>(lo), vhi = as_lanes<V>(hi);
    return {clamp_lo_first(x.l, vlo, vhi), clamp_lo_first(x.r, vlo, vhi)};
}

// pair_round of every lane: the same steps as pair.h's SSE2 form (|x| + 0.5 in double,
// truncated, the sign put back; whole, infinite and NaN lanes as x, x + x), so std::round's bits.
template <class V>
inline V pair_round(V x) requires(!std::is_same_v<V, Pair> && !is_frame<V>::value) {
    constexpr int W = sizeof(V) / sizeof(float);
    using I = typename LaneTypes<W>::Mask;
    using D = typename LaneTypes<W>::Doubles;
    const I bits = reinterpret_cast<I>(x);
    const V a = reinterpret_cast<V>(bits & 0x7FFFFFFF);
    const I small = a < 8388608.0f;
    const D halfUp =
        __builtin_convertvector(reinterpret_cast<V>(reinterpret_cast<I>(a) & small), D) + 0.5;
    const I whole32 = __builtin_convertvector(halfUp, I);
    const V r = __builtin_convertvector(whole32, V);
    const V out = reinterpret_cast<V>(reinterpret_cast<I>(r) | (bits & INT32_MIN));
    const I finite = a <= 3.4028235e38f;
    const V whole = finite ? x : x + x;
    return small ? out : whole;
}
template <class V> inline Frame<V> pair_round(Frame<V> x) {
    return {pair_round(x.l), pair_round(x.r)};
}

// Frame arithmetic: the operation of each lane with the operands in the order written.
#define QUINDLE_FRAME_OP(op)                                                                       \
    template <class V> inline Frame<V> operator op(const Frame<V>& a, const Frame<V>& b) {         \
        return {a.l op b.l, a.r op b.r};                                                           \
    }                                                                                              \
    template <class V, class S>                                                                    \
    inline Frame<V> operator op(const Frame<V>& a, const S& b) requires(!is_frame<S>::value) {     \
        return {a.l op b, a.r op b};                                                               \
    }                                                                                              \
    template <class V, class S>                                                                    \
    inline Frame<V> operator op(const S& a, const Frame<V>& b) requires(!is_frame<S>::value) {     \
        return {a op b.l, a op b.r};                                                               \
    }
QUINDLE_FRAME_OP(+)
QUINDLE_FRAME_OP(-)
QUINDLE_FRAME_OP(*)
QUINDLE_FRAME_OP(/)
#undef QUINDLE_FRAME_OP
