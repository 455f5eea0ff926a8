#include <gtest/gtest.h>

#include <cstdio>

#include "helpers.h"

using namespace quindle::medium;
using namespace qm_test;

namespace {

Loudness measure(const std::vector<float>& x, int32_t rate, int channels, size_t chunk = 0) {
    LoudnessMeter m(rate, channels);
    const size_t frames = x.size() / static_cast<size_t>(channels);
    if (chunk == 0) chunk = std::max<size_t>(frames, 1);
    for (size_t at = 0; at < frames; at += chunk)
        m.push(x.data() + at * static_cast<size_t>(channels), std::min(chunk, frames - at));
    return m.result();
}

struct Normalised {
    std::vector<float> audio;
    double gain_db;
    double max_reduction_db;
    int64_t limited;
};

Normalised normalise(const std::vector<float>& x, int32_t rate, int channels, double target,
                     size_t chunk = 0) {
    const double gain = gain_for_target(measure(x, rate, channels), target);
    Normalizer n(rate, channels, gain);
    std::vector<float> out = run_chunked(n, x, chunk);
    return {std::move(out), gain, n.max_reduction_db(), n.limited_frames()};
}

// A tone at a quarter of the rate, 45 degrees off the samples: every sample is at 0.707 of
// the wave's peak, so the overs are all between the samples.
std::vector<float> intersample_tone(int64_t frames, float peak) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int64_t k = 0; k < frames; ++k)
        v[static_cast<size_t>(k)] = static_cast<float>(
            peak * std::sin(2 * M_PI * 0.25 * static_cast<double>(k) + M_PI / 4));
    return v;
}

} // namespace

TEST(Loudness, BringsVoiceToTheTarget) {
    const Audio voice = demo_voice();
    struct Case {
        const char* what;
        std::vector<float> audio;
        int32_t rate;
        int channels;
    };
    const Case cases[] = {
        {"demo voice", voice.data, voice.rate, voice.channels},
        {"voice-like stereo at 44100 Hz", voice_like(5 * 44100, 44100, 2), 44100, 2},
    };
    for (const Case& c : cases)
        // Targets the voices reach with their peaks under -1 dBTP; past that the limiter takes
        // some loudness (LimiterHoldsTheTruePeakCeiling).
        for (double target : {-23.0, -18.0}) {
            const Loudness before = measure(c.audio, c.rate, c.channels);
            ASSERT_EQ(before.status, Loudness::Status::Ok);
            const Normalised n = normalise(c.audio, c.rate, c.channels, target);
            ASSERT_EQ(n.audio.size(), c.audio.size());
            const Loudness after = measure(n.audio, c.rate, c.channels);
            std::printf("%s: %.2f LUFS, %.2f dBTP -> target %.0f: %.2f LUFS, %.2f dBTP "
                        "(limited by up to %.2f dB on %lld frames)\n",
                        c.what, before.integrated_lufs, before.true_peak_dbtp, target,
                        after.integrated_lufs, after.true_peak_dbtp, n.max_reduction_db,
                        static_cast<long long>(n.limited));
            EXPECT_NEAR(after.integrated_lufs, target, 0.5) << c.what;
            EXPECT_LE(after.true_peak_dbtp, 0.0) << c.what;
        }
}

// Pushed far past full scale, the limiter holds the true peak (as libebur128 measures it)
// under the ceiling, overs between samples included.
TEST(Loudness, LimiterHoldsTheTruePeakCeiling) {
    const Audio voice = demo_voice();
    struct Case {
        const char* what;
        std::vector<float> audio;
        double gain_db, ceiling;
    };
    const Case cases[] = {
        {"demo voice +12 dB", voice.data, 12.0, -1.0},
        {"demo voice +20 dB, ceiling -3", voice.data, 20.0, -3.0},
        {"inter-sample tone +6 dB", intersample_tone(48000, 1.0f), 6.0, -1.0},
        {"inter-sample tone +1 dB, ceiling 0", intersample_tone(48000, 1.0f), 1.0, 0.0},
    };
    for (const Case& c : cases) {
        const Loudness before = measure(c.audio, 48000, 1);
        Normalizer n(48000, 1, c.gain_db, c.ceiling);
        const std::vector<float> out = run_whole(n, c.audio.data(), c.audio.size());
        const Loudness after = measure(out, 48000, 1);
        std::printf("%s: true peak %.2f -> %.2f dBTP (ceiling %.1f), sample peak %.2f dBFS, "
                    "limited by up to %.2f dB\n",
                    c.what, before.true_peak_dbtp + c.gain_db, after.true_peak_dbtp, c.ceiling,
                    after.sample_peak_dbfs, n.max_reduction_db());
        EXPECT_LE(after.true_peak_dbtp, c.ceiling + 0.1) << c.what;
        EXPECT_GT(n.limited_frames(), 0) << c.what;
        EXPECT_GT(n.max_reduction_db(), 0.5) << c.what;
    }
}

// Where no peak would pass the ceiling, the output is the input times the gain, to the bit.
TEST(Loudness, GainAloneWhereNothingPassesTheCeiling) {
    const Audio voice = demo_voice();
    for (double gain_db : {0.0, -6.0, 1.5}) {
        Normalizer n(48000, 1, gain_db);
        const std::vector<float> out = run_whole(n, voice.data.data(), voice.data.size());
        ASSERT_EQ(out.size(), voice.data.size());
        const double g = std::pow(10.0, gain_db / 20.0);
        for (size_t k = 0; k < out.size(); ++k)
            ASSERT_EQ(out[k], static_cast<float>(voice.data[k] * g)) << gain_db << " dB at " << k;
        EXPECT_EQ(n.limited_frames(), 0);
    }
    // A single over: the gain dips 5 ms ahead of it, and after the 100 ms release it is the
    // plain gain again, to the bit.
    std::vector<float> x = voice_like(3 * 48000, 48000, 1, 0.3f);
    x[20000] = 1.5f;
    Normalizer n(48000, 1, 0.0);
    const std::vector<float> out = run_whole(n, x.data(), x.size());
    EXPECT_LT(out[20000], 0.9f);
    EXPECT_LT(std::fabs(out[19900]), std::fabs(x[19900]));
    for (size_t k = 0; k < 19750; ++k) ASSERT_EQ(out[k], x[k]) << k;
    for (size_t k = 90000; k < x.size(); ++k) ASSERT_EQ(out[k], x[k]) << k;
}

TEST(Loudness, ChunkingNeverChangesTheBits) {
    const std::vector<float> stereo = voice_like(3 * 48000 + 11, 48000, 2, 0.5f);
    const std::vector<float> mono = voice_like(2 * 96000 + 3, 96000, 1, 0.5f);
    const Loudness lw = measure(stereo, 48000, 2);
    // +12 dB keeps the limiter busy, so its whole path is compared.
    Normalizer whole_n(48000, 2, 12.0);
    const std::vector<float> whole = run_chunked(whole_n, stereo, 0);
    Normalizer whole_m(96000, 1, 12.0);
    const std::vector<float> whole96 = run_chunked(whole_m, mono, 0);
    ASSERT_GT(whole_n.limited_frames(), 1000);
    for (size_t chunk : {1, 7, 4096}) {
        const Loudness l = measure(stereo, 48000, 2, chunk);
        EXPECT_EQ(l.integrated_lufs, lw.integrated_lufs) << chunk;
        EXPECT_EQ(l.true_peak_dbtp, lw.true_peak_dbtp) << chunk;
        Normalizer n(48000, 2, 12.0);
        EXPECT_TRUE(same_bits(run_chunked(n, stereo, chunk), whole)) << "chunks of " << chunk;
        Normalizer m(96000, 1, 12.0);
        EXPECT_TRUE(same_bits(run_chunked(m, mono, chunk), whole96))
            << "96 kHz, chunks of " << chunk;
    }
}

// Nothing to measure: no gain, and a status the caller can print.
TEST(Loudness, SilenceShortAndBrokenSignalsGetNoGain) {
    std::vector<float> nan_voice = voice_like(48000, 48000, 1);
    nan_voice[1000] = NAN;
    struct Case {
        const char* what;
        std::vector<float> audio;
        Loudness::Status status;
    };
    const Case cases[] = {
        {"digital silence", std::vector<float>(2 * 48000, 0.0f), Loudness::Status::Silent},
        {"noise at -80 dBFS", white_noise(2 * 48000, 1, 1.7e-4f, 5), Loudness::Status::Silent},
        {"0.3 s of voice", voice_like(14400, 48000, 1), Loudness::Status::TooShort},
        {"nothing", {}, Loudness::Status::TooShort},
        {"a NaN", nan_voice, Loudness::Status::NotFinite},
    };
    for (const Case& c : cases) {
        const Loudness l = measure(c.audio, 48000, 1);
        EXPECT_EQ(l.status, c.status) << c.what;
        EXPECT_EQ(l.integrated_lufs, -INFINITY) << c.what;
        EXPECT_EQ(gain_for_target(l, -23.0), 0.0) << c.what;
        EXPECT_STRNE(status_text(l.status), "ok") << c.what;
    }
    EXPECT_EQ(measure(std::vector<float>(48000, 0.0f), 48000, 1).true_peak_dbtp, -INFINITY);
    EXPECT_STREQ(status_text(Loudness::Status::Silent),
                 "silent (every 400 ms block is below the -70 LUFS gate)");
    // The meter ends with its result; pushing more is a mistake.
    LoudnessMeter m(48000, 1);
    m.result();
    const float x = 0.0f;
    EXPECT_THROW(m.push(&x, 1), Error);
}

TEST(Loudness, RejectsBadArguments) {
    Loudness ok;
    ok.status = Loudness::Status::Ok;
    ok.integrated_lufs = -20.0;
    EXPECT_DOUBLE_EQ(gain_for_target(ok, -23.0), -3.0);
    for (double bad : {-70.5, 0.5, double(NAN), double(INFINITY)})
        EXPECT_THROW(gain_for_target(ok, bad), Error) << bad;
    EXPECT_THROW(Normalizer(48000, 1, NAN), Error);
    EXPECT_THROW(Normalizer(48000, 1, 101.0), Error);
    EXPECT_THROW(Normalizer(48000, 1, 0.0, 0.5), Error);
    EXPECT_THROW(Normalizer(48000, 1, 0.0, -21.0), Error);
    EXPECT_THROW(Normalizer(48000, 3, 0.0), Error);
    EXPECT_THROW(LoudnessMeter(500, 1), Error);
    EXPECT_THROW(LoudnessMeter(48000, 0), Error);
}

// normalize_whole answers to the meter: a signal rich near the top of the band (hard-clipped
// noise, as crushed renders are) ends within the ceiling as libebur128 measures it.
TEST(Loudness, WholeSignalEndsWithinTheMetersCeiling) {
    std::vector<float> x = white_noise(2 * 48000, 2, 0.1f, 3);
    for (size_t k = 0; k < x.size(); k += 9600) // bursts of clipped crackle, 10 a second
        for (size_t j = k; j < k + 100 && j < x.size(); ++j) x[j] = x[j] > 0 ? 0.9f : -0.9f;
    for (double target : {-20.0, -8.0}) {
        std::vector<float> y = x;
        const LoudnessReport r = normalize_whole(y, 2, 48000, target, -1.0);
        ASSERT_EQ(r.before.status, Loudness::Status::Ok);
        const Loudness after = measure_whole(y, 2, 48000);
        std::printf("clipped noise to %.0f LUFS: %.2f LUFS, %.2f dBTP\n", target,
                    after.integrated_lufs, after.true_peak_dbtp);
        EXPECT_LE(after.true_peak_dbtp, -1.0 + 1e-9) << target;
        EXPECT_DOUBLE_EQ(after.true_peak_dbtp, r.after.true_peak_dbtp);
        if (target == -20.0) {
            EXPECT_NEAR(after.integrated_lufs, target, 0.5);
        } else {
            EXPECT_GT(r.limited_frames, 0);
        }
    }
    // What cannot be measured is left alone.
    std::vector<float> silence(48000, 0.0f), copy = silence;
    EXPECT_EQ(normalize_whole(copy, 1, 48000, -23.0).before.status, Loudness::Status::Silent);
    EXPECT_TRUE(same_bits(copy, silence));
}
