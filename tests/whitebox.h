// White-box helpers: the module's objects are linked into the test, so its statics and inline
// stage steps are at hand.
#pragma once

#include <cstdint>
#include <cstring>

#include "chain/chain.h"
#include "chain/reference.h"
#include "interface/params.h"
#include "quindle.h"

inline Snapshot default_snapshot() {
    Snapshot s;
    for (int32_t i = 0; i < ParamCount; ++i) s.p[i] = kParamRanges[i].def;
    return s;
}

inline Rate rate_of(float sr) {
    return {sr, 0.49f * sr};
}

inline uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// A stage step, a template over the lane types, as one value that pair_step can take.
#define STEP_OF(step) [](auto&&... a) { step(a...); }

// Runs a stage step, written for both channels at once, on two floats.
template <class Step, class... A> void pair_step(Step step, float& l, float& r, A&&... a) {
    Pair x{l, r};
    step(a..., x);
    l = x[0];
    r = x[1];
}

// Eight-digit figures are compared to a relative 1e-6.
#define EXPECT_FIG(actual, figure) EXPECT_NEAR((actual), (figure), std::fabs(figure) * 1e-6 + 1e-12)

// A drive step's output, for the worked figures.
inline Pair drive_of(const DriveBlock& k, Pair x) {
    drive_step(k, x);
    return x;
}
