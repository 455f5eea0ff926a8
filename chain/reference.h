// The reference form of the chain: the chain as one reads it, one frame at a time through every
// stage in turn, each stage's control half (its draws, its events) taken where the stage stands
// and its signal half right after. Nothing in the libraries runs it; it is the form every fast
// path is held to, bit for bit: the block driver's passes (process.cpp) and the multi-clip
// engine's lanes (batch/). Header-only, for the tests: it works on the module's statics as
// tesk_mod_process does, with the parameters as tesk_mod_get_param reports them.
#pragma once

#include <cstdint>

#include "chain.h"
#include "fpenv.h"
#include "quindle.h"

// A stage's whole frame: its control half and its signal half together. The driver takes the
// halves in separate passes.
inline void agc_frame(const AgcBlock& k, AgcState& s, uint32_t& rng, Pair& x) {
    agc_step(k, s, agc_next(k, rng), x);
}
inline void bursts_frame(const BurstsBlock& k, BurstsState& s, uint32_t& rng, Pair& x) {
    bursts_step(bursts_next(k, s, rng), x);
}
inline void dropouts_frame(const DropoutsBlock& k, DropoutsState& s, uint32_t& rng, Pair& x) {
    dropouts_step(dropouts_next(k, s, rng), x);
}
inline void pops_frame(const PopsBlock& k, PopsState& s, uint32_t& rng, Pair& x) {
    pops_step(pops_ring(k, s, pops_next(k, s, rng)), x);
}
inline void jitter_frame(const JitterBlock& k, JitterState& s, const JitterLine& line,
                         uint32_t& rng, Pair& x) {
    jitter_step(k, s, line, jitter_next(k, s, line, rng), x);
}
inline void gate_frame(const GateBlock& k, GateState& s, uint32_t& rng, Pair& x) {
    gate_step(k, s, gate_next(k, rng), x);
}

// One block, as tesk_mod_process takes it (interleaved left, right pairs, processed in place).
inline void reference_process(float* frames, int32_t frame_count) {
    if (frames == nullptr || frame_count < 1 || gJitterBuf == nullptr) return;
    const uint64_t callerFp = fpenv_enter();
    Snapshot p;
    for (int32_t i = 0; i < ParamCount; ++i) p.p[i] = tesk_mod_get_param(i);
    const ChainBlock k = chain_prepare(p, static_cast<float>(gSampleRate));
    ChainState s = chain_load();
    const JitterLine line{gJitterBuf, gJitterCap, static_cast<float>(gJitterCap)};
    float* f = frames;
    for (int32_t j = 0; j < frame_count; ++j, f += 2) {
        const Pair dry = pair_load(f);
        Pair x = dry;
        drive_step(k.drive, x);
        honk_step(k.honk, s.honk, x);
        cuts_step(k.cuts, s.cuts, x);
        hum_step(hum_next(k.hum, s.hum), x);
        agc_frame(k.agc, s.agc, s.noise, x);
        bursts_frame(k.bursts, s.bursts, s.noise, x);
        dropouts_frame(k.conn, s.conn, s.noise, x);
        pops_frame(k.pop, s.pop, s.noise, x);
        jitter_frame(k.jitter, s.jitter, line, s.noise, x);
        bitcrush_step(k.crush, x);
        gate_frame(k.gate, s.gate, s.noise, x);
        mix_step(k.mix, dry, x);
        pair_store(f, clamp_lo_first(x, -4.0f, 4.0f)); // the output limit
    }
    chain_store(s);
    fpenv_leave(callerFp);
}
