// The parameters' indices, all the chain needs of the parameter table (interface/params.h holds
// the table and the live values), so that the chain's headers include nothing outside chain/.
#pragma once

#include <cstdint>

// Parameter indices, in table order (not chain order: Sample Hold follows Bitcrush Bits).
enum ParamIndex : int32_t {
    InputDrive,
    ClipHardness,
    HonkFrequency,
    HonkAmount,
    HonkResonance,
    HighCutoff,
    LowCutoff,
    SelfNoise,
    HumFrequency,
    HumAmount,
    AgcAmount,
    AgcSpeed,
    StaticDensity,
    StaticIntensity,
    StaticLength,
    ConnectionAmount,
    ConnectionRate,
    ConnectionLength,
    PopAmount,
    PopRate,
    PopBoomFreq,
    ClockJitter,
    BitcrushBits,
    SampleHold,
    GateThreshold,
    GateChatter,
    MonoCollapse,
    Mix,
    OutputGain,
    ParamCount
};
