// The signal chain's chief header: the running state of every stage, the parameter snapshot,
// and the stage units in the order every frame passes through them.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

// Branch-free selects for the signal-dependent comparisons of the chain. On SSE each is one
// instruction whose NaN rule is the plain comparison's: a NaN x fails the test and comes out.
#if defined(__SSE2__)
inline float greater_of(float lo, float x) { // lo > x ? lo : x
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(lo), _mm_set_ss(x)));
}
inline float less_of(float hi, float x) { // hi < x ? hi : x
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(hi), _mm_set_ss(x)));
}
inline float one_if_less(float a, float b) { // a < b ? 1 : 0
    return _mm_cvtss_f32(_mm_and_ps(_mm_cmplt_ss(_mm_set_ss(a), _mm_set_ss(b)), _mm_set_ss(1.0f)));
}
#else
inline float greater_of(float lo, float x) {
    return lo > x ? lo : x;
}
inline float less_of(float hi, float x) {
    return hi < x ? hi : x;
}
inline float one_if_less(float a, float b) {
    return a < b ? 1.0f : 0.0f;
}
#endif

// "If lo > x then lo, otherwise if x > hi then hi, otherwise x", for lo <= hi: the two tests
// exclude each other, so it is a max then a min.
inline float clamp_lo_first(float x, float lo, float hi) {
    return less_of(hi, greater_of(lo, x));
}

// Guarded angle numerator 2*pi*f: `low` below the floor frequency, the guard above 0.49 * sr.
inline float guarded_numerator(float f, float floorHz, float low, float guard) {
    if (floorHz > f) return low;
    if (f <= guard) return 6.2831855f * f;
    return 6.2831855f * guard;
}

#include "noise.h"
#include "pair.h"
#include "tiny.h"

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
    bool hpAboveHalf; // the silent honk and cuts may run on whole steps (cuts.h)
};

ChainBlock chain_prepare(const Snapshot& p, float sr);
