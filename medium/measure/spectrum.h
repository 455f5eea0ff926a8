// Where a signal's energy lies: a whole-signal power spectrum (FFTW) and the figures the
// presets' table is made of. Shared by quindle-measure and the medium's tests.
#pragma once

#include <cstdint>
#include <vector>

namespace quindle::measure {

// The power spectrum of a whole signal, Kaiser-windowed (beta 20: side lobes near -190 dB, so
// a strong band never leaks into one 100 dB below it), channels summed.
struct Spectrum {
    std::vector<double> power; // bins 0 .. n/2
    double bin_hz = 0.0;
    // Energy in [lo, hi) Hz.
    double band(double lo, double hi) const;
    double total() const;
    // The frequency below which `fraction` of the energy lies.
    double quantile(double fraction) const;
};

Spectrum spectrum(const std::vector<float>& interleaved, int channels, int rate);

struct Figures {
    double band_lo_hz = 0.0, band_hi_hz = 0.0; // 99% of the energy: 0.5% below, 0.5% above
    double outside_db = 0.0;                   // energy outside [lo, hi) relative to inside
    double below_db = 0.0, above_db = 0.0;     // the same, below lo and above hi alone
    double below_200_db = 0.0;                 // energy below 200 Hz relative to 300-3400 Hz
    double above_4k_db = 0.0;                  // energy above 4 kHz relative to 300-3400 Hz
    double peak_dbfs = 0.0, rms_dbfs = 0.0;    // sample peak and RMS over all channels
};

// promised_lo/hi: the band a preset's description promises.
Figures figures(const std::vector<float>& interleaved, int channels, int rate, double promised_lo,
                double promised_hi);

double to_db(double power_ratio);

} // namespace quindle::measure
