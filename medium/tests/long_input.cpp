// Writes SECONDS of a voice-like stereo signal at 48 kHz to a 16-bit WAV, a block at a time,
// for the long renders of long_memory.sh: quick to make at any length, never held whole.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.wav SECONDS\n", argv[0]);
        return 2;
    }
    const int rate = 48000;
    const int64_t frames = static_cast<int64_t>(std::atol(argv[2])) * rate;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(argv[1], SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    std::vector<float> buf(2 * 4800);
    uint32_t noise = 1;
    double phase = 0.0;
    for (int64_t k = 0; k < frames;) {
        size_t n = 0;
        for (; n < 4800 && k < frames; ++n, ++k) {
            const double t = static_cast<double>(k) / rate;
            // A gliding sawtooth in syllables, with a little noise: voiced speech, roughly.
            phase += (130.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t)) / rate;
            phase -= std::floor(phase);
            const double syllable = std::fabs(std::sin(M_PI * std::fmod(t * 3.3, 1.0)));
            noise = noise * 1103515245u + 12345u;
            const double hiss = static_cast<double>(noise >> 8) / (1 << 24) - 0.5;
            const double x = 0.4 * syllable * (1.0 - 2.0 * phase) + 0.05 * hiss;
            buf[2 * n] = static_cast<float>(x);
            buf[2 * n + 1] = static_cast<float>(0.8 * x);
        }
        if (sf_writef_float(f, buf.data(), static_cast<sf_count_t>(n)) !=
            static_cast<sf_count_t>(n)) {
            std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(f));
            return 1;
        }
    }
    return sf_close(f) == 0 ? 0 : 1;
}
