// Clock jitter and sample hold: every frame goes into a circular stereo delay line read at a
// randomly redrawn fractional delay; the blend of delayed and undelayed frames is captured
// once every P frames and held in between.
#pragma once

#include <cmath>
#include <cstddef>

struct JitterBlock {
    float j, dry;   // "Clock Jitter" and 1 - J
    float span;     // 0.02 * sr: the largest delay draw, in frames
    int32_t period; // hold period P
};

struct JitterState {
    int32_t write;
    float delay;
    int32_t drawCounter;
    Pair hold; // the held frame
    int32_t holdCounter;
};

inline JitterBlock jitter_prepare(const Snapshot& p, const Rate& rt) {
    JitterBlock k;
    k.j = p[ClockJitter];
    k.dry = 1.0f - p[ClockJitter];
    k.span = 0.02f * rt.sr;
    // "Sample Hold" is clamped to [1, 8], so the rounded value always fits.
    k.period = static_cast<int32_t>(std::round(p[SampleHold]));
    if (!(k.period > 0)) k.period = 1;
    return k;
}

inline JitterState jitter_load() {
    return {gJitterWrite, gJitterCurrentDelay, gJitterHoldCounter, Pair{gHoldL, gHoldR},
            gHoldCounter};
}
inline void jitter_store(const JitterState& s) {
    gJitterWrite = s.write, gJitterCurrentDelay = s.delay, gJitterHoldCounter = s.drawCounter;
    gHoldL = s.hold[0], gHoldR = s.hold[1], gHoldCounter = s.holdCounter;
}

// The delay line: buf holds cap frames, capF is cap as a float.
struct JitterLine {
    float* buf;
    int32_t cap;
    float capF;
};

// Draws 7 and 8 whenever the delay countdown expires.
inline void jitter_step(const JitterBlock& k, JitterState& s, const JitterLine& line, uint32_t& rng,
                        Pair& x) {
    if (--s.drawCounter < 1) {
        s.drawCounter = static_cast<int32_t>(rng_uniform(rng) * 40.0f) + 4;
        s.delay = ((rng_uniform(rng) * k.j) * k.span) + 1.0f;
    }
    const int32_t w = s.write;
    pair_store(line.buf + 2 * static_cast<ptrdiff_t>(w), x);
    // Measured from the frame just written. Every delay is below 0.02 * sr + 1 frames and the
    // line holds more than 0.12 * sr, so one wrap always suffices.
    float pos = static_cast<float>(w) - s.delay;
    if (pos < 0.0f) pos = pos + line.capF;
    s.write = w + 1 < line.cap ? w + 1 : 0;

    if (!(s.holdCounter > 0)) {
        // pos + cap can round up to cap (or, for a capacity beyond float precision, past it):
        // such an index wraps like the one after it, so the read stays inside the line.
        const int64_t i = static_cast<int64_t>(pos);
        const float frac = pos - static_cast<float>(i);
        int64_t ia = i, ib = i + 1;
        if (ia >= line.cap) ia -= line.cap;
        if (ib >= line.cap) ib -= line.cap;
        const Pair d =
            (pair_load(line.buf + 2 * ia) * (1.0f - frac)) + (pair_load(line.buf + 2 * ib) * frac);
        s.hold = (d * k.j) + (k.dry * x);
        s.holdCounter = k.period;
    }
    --s.holdCounter;
    x = s.hold;
}
