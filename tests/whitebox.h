// White-box helpers: the module's objects are linked into the test, so its statics and inline
// stage steps are at hand.
#pragma once

#include <cstdint>
#include <cstring>

#include "chain/chain.h"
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

// Runs a stage step, written for both channels at once, on two floats.
template <class Step, class... A> void pair_step(Step step, float& l, float& r, A&&... a) {
    Pair x{l, r};
    step(a..., x);
    l = x[0];
    r = x[1];
}

// Eight-digit figures are compared to a relative 1e-6.
#define EXPECT_FIG(actual, figure) EXPECT_NEAR((actual), (figure), std::fabs(figure) * 1e-6 + 1e-12)
