// Static bursts: at each check, one draw in two starts a burst of high-passed noise, added
// alike to both channels.
#pragma once

#include "noise.h"
#include "stage.h"

inline bool gStaticActive = false;
inline int32_t gStaticFramesLeft = 0;   // frames of the running burst after the current one
inline int32_t gStaticCheckCounter = 0; // frames to the next check
inline float gStaticBpStateL = 0.0f;    // low-pass of the noise, one for both channels

struct BurstsBlock {
    int32_t interval; // frames between checks
    int32_t length;   // frames of a burst started in this block
    bool enabled;     // density above 0.001: checks may start bursts
    float intensity;
};

struct BurstsState {
    bool active;
    int32_t framesLeft, counter;
    float bp;
};

inline void bursts_reset() {
    gStaticActive = false;
    gStaticFramesLeft = gStaticCheckCounter = 0;
    gStaticBpStateL = 0.0f;
}
inline BurstsState bursts_load() {
    return {gStaticActive, gStaticFramesLeft, gStaticCheckCounter, gStaticBpStateL};
}
inline void bursts_store(const BurstsState& s) {
    gStaticActive = s.active, gStaticFramesLeft = s.framesLeft;
    gStaticCheckCounter = s.counter, gStaticBpStateL = s.bp;
}
template <class Visit> void bursts_statics(Visit&& v) {
    v("gStaticActive", gStaticActive), v("gStaticFramesLeft", gStaticFramesLeft);
    v("gStaticCheckCounter", gStaticCheckCounter), v("gStaticBpStateL", gStaticBpStateL);
}

inline BurstsBlock bursts_prepare(const Snapshot& p, const Rate& rt) {
    const float density = p[StaticDensity];
    BurstsBlock k;
    k.interval = check_interval(rt.sr, density > 0.05f ? density : 0.05f);
    k.length = event_length(p[StaticLength], rt.sr, rt.sr);
    k.enabled = density > 0.001f;
    k.intensity = p[StaticIntensity];
    return k;
}

// Draw 3 when a check finds no burst running, draw 4 on every burst frame. Returns the frame's
// static value; -0.0 while no burst runs, which added to any value changes no bit.
inline float bursts_next(const BurstsBlock& k, BurstsState& s, uint32_t& rng) {
    if (--s.counter < 1) {
        s.counter = k.interval;
        // A check that falls inside a running burst is lost.
        if (!s.active && rng_uniform(rng) < 0.5f && k.enabled) {
            s.active = true;
            s.framesLeft = k.length;
        }
    }
    if (!s.active) return -0.0f;
    --s.framesLeft;
    const float u = rng_uniform(rng);
    const float w = (u + u) - 1.0f;
    s.bp = ((w - s.bp) * 0.35f) + s.bp;
    const float value = ((w - s.bp) * k.intensity) * 0.6f;
    if (!(s.framesLeft > 0)) s.active = false;
    return value;
}

template <class V, class X> inline void bursts_step(V value, X& x) {
    x = x + value;
}
