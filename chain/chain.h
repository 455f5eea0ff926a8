// The signal chain's chief header: the running state of every stage, the parameter snapshot,
// and the stage units in the order every frame passes through them.
#pragma once

#include <cstdint>

#include "../interface/params.h"

// Module-wide values owned by the lifecycle (interface/quindle.cpp).
extern double gSampleRate;
extern int32_t gMaxBlock;
extern float* gJitterBuf;
extern int32_t gJitterCap;

// Running state, carried from block to block; reset by tesk_mod_init.
extern uint32_t gRngState;
extern float gHonkY1L, gHonkY2L, gHonkY1R, gHonkY2R;
extern float gLpStateL, gLpStateR, gHpStateL, gHpStateR, gHpPrevInL, gHpPrevInR;
extern float gHumPhase;
extern float gAgcEnv;
extern bool gStaticActive;
extern int32_t gStaticFramesLeft, gStaticCheckCounter;
extern float gStaticBpStateL;
extern bool gConnActive;
extern int32_t gConnFramesLeft, gConnCheckCounter;
extern float gConnEnv;
extern bool gPopArmed;
extern int32_t gPopCheckCounter;
extern float gPopY1L, gPopY2L, gPopY1R, gPopY2R;
extern int32_t gJitterWrite;
extern float gJitterCurrentDelay;
extern int32_t gJitterHoldCounter;
extern float gHoldL, gHoldR;
extern int32_t gHoldCounter;
extern float gGateEnv, gGateGain;

// The 29 parameter values read once at the start of a block.
struct Snapshot {
    float p[ParamCount];
    float operator[](ParamIndex i) const { return p[i]; }
};

// Values a block's stages share: the rate as float and the upper frequency guard.
struct Rate {
    float sr;
    float guard; // 0.49 * sr
};

// An interval or length in frames from a positive float count; saturates where an extreme
// (but accepted) sample rate would push it past the int32 range.
inline int32_t frames_i32(float x) {
    return x < 2147483648.0f ? static_cast<int32_t>(x) : INT32_MAX;
}

// Check interval of an event stage: sr / rate frames, at least one.
inline int32_t check_interval(float sr, float rate) {
    float q = sr / rate;
    if (!(q > 1.0f)) q = 1.0f;
    return frames_i32(q);
}

// Frames of an event of `ms` milliseconds, at least one and at most `most`.
inline int32_t event_length(float ms, float sr, float most) {
    const float x = (ms * 0.001f) * sr;
    if (1.0f > x) return 1;
    return frames_i32(x > most ? most : x);
}

// Guarded angle numerator 2*pi*f: `low` below the floor frequency, the guard above 0.49 * sr.
inline float guarded_numerator(float f, float floorHz, float low, float guard) {
    if (floorHz > f) return low;
    if (f <= guard) return 6.2831855f * f;
    return 6.2831855f * guard;
}

#include "noise.h"

// The stages, in chain order.
#include "drive.h"
#include "honk.h"
#include "cuts.h"
#include "hum.h"
#include "agc.h"
#include "static_bursts.h"
#include "dropouts.h"
#include "pops.h"
#include "jitter.h"
#include "bitcrush.h"
#include "gate.h"
#include "mix.h"

// Every stage's per-block values, formed together before the first frame.
struct ChainBlock {
    DriveBlock drive;
    HonkBlock honk;
    CutsBlock cuts;
    HumBlock hum;
    AgcBlock agc;
    StaticBlock stat;
    ConnBlock conn;
    PopBlock pop;
    JitterBlock jitter;
    CrushBlock crush;
    GateBlock gate;
    MixBlock mix;
};

ChainBlock chain_prepare(const Snapshot& p, float sr);

// The output limit: lower bound first; NaN passes.
inline float limit4(float x) {
    if (-4.0f > x) return -4.0f;
    if (x > 4.0f) return 4.0f;
    return x;
}
