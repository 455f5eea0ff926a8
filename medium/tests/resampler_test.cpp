/*
 * Checks the streaming Resampler for its exact output length, the same bits however the input is
 * cut up, alignment after a round trip, stop-band depth and its refusals. Tests push input into a
 * fresh instance, end the stream with finish or finish_at, then read available() and pull that
 * many samples, directly or through the helpers run_whole and run_chunked. Ending the stream fixes
 * the total, so a buffer sized from available() before that holds only part of the output. Signals
 * are synthetic, so expected figures come from arithmetic or from a reference run.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "helpers.h"

using namespace quindle::medium;
using namespace qm_test;

namespace {

struct Rates {
    int32_t in, out;
    int channels;
};

// Covers falling, rising and equal rates, in mono and stereo, with whole-number ratios such as
// 48000 to 8000 and awkward ones such as 96000 to 11025.
const Rates kRates[] = {
    {48000, 8000, 1},  {8000, 48000, 2},  {44100, 8000, 2},  {48000, 44100, 1},
    {22050, 48000, 1}, {16000, 16000, 2}, {96000, 11025, 2},
};

// Each call builds its own Resampler, so no filter state carries over and two results differ only
// through the chunk size. The default of 0 gives the reference run.
std::vector<float> resample(const std::vector<float>& in, Rates r, size_t chunk = 0) {
    Resampler s(r.in, r.out, r.channels);
    return run_chunked(s, in, chunk);
}

} // namespace

TEST(Resampler, ChunkingNeverChangesTheBits) {
    for (const Rates& r : kRates) {
        // The extra 3 frames keep the length off a round figure: 24003 frames from 48000 to 8000
        // Hz come to 4000.5, which must give 4001.
        const int64_t frames = r.in / 2 + 3;
        const std::vector<float> in = voice_like(frames, r.in, r.channels);
        const std::vector<float> whole = resample(in, r);
        ASSERT_EQ(whole.size(),
                  static_cast<size_t>(Resampler::output_length(frames, r.in, r.out) * r.channels));
        for (size_t chunk : {1, 7, 4096})
            EXPECT_TRUE(same_bits(resample(in, r, chunk), whole))
                << r.in << " -> " << r.out << " Hz, " << r.channels << " ch, chunks of " << chunk;
    }
}

TEST(Resampler, OutputLengthIsTheRoundedRatio) {
    struct Case {
        int64_t frames;
        int32_t in, out;
        int64_t expected;
    };
    const Case cases[] = {
        {0, 48000, 8000, 0},        {1, 48000, 8000, 0},
        {2, 48000, 8000, 0},        {3, 48000, 8000, 1}, // 0.5 rounds up
        {7, 48000, 8000, 1},        {9, 48000, 8000, 2},
        {1, 8000, 48000, 6},        {10, 44100, 48000, 11},
        {441, 44100, 8000, 80},     {48001, 48000, 44100, 44101},
        {1025, 11025, 96000, 8925}, {int64_t{1} << 40, 44100, 48000, 1196747349960},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Resampler::output_length(c.frames, c.in, c.out), c.expected)
            << c.frames << " frames " << c.in << " -> " << c.out;
    // And the streams produce exactly that, short inputs included.
    for (const Case& c : cases) {
        // Skips only the 2^40-frame case, which would need 4 TiB of floats. It is there to show
        // that the length arithmetic holds far beyond 32 bits.
        if (c.frames > 100000) continue;
        const std::vector<float> in = voice_like(c.frames, c.in, 1);
        EXPECT_EQ(static_cast<int64_t>(resample(in, {c.in, c.out, 1}).size()), c.expected)
            << c.frames << " frames " << c.in << " -> " << c.out;
    }
}

// A -> B -> A ends at the input's length, and a signal inside both bands comes back in place:
// no delay, no lost tail, the same level.
TEST(Resampler, RoundTripKeepsLengthAndAlignment) {
    const std::pair<int32_t, int32_t> pairs[] = {
        {48000, 8000}, {44100, 8000}, {44100, 48000}, {8000, 44100}, {16000, 12000}};
    for (auto [a, b] : pairs)
        for (int64_t frames : {1, 5, 7, 1000, 4099}) {
            // Very short inputs test the ends: 1 frame from 48000 to 8000 Hz rounds to an empty
            // middle, yet 1 frame must come back. 7 frames become 1, which alone would return 6,
            // so finish_at has to supply the seventh.
            Resampler down(a, b, 1);
            std::vector<float> mid =
                run_whole(down, voice_like(frames, a, 1).data(), static_cast<size_t>(frames));
            Resampler up(b, a, 1);
            up.push(mid.data(), mid.size());
            up.finish_at(frames);
            EXPECT_EQ(static_cast<int64_t>(up.available()), frames) << a << " <-> " << b;
        }
    for (auto [a, b] : pairs) {
        // 440 Hz lies well below 4000 Hz, half the lowest rate used, so neither leg may filter it
        // out.
        const int64_t frames = a + 17; // one second and a bit
        std::vector<float> in(static_cast<size_t>(frames));
        for (int64_t k = 0; k < frames; ++k)
            in[static_cast<size_t>(k)] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * k / a));
        Resampler down(a, b, 1);
        std::vector<float> mid = run_whole(down, in.data(), in.size());
        Resampler up(b, a, 1);
        up.push(mid.data(), mid.size());
        up.finish_at(frames);
        std::vector<float> back(static_cast<size_t>(frames));
        ASSERT_EQ(up.pull(back.data(), back.size()), back.size());
        // Away from the abrupt start and end (the filter rings there), the sine is exact.
        const size_t edge = static_cast<size_t>(a / 20);
        std::vector<float> x(in.begin() + edge, in.end() - edge),
            y(back.begin() + edge, back.end() - edge);
        // The bound also catches misalignment: at 48000 Hz a shift of one frame leaves an error
        // only about 25 dB below a 440 Hz sine.
        EXPECT_GT(snr_db(x, y), 90.0) << a << " <-> " << b;
    }
}

TEST(Resampler, FinishAtCutsOrContinuesTheTail) {
    const std::vector<float> in = voice_like(4800, 48000, 1);
    Resampler plain(48000, 8000, 1);
    const std::vector<float> natural = run_whole(plain, in.data(), 4800);
    ASSERT_EQ(natural.size(), 800u);
    // The natural length is 4800 / 6 = 800, so these totals cut everything, nearly everything or
    // one frame, change nothing, then extend by one frame and by 4200.
    for (int64_t total : {0, 1, 799, 800, 801, 5000}) {
        Resampler s(48000, 8000, 1);
        s.push(in.data(), in.size());
        s.finish_at(total);
        std::vector<float> out(s.available());
        s.pull(out.data(), out.size());
        ASSERT_EQ(static_cast<int64_t>(out.size()), total);
        const size_t common = std::min<size_t>(out.size(), natural.size());
        // With a total of 0 the vector is empty and its data() may be null, which memcmp must not
        // be given even for zero bytes.
        if (common > 0) {
            EXPECT_EQ(std::memcmp(out.data(), natural.data(), common * sizeof(float)), 0) << total;
        }
        // The continuation is the filter's decay into silence.
        if (total == 5000) {
            EXPECT_LT(energy(out, 1000), 1e-12 * energy(out));
        }
    }
    // Frames already pulled cannot be taken back.
    const std::vector<float> longer = voice_like(48000, 48000, 1);
    Resampler s(48000, 8000, 1);
    s.push(longer.data(), longer.size());
    std::vector<float> out(s.available());
    // More than 100 frames must be out already, so that the total of 10 below is certain to lie
    // behind what was pulled.
    ASSERT_GT(out.size(), 100u);
    s.pull(out.data(), out.size());
    EXPECT_THROW(s.finish_at(10), Error);
}

// The stop band of an 8000 Hz medium: broadband noise at 48 kHz through 8 kHz and back keeps
// nothing above 4 kHz but what soxr's stop band lets through.
TEST(Resampler, EightKilohertzMediumLeavesNothingAboveFourKilohertz) {
    const int64_t frames = 2 * 48000;
    const std::vector<float> in = white_noise(frames, 1, 0.5f, 7);
    Resampler down(48000, 8000, 1);
    const std::vector<float> mid = run_whole(down, in.data(), in.size());
    Resampler up(8000, 48000, 1);
    up.push(mid.data(), mid.size());
    // Ending at the input's length gives both spectra the same number of frames, so their band
    // energies compare directly.
    up.finish_at(frames);
    std::vector<float> out(static_cast<size_t>(frames));
    ASSERT_EQ(up.pull(out.data(), out.size()), out.size());

    const Spectrum before = spectrum(in, 48000), after = spectrum(out, 48000);
    const double in_above = db(before.band(4000, 24000) / before.band(300, 3400));
    const double out_above = db(after.band(4000, 24000) / after.band(300, 3400));
    const double out_far = db(after.band(4500, 24000) / after.band(300, 3400));
    std::printf("energy above 4 kHz relative to 300-3400 Hz: input %+.1f dB, after the 8000 Hz "
                "medium %.1f dB (above 4.5 kHz %.1f dB)\n",
                in_above, out_above, out_far);
    // A flat spectrum puts 20000 Hz of width against 3100 Hz, about 8 dB, so 5 leaves room for
    // chance in the noise.
    EXPECT_GT(in_above, 5.0); // white noise: most of its energy is up there
    EXPECT_LT(out_above, -120.0);
    // The pass band is kept: 300-3400 Hz within 0.1 dB.
    EXPECT_NEAR(db(after.band(300, 3400) / before.band(300, 3400)), 0.0, 0.1);
}

TEST(Resampler, RejectsBadArgumentsAndMisuse) {
    struct Bad {
        int32_t in, out;
        int channels;
        const char* says;
    };
    // Each text is a fragment looked up in the message, so an entry may stop short of the full
    // wording. The rates 999 and 1536001 sit one step outside the accepted range.
    const Bad bad[] = {
        {999, 8000, 1, "input rate 999 Hz is outside 1000 to 1536000 Hz"},
        {48000, 1536001, 1, "output rate 1536001 Hz is outside"},
        {0, 8000, 1, "input rate 0 Hz"},
        {48000, 8000, 0, "channels must be 1 or 2, not 0"},
        {48000, 8000, 3, "channels must be 1 or 2, not 3"},
    };
    for (const Bad& b : bad) {
        try {
            Resampler r(b.in, b.out, b.channels);
            // Reached only if the constructor did not throw; it records a failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "accepted " << b.in << " -> " << b.out << ", " << b.channels;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
    Resampler r(48000, 8000, 1);
    const float x[4] = {};
    // The refused push must leave the stream usable, since the same instance takes four frames
    // next.
    EXPECT_THROW(r.push(nullptr, 3), Error);
    r.push(x, 4);
    r.finish();
    EXPECT_NO_THROW(r.finish()); // a second finish does nothing
    EXPECT_THROW(r.push(x, 4), Error);
    EXPECT_THROW(r.finish_at(10), Error);
    // A fresh instance is needed here: r is finished and refuses any finish_at, which would hide
    // whether the negative total itself is rejected.
    Resampler s(48000, 8000, 1);
    EXPECT_THROW(s.finish_at(-1), Error);
}
