// What every stage unit uses: the two-lane pair, the block's parameter snapshot and rate, and
// the small rules for intervals, event lengths and guarded angles that several stages share.
#pragma once

#include <cstdint>

#include "lanes.h"
#include "pair.h"
#include "params_index.h"

// The 29 parameter values read once at the start of a block.
struct Snapshot {
    float p[ParamCount];
    float operator[](ParamIndex i) const { return p[i]; }
};

// Values a block's stages share: the rate as float and the upper frequency guard.
struct Rate {
    float sr;
    float guard; // 0.49 * sr
};

// An interval or length in frames from a positive float count; saturates where an extreme
// (but accepted) sample rate would push it past the int32 range.
inline int32_t frames_i32(float x) {
    return x < 2147483648.0f ? static_cast<int32_t>(x) : INT32_MAX;
}

// Check interval of an event stage: sr / rate frames, at least one.
inline int32_t check_interval(float sr, float rate) {
    float q = sr / rate;
    if (!(q > 1.0f)) q = 1.0f;
    return frames_i32(q);
}

// Frames of an event of `ms` milliseconds, at least one and at most `most`.
inline int32_t event_length(float ms, float sr, float most) {
    const float x = (ms * 0.001f) * sr;
    if (1.0f > x) return 1;
    return frames_i32(x > most ? most : x);
}

// Guarded angle numerator 2*pi*f: `low` below the floor frequency, the guard above 0.49 * sr.
inline float guarded_numerator(float f, float floorHz, float low, float guard) {
    if (floorHz > f) return low;
    if (f <= guard) return 6.2831855f * f;
    return 6.2831855f * guard;
}
