// quindle-bench-voice SECONDS: the benchmark voice as raw interleaved stereo 32-bit float at
// 48000 Hz on stdout, e.g.
//   quindle-bench-voice 600 | sox -t raw -r 48000 -e floating-point -b 32 -c 2 - voice.wav
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/voice.h"

int main(int argc, char** argv) {
    char* end = nullptr;
    const double seconds = argc == 2 ? std::strtod(argv[1], &end) : 0.0;
    if (argc != 2 || end == argv[1] || *end != '\0' || !(seconds > 0.0) || seconds > 36000.0) {
        std::fprintf(stderr,
                     "usage: quindle-bench-voice SECONDS (0 < SECONDS <= 36000) > out.raw\n");
        return 2;
    }
    if (isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "quindle-bench-voice: refusing to write raw audio to a terminal\n");
        return 2;
    }
    const auto frames = static_cast<size_t>(std::llround(seconds * voice::kRate));
    const std::vector<float> v = voice::make(frames);
    if (std::fwrite(v.data(), sizeof(float), v.size(), stdout) != v.size() ||
        std::fflush(stdout) != 0) {
        std::perror("quindle-bench-voice: write");
        return 1;
    }
    return 0;
}
