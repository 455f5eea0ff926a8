// Parameter values from the command line (-p NAME=VALUE), by the rules presets follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/parameters.h"

namespace quindle {

// One parameter value to set after tesk_mod_init, in the order given.
struct Setting {
    int index;
    float value;
};

// Reads one -p argument: NAME is a display name (as presets match it) or a non-negative index,
// VALUE a decimal number, clamped to the range like a preset's. Throws UsageError; sets
// *warning (else leaves it empty) when the value was clamped.
Setting parse_param_arg(const std::vector<ParamInfo>& params, const std::string& text,
                        std::string* warning);

// --seed N: a whole number from 0 to 2^64 - 1, in decimal. Throws UsageError stating the rule.
uint64_t parse_seed(const std::string& text);

// The seed of the file at `position` (from 0, in the order of the command line) of a batch run
// with --seed `base`: splitmix64(splitmix64(base) + position), arithmetic modulo 2^64, with 0
// turned into 1 so that no file gets the fixed sequence by chance. splitmix64(z): z += 0x9E37
// 79B97F4A7C15; z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9; z = (z ^ z >> 27) * 0x94D049BB133111EB;
// z ^ z >> 31. --seed 0 gives every file the fixed sequence (0).
uint64_t batch_seed(uint64_t base, uint64_t position);

} // namespace quindle
