// The noise source: a 32-bit xorshift (13, 17, 5) whose low 24 bits become a uniform draw.
// The state lives in a local for the whole block and is stored back once.
#pragma once

#include <cstdint>

inline uint32_t rng_next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// u = k / 2^24 exactly, 0 <= u < 1.
inline float rng_uniform(uint32_t& x) {
    return static_cast<float>(rng_next(x) & 0xFFFFFFu) * 5.96046448e-08f;
}

// Two successive draws side by side, as the self noise takes them.
inline void rng_uniform2(uint32_t& x, float& u1, float& u2) {
    const uint32_t s1 = rng_next(x);
    const uint32_t s2 = rng_next(x);
    u1 = static_cast<float>(s1 & 0xFFFFFFu) * 5.96046448e-08f;
    u2 = static_cast<float>(s2 & 0xFFFFFFu) * 5.96046448e-08f;
}
