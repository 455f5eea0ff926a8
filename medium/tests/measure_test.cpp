// The figures of the presets' table on signals whose answers are known.
#include <gtest/gtest.h>

#include "helpers.h"

using namespace qm_test;
namespace qs = quindle::measure;

namespace {

std::vector<float> tones(int rate, int64_t frames, std::vector<std::pair<double, double>> parts) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int64_t k = 0; k < frames; ++k) {
        double x = 0.0;
        for (auto [hz, amp] : parts) x += amp * std::sin(2 * M_PI * hz * k / rate);
        v[static_cast<size_t>(k)] = static_cast<float>(x);
    }
    return v;
}

} // namespace

TEST(Measure, FiguresOfKnownSignals) {
    // A 1 kHz sine at half scale: everything at 1 kHz, peak -6.02 dBFS, RMS 3.01 dB lower.
    const qs::Figures sine = qs::figures(tones(48000, 48000, {{1000, 0.5}}), 1, 48000, 300, 3400);
    EXPECT_NEAR(sine.band_lo_hz, 1000, 5);
    EXPECT_NEAR(sine.band_hi_hz, 1000, 5);
    EXPECT_LT(sine.outside_db, -100);
    EXPECT_LT(sine.above_4k_db, -100);
    EXPECT_NEAR(sine.peak_dbfs, -6.02, 0.01);
    EXPECT_NEAR(sine.rms_dbfs, -9.03, 0.01);

    // 500 Hz, and 6 kHz and 100 Hz each 20 dB below it: 2% of the energy outside 300-3400 Hz,
    // 1% above 4 kHz; the 99% band reaches both outer tones.
    const std::vector<float> three = tones(48000, 48000, {{500, 0.5}, {6000, 0.05}, {100, 0.05}});
    const qs::Figures f = qs::figures(three, 1, 48000, 300, 3400);
    EXPECT_NEAR(f.outside_db, -17.0, 0.05);
    EXPECT_NEAR(f.below_db, -20.0, 0.05);
    EXPECT_NEAR(f.above_db, -20.0, 0.05);
    EXPECT_NEAR(f.above_4k_db, -20.0, 0.05);
    EXPECT_NEAR(f.band_lo_hz, 100, 5);
    EXPECT_NEAR(f.band_hi_hz, 6000, 5);

    // Stereo sums its channels' spectra: a tone in each channel shows both.
    std::vector<float> stereo(2 * 48000);
    const std::vector<float> l = tones(48000, 48000, {{400, 0.3}}),
                             r = tones(48000, 48000, {{3000, 0.3}});
    for (size_t k = 0; k < l.size(); ++k) {
        stereo[2 * k] = l[k];
        stereo[2 * k + 1] = r[k];
    }
    const qs::Spectrum s = qs::spectrum(stereo, 2, 48000);
    EXPECT_NEAR(qs::to_db(s.band(300, 500) / s.band(2900, 3100)), 0.0, 0.01);
}
