// Helpers shared by the medium's sources.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "quindle_medium.hpp"

namespace quindle::medium::detail {

inline void check_rate(int32_t rate, const char* what) {
    if (rate < kMinRate || rate > kMaxRate)
        throw Error(std::string(what) + " " + std::to_string(rate) + " Hz is outside " +
                    std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz");
}

// What a channel's converter does with a sample: full scale clips, and NaN (which no
// converter can hold) becomes silence.
inline float to_full_scale(float x) {
    if (std::isnan(x)) return 0.0f;
    return x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x;
}

} // namespace quindle::medium::detail
