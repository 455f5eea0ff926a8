// quindle-measure: where a rendered file's energy lies and how loud it is, the figures of the
// presets' table (presets/README.md; measure/preset-table.sh renders and measures every preset).
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "quindle_medium.hpp"
#include "audio_file.h"
#include "spectrum.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: quindle-measure [--band LO HI] [--row NAME] FILE...\n"
                 "  --band LO HI  the band the sound promises, in Hz (default 300 3400)\n"
                 "  --row NAME    print a Markdown table row named NAME instead of a line\n");
}

double number(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0.0))
        throw std::invalid_argument(std::string("not a frequency in Hz: ") + text);
    return v;
}

using quindle::measure::Audio;
using quindle::measure::read_audio;

} // namespace

int main(int argc, char** argv) {
    double lo = 300.0, hi = 3400.0;
    std::string row;
    std::vector<std::string> files;
    try {
        for (int k = 1; k < argc; ++k) {
            const std::string a = argv[k];
            if (a == "--band" && k + 2 < argc) {
                lo = number(argv[++k]);
                hi = number(argv[++k]);
            } else if (a == "--row" && k + 1 < argc) {
                row = argv[++k];
            } else if (a == "-h" || a == "--help") {
                usage();
                return 0;
            } else if (!a.empty() && a[0] == '-' && a != "-") {
                usage();
                return 2;
            } else {
                files.push_back(a);
            }
        }
        if (files.empty() || !(lo < hi)) {
            usage();
            return 2;
        }
        for (const std::string& path : files) {
            const Audio a = read_audio(path);
            const auto f = quindle::measure::figures(a.data, a.channels, a.rate, lo, hi);
            namespace qm = quindle::medium;
            const qm::Loudness l = qm::measure_whole(a.data, a.channels, a.rate);
            char lufs[32] = "-";
            if (l.status == qm::Loudness::Status::Ok)
                std::snprintf(lufs, sizeof lufs, "%.1f", l.integrated_lufs);
            if (!row.empty())
                std::printf("| %s | %.0f-%.0f Hz | %.0f-%.0f Hz | %.1f dB | %.1f dB | %.1f dBFS | "
                            "%.1f dBFS | %s LUFS |\n",
                            row.c_str(), f.band_lo_hz, f.band_hi_hz, lo, hi, f.outside_db,
                            f.above_4k_db, f.peak_dbfs, f.rms_dbfs, lufs);
            else
                std::printf("%s: 99%% of the energy in %.0f-%.0f Hz; outside %.0f-%.0f Hz %.1f dB "
                            "(below %.1f, above %.1f); above 4 kHz %.1f dB relative to 300-3400 "
                            "Hz; peak %.1f dBFS, RMS "
                            "%.1f dBFS, %s LUFS, true peak %.1f dBTP\n",
                            path.c_str(), f.band_lo_hz, f.band_hi_hz, lo, hi, f.outside_db,
                            f.below_db, f.above_db, f.above_4k_db, f.peak_dbfs, f.rms_dbfs, lufs,
                            l.true_peak_dbtp);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quindle-measure: %s\n", e.what());
        return 1;
    }
    return 0;
}
