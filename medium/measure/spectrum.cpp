/*
 * Turns interleaved samples into one power spectrum and reads band ratios and percentile edges
 * from it. figures() ties it together: it calls spectrum(), queries the result through quantile(),
 * band() and total(), and converts ratios with to_db(), while peak and RMS come straight from the
 * samples. Bin powers stay unscaled, which is enough because figures() uses them only relative to
 * each other.
 */
#include "spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace quindle::measure {

// A ratio of 0.01 gives -20 dB. NaN fails the comparison too, so the 0/0 of a silent signal
// becomes -INFINITY.
double to_db(double power_ratio) {
    return power_ratio > 0.0 ? 10.0 * std::log10(power_ratio) : -INFINITY;
}

double Spectrum::band(double lo, double hi) const {
    double e = 0.0;
    for (size_t k = 0; k < power.size(); ++k) {
        const double f = static_cast<double>(k) * bin_hz;
        // The half-open test counts a bin on a shared edge once, so adjoining bands do not
        // overlap.
        if (f >= lo && f < hi) e += power[k];
    }
    return e;
}

double Spectrum::total() const {
    double e = 0.0;
    for (double p : power) e += p;
    return e;
}

double Spectrum::quantile(double fraction) const {
    const double want = fraction * total();
    double e = 0.0;
    for (size_t k = 0; k < power.size(); ++k) {
        e += power[k];
        // For silence the wanted energy is 0, so bin 0 already meets it and the answer is 0 Hz.
        if (e >= want) return static_cast<double>(k) * bin_hz;
    }
    return static_cast<double>(power.size() - 1) * bin_hz;
}

Spectrum spectrum(const std::vector<float>& x, int channels, int rate) {
    if (channels < 1 || rate <= 0) throw std::invalid_argument("spectrum: bad channels or rate");
    const size_t frames = x.size() / static_cast<size_t>(channels);
    // Rounds up to a power of two and zero-pads: 48000 frames give n = 65536, or bins of about
    // 0.73 Hz at 48 kHz.
    size_t n = 2;
    while (n < frames) n <<= 1;
    Spectrum s;
    s.bin_hz = static_cast<double>(rate) / static_cast<double>(n);
    s.power.assign(n / 2 + 1, 0.0);
    // A single frame would make the window's divisor, frames - 1, zero.
    if (frames < 2) return s;

    const auto free_double = [](double* p) { fftw_free(p); };
    const auto free_complex = [](fftw_complex* p) { fftw_free(p); };
    std::unique_ptr<double, decltype(free_double)> in(fftw_alloc_real(n), free_double);
    std::unique_ptr<fftw_complex, decltype(free_complex)> out(fftw_alloc_complex(n / 2 + 1),
                                                              free_complex);
    if (!in || !out) throw std::bad_alloc();
    // FFTW_ESTIMATE: no timing runs, so the plan (and the figures) are the same every time.
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
    if (!plan) throw std::runtime_error("spectrum: FFTW cannot plan a transform of that size");

    std::vector<double> window(frames);
    const double beta = 20.0, norm = std::cyl_bessel_i(0.0, beta);
    for (size_t k = 0; k < frames; ++k) {
        // Runs from -1 to 1 over the signal alone, leaving the padding outside the window.
        const double r = 2.0 * static_cast<double>(k) / static_cast<double>(frames - 1) - 1.0;
        window[k] = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
    }
    for (int c = 0; c < channels; ++c) {
        std::fill(in.get(), in.get() + n, 0.0);
        for (size_t k = 0; k < frames; ++k)
            in.get()[k] = x[k * static_cast<size_t>(channels) + static_cast<size_t>(c)] * window[k];
        fftw_execute(plan);
        // Adds powers, not samples, so channels in opposite phase cannot cancel.
        for (size_t k = 0; k <= n / 2; ++k)
            s.power[k] += out.get()[k][0] * out.get()[k][0] + out.get()[k][1] * out.get()[k][1];
    }
    fftw_destroy_plan(plan);
    return s;
}

Figures figures(const std::vector<float>& x, int channels, int rate, double promised_lo,
                double promised_hi) {
    const Spectrum s = spectrum(x, channels, rate);
    Figures f;
    f.band_lo_hz = s.quantile(0.005);
    f.band_hi_hz = s.quantile(0.995);
    const double inside = s.band(promised_lo, promised_hi);
    f.outside_db = to_db((s.total() - inside) / inside);
    f.below_db = to_db(s.band(0.0, promised_lo) / inside);
    f.above_db = to_db(s.band(promised_hi, INFINITY) / inside);
    f.below_200_db = to_db(s.band(0.0, 200.0) / s.band(300.0, 3400.0));
    f.above_4k_db = to_db(s.band(4000.0, INFINITY) / s.band(300.0, 3400.0));
    double peak = 0.0, sum = 0.0;
    for (float v : x) {
        peak = std::max(peak, static_cast<double>(std::fabs(v)));
        sum += static_cast<double>(v) * v;
    }
    // The peak is an amplitude, hence the doubling: 0.5 gives -6.0 dBFS. The mean square is
    // already a power.
    f.peak_dbfs = 2.0 * to_db(peak);
    f.rms_dbfs = to_db(x.empty() ? 0.0 : sum / static_cast<double>(x.size()));
    return f;
}

} // namespace quindle::measure
