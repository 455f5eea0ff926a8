// The port layouts of the bundle's two plugins, shared by the plugin and the Turtle generator so
// the indices cannot disagree: the audio ports, the module's parameters in index order, then the
// Seed.
#pragma once

#include <cstdint>

#include "quindle.h"

namespace quindle::lv2 {

struct Layout {
    uint32_t channels;      // audio ports each way: 2 (stereo) or 1 (mono)
    uint32_t in[2], out[2]; // their indices (the second unused for mono)
    uint32_t first_control; // parameter i is port first_control + i
    uint32_t seed;          // the Seed port
};

inline constexpr Layout kStereo = {2, {0, 1}, {2, 3}, 4, 4 + QUINDLE_PARAM_COUNT};
inline constexpr Layout kMono = {1, {0, 0}, {1, 1}, 2, 2 + QUINDLE_PARAM_COUNT};

inline constexpr const char* kSeedSymbol = "seed";
// Every whole number up to here is exact in a float port, so a seed reads back as typed.
inline constexpr uint32_t kSeedMax = 16777215;

} // namespace quindle::lv2
