// quindle-fuzz-extremes: sample rates and block sizes at the ends of what init takes, run with the
// module linked in. Rates whose delay line cannot be sized must be refused (and processing then
// does nothing); rates far above audio (up to 1e9 Hz) must run with bounded output and in-range
// state, through the delay line's wrap and through every event stage; replaced arguments must
// behave exactly like their replacements.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "state_check.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<float> gVoice;
constexpr size_t kVoiceFrames = size_t{1} << 16;

// Fills `frames` frames of input at a peak of `gain`, from position `from` of the voice.
void input(std::vector<float>& buf, size_t from, float gain) {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = gVoice[(2 * from + i) % gVoice.size()] * gain;
}

bool untouched_after_process() {
    std::vector<float> buf(2 * 256), copy;
    input(buf, 0, 1.0f);
    copy = buf;
    tesk_mod_process(buf.data(), 256);
    return std::memcmp(buf.data(), copy.data(), buf.size() * sizeof(float)) == 0;
}

void refused_cases() {
    const struct {
        double sr;
        int32_t block;
    } cases[] = {
        {1e12, 512},
        {kInf, 512},
        {1.7976931348623157e308, 512},
        {1.7895698e10, 512},
        {1.7895697e10, 512},
        {48000.0, INT32_MAX},
        {48000.0, INT32_MAX - 5791},
        {1e9, INT32_MAX - 120000000},
        {kNaN, INT32_MAX},
    };
    for (const auto& c : cases) {
        // After a good init, so a refusal must also stop a running instance.
        if (tesk_mod_init(48000.0, 512) != 1) fault("init(48000, 512) refused");
        const int32_t got = tesk_mod_init(c.sr, c.block);
        if (got != 0) fault("init(%g, %d) returned %d, expected a refusal", c.sr, c.block, got);
        if (gJitterBuf != nullptr) fault("init(%g, %d) refused but kept a line", c.sr, c.block);
        if (!untouched_after_process()) fault("process acted after refused init(%g)", c.sr);
        std::printf("refused as it must: init(%.10g, %d)\n", c.sr, c.block);
    }
    tesk_mod_shutdown();
}

// Runs `frames` frames of busy and loud input, then moves the event countdowns and the write
// index to just before they act (states a longer run reaches) and runs as many again.
void run_accepted(double sr, int32_t block, int64_t frames, bool sparse) {
    if (tesk_mod_init(sr, block) != 1) fault("init(%g, %d) refused", sr, block);
    if (sparse) {
        // The rarest events: far above audio rates their intervals saturate at INT32_MAX.
        tesk_mod_set_param(StaticDensity, 0.0f);
        tesk_mod_set_param(PopRate, 0.0f);
        tesk_mod_set_param(ConnectionRate, 0.0f);
        tesk_mod_set_param(StaticLength, 400.0f);
        tesk_mod_set_param(ConnectionLength, 300.0f);
    } else {
        set_busiest();
        tesk_mod_set_param(StaticLength, 10.0f); // short events, so several fit the run
        tesk_mod_set_param(ConnectionLength, 5.0f);
    }
    const ChainBlock k = current_block();
    const int32_t n = block > 0 ? block : 512;
    std::vector<float> buf(2 * static_cast<size_t>(n));
    char where[96];
    int64_t done = 0;
    for (int phase = 0; phase < 2; ++phase) {
        if (phase == 1) {
            gStaticCheckCounter = gConnCheckCounter = gPopCheckCounter = 1;
            gJitterWrite = gJitterCap > 3 * n ? gJitterCap - 3 * n : 0;
        }
        for (int64_t f = 0; f < frames; f += n, done += n) {
            input(buf, static_cast<size_t>(done), (done / n) % 7 == 3 ? 1000.0f : 1.0f);
            tesk_mod_process(buf.data(), n);
            std::snprintf(where, sizeof where, "init(%g, %d) frame %" PRId64, sr, block, done);
            check_output(buf.data(), buf.size(), where);
            check_state(k, where);
        }
    }
    std::printf("ran %" PRId64 " frames at init(%.17g, %d), %s events: line %d frames, fine\n",
                done, sr, block, sparse ? "rarest" : "busiest", gJitterCap);
    tesk_mod_shutdown();
}

std::vector<float> render(double sr, int32_t block) {
    if (tesk_mod_init(sr, block) != 1) fault("init(%g, %d) refused", sr, block);
    set_busiest();
    std::vector<float> out(2 * 48000);
    input(out, 0, 1.0f);
    for (size_t at = 0; at < 48000; at += 600) tesk_mod_process(out.data() + 2 * at, 600);
    tesk_mod_shutdown();
    return out;
}

// The delay line's capacity (and so the rounding of a wrapped read position) depends on the
// block size, so each case is compared with 48000 Hz at the block size it stands for.
void replacement_cases() {
    const struct {
        double sr;
        int32_t block, sameAs;
    } same[] = {{0.0, 0, 512},
                {-0.0, -1, 512},
                {-48000.0, INT32_MIN, 512},
                {kNaN, 512, 512},
                {-kNaN, 64, 64},
                {1000.0, 512, 512},
                {-kInf, 1, 1},
                {4.9e-324, 100000, 100000},
                {999.999, 0, 512}};
    for (const auto& c : same) {
        const std::vector<float> ref = render(48000.0, c.sameAs);
        const std::vector<float> out = render(c.sr, c.block);
        if (std::memcmp(out.data(), ref.data(), ref.size() * sizeof(float)) != 0)
            fault("init(%g, %d) does not sound like init(48000, %d)", c.sr, c.block, c.sameAs);
    }
    std::printf("replaced rates and blocks behave exactly like their replacements\n");
}

} // namespace

int main() {
    gVoice.resize(2 * kVoiceFrames);
    make_voice(gVoice.data(), kVoiceFrames, 0xE57);
    refused_cases();
    replacement_cases();
    const struct {
        double sr;
        int32_t block;
        int64_t frames;
    } accepted[] = {
        {1000.0000000000001, 1, 20000},
        {1000.5, 512, 20000},
        {1001.0, 7, 20000},
        {8000.0, 64, 40000},
        {44100.0, 4096, 200000},
        {768000.0, 512, 300000},
        {1e7, 512, 300000},
        {2e8, 256, 300000},
        {1e9, 512, 300000},
    };
    for (const auto& c : accepted) run_accepted(c.sr, c.block, c.frames, false);
    for (double sr : {1000.5, 48000.0, 2e8, 1e9}) run_accepted(sr, 512, 100000, true);
    std::printf("PASS: extreme rates and blocks\n");
    return 0;
}
