// The block driver: entry checks, the parameter snapshot, per-block values, the frame loop
// through the chain in order, the output limit, and the running state carried between blocks.
#include <cstring>

#include "chain.h"
#include "fpenv.h"
#include "quindle.h"

ChainBlock chain_prepare(const Snapshot& p, float sr) {
    const Rate rt{sr, 0.49f * sr};
    ChainBlock k;
    k.drive = drive_prepare(p);
    k.honk = honk_prepare(p, rt);
    k.cuts = cuts_prepare(p, rt);
    k.hum = hum_prepare(p, rt);
    k.agc = agc_prepare(p, rt);
    k.stat = static_prepare(p, rt);
    k.conn = conn_prepare(p, rt);
    k.pop = pop_prepare(p, rt);
    k.jitter = jitter_prepare(p, rt);
    k.crush = crush_prepare(p);
    k.gate = gate_prepare(p);
    k.mix = mix_prepare(p);
    k.hpAboveHalf = k.cuts.aHp > 0.5f;
    return k;
}

// Per-block values are pure functions of the snapshot and sr: keep the last set and form them
// anew only when either changed, so short blocks cost what long ones do. The key holds the bits
// of the 29 values and of sr.
static uint32_t gPreparedKey[ParamCount + 1];
static bool gPrepared = false;
static ChainBlock gBlock;

static uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Takes the block's parameter snapshot (one read of each value) and returns its block values.
static const ChainBlock& block_values(float sr) {
    Snapshot p;
    uint32_t changed = gPrepared ? 0u : 1u;
    for (int32_t i = 0; i < ParamCount; ++i) {
        p.p[i] = gParams[i].load(std::memory_order_relaxed);
        changed |= bits_of(p.p[i]) ^ gPreparedKey[i];
    }
    changed |= bits_of(sr) ^ gPreparedKey[ParamCount];
    if (changed) {
        gBlock = chain_prepare(p, sr);
        for (int32_t i = 0; i < ParamCount; ++i) gPreparedKey[i] = bits_of(p.p[i]);
        gPreparedKey[ParamCount] = bits_of(sr);
        gPrepared = true;
    }
    return gBlock;
}

// Every stage's running state while a block runs, in locals (registers), not the statics.
struct ChainState {
    uint32_t rng;
    HonkState honk;
    CutsState cuts;
    float humPhase;
    float agcEnv;
    StaticState stat;
    ConnState conn;
    PopState pop;
    JitterState jit;
    GateState gate;
};

// One stretch of frames through the chain, the stretch's hum values formed beforehand. Values
// parked in the subnormal range are recognised frame by frame, from the state alone, never by
// where a block or stretch begins: one loop for every frame keeps even a NaN's payload the same
// however a run is cut into blocks.
[[gnu::always_inline]] inline void run_stretch(const ChainBlock& k, ChainState& st,
                                               const JitterLine& line, const float* hum, float* f,
                                               int32_t n) {
    for (int32_t j = 0; j < n; ++j, f += 2) {
        const Pair dry = pair_load(f);
        Pair x = drive_step(k.drive, dry);
        if (pair_bits(x) == 0 && k.hpAboveHalf && front_on_steps(st.honk, st.cuts)) {
            front_silent_step(k.honk, k.cuts, st.honk, st.cuts, hum[j], x);
        } else {
            honk_step(k.honk, st.honk, x);
            cuts_step(k.cuts, st.cuts, x);
            hum_step(hum[j], x);
        }
        agc_step(k.agc, st.agcEnv, st.rng, x);
        static_step(k.stat, st.stat, st.rng, x);
        conn_step(k.conn, st.conn, st.rng, x);
        pop_step(k.pop, st.pop, st.rng, x);
        jitter_step(k.jitter, st.jit, line, st.rng, x);
        crush_step(k.crush, x);
        gate_step(k.gate, st.gate, st.rng, x);
        mix_step(k.mix, dry, x);
        pair_store(f, clamp_lo_first(x, -4.0f, 4.0f)); // the output limit
    }
}

extern "C" QUINDLE_API void tesk_mod_process(float* frames, int32_t frame_count) {
    if (frames == nullptr || frame_count < 1 || gJitterBuf == nullptr) return;
    const uint64_t callerFp = fpenv_enter();

    const float sr = static_cast<float>(gSampleRate);
    const ChainBlock& k = block_values(sr);

    // Running state in locals for the block; stored back after the last frame.
    ChainState st{gRngState,     honk_load(), cuts_load(), gHumPhase,     gAgcEnv,
                  static_load(), conn_load(), pop_load(),  jitter_load(), {gGateEnv, gGateGain}};
    const JitterLine line{gJitterBuf, gJitterCap, static_cast<float>(gJitterCap)};

    // Frames run in short stretches: first the stretch's hum values (the only library calls of
    // the frame), then the chain over the stretch with every running value in registers.
    constexpr int32_t kStretch = 64;
    float hum[kStretch];
    for (int32_t done = 0; done < frame_count;) {
        const int32_t n = frame_count - done < kStretch ? frame_count - done : kStretch;
        for (int32_t j = 0; j < n; ++j) hum[j] = hum_next(k.hum, st.humPhase);
        float* f = frames + 2 * static_cast<ptrdiff_t>(done);
        run_stretch(k, st, line, hum, f, n);
        done += n;
    }

    gRngState = st.rng;
    honk_store(st.honk);
    cuts_store(st.cuts);
    gHumPhase = st.humPhase;
    gAgcEnv = st.agcEnv;
    static_store(st.stat);
    conn_store(st.conn);
    pop_store(st.pop);
    jitter_store(st.jit);
    gGateEnv = st.gate.env;
    gGateGain = st.gate.gain;

    fpenv_leave(callerFp);
}
