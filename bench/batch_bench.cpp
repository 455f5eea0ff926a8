// The multi-clip engine against one instance: clip-frames per second of 256 clips of 3 s at
// 16 kHz, through libquindle-seeded.so one clip after another and through the engine at each
// width this processor runs, with per-clip seeds and settings and with one shared setting.
// Every render is checked against the instance's before it is timed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quindle_batch.h"
#include "quindle_loader.h"
#include "support/voice.h"

namespace {

// Only the seed and settings differ between clips; the input audio is one shared buffer.
struct Clip {
    uint64_t seed;
    std::vector<float> param;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBQUINDLE-SEEDED [--quick]\n", argv[0]);
        return 2;
    }
    // The flag is recognised only as the second argument. Even the 32 quick clips fill 16 lanes
    // twice.
    const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
    const double rate = 16000.0;
    const int clips = quick ? 32 : 256;
    const int64_t frames = static_cast<int64_t>(3.0 * rate);
    char why[512];
    quindle_instance* inst = quindle_instance_load(argv[1], why, sizeof why);
    if (inst == nullptr) {
        std::fprintf(stderr, "%s\n", why);
        return 1;
    }
    // The table belongs to inst, so inst must outlive each use of m.
    const tesk_mod_api& m = *quindle_instance_api(inst);
    const quindle_set_seed_fn set_seed = quindle_instance_set_seed(inst);
    // Interleaved stereo: 48000 frames make 96000 floats, so voice.size() is also the distance
    // between clips in the output buffers.
    const std::vector<float> voice = voice::make(static_cast<size_t>(frames), rate, 0.6);

    std::mt19937_64 g(7);
    for (const bool shared : {false, true}) {
        std::vector<Clip> set(clips);
        for (Clip& c : set) {
            c.seed = shared ? 1 : g();
            for (int32_t i = 0; i < QUINDLE_PARAM_COUNT; ++i) {
                tesk_param_info info;
                m.get_param_info(i, &info);
                // Each value within a tenth of its range around the default.
                const double u = shared ? 0.5 : std::uniform_real_distribution<double>(0, 1)(g);
                // With shared settings u is 0.5 and the value is the default itself. Otherwise,
                // for a range of 0 to 1, a default of 0.95 and u = 0.9 give 1.03, which the clamp
                // brings back to 1.
                const double v = info.def + (u - 0.5) * 0.2 * (info.max - info.min);
                c.param.push_back(static_cast<float>(std::clamp<double>(v, info.min, info.max)));
            }
        }
        // Allocated and zeroed before the clock starts, as got is below, so neither time includes
        // first touching the output memory.
        std::vector<float> want(static_cast<size_t>(clips) * voice.size());
        auto t = std::chrono::steady_clock::now();
        for (int c = 0; c < clips; ++c) {
            // Each clip restarts the instance, so nothing carries over from the one before. This
            // setup and the copy of the input count towards the instance's time.
            m.init(rate, QUINDLE_REFERENCE_MAX_BLOCK);
            set_seed(set[c].seed);
            for (int32_t i = 0; i < QUINDLE_PARAM_COUNT; ++i) m.set_param(i, set[c].param[i]);
            float* out = want.data() + static_cast<size_t>(c) * voice.size();
            // process works in place, so the shared voice is copied to the clip's own slice first.
            std::memcpy(out, voice.data(), voice.size() * sizeof(float));
            // 48000 frames make 11 blocks of 4096 and a last one of 2944.
            for (int64_t done = 0; done < frames; done += 4096)
                m.process(out + 2 * done,
                          static_cast<int32_t>(std::min<int64_t>(4096, frames - done)));
        }
        const double one = seconds_since(t);
        const double total = static_cast<double>(clips) * static_cast<double>(frames);
        std::printf("%s settings: one instance %.2f M clip-frames/s\n",
                    shared ? "shared" : "per-clip", total / one / 1e6);
        for (const int32_t lanes : {4, 8, 16}) {
            quindle_batch* e = quindle_batch_create(rate, lanes);
            // Creation gives null for a width this processor does not run; that width is skipped
            // and is no error.
            if (e == nullptr) continue;
            std::vector<float> got(want.size());
            std::vector<quindle_batch_clip> run;
            // All clips read the same voice and write to separate slices of got, so the input
            // stays intact for the next width.
            for (int c = 0; c < clips; ++c)
                run.push_back({voice.data(), got.data() + static_cast<size_t>(c) * voice.size(),
                               frames, 2, set[c].seed, set[c].param.data()});
            // Creating and destroying the engine stay outside the timed span.
            t = std::chrono::steady_clock::now();
            quindle_batch_run(e, run.data(), clips);
            const double s = seconds_since(t);
            quindle_batch_destroy(e);
            // The check follows the timed run but comes before its figure is printed. It is exact
            // to the bit, and a mismatch ends the program with 1 unless the environment variable
            // is set, to whatever value.
            if (std::memcmp(got.data(), want.data(), want.size() * sizeof(float)) != 0) {
                std::fprintf(stderr, "%d lanes: output differs from one instance\n", lanes);
                if (!std::getenv("QUINDLE_BENCH_NO_CHECK")) return 1;
            }
            // Both runs cover the same clip-frames, so the speedup is just the ratio of times: at
            // 256 clips, 2 s against 0.25 s is 6.14 M against 49.15 M per second, 8.00x.
            std::printf("  engine, %2d lanes: %.2f M clip-frames/s, %.2fx one instance\n", lanes,
                        total / s / 1e6, one / s);
        }
    }
    quindle_instance_free(inst);
    return 0;
}
