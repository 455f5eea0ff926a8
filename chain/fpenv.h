// The chain's arithmetic is plain IEEE float: round to nearest, subnormals kept. Hosts often
// run their audio thread with flush-to-zero or another mode, so each block runs in the default
// mode (all exceptions masked) and hands the caller's mode back on return.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>

inline uint64_t fpenv_enter() {
    const uint32_t saved = _mm_getcsr();
    _mm_setcsr(0x1F80u); // masks set, round to nearest, no FTZ/DAZ, flags clear
    return saved;
}
inline void fpenv_leave(uint64_t saved) {
    _mm_setcsr(static_cast<uint32_t>(saved));
}

#elif defined(__aarch64__)

inline uint64_t fpenv_enter() {
    uint64_t saved;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved));
    // Clear rounding mode (23:22), FZ (24), FZ16 (19) and the trap enables (15, 12:8).
    const uint64_t plain = saved & ~((3ull << 22) | (1ull << 24) | (1ull << 19) | 0x9F00ull);
    __asm__ __volatile__("msr fpcr, %0" : : "r"(plain));
    return saved;
}
inline void fpenv_leave(uint64_t saved) {
    __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
}

#else
// WebAssembly always rounds to nearest and keeps subnormals, with no traps: nothing to set.
// Other targets land here too and keep the caller's mode.

inline uint64_t fpenv_enter() {
    return 0;
}
inline void fpenv_leave(uint64_t) {}

#endif
