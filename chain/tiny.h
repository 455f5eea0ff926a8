// Exact arithmetic on subnormal numbers without the processor's slow path. Some running values
// settle a few steps of 2^-149 from zero and stay there (a dead pop ring, a closed gate's gain,
// the honk and cuts in digital silence), and float operations on them are many times slower than on
// normal numbers. In that range every value is a whole number of steps; a product rounds to the
// nearest step (ties to even) of the exact product, which double holds, and sums of steps are
// exact. So integer steps give the very bits that float arithmetic gives, at full speed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Both lanes of a pair's bits within 2^20 steps of zero: exponent zero, high mantissa bits clear.
inline bool on_steps(uint64_t pairBits) {
    return (pairBits & 0x7FF000007FF00000ull) == 0;
}

// Both lanes zero (of either sign): zeros cost nothing in float, so they keep the float path.
inline bool all_zero(uint64_t pairBits) {
    return (pairBits & 0x7FFFFFFF7FFFFFFFull) == 0;
}

inline int32_t steps_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    const auto m = static_cast<int32_t>(b & 0x7FFFFFFFu);
    return b >> 31 ? -m : m;
}

inline float float_of_steps(int32_t n) {
    const uint32_t b = n < 0 ? 0x80000000u | static_cast<uint32_t>(-n) : static_cast<uint32_t>(n);
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Nearest whole number, ties to even (the block runs in round-to-nearest).
inline int32_t nearest_steps(double v) {
#if defined(__SSE2__)
    return _mm_cvtsd_si32(_mm_set_sd(v));
#else
    return static_cast<int32_t>(std::nearbyint(v));
#endif
}
