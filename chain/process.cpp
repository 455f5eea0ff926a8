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

extern "C" QUINDLE_API void tesk_mod_process(float* frames, int32_t frame_count) {
    if (frames == nullptr || frame_count < 1 || gJitterBuf == nullptr) return;
    const uint64_t callerFp = fpenv_enter();

    const float sr = static_cast<float>(gSampleRate);
    const ChainBlock& k = block_values(sr);

    // Running state in locals for the block; stored back after the last frame.
    uint32_t rng = gRngState;
    HonkState honk = honk_load();
    CutsState cuts = cuts_load();
    float humPhase = gHumPhase;
    float agcEnv = gAgcEnv;
    StaticState stat = static_load();
    ConnState conn = conn_load();
    PopState pop = pop_load();
    JitterState jit = jitter_load();
    const JitterLine line{gJitterBuf, gJitterCap, static_cast<float>(gJitterCap)};
    GateState gate{gGateEnv, gGateGain};

    // Frames run in short stretches: first the stretch's hum values (the only library calls of
    // the frame), then the chain over the stretch with every running value in registers.
    constexpr int32_t kStretch = 64;
    float hum[kStretch];
    for (int32_t done = 0; done < frame_count;) {
        const int32_t n = frame_count - done < kStretch ? frame_count - done : kStretch;
        for (int32_t j = 0; j < n; ++j) hum[j] = hum_next(k.hum, humPhase);
        float* f = frames + 2 * static_cast<ptrdiff_t>(done);
        for (int32_t j = 0; j < n; ++j, f += 2) {
            const Pair dry = pair_load(f);
            Pair x = drive_step(k.drive, dry);
            honk_step(k.honk, honk, x);
            cuts_step(k.cuts, cuts, x);
            hum_step(hum[j], x);
            agc_step(k.agc, agcEnv, rng, x);
            static_step(k.stat, stat, rng, x);
            conn_step(k.conn, conn, rng, x);
            pop_step(k.pop, pop, rng, x);
            jitter_step(k.jitter, jit, line, rng, x);
            crush_step(k.crush, x);
            gate_step(k.gate, gate, rng, x);
            mix_step(k.mix, dry, x);
            pair_store(f, clamp_lo_first(x, -4.0f, 4.0f)); // the output limit
        }
        done += n;
    }

    gRngState = rng;
    honk_store(honk);
    cuts_store(cuts);
    gHumPhase = humPhase;
    gAgcEnv = agcEnv;
    static_store(stat);
    conn_store(conn);
    pop_store(pop);
    jitter_store(jit);
    gGateEnv = gate.env;
    gGateGain = gate.gain;

    fpenv_leave(callerFp);
}
