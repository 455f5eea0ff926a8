// The fixed long runs behind the golden checksums: a synthetic voice through parameter sets
// that together exercise every stage; and golden.txt's format. Shared by the golden tests
// (chain_test.cpp, seeded_test.cpp) and the file's writer, make_golden.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "signal.h"

// The input of the golden runs, frozen with their checksums (it predates the shared voice): a
// voiced, syllable-shaped stereo signal.
inline std::vector<float> golden_input(int32_t frames, double sr, float level = 0.7f) {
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

struct GoldenCase {
    const char* name;
    double rate;
    int32_t block;
    std::vector<ParamValue> params;
    int32_t seconds = 3;
};

inline const std::vector<GoldenCase> kGoldenCases = {
    {"defaults", 48000.0, 512, {}},
    {"busy", 48000.0, 480, kBusy},
    {"narrow-band", 8000.0, 160, {{5, 3400.0f}, {6, 300.0f}, {1, 0.9f}, {0, 3.0f}, {22, 8.0f}}},
    {"hold-and-crush", 44100.0, 64, {{23, 5.5f}, {22, 3.5f}, {21, 0.8f}, {26, 1.0f}, {25, 0.0f}}},
    {"agc-hiss-hum", 96000.0, 1024, {{7, 1.0f}, {9, 1.0f}, {10, 1.0f}, {11, 10.0f}, {8, 50.0f}}},
    {"dry-blend", 48000.0, 333, {{27, 0.35f}, {28, 1.7f}, {24, 0.6f}, {2, 4000.0f}, {4, 1.0f}}},
    // Long enough for the first pop (frame 900001) and its ring to die into subnormal numbers.
    {"defaults-long", 48000.0, 512, {}, 25},
    {"silence-tail", 48000.0, 256, {{7, 0.0f}, {9, 0.0f}, {21, 0.5f}, {23, 2.0f}}, 6},
};

// FNV-1a over the output's bytes.
inline uint64_t fnv1a(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Runs one case through the given entry points and returns its checksum.
template <class Init, class Set, class Process>
uint64_t golden_run(const GoldenCase& c, Init init, Set set, Process process) {
    const int32_t frames = static_cast<int32_t>(c.rate) * c.seconds;
    std::vector<float> buf = golden_input(frames, c.rate);
    // The last two seconds are silence: the chain's decaying state reaches subnormal numbers.
    if (c.seconds > 3)
        std::fill(buf.end() - 2 * static_cast<ptrdiff_t>(2 * c.rate), buf.end(), 0.0f);
    if (init(c.rate, c.block) != 1) return 0;
    for (const ParamValue& p : c.params) set(p.index, p.value);
    for (int32_t at = 0; at < frames; at += c.block)
        process(buf.data() + 2 * static_cast<size_t>(at), std::min(c.block, frames - at));
    return fnv1a(buf.data(), buf.size() * sizeof(float));
}

// A checksum as golden.txt writes it: 16 lower-case hex digits.
inline std::string golden_hex(uint64_t h) {
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
    return s;
}

// golden.txt: one "name checksum" line per case; empty when the file cannot be read.
inline std::map<std::string, std::string> read_golden(const char* path) {
    std::ifstream file(path);
    std::map<std::string, std::string> sums;
    for (std::string name, sum; file >> name >> sum;) sums[name] = sum;
    return sums;
}
