// quindle-fuzz-longrun [SECONDS [RATE [BLOCK]]]: runs SECONDS of audio (default 86400, a day)
// at RATE Hz (48000) in blocks of BLOCK frames (512) through the busiest parameter set, with the
// module linked in. After every block the output must be finite and inside [-4, 4] and every
// counter, countdown and the delay-line write index inside its range; the event stages must
// really fire and the delay line really wrap.
//
// The input is a voice at speaking level, with a loud stretch at the largest promised magnitude
// (1000), silence and subnormal-level noise once a minute.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "state_check.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows while it runs
    const double seconds = argc > 1 ? std::atof(argv[1]) : 86400.0;
    const double rate = argc > 2 ? std::atof(argv[2]) : 48000.0;
    const int32_t block = argc > 3 ? std::atoi(argv[3]) : 512;
    if (!(seconds > 0.0) || !(rate > 1000.0) || block < 1) {
        std::fprintf(stderr, "usage: %s [SECONDS [RATE [BLOCK]]]\n", argv[0]);
        return 2;
    }
    const int64_t total = static_cast<int64_t>(seconds * rate);

    constexpr size_t kVoiceFrames = size_t{1} << 20;
    std::vector<float> voice(2 * kVoiceFrames);
    make_voice(voice.data(), kVoiceFrames, 0x5EED);

    if (tesk_mod_init(rate, block) != 1) fault("init(%g, %d) refused", rate, block);
    set_busiest();
    const ChainBlock k = current_block();
    std::printf("%.0f s at %g Hz, blocks of %d: %lld frames; delay line %d frames\n", seconds, rate,
                block, static_cast<long long>(total), gJitterCap);

    std::vector<float> buf(2 * static_cast<size_t>(block));
    const int64_t minute = static_cast<int64_t>(60.0 * rate);
    const int64_t hour = static_cast<int64_t>(3600.0 * rate);
    int64_t done = 0, wraps = 0, staticBlocks = 0, dropoutBlocks = 0, poppedBlocks = 0;
    size_t src = 0;
    int32_t lastWrite = gJitterWrite;
    char where[64];
    const auto t0 = std::chrono::steady_clock::now();
    while (done < total) {
        const int32_t n = static_cast<int32_t>(total - done < block ? total - done : block);
        // Loudness by the second within each minute: speaking level, then the loudest input
        // the module promises bounds for, then silence, then subnormal-level noise.
        const int64_t second = (done % minute) * 60 / minute;
        const float gain = second < 50 ? 1.0f : second < 55 ? 1000.0f : second < 58 ? 0.0f : 1e-39f;
        for (int32_t i = 0; i < 2 * n; ++i) buf[i] = voice[src + i] * gain;
        src = (src + 2 * static_cast<size_t>(n) + 2 * 7919) % (voice.size() - 2 * block);

        tesk_mod_process(buf.data(), n);
        done += n;

        std::snprintf(where, sizeof where, "frame %lld", static_cast<long long>(done));
        check_output(buf.data(), 2 * static_cast<size_t>(n), where);
        check_state(k, where);
        wraps += gJitterWrite < lastWrite;
        lastWrite = gJitterWrite;
        staticBlocks += gStaticActive;
        dropoutBlocks += gConnActive;
        poppedBlocks += std::fabs(gPopY1L) > 1e-3f;
        if (done % hour < n && done >= hour)
            std::printf("  %lld h simulated, all in range\n", static_cast<long long>(done / hour));
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tesk_mod_shutdown();

    const int64_t blocks = (total + block - 1) / block;
    std::printf("blocks %lld: static bursts in %lld, dropouts in %lld, ringing pops in %lld; "
                "delay line wrapped %lld times\n",
                static_cast<long long>(blocks), static_cast<long long>(staticBlocks),
                static_cast<long long>(dropoutBlocks), static_cast<long long>(poppedBlocks),
                static_cast<long long>(wraps));
    std::printf("%.1f s wall, %.1f ns per frame (for information, not a test)\n", secs,
                secs * 1e9 / static_cast<double>(total));
    // A run of a few seconds or more must have seen every event stage act.
    if (seconds >= 10.0 && (staticBlocks == 0 || dropoutBlocks == 0 || poppedBlocks == 0))
        fault("an event stage never fired");
    if (wraps < total / gJitterCap) fault("the delay line wrapped only %lld times", wraps);
    std::printf("PASS: %.0f s of audio, output finite and in [-4, 4], state in range\n", seconds);
    return 0;
}
