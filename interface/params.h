// The parameter table and the live parameter values shared by the host interface and the chain.
#pragma once

#include <atomic>
#include <cstdint>

#include "../chain/params_index.h"

struct ParamRange {
    const char* name;
    float min;
    float max;
    float def;
};

extern const ParamRange kParamRanges[ParamCount];

// Written by any host thread while a block may be reading them: each value is one relaxed
// 32-bit store or load, never a lock.
static_assert(std::atomic<float>::is_always_lock_free);
extern std::atomic<float> gParams[ParamCount];

// Bumped after every store into gParams (release), so a block that finds the count it saw last
// (acquire) knows the values are the ones it read then.
extern std::atomic<uint32_t> gParamChanges;

// Every value back to its default (initialisation).
void params_reset();
