// quindle-subnormal-emulation [PAIRS]: evidence for a bit-exact way around subnormal stalls.
//
// A float operation whose exact result is tiny can be done in double without any float
// subnormal in a register: take the exact double result (a product of two floats is exact in
// double; a sum is exact or harmlessly rounded) and round it to the float grid. Below 2^-126 the
// grid is the fixed quantum 2^-149, which adding and subtracting 1.5 * 2^-97 rounds to (ties to
// even, like the hardware); above, a conversion to float and back does it. This program checks
// 1. that rule against float multiplication and addition on PAIRS random operands (default
//    2e7), most of them subnormal or tiny;
// 2. a two-pole resonator (the honk's arithmetic) decaying from a struck state into its
//    subnormal limit cycle, in float and in the emulation: the states must stay identical;
// 3. the cost per frame of that resonator beside 320 ordinary operations, in float with zero
//    state, in float with subnormal state, and emulated with subnormal state.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The float nearest to x (x an exact or harmlessly rounded result of a float operation), as a
// double, without making a float subnormal.
inline double to_float_grid(double x) {
    if (std::fabs(x) >= 0x1p-126) return static_cast<double>(static_cast<float>(x));
    const double q = (x + 0x1.8p-97) - 0x1.8p-97; // the quantum of 0x1.8p-97 is 2^-149
    return q == 0.0 ? std::copysign(0.0, x) : q;  // a zero keeps the sign of the exact result
}

uint64_t gSeed = 0x9E3779B97F4A7C15ull;
uint32_t next_u32() {
    gSeed ^= gSeed << 13;
    gSeed ^= gSeed >> 7;
    gSeed ^= gSeed << 17;
    return static_cast<uint32_t>(gSeed >> 16);
}

// Operands weighted toward the edge: subnormals, the smallest normals, and ordinary values.
float operand() {
    uint32_t b = next_u32();
    switch (next_u32() % 4) {
    case 0:
        b &= 0x807FFFFFu;
        break; // subnormal
    case 1:
        b = (b & 0x807FFFFFu) | ((1 + next_u32() % 12) << 23);
        break; // tiny normal
    case 2:
        b = (b & 0x807FFFFFu) | ((100 + next_u32() % 50) << 23);
        break; // 2^-27 .. 2^22
    default:
        break; // anything
    }
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Resonator {
    float b, a1, a2;
};

// One channel of the honk resonator with zero input, n frames, in float or emulated; the
// filler is the ordinary work of the rest of a frame.
template <bool Emulated>
__attribute__((noinline)) float run(const Resonator& k, double state[2], int n, int fillerOps) {
    float acc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    float y1f = static_cast<float>(state[0]), y2f = static_cast<float>(state[1]);
    double y1 = state[0], y2 = state[1];
    for (int i = 0; i < n; ++i) {
        if constexpr (Emulated) {
            const double y =
                to_float_grid(to_float_grid(to_float_grid(static_cast<double>(k.b) * 0.0) +
                                            to_float_grid(static_cast<double>(k.a1) * y1)) +
                              to_float_grid(static_cast<double>(k.a2) * y2));
            y2 = y1;
            y1 = y;
        } else {
            const float y = (k.b * 0.0f + k.a1 * y1f) + k.a2 * y2f;
            y2f = y1f;
            y1f = y;
        }
        for (int j = 0; j < fillerOps / 16; ++j)
            for (float& a : acc) a = a * 0.999f + 0.001f;
    }
    if constexpr (!Emulated) y1 = y1f, y2 = y2f;
    state[0] = y1;
    state[1] = y2;
    float sum = 0.0f;
    for (float a : acc) sum += a;
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    long pairs = 20000000;
    if (argc == 2) pairs = std::strtol(argv[1], nullptr, 10);
    if (argc > 2 || pairs < 1) {
        std::fprintf(stderr, "usage: quindle-subnormal-emulation [PAIRS]\n");
        return 2;
    }

    long badMul = 0, badAdd = 0, tested = 0;
    for (long i = 0; i < pairs; ++i) {
        const float a = operand(), b = operand();
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        ++tested;
        const double m = to_float_grid(static_cast<double>(a) * static_cast<double>(b));
        const double s = to_float_grid(static_cast<double>(a) + static_cast<double>(b));
        badMul += same_bits(a * b, static_cast<float>(m)) ? 0 : 1;
        badAdd += same_bits(a + b, static_cast<float>(s)) ? 0 : 1;
    }
    std::printf("1. %ld operand pairs: %ld products and %ld sums differ from float arithmetic\n",
                tested, badMul, badAdd);

    // The honk at its defaults: resonance 0.6, 1300 Hz, 48000 Hz.
    const float r = 0.6f * 0.098f + 0.9f;
    const Resonator k{1.0f - r, (r + r) * std::cos(6.2831855f * 1300.0f / 48000.0f), (-r) * r};
    double f[2] = {0.25, -0.125}, e[2] = {0.25, -0.125};
    long differ = 0;
    for (int round = 0; round < 40; ++round) {
        run<false>(k, f, 32768, 0);
        run<true>(k, e, 32768, 0);
        differ += (f[0] != e[0] || f[1] != e[1]) ? 1 : 0;
    }
    std::printf("2. resonator decay, 40 x 32768 frames: %ld checkpoints differ; the float state "
                "ends at %a, %a\n",
                differ, f[0], f[1]);

    const auto cost = [&](auto fn, double y1, double y2) {
        std::vector<double> t;
        volatile float sink = 0.0f;
        for (int rep = 0; rep < 21; ++rep) {
            double st[2] = {y1, y2};
            const auto t0 = std::chrono::steady_clock::now();
            sink = fn(st);
            const auto t1 = std::chrono::steady_clock::now();
            t.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / 32768.0);
        }
        (void)sink;
        return *std::min_element(t.begin(), t.end());
    };
    const double tiny1 = 0x1.4p-147, tiny2 = 0x1.8p-147;
    const auto fl = [&](double* st) { return run<false>(k, st, 32768, 320); };
    const auto em = [&](double* st) { return run<true>(k, st, 32768, 320); };
    std::printf("3. ns/frame beside 320 ordinary operations: float, zero state %.2f; float, "
                "subnormal state %.2f; emulated, subnormal state %.2f\n",
                cost(fl, 0.0, 0.0), cost(fl, tiny1, tiny2), cost(em, tiny1, tiny2));
    return badMul + badAdd + differ == 0 ? 0 : 1;
}
