// Deterministic test input: the shared synthetic voice, and the busy parameter set.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/busy.h"
#include "support/voice.h"

// The shared synthetic voice at the test's rate, its peak at `level`.
inline std::vector<float> speech(int32_t frames, double sr = 48000.0, float level = 0.7f) {
    return voice::make(static_cast<size_t>(frames), sr, level);
}

// Every event stage busy: bursts, dropouts, pops, jitter, hold, crush, chatter.
struct ParamValue {
    int32_t index;
    float value;
};
inline const std::vector<ParamValue> kBusy = [] {
    std::vector<ParamValue> v;
    for (const BusySetting& b : kBusySettings) v.push_back({b.index, b.value});
    return v;
}();

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}
