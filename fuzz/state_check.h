// White-box checks shared by the long-run and extreme-rate programs: the module's running state
// (its statics, declared in chain/chain.h) must stay inside the ranges its stages allow, and every
// output sample must be finite and inside [-4, 4].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "chain/chain.h"
#include "support/busy.h"
#include "support/voice.h"
#include "quindle.h"

[[noreturn]] inline void fault(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("FAIL: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::exit(1);
}

// The per-block values the module forms from its current parameters.
inline ChainBlock current_block() {
    Snapshot p;
    for (int32_t i = 0; i < ParamCount; ++i) p.p[i] = tesk_mod_get_param(i);
    return chain_prepare(p, static_cast<float>(gSampleRate));
}

// The delay countdown is redrawn as 4 + floor(40 u), u < 1, so it never exceeds 43.
constexpr int32_t kMaxDrawCountdown = 43;

// Call after a block of at least one frame; `where` names the block in the message.
inline void check_state(const ChainBlock& k, const char* where) {
    auto in = [](int64_t v, int64_t lo, int64_t hi) { return lo <= v && v <= hi; };
    if (gJitterBuf == nullptr) fault("%s: delay line gone while running", where);
    if (!in(gJitterWrite, 0, int64_t{gJitterCap} - 1))
        fault("%s: delay write index %d outside [0, %d)", where, gJitterWrite, gJitterCap);
    if (!in(gStaticCheckCounter, 1, k.bursts.interval))
        fault("%s: static check counter %d, interval %d", where, gStaticCheckCounter,
              k.bursts.interval);
    if (gStaticActive && !in(gStaticFramesLeft, 1, k.bursts.length))
        fault("%s: static burst frames left %d, length %d", where, gStaticFramesLeft,
              k.bursts.length);
    if (!in(gConnCheckCounter, 1, k.conn.interval))
        fault("%s: dropout check counter %d, interval %d", where, gConnCheckCounter,
              k.conn.interval);
    if (gConnActive && !in(gConnFramesLeft, 1, k.conn.length))
        fault("%s: dropout frames left %d, length %d", where, gConnFramesLeft, k.conn.length);
    if (!in(gPopCheckCounter, 1, k.pop.interval))
        fault("%s: pop check counter %d, interval %d", where, gPopCheckCounter, k.pop.interval);
    if (gPopArmed) fault("%s: a pop left armed between blocks", where);
    if (!in(gJitterHoldCounter, 1, kMaxDrawCountdown))
        fault("%s: delay draw countdown %d", where, gJitterHoldCounter);
    if (!in(gHoldCounter, 0, k.jitter.period - 1))
        fault("%s: hold counter %d, period %d", where, gHoldCounter, k.jitter.period);
    if (!(gJitterCurrentDelay >= 1.0f && gJitterCurrentDelay <= k.jitter.span + 1.0f))
        fault("%s: delay %g frames outside [1, %g]", where, gJitterCurrentDelay,
              k.jitter.span + 1.0f);
    if (!(gHumPhase >= 0.0f && gHumPhase < 1.0f)) fault("%s: hum phase %g", where, gHumPhase);
    if (!(gConnEnv >= 0.0f && gConnEnv <= 1.0f)) fault("%s: dropout gain %g", where, gConnEnv);
    if (!(gGateGain >= 0.0f && gGateGain <= 1.0f)) fault("%s: gate gain %g", where, gGateGain);
    if (!(gGateEnv >= 0.0f && std::isfinite(gGateEnv))) fault("%s: gate env %g", where, gGateEnv);
    if (!(gAgcEnv >= 0.0f && std::isfinite(gAgcEnv))) fault("%s: AGC env %g", where, gAgcEnv);
    if (gRngState == 0) fault("%s: noise state stuck at 0", where);
    // Every float the chain keeps, from the chain's own list of its running statics.
    chain_statics([&](const char* name, const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, float>)
            if (!std::isfinite(v)) fault("%s: %s is %g", where, name, v);
    });
}

inline void check_output(const float* f, size_t n, const char* where) {
    // Branch-free over the block so the common case stays fast.
    bool bad = false;
    for (size_t i = 0; i < n; ++i) bad |= !(std::fabs(f[i]) <= 4.0f);
    if (!bad) return;
    for (size_t i = 0; i < n; ++i)
        if (!(std::fabs(f[i]) <= 4.0f)) fault("%s: output sample %zu is %g", where, i, f[i]);
}

// The shared synthetic voice, peak 1, into out (frames stereo frames); seed picks the take.
inline void make_voice(float* out, size_t frames, uint32_t seed) {
    const std::vector<float> v = voice::make(frames, voice::kRate, 1.0, seed);
    std::copy(v.begin(), v.end(), out);
}

// The busy parameter set shared with the tests and benchmarks.
inline void set_busiest() {
    for (const BusySetting& b : kBusySettings) tesk_mod_set_param(b.index, b.value);
}
