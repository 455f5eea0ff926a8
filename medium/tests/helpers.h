// Test signals and measurements for the medium's tests.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "quindle_medium.hpp"
#include "audio_file.h"
#include "spectrum.h"

namespace qm_test {

using quindle::medium::Stream;

// A small fixed noise source, so every run sees the same signal.
struct Lcg {
    uint64_t s;
    explicit Lcg(uint64_t seed) : s(seed * 2862933555777941757ULL + 3037000493ULL) {}
    double next() { // uniform in [-1, 1)
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) * 0x1.0p-52 - 1.0;
    }
};

// Voice-like: a gliding glottal pulse train (harmonics to the top of the band, falling
// 6 dB an octave) in syllables, with fricative noise bursts between them. Broadband, so it
// shows what a band limit removes; stereo gets a slightly different second voice.
inline std::vector<float> voice_like(int64_t frames, int rate, int channels, float level = 0.3f,
                                     uint64_t seed = 1) {
    std::vector<float> v(static_cast<size_t>(frames * channels));
    Lcg noise(seed);
    for (int c = 0; c < channels; ++c) {
        double phase = 0.0;
        for (int64_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            const double f0 = 130.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t) + 15.0 * c;
            phase += f0 / rate;
            phase -= std::floor(phase);
            const double syl = std::sin(M_PI * std::fmod(t * 3.3, 1.0));
            const double voiced = syl > 0.25 ? (syl - 0.25) / 0.75 : 0.0;
            // Sawtooth: every harmonic, 1/k in amplitude.
            const double pulse = 1.0 - 2.0 * phase;
            const double fric = syl < 0.2 ? (0.2 - syl) * 2.5 * noise.next() : 0.0;
            v[static_cast<size_t>(i * channels + c)] =
                static_cast<float>(level * (0.8 * voiced * pulse + 0.5 * fric));
        }
    }
    return v;
}

inline std::vector<float> white_noise(int64_t frames, int channels, float level, uint64_t seed) {
    std::vector<float> v(static_cast<size_t>(frames * channels));
    Lcg g(seed);
    for (float& x : v) x = static_cast<float>(level * g.next());
    return v;
}

using quindle::measure::Audio;
using quindle::measure::read_audio;

inline Audio demo_voice() {
    return read_audio(QUINDLE_DEMO_VOICE);
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Pushes in chunks of `chunk` frames (0: all at once), pulling whatever is ready after each
// push in pieces of at most 1000 frames, then finishes and pulls the rest.
inline std::vector<float> run_chunked(Stream& s, const std::vector<float>& in, size_t chunk) {
    const size_t ch = static_cast<size_t>(s.channels());
    const size_t frames = in.size() / ch;
    if (chunk == 0) chunk = std::max<size_t>(frames, 1);
    std::vector<float> out;
    auto take = [&] {
        float buf[1000 * 2];
        while (size_t n = s.pull(buf, 1000)) out.insert(out.end(), buf, buf + n * ch);
    };
    for (size_t at = 0; at < frames; at += chunk) {
        s.push(in.data() + at * ch, std::min(chunk, frames - at));
        take();
    }
    s.finish();
    take();
    return out;
}

inline std::vector<float> channel(const std::vector<float>& x, int channels, int c) {
    std::vector<float> m(x.size() / static_cast<size_t>(channels));
    for (size_t k = 0; k < m.size(); ++k) m[k] = x[k * static_cast<size_t>(channels) + c];
    return m;
}

inline double energy(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    double e = 0.0;
    for (size_t k = from; k < std::min(to, x.size()); ++k) e += static_cast<double>(x[k]) * x[k];
    return e;
}

inline double db(double ratio) {
    return 10.0 * std::log10(ratio);
}

// SNR of y against x, same length, in dB.
inline double snr_db(const std::vector<float>& x, const std::vector<float>& y) {
    double err = 0.0;
    for (size_t k = 0; k < x.size(); ++k) {
        const double d = static_cast<double>(y[k]) - x[k];
        err += d * d;
    }
    return db(energy(x) / err);
}

// The lag in [-max_lag, max_lag] at which y best matches x (y[k + lag] ~ x[k]).
inline int best_lag(const std::vector<float>& x, const std::vector<float>& y, int max_lag) {
    int best = 0;
    double best_c = -INFINITY;
    const int64_t n = static_cast<int64_t>(x.size());
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double c = 0.0;
        for (int64_t k = std::max<int64_t>(0, -lag); k < n && k + lag < n; ++k)
            c += static_cast<double>(x[static_cast<size_t>(k)]) * y[static_cast<size_t>(k + lag)];
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    return best;
}

using quindle::measure::Spectrum;

inline Spectrum spectrum(const std::vector<float>& mono, int rate) {
    return quindle::measure::spectrum(mono, 1, rate);
}

} // namespace qm_test
