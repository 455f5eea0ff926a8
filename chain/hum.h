// Mains hum: a fundamental and its second harmonic at 0.35, the same value on both channels.
#pragma once

#include <cmath>

struct HumBlock {
    float inc, amount; // phase increment in cycles per frame
};

inline HumBlock hum_prepare(const Snapshot& p, const Rate& rt) {
    return {p[HumFrequency] / rt.sr, p[HumAmount]};
}

// The hum depends on nothing but its phase, so the driver forms it for a run of frames ahead
// of the chain: the two sine calls then stay out of the loop that keeps the state in registers.
// The phase advances before use and runs whatever the amount, so a faded-in hum is in step.
inline float hum_next(const HumBlock& k, float& phase) {
    phase = phase + k.inc;
    if (!(phase < 1.0f)) phase = phase - 1.0f;
    const float s1 = std::sin((phase + phase) * 3.1415927f);
    const float s2 = std::sin((4.0f * phase) * 3.1415927f);
    return ((s2 * 0.35f + s1) * k.amount) * 0.12f;
}

inline void hum_step(float hum, Pair& x) {
    x = x + hum;
}
