// The signal chain's chief header: the stage units in the order every frame passes through them,
// the block's running state with its load, store and the reset in tesk_mod_init, and the
// block's per-block values. A stage is listed here once per list, in chain order.
#pragma once

#include <cstdint>

// Module-wide values owned by the lifecycle (interface/quindle.cpp); the driver only reads them.
extern double gSampleRate;
extern int32_t gMaxBlock;
extern float* gJitterBuf;
extern int32_t gJitterCap;

#include "noise.h"

// The stages, in chain order.
#include "drive.h"
#include "honk.h"
#include "cuts.h"
#include "hum.h"
#include "agc.h"
#include "bursts.h"
#include "dropouts.h"
#include "pops.h"
#include "jitter.h"
#include "bitcrush.h"
#include "gate.h"
#include "mix.h"

// The stages with running state, each with its <Name>State and <name>_reset, _load, _store and
// _statics, written out in chain order so every call is found by its name. tesk_mod_init resets
// the first group before it sizes the delay line, the second only once the line exists, so a
// refused line leaves that group as it was.

// Every running value while a block runs, in locals (registers) rather than the statics.
struct ChainState {
    HonkState honk;
    CutsState cuts;
    HumState hum;
    AgcState agc;
    BurstsState bursts;
    DropoutsState conn;
    PopsState pop;
    JitterState jitter;
    GateState gate;
    NoiseState noise;
};

inline ChainState chain_load() {
    ChainState s;
    s.honk = honk_load();
    s.cuts = cuts_load();
    s.hum = hum_load();
    s.agc = agc_load();
    s.bursts = bursts_load();
    s.conn = dropouts_load();
    s.pop = pops_load();
    s.jitter = jitter_load();
    s.gate = gate_load();
    s.noise = noise_load();
    return s;
}

inline void chain_store(const ChainState& s) {
    honk_store(s.honk);
    cuts_store(s.cuts);
    hum_store(s.hum);
    agc_store(s.agc);
    bursts_store(s.bursts);
    dropouts_store(s.conn);
    pops_store(s.pop);
    jitter_store(s.jitter);
    gate_store(s.gate);
    noise_store(s.noise);
}

inline void chain_reset_first() {
    honk_reset();
    cuts_reset();
    hum_reset();
    agc_reset();
    bursts_reset();
    dropouts_reset();
    pops_reset();
}
inline void chain_reset_with_line() {
    jitter_reset();
    gate_reset();
    noise_reset();
}

// Calls v(name, static) for every running static, for tests and state checks.
template <class Visit> void chain_statics(Visit&& v) {
    honk_statics(v);
    cuts_statics(v);
    hum_statics(v);
    agc_statics(v);
    bursts_statics(v);
    dropouts_statics(v);
    pops_statics(v);
    jitter_statics(v);
    gate_statics(v);
    noise_statics(v);
}

// Every stage's per-block values, formed together before the first frame.
struct ChainBlock {
    DriveBlock drive;
    HonkBlock honk;
    CutsBlock cuts;
    HumBlock hum;
    AgcBlock agc;
    BurstsBlock bursts;
    DropoutsBlock conn;
    PopsBlock pop;
    JitterBlock jitter;
    BitcrushBlock crush;
    GateBlock gate;
    MixBlock mix;
};

// Once per block, by the driver and by the multi-clip engine for each lane.
inline ChainBlock chain_prepare(const Snapshot& p, float sr) {
    const Rate rt{sr, 0.49f * sr};
    return {drive_prepare(p),        honk_prepare(p, rt), cuts_prepare(p, rt),
            hum_prepare(p, rt),      agc_prepare(p, rt),  bursts_prepare(p, rt),
            dropouts_prepare(p, rt), pops_prepare(p, rt), jitter_prepare(p, rt),
            bitcrush_prepare(p),     gate_prepare(p),     mix_prepare(p)};
}
