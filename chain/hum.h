// Mains hum: a fundamental and its second harmonic at 0.35, the same value on both channels.
#pragma once

#include "sine_lanes.h"
#include "sine_pair.h"
#include "stage.h"

inline float gHumPhase = 0.0f; // in cycles, [0, 1)

struct HumBlock {
    float inc, amount; // phase increment in cycles per frame
};

struct HumState {
    float phase;
};

inline void hum_reset() {
    gHumPhase = 0.0f;
}
inline HumState hum_load() {
    return {gHumPhase};
}
inline void hum_store(const HumState& s) {
    gHumPhase = s.phase;
}
template <class Visit> void hum_statics(Visit&& v) {
    v("gHumPhase", gHumPhase);
}

inline HumBlock hum_prepare(const Snapshot& p, const Rate& rt) {
    return {p[HumFrequency] / rt.sr, p[HumAmount]};
}

// The frame's hum value. It depends on nothing but the phase, so the driver forms it ahead of
// the chain, away from the loop that keeps the signal state in registers. The phase advances
// before use and runs whatever the amount, so a faded-in hum is in step.
// The two angles' sines: both at once for one instance (sine_pair.h), every lane for many.
inline void hum_sines(float a1, float a2, float& s1, float& s2) {
    const Pair s12 = sine_pair(Pair{a1, a2});
    s1 = s12[0], s2 = s12[1];
}
template <class V> inline void hum_sines(V a1, V a2, V& s1, V& s2) {
    s1 = sine_lanes(a1), s2 = sine_lanes(a2);
}

template <class K, class S> inline auto hum_next(const K& k, S& s) {
    s.phase = s.phase + k.inc;
    s.phase = choose(
        s.phase < 1.0f, [&] { return s.phase; }, [&] { return s.phase - 1.0f; });
    decltype(s.phase) s1, s2;
    hum_sines((s.phase + s.phase) * 3.1415927f, (4.0f * s.phase) * 3.1415927f, s1, s2);
    return ((s2 * 0.35f + s1) * k.amount) * 0.12f;
}
#if defined(__SSE2__)
// One instance: both angles formed in one register and passed to the sines as it is, where the
// Pair form would load two eight-byte constants and clear the upper lanes on every frame.
// phase * 2 is phase + phase exactly.
inline float hum_next(const HumBlock& k, HumState& s) {
    s.phase = s.phase + k.inc;
    s.phase = s.phase < 1.0f ? s.phase : s.phase - 1.0f;
    const __m128 angles =
        _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(s.phase), _mm_setr_ps(2.0f, 4.0f, 2.0f, 4.0f)),
                   _mm_set1_ps(3.1415927f));
    const __m128 s12 = sine_detail::sine_wide_sse2(angles);
    // In lane 0: s2 * 0.35 + s1, then the amount and 0.12. PSHUFD leaves s12 in place, where
    // SHUFPS would need a copy of it first.
    const __m128 s2 =
        _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(s12), _MM_SHUFFLE(1, 1, 1, 1)));
    const __m128 sum = _mm_add_ss(_mm_mul_ss(s2, _mm_set_ss(0.35f)), s12);
    return _mm_cvtss_f32(_mm_mul_ss(_mm_mul_ss(sum, _mm_set_ss(k.amount)), _mm_set_ss(0.12f)));
}
#endif

template <class V, class X> inline void hum_step(V hum, X& x) {
    x = x + hum;
}
