// quindle-subnormal-probe: where the module's exact IEEE arithmetic settles in subnormal numbers,
// and what that costs. It links the module's own object files (the same code as
// libquindle.so), so it can read the running statics between calls.
//   quindle-subnormal-probe [--quick]
//
// 1. Statics: run one frame per call and record, for every running float of the chain, the
//    share of frames after which it is subnormal, when it first was, and its value at the end.
// 2. Cost: ns/frame, second by second, of `default` and `pause` as they are, and of both with
//    every subnormal running float set to zero after each block of 512. Flushing changes the
//    output and exists only to measure: the module resets MXCSR for every block, so FTZ/DAZ
//    cannot be tried from outside.
// --quick shortens both (a smoke run for the tests; its figures mean nothing).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../chain/chain.h"
#include "quindle.h"
#include "setup.h"
#include "support/busy.h"
#include "support/voice.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kSegment = 93 * kBlock; // one line of the cost table: 47616 frames, 0.99 s

struct Scenario {
    const char* name;
    std::vector<Setting> settings;
    int voiceSeconds;   // speech first
    int silenceSeconds; // then exact silence
};

struct Watched {
    const char* name;
    float* value;
    const char* stage; // for the cost table
};

// Every float the chain carries from frame to frame (the delay line is scanned separately).
// A renamed static of the chain must be renamed here too.
const Watched kStatics[] = {
    {"honk y1 L", &gHonkY1L, "honk"},
    {"honk y2 L", &gHonkY2L, "honk"},
    {"honk y1 R", &gHonkY1R, "honk"},
    {"honk y2 R", &gHonkY2R, "honk"},
    {"low-pass L", &gLpStateL, "cuts"},
    {"low-pass R", &gLpStateR, "cuts"},
    {"high-pass L", &gHpStateL, "cuts"},
    {"high-pass R", &gHpStateR, "cuts"},
    {"hp prev in L", &gHpPrevInL, "cuts"},
    {"hp prev in R", &gHpPrevInR, "cuts"},
    {"hum phase", &gHumPhase, "hum"},
    {"agc env", &gAgcEnv, "agc"},
    {"static bp", &gStaticBpStateL, "static"},
    {"connection env", &gConnEnv, "conn"},
    {"pop y1 L", &gPopY1L, "pops"},
    {"pop y2 L", &gPopY2L, "pops"},
    {"pop y1 R", &gPopY1R, "pops"},
    {"pop y2 R", &gPopY2R, "pops"},
    {"jitter delay", &gJitterCurrentDelay, "jitter"},
    {"hold L", &gHoldL, "hold"},
    {"hold R", &gHoldR, "hold"},
    {"gate env", &gGateEnv, "gate-env"},
    {"gate gain", &gGateGain, "gate"},
};
constexpr int kWatched = sizeof kStatics / sizeof kStatics[0];

std::vector<float> scenario_input(const Scenario& s) {
    std::vector<float> in = voice::make(static_cast<size_t>(s.voiceSeconds) * kRate);
    in.resize(in.size() + 2 * static_cast<size_t>(s.silenceSeconds) * kRate, 0.0f);
    return in;
}

void start(const Scenario& s) {
    if (tesk_mod_init(kRate, kBlock) != 1) fail("tesk_mod_init failed");
    for (const Setting& st : s.settings) {
        set_param_checked(st.name, st.value);
    }
}

bool subnormal(float x) {
    return std::fpclassify(x) == FP_SUBNORMAL;
}

void flush_statics() {
    for (const Watched& w : kStatics)
        if (subnormal(*w.value)) *w.value = 0.0f;
}

void report_statics(const Scenario& s) {
    std::vector<float> buf = scenario_input(s);
    const size_t frames = buf.size() / 2;
    start(s);
    size_t count[kWatched] = {};
    size_t first[kWatched];
    std::fill(std::begin(first), std::end(first), SIZE_MAX);
    for (size_t n = 0; n < frames; ++n) {
        tesk_mod_process(buf.data() + 2 * n, 1);
        for (int i = 0; i < kWatched; ++i) {
            if (!subnormal(*kStatics[i].value)) continue;
            ++count[i];
            first[i] = std::min(first[i], n);
        }
    }
    size_t lineSub = 0;
    for (int32_t i = 0; i < 2 * gJitterCap; ++i) lineSub += subnormal(gJitterBuf[i]) ? 1 : 0;
    std::printf("  %s: %d s voice then %d s exact silence\n", s.name, s.voiceSeconds,
                s.silenceSeconds);
    bool any = false;
    for (int i = 0; i < kWatched; ++i) {
        if (count[i] == 0) continue;
        any = true;
        const double last = static_cast<double>(*kStatics[i].value);
        std::printf("    %-15s subnormal %5.1f%% of frames, first at %6.3f s, at the end %-13a%s\n",
                    kStatics[i].name,
                    100.0 * static_cast<double>(count[i]) / static_cast<double>(frames),
                    static_cast<double>(first[i]) / kRate, last,
                    subnormal(*kStatics[i].value) ? " (subnormal)" : "");
    }
    if (!any) std::printf("    no running value was ever subnormal\n");
    std::printf("    delay line: %zu of %d samples subnormal at the end\n\n", lineSub,
                2 * gJitterCap);
}

struct Segments {
    std::vector<double> ns;          // per segment, median over the repeats
    std::vector<std::string> stages; // stages whose state ended some block of it subnormal
};

Segments segment_costs(const Scenario& s, bool flush, int repeats) {
    const std::vector<float> in = scenario_input(s);
    const size_t segments = in.size() / 2 / kSegment;
    std::vector<std::vector<double>> runs(segments);
    Segments out;
    out.stages.resize(segments);
    std::vector<float> buf(in.size());
    for (int r = 0; r < repeats; ++r) {
        start(s);
        std::memcpy(buf.data(), in.data(), in.size() * sizeof(float));
        for (size_t seg = 0; seg < segments; ++seg) {
            float* base = buf.data() + 2 * seg * kSegment;
            bool seen[kWatched] = {};
            const auto t0 = std::chrono::steady_clock::now();
            for (int b = 0; b < kSegment / kBlock; ++b) {
                tesk_mod_process(base + 2 * b * kBlock, kBlock);
                if (flush) flush_statics();
                if (r == 0 && !flush)
                    for (int i = 0; i < kWatched; ++i)
                        seen[i] = seen[i] || subnormal(*kStatics[i].value);
            }
            const auto t1 = std::chrono::steady_clock::now();
            runs[seg].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() /
                                kSegment);
            for (int i = 0; i < kWatched; ++i) {
                const std::string st = kStatics[i].stage;
                if (seen[i] && out.stages[seg].find(st) == std::string::npos)
                    out.stages[seg] += (out.stages[seg].empty() ? "" : " ") + st;
            }
        }
    }
    for (auto& v : runs) {
        std::sort(v.begin(), v.end());
        out.ns.push_back(v[v.size() / 2]);
    }
    return out;
}

double median_from(std::vector<double> v, size_t from) {
    v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(std::min(from, v.size())));
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double median_between(const std::vector<double>& v, size_t from, size_t to) {
    return median_from(
        std::vector<double>(v.begin(), v.begin() + static_cast<ptrdiff_t>(std::min(to, v.size()))),
        from);
}

void report_cost(const Scenario& def, const Scenario& pause, int repeats) {
    const Segments d = segment_costs(def, false, repeats), df = segment_costs(def, true, repeats);
    const Segments p = segment_costs(pause, false, repeats),
                   pf = segment_costs(pause, true, repeats);
    std::printf("  %6s %8s %8s  %-22s %8s %8s  %s\n", "second", "default", "flushed",
                "subnormal state in", "pause", "flushed", "subnormal state in");
    const size_t rows = std::max(d.ns.size(), p.ns.size());
    for (size_t i = 0; i < rows; ++i) {
        std::printf("  %6zu", i);
        if (i < d.ns.size())
            std::printf(" %8.2f %8.2f  %-22s", d.ns[i], df.ns[i], d.stages[i].c_str());
        else
            std::printf(" %8s %8s  %-22s", "", "", "");
        if (i < p.ns.size())
            std::printf(" %8.2f %8.2f  %s", p.ns[i], pf.ns[i], p.stages[i].c_str());
        std::printf("\n");
    }
    // The pops keep a subnormal ring from their first strike on: split default there.
    size_t ring = d.ns.size();
    for (size_t i = 0; i < d.stages.size(); ++i)
        if (d.stages[i].find("pops") != std::string::npos) {
            ring = i;
            break;
        }
    const double a = median_between(d.ns, 2, ring), af = median_between(df.ns, 2, ring);
    const double a2 = median_from(d.ns, ring + 1), af2 = median_from(df.ns, ring + 1);
    // The silence from its third second on: gate closed, tails decayed.
    const double b = median_from(p.ns, 2), bf = median_from(pf.ns, 2);
    const auto share = [](double x, double flushed) {
        return x > 0 ? 100.0 * (x - flushed) / x : 0.0;
    };
    std::printf(
        "\n  medians, ns/frame (flushed: every subnormal running float zeroed after each block)\n");
    std::printf("    default before the first pop:  %6.2f, flushed %6.2f: subnormal arithmetic "
                "%2.0f%% of the cost\n",
                a, af, share(a, af));
    if (ring + 1 < d.ns.size())
        std::printf("    default after it (pops ring):  %6.2f, flushed %6.2f: subnormal arithmetic "
                    "%2.0f%% of the cost\n",
                    a2, af2, share(a2, af2));
    std::printf("    pause, silence from second 2:  %6.2f, flushed %6.2f: subnormal arithmetic "
                "%2.0f%% of the cost\n",
                b, bf, share(b, bf));
    std::printf(
        "    pause / default before the first pop = %.2fx (target at most 1.2x); flushed: %.2fx\n",
        b / a, bf / af);
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 2 || (argc == 2 && !quick)) {
        std::fprintf(stderr, "usage: quindle-subnormal-probe [--quick]\n");
        return 2;
    }
    const int seconds = quick ? 3 : 20;
    // Default runs long enough to show the cost before and after the pops' first strike.
    const Scenario def{"default", {}, 2 * seconds, 0};
    const Scenario busy{"busy", kBusyByName, seconds, 0};
    const Scenario pause{"pause", {{"Self Noise", 0}}, 1, seconds - 1};

    std::printf("1. Running floats that are subnormal after a frame (one frame per call)\n\n");
    for (const Scenario* s : {&def, &busy, &pause}) report_statics(*s);
    std::printf("2. Cost in ns/frame, blocks of %d, median of %d runs per second of audio;\n"
                "   pause has voice in second 0 and exact silence after; \"flushed\" sets every\n"
                "   subnormal running float to zero after each block (changes the output)\n\n",
                kBlock, quick ? 1 : 7);
    report_cost(def, pause, quick ? 1 : 7);
    tesk_mod_shutdown();
    return 0;
}
