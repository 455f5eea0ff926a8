// The floor: the work no implementation of the chain can avoid, formed exactly as the chain forms
// it. The hum's two sines on its running phase and three draws of the noise generator per frame.
// quindle-bench times it; quindle-bench-count counts its instructions.
#pragma once

#include <cmath>
#include <cstdint>

struct FloorState {
    float inc, phase;
    uint32_t x;
    float sum;
};

inline void floor_frames(FloorState& f, int frames) {
    for (int n = 0; n < frames; ++n) {
        f.phase = f.phase + f.inc;
        if (!(f.phase < 1.0f)) f.phase = f.phase - 1.0f;
        const float s1 = std::sin((f.phase + f.phase) * 3.1415927f);
        const float s2 = std::sin((4.0f * f.phase) * 3.1415927f);
        float u = 0.0f;
        for (int d = 0; d < 3; ++d) {
            f.x ^= f.x << 13;
            f.x ^= f.x >> 17;
            f.x ^= f.x << 5;
            u += static_cast<float>(f.x & 0xFFFFFFu) * 5.96046448e-08f;
        }
        f.sum += (s1 + s2) + u;
    }
}
