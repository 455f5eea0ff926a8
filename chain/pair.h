// A frame's two channels side by side. Most stages apply the same float operation to left and
// right, so a two-lane vector does both at once: the same IEEE operation per lane, the same bits,
// half the instructions and half the registers.
#pragma once

#include <cstdint>
#include <cstring>

typedef float Pair __attribute__((vector_size(8)));
typedef int32_t PairI __attribute__((vector_size(8)));
typedef double PairD __attribute__((vector_size(16)));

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

inline Pair pair_abs(Pair v) {
    return reinterpret_cast<Pair>(reinterpret_cast<PairI>(v) & 0x7FFFFFFF);
}

// Per-lane "lo > x ? lo : x" and "hi < x ? hi : x": in these operand orders a NaN x fails the
// test and comes out, exactly as the scalar comparison does (one MAXPS or MINPS on SSE).
inline Pair greater_of(Pair lo, Pair x) {
    return lo > x ? lo : x;
}
inline Pair less_of(Pair hi, Pair x) {
    return hi < x ? hi : x;
}

// "If lo > x then lo, otherwise if x > hi then hi, otherwise x", for lo <= hi: the two tests
// exclude each other, so it is a max then a min.
inline Pair clamp_lo_first(Pair x, float lo, float hi) {
    return less_of(Pair{hi, hi}, greater_of(Pair{lo, lo}, x));
}
