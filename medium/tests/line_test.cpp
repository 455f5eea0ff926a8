// The line's own band: where the telephone channel's edges lie at the rates the presets use,
// that it takes a handset's low pop boom and a coder's DC off the line, and that it runs in the
// after-effect stream in its place (after the codec, before the way back) with the same bits
// however the input is cut.
#include <gtest/gtest.h>

#include <cmath>

#include "helpers.h"

using namespace quindle::medium;
using namespace qm_test;

namespace {

std::vector<float> sine(double hz, int32_t rate, int64_t frames, float level = 0.5f) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int64_t k = 0; k < frames; ++k)
        v[static_cast<size_t>(k)] = static_cast<float>(level * std::sin(2 * M_PI * hz * k / rate));
    return v;
}

// The filter's gain at hz, in dB, from a settled second of a sine.
double gain_db(Line line, int32_t rate, double hz) {
    LineFilter f(line, rate, 1);
    const std::vector<float> x = sine(hz, rate, 2 * rate);
    const std::vector<float> y = run_chunked(f, x, 0);
    const size_t from = static_cast<size_t>(rate);
    return db(energy(y, from) / energy(x, from));
}

} // namespace

TEST(LineFilter, TelephoneBandAtThePresetsRates) {
    struct Point {
        Line line;
        int32_t rate;
        double hz, lo_db, hi_db;
    };
    const Point kPoints[] = {
        // The telephone channel at 8000 Hz: -3 dB at 300 and 3400 Hz, flat between, the
        // 50/60 Hz region and a 65 Hz pop boom more than 50 dB down.
        {Line::Telephone, 8000, 50, -200, -60},
        {Line::Telephone, 8000, 65, -200, -50},
        {Line::Telephone, 8000, 150, -30, -20},
        {Line::Telephone, 8000, 200, -16, -13},
        {Line::Telephone, 8000, 300, -3.2, -2.8},
        {Line::Telephone, 8000, 1000, -0.1, 0.05},
        {Line::Telephone, 8000, 3400, -3.2, -2.8},
        {Line::Telephone, 8000, 3800, -200, -20},
        // At 6000 Hz (walkie-talkie) the resampler ends the band: no low-pass of its own.
        {Line::Telephone, 6000, 2600, -0.05, 0.05},
        {Line::Telephone, 6000, 65, -200, -50},
        // At 48 kHz both edges are the line's.
        {Line::Telephone, 48000, 300, -3.2, -2.8},
        {Line::Telephone, 48000, 3400, -3.2, -2.8},
        {Line::Telephone, 48000, 8000, -200, -25},
        // The DC blocker alone leaves speech as it is.
        {Line::Dc, 8000, 100, -0.2, 0.05},
        {Line::Dc, 48000, 1000, -0.01, 0.01},
        {Line::Dc, 48000, 5, -200, -20},
        {Line::None, 8000, 65, -1e-6, 1e-6},
    };
    for (const Point& p : kPoints) {
        SCOPED_TRACE(std::string(line_text(p.line)) + " at " + std::to_string(p.rate) + " Hz, " +
                     std::to_string(p.hz) + " Hz");
        const double g = gain_db(p.line, p.rate, p.hz);
        EXPECT_GE(g, p.lo_db);
        EXPECT_LE(g, p.hi_db);
    }
}

TEST(LineFilter, TakesDcAndABoomOffTheLine) {
    const int32_t rate = 8000;
    // Speech, then a DC offset decaying slowly into silence (what GSM leaves), with a 65 Hz
    // boom on top half-way.
    std::vector<float> x = voice_like(4 * rate, rate, 1, 0.3f);
    for (int64_t k = 2 * rate; k < 4 * rate; ++k) {
        const double t = static_cast<double>(k - 2 * rate) / rate;
        x[static_cast<size_t>(k)] =
            static_cast<float>(0.1 * std::exp(-t / 2.0) +
                               (t > 0.5 && t < 0.8 ? 0.5 * std::sin(2 * M_PI * 65 * t) : 0));
    }
    for (Line line : {Line::Telephone, Line::Dc}) {
        SCOPED_TRACE(line_text(line));
        LineFilter f(line, rate, 1);
        const std::vector<float> y = run_chunked(f, x, 0);
        // The last second is DC alone on the way in; almost nothing of it is left.
        double mean = 0.0;
        for (int64_t k = 3 * rate; k < 4 * rate; ++k) mean += y[static_cast<size_t>(k)];
        EXPECT_LT(std::fabs(mean / rate), 1e-4);
        if (line == Line::Telephone) {
            // The boom, as loud as the speech's band on the way in, is gone.
            const Spectrum in = quindle::measure::spectrum(x, 1, rate);
            const Spectrum out = quindle::measure::spectrum(y, 1, rate);
            EXPECT_GT(db(in.band(55, 75) / in.band(300, 3400)), -3.0);
            EXPECT_LT(db(out.band(55, 75) / out.band(300, 3400)), -45.0);
        }
    }
}

TEST(LineFilter, RunsAfterTheCodecInTheStreamSameBitsAnyCut) {
    // The telephone preset's medium with the line: u-law at 8000 Hz, the band, back to 48 kHz.
    const int64_t source = 3 * 48000 + 17;
    const int64_t frames = Resampler::output_length(source, 48000, 8000);
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::vector<float> x = voice_like(frames, 8000, channels, 0.5f, 5);
        LineFilter whole_line(Line::Telephone, 8000, channels);
        const std::vector<float> coded = code_whole(parse_codec("ulaw"), x, channels, 8000);
        const std::vector<float> ref = resample_whole(
            run_whole(whole_line, coded.data(), coded.size() / static_cast<size_t>(channels)),
            channels, 8000, 48000, source);
        AfterEffectConfig cfg;
        cfg.rate = 8000;
        cfg.file_rate = 48000;
        cfg.channels = channels;
        cfg.codec = parse_codec("ulaw");
        cfg.line = Line::Telephone;
        for (size_t chunk : {size_t{1} << 30, size_t{333}}) {
            AfterEffect a(cfg);
            const size_t ch = static_cast<size_t>(channels);
            std::vector<float> out, buf(500 * ch);
            auto take = [&] {
                while (size_t n = a.pull(buf.data(), 500))
                    out.insert(out.end(), buf.data(), buf.data() + n * ch);
            };
            for (size_t at = 0; at < static_cast<size_t>(frames); at += chunk) {
                a.push(x.data() + at * ch, std::min(chunk, static_cast<size_t>(frames) - at));
                take();
            }
            a.finish(source);
            take();
            EXPECT_TRUE(same_bits(out, ref)) << "chunk " << chunk;
        }
    }
}

TEST(LineFilter, NamesAreCheckedAndSpelledOnce) {
    EXPECT_EQ(parse_line("Telephone"), Line::Telephone);
    EXPECT_EQ(parse_line("DC"), Line::Dc);
    EXPECT_EQ(parse_line("none"), Line::None);
    for (Line l : {Line::None, Line::Dc, Line::Telephone}) EXPECT_EQ(parse_line(line_text(l)), l);
    try {
        parse_line("isdn");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "line \"isdn\": use telephone (300-3400 Hz), dc (a DC blocker) or none");
    }
}
