// Clock jitter and sample hold: every frame goes into a circular stereo delay line read at a
// randomly redrawn fractional delay; the blend of delayed and undelayed frames is captured once
// every P frames and held in between.
#pragma once

#include <cmath>
#include <cstddef>

#include "noise.h"
#include "stage.h"

// The line itself (gJitterBuf, gJitterCap) belongs to the lifecycle, which sizes it.
inline int32_t gJitterWrite = 0;         // frame the next frame is written to
inline float gJitterCurrentDelay = 1.0f; // the delay in force, in frames
inline int32_t gJitterHoldCounter = 0;   // frames to the next delay draw
alignas(8) inline float gHold[2] = {};   // the held frame, L and R: a Pair in memory
inline float& gHoldL = gHold[0];
inline float& gHoldR = gHold[1];
inline int32_t gHoldCounter = 0; // frames to the next capture

struct JitterBlock {
    float j, dry;   // "Clock Jitter" and 1 - J
    float span;     // 0.02 * sr: the largest delay draw, in frames
    int32_t period; // hold period P
};

struct JitterState {
    int32_t write;
    float delay;
    int32_t drawCounter;
    Pair hold;
    int32_t holdCounter;
};

inline void jitter_reset() {
    gJitterCurrentDelay = 1.0f;
    gJitterWrite = 0;
    gJitterHoldCounter = 0;
    gHoldL = gHoldR = 0.0f;
    gHoldCounter = 0;
}
inline JitterState jitter_load() {
    return {gJitterWrite, gJitterCurrentDelay, gJitterHoldCounter, pair_load(gHold), gHoldCounter};
}
inline void jitter_store(const JitterState& s) {
    gJitterWrite = s.write, gJitterCurrentDelay = s.delay, gJitterHoldCounter = s.drawCounter;
    pair_store(gHold, s.hold);
    gHoldCounter = s.holdCounter;
}
template <class Visit> void jitter_statics(Visit&& v) {
    v("gJitterWrite", gJitterWrite), v("gJitterCurrentDelay", gJitterCurrentDelay);
    v("gJitterHoldCounter", gJitterHoldCounter), v("gHoldL", gHoldL), v("gHoldR", gHoldR);
    v("gHoldCounter", gHoldCounter);
}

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

// The delay line: buf holds cap frames, capF is cap as a float.
struct JitterLine {
    float* buf;
    int32_t cap;
    float capF;
};

// Where a frame is written and, on a capture frame, where it reads: the frames a and b of the
// line weighed 1 - frac and frac. None of it depends on the signal.
struct JitterTap {
    int32_t write;
    int32_t a, b; // a < 0: this frame does not capture
    float frac;
};

// Draws 7 and 8 whenever the delay countdown expires; then the read position measured from the
// frame written now, the write index and the hold count move on.
// kEveryFrame, for a hold period of 1 with the hold count at 0 (hold_every_frame): every frame
// captures, and the count goes to 1 and back to 0 on each, so it is left as it stands.
template <bool kEveryFrame = false>
[[gnu::always_inline]] inline JitterTap jitter_next(const JitterBlock& k, JitterState& s,
                                                    const JitterLine& line, uint32_t& rng) {
    if (--s.drawCounter < 1) {
        s.drawCounter = static_cast<int32_t>(rng_uniform(rng) * 40.0f) + 4;
        s.delay = ((rng_uniform(rng) * k.j) * k.span) + 1.0f;
    }
    JitterTap tap{s.write, -1, -1, 0.0f};
    // Every delay is below 0.02 * sr + 1 frames and the line holds more than 0.12 * sr, so one
    // wrap always suffices.
    float pos = static_cast<float>(s.write) - s.delay;
    if (pos < 0.0f) pos = pos + line.capF;
    s.write = s.write + 1 < line.cap ? s.write + 1 : 0;
    if (kEveryFrame || !(s.holdCounter > 0)) {
        // pos + cap can round up to cap (or, for a capacity beyond float precision, past it):
        // such an index wraps like the one after it, so the read stays inside the line.
        const int64_t i = static_cast<int64_t>(pos);
        tap.frac = pos - static_cast<float>(i);
        tap.a = static_cast<int32_t>(i >= line.cap ? i - line.cap : i);
        tap.b = static_cast<int32_t>(i + 1 >= line.cap ? i + 1 - line.cap : i + 1);
        if constexpr (!kEveryFrame) s.holdCounter = k.period;
    }
    if constexpr (!kEveryFrame) --s.holdCounter;
    return tap;
}

// Whether every frame of the coming ones captures: a period of 1, and no hold count left over
// from a longer period.
inline bool hold_every_frame(const JitterBlock& k, const JitterState& s) {
    return k.period == 1 && s.holdCounter == 0;
}

// The frame goes into the line; a capture takes (delayed * J) + ((1 - J) * undelayed), and the
// held frame goes on.
// The line's three operations, for one instance's line and tap; the batch engine has its own
// over its lanes' lines.
inline void line_write(const JitterLine& line, const JitterTap& tap, Pair x) {
    pair_store(line.buf + 2 * static_cast<ptrdiff_t>(tap.write), x);
}
inline bool line_captures(const JitterTap& tap) {
    return tap.a >= 0;
}
inline Pair line_read(const JitterLine& line, int32_t at) {
    return pair_load(line.buf + 2 * static_cast<ptrdiff_t>(at));
}
inline Pair line_held(const JitterTap&, Pair captured, Pair) {
    return captured;
}

// kEveryFrame: the tap is known to capture (jitter_next<true> made it).
template <bool kEveryFrame = false, class K, class S, class Line, class Tap, class X>
inline void jitter_step(const K& k, S& s, const Line& line, const Tap& tap, X& x) {
    line_write(line, tap, x);
    if (kEveryFrame || line_captures(tap)) {
        const X a = line_read(line, tap.a);
        const X b = line_read(line, tap.b);
        const X d = (a * (1.0f - tap.frac)) + (b * tap.frac);
        s.hold = line_held(tap, (d * k.j) + (k.dry * x), s.hold);
    }
    x = s.hold;
}
