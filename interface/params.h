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
// 32-bit store or load, never a lock. The array is padded with zeros to whole 16-byte vectors,
// so the block driver can read it in eight aligned loads.
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(sizeof(std::atomic<float>) == sizeof(float));
inline constexpr int32_t kParamSlots = 32;
static_assert(kParamSlots >= ParamCount + 1 && kParamSlots % 4 == 0);
alignas(16) extern std::atomic<float> gParams[kParamSlots];

// The value a parameter holds after tesk_mod_set_param(index, value) when it held `stored`:
// clamped to its range, a NaN leaving the stored value. For a valid index.
float param_accepted(int32_t index, float stored, float value);

// Every value back to its default (initialisation).
void params_reset();
