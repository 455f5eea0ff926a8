// quindle-measure: where a rendered file's energy lies and how loud it is, the figures of the
// presets' table (presets/README.md; measure/preset-table.sh renders and measures every preset).
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "quindle_medium.hpp"
#include "audio_file.h"
#include "spectrum.h"

namespace {

// Goes to stderr even for --help, so stdout carries nothing but measurements. The text is itself
// the fprintf format, which is why a literal percent sign is written twice.
void usage() {
    std::fprintf(stderr,
                 "usage: quindle-measure [--band LO HI] [--row NAME] FILE...\n"
                 "  --band LO HI  the band the sound promises, in Hz (default 300 3400)\n"
                 "  --row NAME    print one Markdown table row named NAME over all the files\n"
                 "                (the widest 99%% band, the worst figures, the loudness range)\n");
}

// Parses the whole argument or throws, which main() turns into exit status 1. The end pointer
// rejects empty text and trailing characters such as "300Hz"; writing the range test as !(v >=
// 0.0) rejects NaN along with negatives.
double number(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0.0))
        throw std::invalid_argument(std::string("not a frequency in Hz: ") + text);
    return v;
}

using quindle::measure::Audio;
using quindle::measure::read_audio;
namespace qm = quindle::medium;

// A dash stands for a file whose loudness could not be measured, so its -INFINITY is not printed.
std::string lufs_text(const qm::Loudness& l) {
    if (l.status != qm::Loudness::Status::Ok) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", l.integrated_lufs);
    return buf;
}

// The figures of a table row over several renders.
struct Row {
    quindle::measure::Figures f;
    double true_peak = -INFINITY;
    qm::Loudness quietest, loudest; // by integrated loudness; unmeasured counts as quietest
    // False until the first add(); f holds no measured figures before then.
    bool any = false;

    void add(const quindle::measure::Figures& g, const qm::Loudness& l) {
        auto louder = [](const qm::Loudness& a, const qm::Loudness& b) {
            const double x = a.status == qm::Loudness::Status::Ok ? a.integrated_lufs : -INFINITY;
            const double y = b.status == qm::Loudness::Status::Ok ? b.integrated_lufs : -INFINITY;
            return x > y;
        };
        // The first file is copied, not merged: the 0.0 defaults in f would win std::min for the
        // lower edge and beat negative decibel figures in std::max.
        if (!any) {
            f = g;
            quietest = loudest = l;
        } else {
            // The band grows to cover every file: 310-3300 Hz and 290-3200 Hz give 290-3300 Hz.
            // For the decibel figures the larger value is the worse one, so -35 replaces -40.
            // Fields not merged here keep the first file's values, and the row does not print
            // them.
            f.band_lo_hz = std::min(f.band_lo_hz, g.band_lo_hz);
            f.band_hi_hz = std::max(f.band_hi_hz, g.band_hi_hz);
            f.outside_db = std::max(f.outside_db, g.outside_db);
            f.below_200_db = std::max(f.below_200_db, g.below_200_db);
            f.above_4k_db = std::max(f.above_4k_db, g.above_4k_db);
            if (louder(quietest, l)) quietest = l;
            if (louder(l, loudest)) loudest = l;
        }
        // Outside the branch because the -INFINITY start lets the first file go through the same
        // std::max.
        true_peak = std::max(true_peak, l.true_peak_dbtp);
        any = true;
    }
};

} // namespace

int main(int argc, char** argv) {
    double lo = 300.0, hi = 3400.0;
    std::string row;
    std::vector<std::string> files;
    try {
        for (int k = 1; k < argc; ++k) {
            const std::string a = argv[k];
            // An option missing its values fails this test and falls through to the dash branch,
            // which prints the usage and returns 2.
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
        // Checked after all arguments are read, so options may follow the file names and apply to
        // every file.
        if (files.empty() || !(lo < hi)) {
            usage();
            return 2;
        }
        // One row over every file: the widest 99% band and the worst of each figure, the
        // loudness as its range (a preset rendered with several seeds).
        Row all;
        for (const std::string& path : files) {
            // Only one file's samples are held at a time, since the row keeps figures alone. An
            // exception here ends the run: lines already printed stay, but a row is not printed.
            const Audio a = read_audio(path);
            const auto f = quindle::measure::figures(a.data, a.channels, a.rate, lo, hi);
            const qm::Loudness l = qm::measure_whole(a.data, a.channels, a.rate);
            if (!row.empty()) {
                all.add(f, l);
                continue;
            }
            std::printf("%s: 99%% of the energy in %.0f-%.0f Hz; outside %.0f-%.0f Hz %.1f dB "
                        "(below %.1f, above %.1f); below 200 Hz %.1f dB and above 4 kHz %.1f dB "
                        "relative to 300-3400 Hz; peak %.1f dBFS, RMS %.1f dBFS, %s LUFS, true "
                        "peak %.1f dBTP\n",
                        path.c_str(), f.band_lo_hz, f.band_hi_hz, lo, hi, f.outside_db, f.below_db,
                        f.above_db, f.below_200_db, f.above_4k_db, f.peak_dbfs, f.rms_dbfs,
                        lufs_text(l).c_str(), l.true_peak_dbtp);
        }
        if (!row.empty()) {
            std::string lufs = lufs_text(all.quietest);
            // Compares the rounded texts, not the numbers, so -18.04 and -18.01 print once as
            // "-18.0" while -20.1 and -18.4 print as "-20.1 to -18.4". If only some files could be
            // measured, the range starts with the dash.
            if (all.loudest.status == qm::Loudness::Status::Ok && lufs_text(all.loudest) != lufs)
                lufs += " to " + lufs_text(all.loudest);
            std::printf("| %s | %.0f-%.0f Hz | %.0f-%.0f Hz | %.1f dB | %.1f dB | %.1f dB | "
                        "%.1f dBTP | %s LUFS |\n",
                        row.c_str(), all.f.band_lo_hz, all.f.band_hi_hz, lo, hi, all.f.outside_db,
                        all.f.below_200_db, all.f.above_4k_db, all.true_peak, lufs.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quindle-measure: %s\n", e.what());
        return 1;
    }
    return 0;
}
