// Connection dropouts: at each check a draw may start a dropout; the smoothed gain glides toward
// 0 while it runs and back toward 1 afterwards, on both channels alike.
#pragma once

#include <cstring>

#include "noise.h"
#include "stage.h"

inline bool gConnActive = false;
inline int32_t gConnFramesLeft = 0;   // frames of the running dropout after the current one
inline int32_t gConnCheckCounter = 0; // frames to the next check
inline float gConnEnv = 1.0f;         // the smoothed connection gain

struct DropoutsBlock {
    int32_t interval, length;
    float amount; // chance per check
};

struct DropoutsState {
    bool active;
    int32_t framesLeft, counter;
    float env;
};

inline void dropouts_reset() {
    gConnActive = false;
    gConnFramesLeft = gConnCheckCounter = 0;
    gConnEnv = 1.0f;
}
inline DropoutsState dropouts_load() {
    return {gConnActive, gConnFramesLeft, gConnCheckCounter, gConnEnv};
}
inline void dropouts_store(const DropoutsState& s) {
    gConnActive = s.active, gConnFramesLeft = s.framesLeft;
    gConnCheckCounter = s.counter, gConnEnv = s.env;
}
template <class Visit> void dropouts_statics(Visit&& v) {
    v("gConnActive", gConnActive), v("gConnFramesLeft", gConnFramesLeft);
    v("gConnCheckCounter", gConnCheckCounter), v("gConnEnv", gConnEnv);
}

inline DropoutsBlock dropouts_prepare(const Snapshot& p, const Rate& rt) {
    const float rate = p[ConnectionRate];
    DropoutsBlock k;
    k.interval = check_interval(rt.sr, rate > 0.1f ? rate : 0.1f);
    k.length = event_length(p[ConnectionLength], rt.sr, rt.sr + rt.sr);
    k.amount = p[ConnectionAmount];
    return k;
}

// Draw 5 when a check finds no dropout running. Returns the frame's connection gain.
inline float dropouts_next(const DropoutsBlock& k, DropoutsState& s, uint32_t& rng) {
    if (--s.counter < 1) {
        s.counter = k.interval;
        if (!s.active && rng_uniform(rng) < k.amount) {
            s.active = true;
            s.framesLeft = k.length;
        }
    }
    float target = 1.0f;
    if (s.active) {
        target = 0.0f;
        if (!(--s.framesLeft > 0)) s.active = false;
    }
    s.env = ((target - s.env) * 0.08f) + s.env;
    return s.env;
}

template <class V, class X> inline void dropouts_step(V gain, X& x) {
    x = x * gain;
}

// The gain at rest: no dropout runs and the step toward 1 rounds away, so until the next dropout
// the gain keeps these bits (1.0 itself before any dropout, 0.99999964 after one).
inline bool dropouts_at_rest(const DropoutsState& s) {
    if (s.active) return false;
    const float next = ((1.0f - s.env) * 0.08f) + s.env;
    uint32_t a, b;
    std::memcpy(&a, &next, sizeof a);
    std::memcpy(&b, &s.env, sizeof b);
    return a == b;
}
