// Mains hum: a fundamental and its second harmonic at 0.35, the same value on both channels.
#pragma once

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
inline float hum_next(const HumBlock& k, HumState& s) {
    s.phase = s.phase + k.inc;
    if (!(s.phase < 1.0f)) s.phase = s.phase - 1.0f;
    // sine_f of both angles, two at once (sine_pair.h).
    const Pair s12 =
        sine_pair(Pair{(s.phase + s.phase) * 3.1415927f, (4.0f * s.phase) * 3.1415927f});
    const float s1 = s12[0], s2 = s12[1];
    return ((s2 * 0.35f + s1) * k.amount) * 0.12f;
}

template <class V, class X> inline void hum_step(V hum, X& x) {
    x = x + hum;
}
