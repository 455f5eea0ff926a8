// quindle-bench: the module's cost per frame, driven through its eight entry points, beside the
// floor of work no implementation of the chain can avoid (two hum sines, three noise draws).
//
// Every case processes the same prepared voice, a chunk of 4096 frames per iteration cut into
// blocks, with the instance carried on from chunk to chunk as a host would, after a warm-up of
// 30 s (the pause case: its one second of voice, then the timed silence). A summary at the end
// gives each case's median ns/frame, real-time factor at 48000 Hz and ratio to `floor` from the
// same run, and checks the targets.
//   quindle-bench [--quick] [--check] [google benchmark flags]
//   --quick  one chunk per case, one repetition, 1 s warm-up (a smoke run; figures mean nothing)
//   --check  verify the harness (parameter names, block-size equivalence) and exit
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quindle.h"
#include "floor.h"
#include "setup.h"
#include "support/busy.h"
#include "support/voice.h"

namespace {

constexpr int kChunk = 4096;       // frames per benchmark iteration
constexpr int kSourceChunks = 118; // the voice loop: 483328 frames, about 10 s
constexpr double kRate = 48000.0;
constexpr int kPasses = 3; // iterations per repetition = kPasses * kSourceChunks

struct Case {
    std::string name;
    std::vector<Setting> settings;
    bool pause;   // exact silence is timed: after one second of voice, or from the start
    bool silence; // exact silence from the start, the instance never hearing a voice
    int block;
};

std::vector<Case> module_cases() {
    std::vector<Case> cases;
    for (int block : {1, 32, 64, 512, 4096})
        cases.push_back({"default/" + std::to_string(block), {}, false, false, block});
    cases.push_back({"busy/512", kBusyByName, false, false, 512});
    cases.push_back({"pause/512", {{"Self Noise", 0}}, true, false, 512});
    cases.push_back({"silence/512", {{"Self Noise", 0}}, true, true, 512});
    cases.push_back({"bypass/512", {{"Mix", 0}}, false, false, 512});
    return cases;
}

const std::vector<float>& voice_source() {
    static const std::vector<float> v = voice::make(static_cast<size_t>(kChunk) * kSourceChunks);
    return v;
}

// Seconds of the voice loop run through every non-pause instance before timing. In a long run
// the pops, once struck, keep a subnormal ring for good (quindle-subnormal-probe shows it; here
// the first strike comes at 19 s), so the timed part starts from that lasting state.
int gWarmupSeconds = 30;

// A fresh instance with the case's settings, warmed up: the pause case on its second of voice,
// every other case on gWarmupSeconds of the loop. Warm-up blocks are 4096 frames, the cheapest.
void start_instance(const Case& c, std::vector<float>& work) {
    if (tesk_mod_init(kRate, kChunk) != 1) fail("tesk_mod_init failed");
    for (const Setting& s : c.settings) {
        set_param_checked(s.name, s.value);
    }
    const std::vector<float>& src = voice_source();
    const auto frames = static_cast<size_t>((c.silence ? 0 : c.pause ? 1 : gWarmupSeconds) * kRate);
    work.resize(2 * kChunk);
    for (size_t done = 0; done < frames;) {
        const size_t at = done % (src.size() / 2);
        const size_t n =
            std::min({static_cast<size_t>(kChunk), frames - done, src.size() / 2 - at});
        std::memcpy(work.data(), src.data() + 2 * at, 2 * n * sizeof(float));
        tesk_mod_process(work.data(), static_cast<int32_t>(n));
        done += n;
    }
    work.assign(2 * kChunk, 0.0f);
}

void process_chunk(float* buf, int block) {
    for (int off = 0; off < kChunk; off += block) tesk_mod_process(buf + 2 * off, block);
}

void set_counters(benchmark::State& state) {
    const double frames = static_cast<double>(state.iterations()) * kChunk;
    state.counters["ns_per_frame"] = benchmark::Counter(
        frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rtf"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
}

void bench_module(benchmark::State& state, const Case& c) {
    std::vector<float> work;
    start_instance(c, work);
    const float* src = voice_source().data();
    int chunk = 0;
    for (auto _ : state) {
        if (c.pause)
            std::fill(work.begin(), work.end(), 0.0f); // exact silence, refreshed like a copy
        else
            std::memcpy(work.data(), src + 2 * static_cast<size_t>(chunk) * kChunk,
                        sizeof(float) * 2 * kChunk);
        chunk = chunk + 1 < kSourceChunks ? chunk + 1 : 0;
        process_chunk(work.data(), c.block);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    set_counters(state);
    tesk_mod_shutdown();
}

// The unavoidable work, formed exactly as the chain forms it: the hum's two sines on its
// running phase and three draws of the noise generator per frame.
void bench_floor(benchmark::State& state) {
    FloorState f{60.0f / static_cast<float>(kRate), 0.0f, 0xC001C0DEu, 0.0f};
    for (auto _ : state) {
        floor_frames(f, kChunk);
        benchmark::DoNotOptimize(f.sum);
    }
    set_counters(state);
}

// The harness's own share of every module case: refreshing the chunk from the source.
void bench_copy(benchmark::State& state) {
    std::vector<float> work(2 * kChunk);
    const float* src = voice_source().data();
    int chunk = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), src + 2 * static_cast<size_t>(chunk) * kChunk,
                    sizeof(float) * 2 * kChunk);
        chunk = chunk + 1 < kSourceChunks ? chunk + 1 : 0;
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    set_counters(state);
}

struct Target {
    const char* what;
    const char* num;
    const char* den;
    double most;
};

const Target kTargets[] = {{"block 32 vs block 512", "default/32", "default/512", 1.05},
                           {"block 1 vs block 512", "default/1", "default/512", 1.6},
                           {"default vs floor", "default/512", "floor", 3.5},
                           {"busy vs floor", "busy/512", "floor", 3.5},
                           {"pause vs default", "pause/512", "default/512", 1.05},
                           {"silence vs default", "silence/512", "default/512", 1.05}};

// One line per run (ns/frame and real-time factor instead of Google Benchmark's counter
// columns), then a summary of the medians (or of the single runs) with the targets.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!median && r.run_type == Run::RT_Aggregate) continue;
            const auto it = r.counters.find("ns_per_frame");
            if (it == r.counters.end()) continue;
            Entry& e = entries_[r.run_name.function_name];
            if (median || !e.median) e = {it->second.value, r.counters.at("rtf").value, median};
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (entries_.empty()) return;
        const auto floor = entries_.find("floor");
        std::printf("\nSummary (%s, CPU time, 48000 Hz stereo)\n", median_label());
        std::printf("  %-14s %10s %12s %9s\n", "case", "ns/frame", "x realtime", "x floor");
        for (const char* name :
             {"floor", "copy", "default/1", "default/32", "default/64", "default/512",
              "default/4096", "busy/512", "pause/512", "silence/512", "bypass/512"}) {
            const auto it = entries_.find(name);
            if (it == entries_.end()) continue;
            std::printf("  %-14s %10.2f %12.0f", name, it->second.ns, it->second.rtf);
            if (floor != entries_.end())
                std::printf(" %9.2f\n", it->second.ns / floor->second.ns);
            else
                std::printf(" %9s\n", "-");
        }
        std::printf("\nTargets\n");
        for (const Target& t : kTargets) {
            const auto a = entries_.find(t.num), b = entries_.find(t.den);
            if (a == entries_.end() || b == entries_.end()) continue;
            const double ratio = a->second.ns / b->second.ns;
            std::printf("  %-22s %6.3fx  (at most %.2fx)  %s\n", t.what, ratio, t.most,
                        ratio <= t.most ? "MET" : "NOT MET");
        }
        std::fflush(stdout);
    }

  protected:
    void PrintHeader(const Run&) override {
        std::printf("%-28s %14s %10s %12s\n", "case", "CPU us/chunk", "ns/frame", "x realtime");
    }
    void PrintRunData(const Run& r) override {
        std::string name = r.run_name.function_name;
        if (r.run_type == Run::RT_Aggregate) name += "_" + r.aggregate_name;
        if (r.error_occurred) {
            std::printf("%-28s ERROR: %s\n", name.c_str(), r.error_message.c_str());
            return;
        }
        const auto ns = r.counters.find("ns_per_frame"), rtf = r.counters.find("rtf");
        if (ns == r.counters.end() || rtf == r.counters.end()) return;
        if (r.run_type == Run::RT_Aggregate && r.aggregate_unit == benchmark::kPercentage)
            std::printf("%-28s %13.1f%% %9.1f%% %11.1f%%\n", name.c_str(),
                        100.0 * r.cpu_accumulated_time, 100.0 * ns->second.value,
                        100.0 * rtf->second.value);
        else
            std::printf("%-28s %14.1f %10.2f %12.0f\n", name.c_str(), r.GetAdjustedCPUTime(),
                        ns->second.value, rtf->second.value);
    }

  private:
    struct Entry {
        double ns, rtf;
        bool median;
    };
    const char* median_label() const {
        for (const auto& [name, e] : entries_)
            if (!e.median) return "single runs";
        return "medians of the repetitions";
    }
    std::map<std::string, Entry> entries_;
};

// Every block size must give the same output, or the block-size cases would compare different
// work; every setting must take (start_instance fails otherwise).
int check() {
    const std::vector<float>& src = voice_source();
    const size_t frames = 3 * kChunk;
    int failures = 0;
    for (const Case& c : module_cases()) {
        if (c.block != 512) continue;
        std::vector<std::vector<float>> outs;
        for (int block : {1, 32, 64, 512, 4096}) {
            std::vector<float> work;
            Case variant = c;
            variant.block = block;
            start_instance(variant, work);
            std::vector<float> out;
            for (size_t chunk = 0; chunk < frames / kChunk; ++chunk) {
                if (c.pause)
                    std::fill(work.begin(), work.end(), 0.0f);
                else
                    std::memcpy(work.data(), src.data() + 2 * chunk * kChunk,
                                sizeof(float) * 2 * kChunk);
                process_chunk(work.data(), block);
                out.insert(out.end(), work.begin(), work.end());
            }
            tesk_mod_shutdown();
            outs.push_back(std::move(out));
        }
        for (size_t i = 1; i < outs.size(); ++i) {
            if (std::memcmp(outs[i].data(), outs[0].data(), outs[0].size() * sizeof(float)) != 0) {
                std::fprintf(stderr, "check: %s: block sizes give different output\n",
                             c.name.c_str());
                ++failures;
                break;
            }
        }
        std::printf("check: %s: %zu frames identical at blocks 1, 32, 64, 512, 4096\n",
                    c.name.c_str(), frames);
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Defaults first, so flags on the command line override them. Interleaving the repetitions
    // of all cases in random order exposes every case, and the floor, to the same machine noise.
    std::vector<char*> args{argv[0]};
    static char reps[] = "--benchmark_repetitions=9";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    args.insert(args.end(), {reps, interleave, aggregates});
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            gWarmupSeconds = 1;
            return check();
        }
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
            gWarmupSeconds = 1;
            static char one[] = "--benchmark_repetitions=1";
            args.push_back(one);
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    voice_source(); // prepared before any timing

    const benchmark::IterationCount iterations = quick ? 1 : kPasses * kSourceChunks;
    benchmark::RegisterBenchmark("floor", bench_floor)
        ->Iterations(iterations)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("copy", bench_copy)
        ->Iterations(iterations)
        ->Unit(benchmark::kMicrosecond);
    static const std::vector<Case> cases = module_cases();
    for (const Case& c : cases)
        benchmark::RegisterBenchmark(c.name.c_str(),
                                     [&c](benchmark::State& s) { bench_module(s, c); })
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
