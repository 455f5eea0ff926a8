// quindle-bench-ab LIB_A LIB_B: are two builds of the module bit-identical, and which is faster?
// For trying an optimisation: build it, copy the library aside, and compare it with the last one.
//   quindle-bench-ab [--rounds N] [--seconds S] [--no-timing] LIB_A LIB_B
// Both libraries are loaded side by side (two private instances, driven only through the eight
// entry points). Every case of quindle-bench and 40 random parameter sets cut into random
// blocks must give the same bits; then each timed case runs alternately on A and B, N rounds
// (default 9) of S seconds of audio (default 4), and the medians are compared.
// Exit status: 0 identical, 1 outputs differ, 2 usage or load error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quindle.h"
#include "quindle_loader.h"
#include "support/busy.h"
#include "support/voice.h"

namespace {

constexpr double kRate = 48000.0;

struct Module : tesk_mod_api {
    std::string path;
};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "quindle-bench-ab: %s\n", why.c_str());
    std::exit(2);
}

// A private copy of each library through the instance loader: two paths to the same file are
// still two independent instances.
Module load(const std::string& path) {
    Module m{};
    m.path = path;
    char why[512];
    const quindle_instance* instance = quindle_instance_load(path.c_str(), why, sizeof why);
    if (instance == nullptr) die(why);
    static_cast<tesk_mod_api&>(m) = *quindle_instance_api(instance);
    return m; // the instances live as long as the tool
}

int32_t param_index(const Module& m, const char* name) {
    for (int32_t i = 0; i < m.get_param_count(); ++i) {
        tesk_param_info info{};
        m.get_param_info(i, &info);
        if (std::strncmp(info.name, name, sizeof info.name) == 0) return i;
    }
    die(m.path + " has no parameter \"" + name + "\"");
}

struct Case {
    std::string name;
    std::vector<Setting> named;
    std::vector<float> values; // all parameters by index, when not empty (random sets)
    bool pause;                // silence after the first second
    bool silence;              // silence from the start
    int block;                 // 0: random block sizes
};

std::vector<float> input(const Case& c, size_t frames) {
    if (c.silence) return std::vector<float>(2 * frames, 0.0f);
    if (!c.pause) return voice::make(frames);
    std::vector<float> in = voice::make(static_cast<size_t>(kRate));
    in.resize(2 * frames, 0.0f);
    return in;
}

void start(const Module& m, const Case& c) {
    if (m.init(kRate, 4096) != 1) die(m.path + ": tesk_mod_init failed");
    for (const Setting& s : c.named) m.set_param(param_index(m, s.name), s.value);
    for (size_t i = 0; i < c.values.size(); ++i) m.set_param(static_cast<int32_t>(i), c.values[i]);
}

// Processes buf in place; random block sizes come from a fixed sequence, the same for A and B.
void run(const Module& m, const Case& c, std::vector<float>& buf) {
    voice::Rng rng{0xB10C5u};
    const size_t frames = buf.size() / 2;
    for (size_t at = 0; at < frames;) {
        size_t n = c.block > 0 ? static_cast<size_t>(c.block) : 1 + rng.next() % 1500;
        n = std::min(n, frames - at);
        m.process(buf.data() + 2 * at, static_cast<int32_t>(n));
        at += n;
    }
}

double seconds_of(const Module& m, const Case& c, const std::vector<float>& in,
                  std::vector<float>& buf) {
    start(m, c);
    buf = in;
    const auto t0 = std::chrono::steady_clock::now();
    run(m, c, buf);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

// NOLINTNEXTLINE(readability-function-size): a known debt, see HACKING.md
int main(int argc, char** argv) {
    int rounds = 9;
    double seconds = 4.0;
    bool timing = true;
    std::vector<std::string> libs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--rounds" || a == "--seconds") && i + 1 < argc) {
            char* end = nullptr;
            const double v = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(v >= 1.0) || v > 1000.0)
                die(a + " wants a number from 1 to 1000");
            if (a == "--rounds")
                rounds = static_cast<int>(v);
            else
                seconds = v;
        } else if (a == "--no-timing") {
            timing = false;
        } else if (!a.empty() && a[0] == '-') {
            die("unknown option " + a +
                "; usage: quindle-bench-ab [--rounds N] [--seconds S] "
                "[--no-timing] LIB_A LIB_B");
        } else {
            libs.push_back(a);
        }
    }
    if (libs.size() != 2)
        die("usage: quindle-bench-ab [--rounds N] [--seconds S] [--no-timing] LIB_A LIB_B");
    const Module a = load(libs[0]), b = load(libs[1]);

    std::vector<Case> cases = {{"default/512", {}, {}, false, false, 512},
                               {"default/1", {}, {}, false, false, 1},
                               {"default/32", {}, {}, false, false, 32},
                               {"busy/512", kBusyByName, {}, false, false, 512},
                               {"pause/512", {{"Self Noise", 0}}, {}, true, false, 512},
                               {"silence/512", {{"Self Noise", 0}}, {}, false, true, 512},
                               {"bypass/512", {{"Mix", 0}}, {}, false, false, 512}};
    const size_t timedCases = cases.size();
    voice::Rng prng{0x9A7A5u};
    for (int i = 0; i < 40; ++i) {
        Case c{"random set " + std::to_string(i + 1), {}, {}, i % 4 == 3, i % 8 == 5, 0};
        for (int32_t p = 0; p < a.get_param_count(); ++p) {
            tesk_param_info info{};
            a.get_param_info(p, &info);
            // Half the values at an end of the range, where the guards and clamps act.
            const uint32_t pick = prng.next() % 4;
            c.values.push_back(pick == 0   ? info.min
                               : pick == 1 ? info.max
                                           : static_cast<float>(prng.between(info.min, info.max)));
        }
        cases.push_back(c);
    }

    int differing = 0;
    const size_t checkFrames = static_cast<size_t>(3 * kRate);
    for (const Case& c : cases) {
        const std::vector<float> in = input(c, checkFrames);
        std::vector<float> oa = in, ob = in;
        start(a, c);
        run(a, c, oa);
        start(b, c);
        run(b, c, ob);
        if (std::memcmp(oa.data(), ob.data(), oa.size() * sizeof(float)) != 0) {
            size_t i = 0;
            while (std::memcmp(&oa[i], &ob[i], sizeof(float)) == 0) ++i;
            std::printf("DIFFERENT  %-14s first at frame %zu (%s): %a vs %a\n", c.name.c_str(),
                        i / 2, i % 2 ? "right" : "left", static_cast<double>(oa[i]),
                        static_cast<double>(ob[i]));
            ++differing;
        }
    }
    std::printf("%s: %zu cases of %.0f s each, %d differ\n",
                differing ? "OUTPUTS DIFFER" : "bit-identical", cases.size(),
                static_cast<double>(checkFrames) / kRate, differing);
    if (!timing) return differing ? 1 : 0;

    std::printf("\n%-14s %12s %12s %8s   (ns/frame, median of %d alternating rounds of %.0f s)\n",
                "case", "A", "B", "B/A", rounds, seconds);
    const auto frames = static_cast<size_t>(seconds * kRate);
    for (size_t ci = 0; ci < timedCases; ++ci) {
        const Case& c = cases[ci];
        const std::vector<float> in = input(c, frames);
        std::vector<float> buf;
        std::vector<double> ta, tb;
        seconds_of(a, c, in, buf); // warm both before timing
        seconds_of(b, c, in, buf);
        for (int r = 0; r < rounds; ++r) {
            ta.push_back(seconds_of(a, c, in, buf));
            tb.push_back(seconds_of(b, c, in, buf));
        }
        const double na = median(ta) * 1e9 / static_cast<double>(frames);
        const double nb = median(tb) * 1e9 / static_cast<double>(frames);
        std::printf("%-14s %12.2f %12.2f %8.2f\n", c.name.c_str(), na, nb, nb / na);
    }
    return differing ? 1 : 0;
}
