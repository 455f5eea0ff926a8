// quindle-bench-count: the module's instructions per frame in the settled state, under callgrind.
// A fresh instance takes the case's settings and S seconds of the benchmark voice (uncounted,
// with callgrind's instrumentation off), then N blocks of B frames are counted; count.sh runs it
// and divides. The "floor" case counts the floor loop of quindle-bench instead.
//   quindle-bench-count CASE [--warm S] [--blocks N] [--block B]
//   CASE: default, busy, pause, silence, bypass or floor
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "floor.h"
#include "quindle.h"
#include "setup.h"
#include "support/busy.h"
#include "support/voice.h"

namespace {

constexpr double kRate = 48000.0;
constexpr size_t kLoop = 483328; // frames of the voice loop, as quindle-bench's

// The counted functions: callgrind collects only inside these (--toggle-collect).
[[gnu::noinline]] void count_module(float* buf, int32_t frames, int32_t block) {
    for (int32_t off = 0; off < frames; off += block) tesk_mod_process(buf + 2 * off, block);
}
[[gnu::noinline]] void count_floor(FloorState& f, int frames) {
    floor_frames(f, frames);
}

int int_arg(const char* s) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (*s == '\0' || *end != '\0' || v < 0 || v > 1000000) fail(std::string("bad number ") + s);
    return static_cast<int>(v);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: quindle-bench-count CASE [--warm S] [--blocks N] [--block B]");
    const std::string name = argv[1];
    int warm = 30, blocks = 200, block = 512;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) fail("missing value after " + a);
        if (a == "--warm")
            warm = int_arg(argv[++i]);
        else if (a == "--blocks")
            blocks = int_arg(argv[++i]);
        else if (a == "--block")
            block = int_arg(argv[++i]);
        else
            fail("unknown option " + a);
    }
    if (block < 1 || blocks < 1) fail("--block and --blocks must be at least 1");
    const int32_t frames = blocks * block;

    if (name == "floor") {
        FloorState f{60.0f / static_cast<float>(kRate), 0.0f, 0xC001C0DEu, 0.0f};
        floor_frames(f, 4096);
        CALLGRIND_START_INSTRUMENTATION;
        count_floor(f, frames);
        CALLGRIND_STOP_INSTRUMENTATION;
        std::printf("frames %d sum %g\n", frames, static_cast<double>(f.sum));
        return 0;
    }

    const bool silence = name == "silence", pause = name == "pause";
    std::vector<Setting> settings;
    if (name == "busy")
        settings = kBusyByName;
    else if (silence || pause)
        settings = {{"Self Noise", 0.0f}};
    else if (name == "bypass")
        settings = {{"Mix", 0.0f}};
    else if (name != "default")
        fail("unknown case " + name);

    if (tesk_mod_init(kRate, std::max(block, 4096)) != 1) fail("tesk_mod_init failed");
    for (const Setting& s : settings) set_param_checked(s.name, s.value);
    const std::vector<float> src = voice::make(kLoop);
    std::vector<float> work(2 * static_cast<size_t>(std::max(frames, 4096)), 0.0f);
    // The warm-up: the voice (silence: nothing; pause: one second of it), in blocks of 4096.
    const size_t warmFrames = static_cast<size_t>((silence ? 0 : pause ? 1 : warm) * kRate);
    size_t at = 0;
    for (size_t done = 0; done < warmFrames;) {
        const size_t n = std::min({size_t{4096}, warmFrames - done, kLoop - at});
        std::memcpy(work.data(), src.data() + 2 * at, 2 * n * sizeof(float));
        tesk_mod_process(work.data(), static_cast<int32_t>(n));
        done += n;
        at = (at + n) % kLoop;
    }
    // The counted stretch goes on with the voice where the warm-up left it (silence: zeros).
    if (silence || pause) {
        std::fill(work.begin(), work.end(), 0.0f);
    } else {
        for (int32_t i = 0; i < frames; ++i) {
            std::memcpy(work.data() + 2 * i, src.data() + 2 * at, 2 * sizeof(float));
            at = at + 1 < kLoop ? at + 1 : 0;
        }
    }
    CALLGRIND_START_INSTRUMENTATION;
    count_module(work.data(), frames, block);
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("frames %d\n", frames);
    tesk_mod_shutdown();
    return 0;
}
