// The port layouts of the bundle's two plugins, shared by the plugin and the Turtle generator so
// the indices cannot disagree: the audio ports, the module's parameters in index order, then the
// Seed and the two ports that carry the rest of a 64-bit seed.
#pragma once

#include <cstdint>

#include "quindle.h"

namespace quindle::lv2 {

struct Layout {
    uint32_t channels;      // audio ports each way: 2 (stereo) or 1 (mono)
    uint32_t in[2], out[2]; // their indices (the second unused for mono)
    uint32_t first_control; // parameter i is port first_control + i
    uint32_t seed;          // the Seed port (bits 0-23); Seed Middle and Seed High follow it
};

inline constexpr Layout kStereo = {2, {0, 1}, {2, 3}, 4, 4 + QUINDLE_PARAM_COUNT};
inline constexpr Layout kMono = {1, {0, 0}, {1, 1}, 2, 2 + QUINDLE_PARAM_COUNT};

// A float port holds whole numbers exactly up to 2^24 - 1, so a 64-bit seed (a batch gives each
// file one) takes three ports: seed = Seed + Seed Middle * 2^24 + Seed High * 2^48.
struct SeedPart {
    const char* symbol;
    const char* name;
    uint32_t shift; // the part's lowest bit in the seed
    uint32_t max;   // 2^bits - 1
};
inline constexpr uint32_t kSeedParts = 3;
inline constexpr SeedPart kSeed[kSeedParts] = {
    {"seed", "Seed", 0, 16777215},
    {"seed_middle", "Seed Middle", 24, 16777215},
    {"seed_high", "Seed High", 48, 65535},
};

} // namespace quindle::lv2

namespace quindle::lv2 {

// The line variant: the mono layout, then the channel after the effect (read at activation,
// since building it allocates) and the latency it adds.
inline constexpr Layout kLine = kMono;
inline constexpr uint32_t kLineMediumRate = kLine.seed + kSeedParts;
inline constexpr uint32_t kLineCodec = kLineMediumRate + 1;
inline constexpr uint32_t kLineOpusBitrate = kLineCodec + 1;
inline constexpr uint32_t kLineBand = kLineOpusBitrate + 1;
inline constexpr uint32_t kLineLatency = kLineBand + 1;
inline constexpr uint32_t kLineMediumPorts = 4; // the inputs from kLineMediumRate on

// The Codec port's values, in the order of its scale points.
inline constexpr const char* kLineCodecs[] = {"none", "ulaw", "alaw", "gsm", "opus"};
// The Line port's values.
inline constexpr const char* kLineBands[] = {"none", "dc", "telephone"};
inline constexpr uint32_t kLineMaxMediumRate = 192000;
inline constexpr uint32_t kLineDefaultOpusBitrate = 16000;

} // namespace quindle::lv2
