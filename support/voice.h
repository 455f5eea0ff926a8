// The synthetic voice of the tests, the benchmarks and the fuzzers: a glottal pulse train
// through three formant resonators, shaped into syllables, words and pauses, over a quiet
// room-noise floor. Deterministic, so every run compares like with like.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace voice {

inline constexpr double kRate = 48000.0; // the benchmarks' rate, and the default

// The generator's own noise source, independent of the module's.
struct Rng {
    uint32_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    double uniform() { return (next() >> 8) * (1.0 / 16777216.0); } // [0, 1)
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
};

// Two-pole resonator with unit gain at its peak.
struct Resonator {
    double rate = kRate;
    double a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
    void tune(double hz, double bandwidth) {
        const double r = std::exp(-M_PI * bandwidth / rate);
        a1 = 2.0 * r * std::cos(2.0 * M_PI * hz / rate);
        a2 = -r * r;
        g = 1.0 - r;
    }
    double step(double x) {
        const double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Interleaved stereo frames of speech-like sound at `rate`, its peak at `peakLevel` (-6 dBFS by
// default), never exact silence.
// NOLINTNEXTLINE(readability-function-size): a known debt, see HACKING.md
inline std::vector<float> make(size_t frames, double rate = kRate, double peakLevel = 0.5,
                               uint32_t seed = 0x5EEDu) {
    static const double kVowels[][3] = {{730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010},
                                        {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410}};
    static const double kBandwidth[3] = {80, 100, 130};
    Rng rng{seed};
    std::vector<double> mono(frames);
    Resonator formant[3], fricative;
    for (Resonator& r : formant) r.rate = rate;
    fricative.rate = rate;
    fricative.tune(4200, 1800);
    double f[3] = {500, 1500, 2500}, target[3] = {500, 1500, 2500};
    double f0 = 120, f0Target = 120, phase = 0, glottalPrev = 0;
    double env = 0, envTarget = 0;
    size_t segmentLeft = 0, fricLeft = 0;
    int syllablesLeft = 0, wordsLeft = 6;

    for (size_t n = 0; n < frames; ++n) {
        if (segmentLeft == 0) { // next syllable, or a pause between words and sentences
            if (syllablesLeft > 0) {
                --syllablesLeft;
                const double* v = kVowels[rng.next() % 6];
                for (int i = 0; i < 3; ++i) target[i] = v[i] * rng.between(0.93, 1.07);
                f0Target = 120.0 * rng.between(0.82, 1.22);
                envTarget = rng.between(0.55, 1.0);
                segmentLeft = static_cast<size_t>(rng.between(0.12, 0.26) * rate);
                fricLeft = rng.next() % 2 ? static_cast<size_t>(rng.between(0.02, 0.06) * rate) : 0;
            } else {
                envTarget = 0;
                const bool sentence = --wordsLeft <= 0;
                if (sentence) wordsLeft = 4 + static_cast<int>(rng.next() % 5);
                segmentLeft = static_cast<size_t>(
                    (sentence ? rng.between(0.5, 0.8) : rng.between(0.08, 0.35)) * rate);
                syllablesLeft = 1 + static_cast<int>(rng.next() % 4);
            }
        }
        --segmentLeft;

        // Formants and pitch glide toward the syllable's targets; the envelope attacks in about
        // 15 ms and releases in about 30 ms.
        if (n % 32 == 0) {
            for (int i = 0; i < 3; ++i) {
                f[i] += (target[i] - f[i]) * 0.08;
                formant[i].tune(f[i], kBandwidth[i]);
            }
        }
        f0 += (f0Target - f0) * 0.0004;
        env += (envTarget - env) * (envTarget > env ? 0.0014 : 0.0007);

        // Rosenberg glottal pulse, differentiated for lip radiation, with 5 Hz vibrato.
        const double vibrato = 1.0 + 0.012 * std::sin(2.0 * M_PI * 5.0 * n / rate);
        phase += f0 * vibrato / rate;
        if (phase >= 1.0) phase -= 1.0;
        double glottal = 0;
        if (phase < 0.4)
            glottal = 0.5 * (1.0 - std::cos(M_PI * phase / 0.4));
        else if (phase < 0.56)
            glottal = std::cos(M_PI * (phase - 0.4) / 0.32);
        const double source = (glottal - glottalPrev) * 20.0 + rng.between(-0.02, 0.02);
        glottalPrev = glottal;

        double voiced = source;
        for (Resonator& r : formant) voiced = r.step(voiced) * 2.2;
        double s = voiced * env;
        if (fricLeft > 0) {
            --fricLeft;
            s += fricative.step(rng.between(-1, 1)) * 0.9 * env;
        } else {
            fricative.step(0);
        }
        mono[n] = s;
    }

    double peak = 1e-9;
    for (double v : mono) peak = std::fmax(peak, std::fabs(v));
    const double scale = peakLevel / peak;
    std::vector<float> out(2 * frames);
    // The right channel: a little quieter and 0.06 ms later, as from a second microphone;
    // each channel has its own room noise near -66 dBFS.
    for (size_t n = 0; n < frames; ++n) {
        const double right = n >= 3 ? mono[n - 3] : 0.0;
        out[2 * n] = static_cast<float>(mono[n] * scale + rng.between(-5e-4, 5e-4));
        out[2 * n + 1] = static_cast<float>(right * scale * 0.9 + rng.between(-5e-4, 5e-4));
    }
    return out;
}

} // namespace voice
