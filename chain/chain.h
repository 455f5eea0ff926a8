// The signal chain's chief header: the stage units in the order every frame passes through them,
// and the one list of the stages that keep running state, from which the block's state, its load
// and store and the reset in tesk_mod_init are made.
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

// The stages with running state, each with its Name##State and name##_reset, _load, _store and
// _statics. tesk_mod_init resets the first group before it sizes the delay line, the second only
// once the line exists, so a refused line leaves that group as it was.
#define QUINDLE_RESET_FIRST(X)                                                                     \
    X(Honk, honk) X(Cuts, cuts) X(Hum, hum) X(Agc, agc) X(Bursts, bursts) X(Conn, conn) X(Pop, pop)
#define QUINDLE_RESET_WITH_LINE(X) X(Jitter, jitter) X(Gate, gate) X(Noise, noise)
#define QUINDLE_RUNNING_STAGES(X) QUINDLE_RESET_FIRST(X) QUINDLE_RESET_WITH_LINE(X)

// Every running value while a block runs, in locals (registers) rather than the statics.
struct ChainState {
#define QUINDLE_MEMBER(Name, name) Name##State name;
    QUINDLE_RUNNING_STAGES(QUINDLE_MEMBER)
#undef QUINDLE_MEMBER
};

inline ChainState chain_load() {
    ChainState s;
#define QUINDLE_LOAD(Name, name) s.name = name##_load();
    QUINDLE_RUNNING_STAGES(QUINDLE_LOAD)
#undef QUINDLE_LOAD
    return s;
}

inline void chain_store(const ChainState& s) {
#define QUINDLE_STORE(Name, name) name##_store(s.name);
    QUINDLE_RUNNING_STAGES(QUINDLE_STORE)
#undef QUINDLE_STORE
}

#define QUINDLE_RESET(Name, name) name##_reset();
inline void chain_reset_first() {
    QUINDLE_RESET_FIRST(QUINDLE_RESET)
}
inline void chain_reset_with_line() {
    QUINDLE_RESET_WITH_LINE(QUINDLE_RESET)
}
#undef QUINDLE_RESET

// Calls v(name, static) for every running static, for tests and state checks.
template <class Visit> void chain_statics(Visit&& v) {
#define QUINDLE_VISIT(Name, name) name##_statics(v);
    QUINDLE_RUNNING_STAGES(QUINDLE_VISIT)
#undef QUINDLE_VISIT
}

// Every stage's per-block values, formed together before the first frame.
struct ChainBlock {
    DriveBlock drive;
    HonkBlock honk;
    CutsBlock cuts;
    HumBlock hum;
    AgcBlock agc;
    BurstsBlock bursts;
    ConnBlock conn;
    PopBlock pop;
    JitterBlock jitter;
    CrushBlock crush;
    GateBlock gate;
    MixBlock mix;
};

ChainBlock chain_prepare(const Snapshot& p, float sr);
