// The block driver: entry checks, the parameter snapshot, per-block values, and the frames
// through the chain in order, in stretches of three passes.
#include <atomic>
#include <cstring>

#include "../interface/params.h"
#include "chain.h"
#include "fpenv.h"
#include "parked.h"
#include "quindle.h"

ChainBlock chain_prepare(const Snapshot& p, float sr) {
    const Rate rt{sr, 0.49f * sr};
    return {drive_prepare(p),      honk_prepare(p, rt),   cuts_prepare(p, rt), hum_prepare(p, rt),
            agc_prepare(p, rt),    bursts_prepare(p, rt), conn_prepare(p, rt), pop_prepare(p, rt),
            jitter_prepare(p, rt), crush_prepare(p),      gate_prepare(p),     mix_prepare(p)};
}

// Per-block values are pure functions of the snapshot and sr: keep the last set and form them
// anew only when either changed, so short blocks cost what long ones do. The key holds the bits
// of the 29 values and of sr. tesk_mod_set_param bumps gParamChanges after its store, so a block
// that sees the count it saw last, at the same rate, has nothing to read.
static uint32_t gPreparedKey[ParamCount + 1];
static uint32_t gPreparedChanges = 0;
static bool gPrepared = false;
static ChainBlock gBlock;

static uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Takes the block's parameter snapshot (one read of each value) and returns its block values.
static const ChainBlock& block_values(float sr) {
    const uint32_t changes = gParamChanges.load(std::memory_order_acquire);
    if (gPrepared && changes == gPreparedChanges && bits_of(sr) == gPreparedKey[ParamCount])
        return gBlock;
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
    gPreparedChanges = changes;
    return gBlock;
}

// Frames run in stretches of at most 64. No draw and nothing that follows from the draws
// depends on the signal, so a stretch goes through three passes: the hum values (the frame's
// only library calls), then every draw in the frame's order with the event state it drives,
// then the signal through the chain with only arithmetic left in the loop.
constexpr int32_t kStretch = 64;

struct Control {
    float hum[kStretch];
    Pair noise[kStretch];    // self noise, added after the AGC
    float bursts[kStretch];  // static value, -0.0 without a burst
    float conn[kStretch];    // connection gain
    Pair pop[kStretch];      // pop ring, added after the connection gain
    JitterTap tap[kStretch]; // delay-line write and read positions
    float gate[kStretch];    // gate threshold
};

[[gnu::always_inline]] inline void control_pass(const ChainBlock& k, ChainState& s,
                                                const JitterLine& line, Control& c, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c.hum[j] = hum_next(k.hum, s.hum);
    for (int32_t j = 0; j < n; ++j) {
        c.noise[j] = agc_noise(k.agc, s.noise);
        c.bursts[j] = bursts_next(k.bursts, s.bursts, s.noise);
        c.conn[j] = conn_next(k.conn, s.conn, s.noise);
        const bool struck = pop_strike(k.pop, s.pop, s.noise);
        c.pop[j] = !struck && pop_ring_parked(s.pop) ? pop_ring_on_steps(k.pop, s.pop)
                                                     : pop_ring(k.pop, s.pop, struck);
        c.tap[j] = jitter_next(k.jitter, s.jitter, line, s.noise);
        c.gate[j] = gate_threshold(k.gate, s.noise);
    }
}

// The signal in three passes of a few stages each, through a scratch stretch. The frames of a
// stretch are independent but for each stage's own running values, so a short pass lets the
// processor overlap many frames, where one long chain per frame would keep it waiting on each.
[[gnu::always_inline]] inline void signal_pass(const ChainBlock& k, ChainState& s,
                                               const JitterLine& line, const Control& c, float* f,
                                               int32_t n) {
    Pair w[kStretch];
    for (int32_t j = 0; j < n; ++j) { // the front: drive, honk, cuts, hum
        Pair x = pair_load(f + 2 * j);
        drive_step(k.drive, x);
        honk_step(k.honk, s.honk, x);
        cuts_step(k.cuts, s.cuts, x);
        hum_step(c.hum[j], x);
        w[j] = x;
    }
    for (int32_t j = 0; j < n; ++j) { // the line: AGC and self noise, static, dropouts, pops
        Pair x = w[j];
        agc_step(k.agc, s.agc, c.noise[j], x);
        bursts_step(c.bursts[j], x);
        conn_step(c.conn[j], x);
        pop_step(c.pop[j], x);
        w[j] = x;
    }
    for (int32_t j = 0; j < n; ++j) { // the converter and the back: jitter, crush, gate, mix
        Pair x = w[j];
        jitter_step(k.jitter, s.jitter, line, c.tap[j], x);
        crush_step(k.crush, x);
        if (gate_gain_parked(s.gate))
            gate_step_on_steps(k.gate, s.gate, c.gate[j], x);
        else
            gate_step(k.gate, s.gate, c.gate[j], x);
        mix_step(k.mix, pair_load(f + 2 * j), x);
        pair_store(f + 2 * j, clamp_lo_first(x, -4.0f, 4.0f)); // the output limit
    }
}

extern "C" QUINDLE_API void tesk_mod_process(float* frames, int32_t frame_count) {
    if (frames == nullptr || frame_count < 1 || gJitterBuf == nullptr) return;
    const uint64_t callerFp = fpenv_enter();

    // A local copy: the frame loop's stores cannot alias it, so its values stay in registers.
    const ChainBlock k = block_values(static_cast<float>(gSampleRate));
    ChainState s = chain_load();
    const JitterLine line{gJitterBuf, gJitterCap, static_cast<float>(gJitterCap)};

    Control c;
    for (int32_t done = 0; done < frame_count;) {
        const int32_t n = frame_count - done < kStretch ? frame_count - done : kStretch;
        control_pass(k, s, line, c, n);
        signal_pass(k, s, line, c, frames + 2 * static_cast<ptrdiff_t>(done), n);
        done += n;
    }

    chain_store(s);
    fpenv_leave(callerFp);
}
