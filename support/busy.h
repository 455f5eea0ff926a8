// The one "busy" parameter set of the tests, the benchmarks and the fuzzers: every event stage
// at work (static bursts, dropouts, pops, clock jitter, sample hold, bitcrushing, gate chatter).
// Each entry names its parameter twice, by index and as the module's table spells it; the
// black-box tests check that the two agree.
#pragma once

#include <cstdint>
#include <vector>

struct BusySetting {
    int32_t index;
    const char* name;
    float value;
};

inline constexpr BusySetting kBusySettings[] = {
    {12, "Static Density", 40.0f},    {14, "Static Length", 40.0f},
    {15, "Connection Amount", 0.5f},  {16, "Connection Rate", 20.0f},
    {17, "Connection Length", 20.0f}, {18, "Pop Amount", 1.0f},
    {19, "Pop Rate", 10.0f},          {21, "Clock Jitter", 1.0f},
    {23, "Sample Hold", 3.0f},        {22, "Bitcrush Bits", 6.0f},
    {25, "Gate Chatter", 1.0f},
};

// A parameter by its display name, as the benchmarks set them, and the busy set so.
struct Setting {
    const char* name;
    float value;
};

inline const std::vector<Setting> kBusyByName = [] {
    std::vector<Setting> v;
    for (const BusySetting& b : kBusySettings) v.push_back({b.name, b.value});
    return v;
}();
