// Connection dropouts: at each check a draw may start a dropout; the smoothed gain glides
// toward 0 while it runs and back toward 1 afterwards, on both channels alike.
#pragma once

struct ConnBlock {
    int32_t interval, length;
    float amount; // chance per check
};

struct ConnState {
    bool active;
    int32_t framesLeft, counter;
    float env;
};

inline ConnBlock conn_prepare(const Snapshot& p, const Rate& rt) {
    const float rate = p[ConnectionRate];
    ConnBlock k;
    k.interval = check_interval(rt.sr, rate > 0.1f ? rate : 0.1f);
    k.length = event_length(p[ConnectionLength], rt.sr, rt.sr + rt.sr);
    k.amount = p[ConnectionAmount];
    return k;
}

inline ConnState conn_load() {
    return {gConnActive, gConnFramesLeft, gConnCheckCounter, gConnEnv};
}
inline void conn_store(const ConnState& s) {
    gConnActive = s.active, gConnFramesLeft = s.framesLeft;
    gConnCheckCounter = s.counter, gConnEnv = s.env;
}

// Draw 5 when a check finds no dropout running.
inline void conn_step(const ConnBlock& k, ConnState& s, uint32_t& rng, Pair& x) {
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
    x = x * s.env;
}
