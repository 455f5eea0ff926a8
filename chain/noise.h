// The noise source: one 32-bit xorshift (13, 17, 5) shared by every random element of the chain;
// the low 24 bits of each new state become a uniform draw.
//
// The draws of a frame, in the order the stages take them as the frame passes the chain. No draw
// depends on the signal: which draws a frame takes follows from the parameters and the stages'
// event state alone, so a frame takes 3 to 9 of them.
//
// clang-format off
//   draw  stage          taken when                                       use
//   1     self noise     always                                           left noise, bipolar
//   2     self noise     always                                           right noise, bipolar
//   3     static bursts  the check countdown expires and no burst runs    a burst if u < 0.5
//   4     static bursts  a burst runs on this frame (also one 3 started)  the static sample, bipolar
//   5     dropouts       the check countdown expires and no dropout runs  a dropout if u < amount
//   6     pops           the check countdown expires, ringing or not      a strike if u < amount
//   7     clock jitter   the delay countdown expires                      countdown 4 + trunc(40 u)
//   8     clock jitter   right after draw 7                               the new delay
//   9     gate           always                                           threshold offset, bipolar
// clang-format on
//
// "Bipolar" is (u + u) - 1, in [-1, 1).
#pragma once

#include <cstdint>

#include "lanes.h"

// The fixed seed: every tesk_mod_init restarts the same sequence from it.
inline constexpr uint32_t kNoiseSeed = 0xC001C0DEu;

inline uint32_t gRngState = kNoiseSeed;

using NoiseState = uint32_t; // the generator's whole state, in a register while a block runs

inline void noise_reset() {
    gRngState = kNoiseSeed;
}
inline NoiseState noise_load() {
    return gRngState;
}
inline void noise_store(NoiseState x) {
    gRngState = x;
}
template <class Visit> void noise_statics(Visit&& v) {
    v("gRngState", gRngState);
}

inline uint32_t rng_next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// u = k / 2^24 exactly, 0 <= u < 1; of one k, or of every lane's.
template <class K> inline auto uniform_of(K k) {
    return float_of(k) * 5.96046448e-08f;
}
inline float rng_uniform(uint32_t& x) {
    return static_cast<float>(rng_next(x) & 0xFFFFFFu) * 5.96046448e-08f;
}

// The k of a draw, for a driver that forms u later (int32: the conversion vectorises).
inline int32_t rng_draw_k(uint32_t& x) {
    return static_cast<int32_t>(rng_next(x) & 0xFFFFFFu);
}

// A draw's whole new state, for a driver that takes its k (k_of_state) later, many at a time.
inline uint32_t rng_draw_state(uint32_t& x) {
    return rng_next(x);
}
inline int32_t k_of_state(uint32_t state) {
    return static_cast<int32_t>(state & 0xFFFFFFu);
}

// Two successive draws side by side, as the self noise takes them.
inline void rng_uniform2(uint32_t& x, float& u1, float& u2) {
    const uint32_t s1 = rng_next(x);
    const uint32_t s2 = rng_next(x);
    u1 = static_cast<float>(s1 & 0xFFFFFFu) * 5.96046448e-08f;
    u2 = static_cast<float>(s2 & 0xFFFFFFu) * 5.96046448e-08f;
}

// The noise state for a host's seed (libquindle-seeded.so): 0 keeps the fixed seed; any other
// seed goes through splitmix64, whose output for neighbouring seeds is unrelated, folded to 32
// bits. xorshift must never hold 0, so that one fold takes the fixed seed too.
inline uint32_t noise_state_from_seed(uint64_t seed) {
    if (seed == 0) return kNoiseSeed;
    uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const auto state = static_cast<uint32_t>(z ^ (z >> 32));
    return state != 0 ? state : kNoiseSeed;
}
