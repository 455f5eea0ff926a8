// Deterministic test input: a voiced, syllable-shaped stereo signal.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/busy.h"

inline std::vector<float> voice(int32_t frames, double sr = 48000.0, float level = 0.7f) {
    std::vector<float> v(2 * static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        const double t = i / sr;
        const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
        const double tone = std::sin(2 * M_PI * 140 * t) + 0.4 * std::sin(2 * M_PI * 420 * t) +
                            0.2 * std::sin(2 * M_PI * 1300 * t);
        v[2 * i] = static_cast<float>(level * syllable * tone / 1.6);
        v[2 * i + 1] = static_cast<float>(level * syllable * std::sin(2 * M_PI * 150 * t + 0.3));
    }
    return v;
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
