// Static bursts: at each check, one draw in two starts a burst of high-passed noise,
// added alike to both channels.
#pragma once

struct StaticBlock {
    int32_t interval; // frames between checks
    int32_t length;   // frames of a burst started in this block
    bool enabled;     // density above 0.001: checks may start bursts
    float intensity;
};

struct StaticState {
    bool active;
    int32_t framesLeft, counter;
    float bp; // one-pole low-pass of the noise, shared by both channels
};

inline StaticBlock static_prepare(const Snapshot& p, const Rate& rt) {
    const float density = p[StaticDensity];
    StaticBlock k;
    k.interval = check_interval(rt.sr, density > 0.05f ? density : 0.05f);
    k.length = event_length(p[StaticLength], rt.sr, rt.sr);
    k.enabled = density > 0.001f;
    k.intensity = p[StaticIntensity];
    return k;
}

inline StaticState static_load() {
    return {gStaticActive, gStaticFramesLeft, gStaticCheckCounter, gStaticBpStateL};
}
inline void static_store(const StaticState& s) {
    gStaticActive = s.active, gStaticFramesLeft = s.framesLeft;
    gStaticCheckCounter = s.counter, gStaticBpStateL = s.bp;
}

// Draw 3 when a check finds no burst running, draw 4 on every burst frame.
inline void static_step(const StaticBlock& k, StaticState& s, uint32_t& rng, Pair& x) {
    if (--s.counter < 1) {
        s.counter = k.interval;
        // A check that falls inside a running burst is lost.
        if (!s.active && rng_uniform(rng) < 0.5f && k.enabled) {
            s.active = true;
            s.framesLeft = k.length;
        }
    }
    if (!s.active) return;
    --s.framesLeft;
    const float u = rng_uniform(rng);
    const float w = (u + u) - 1.0f;
    s.bp = ((w - s.bp) * 0.35f) + s.bp;
    const float st = ((w - s.bp) * k.intensity) * 0.6f;
    x = x + st;
    if (!(s.framesLeft > 0)) s.active = false;
}
