// The figures of the presets' table on signals whose answers are known.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "helpers.h"

extern char** environ;
namespace fs = std::filesystem;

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

void write_wav(const fs::path& path, const std::vector<float>& data, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size()));
    sf_close(f);
}

// quindle-measure's standard output for these arguments (no shell); empty if it failed.
std::string run_measure(std::vector<std::string> args, const fs::path& out_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), QUINDLE_MEASURE_EXE);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int st = -1;
    if (posix_spawn(&pid, QUINDLE_MEASURE_EXE, &fa, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "";
    std::ifstream f(out_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

// The table row and the line give the loudness the same way: a number where it was measured,
// "-" where it could not be (silent, or under one 400 ms gating block).
TEST(Measure, RowAndLineAgreeOnLoudness) {
    const fs::path dir =
        fs::temp_directory_path() / ("quindle-measure-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        const char* name;
        std::vector<float> signal;
        const char* lufs;
    };
    const Case cases[] = {
        {"silent", std::vector<float>(48000), "-"},
        {"short", tones(48000, 4800, {{1000, 0.5}}), "-"},
        // A full-scale 1 kHz sine reads -3.0 LUFS; half scale 6 dB less.
        {"sine", tones(48000, 48000, {{1000, 0.5}}), "-9.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wav = dir / (std::string(c.name) + ".wav");
        write_wav(wav, c.signal, 48000);
        const std::string row = run_measure({"--row", c.name, wav.string()}, dir / "out.txt");
        const std::string line = run_measure({wav.string()}, dir / "out.txt");
        EXPECT_NE(row.find(std::string("| ") + c.lufs + " LUFS |"), std::string::npos) << row;
        EXPECT_NE(line.find(std::string(", ") + c.lufs + " LUFS,"), std::string::npos) << line;
    }
    fs::remove_all(dir);
}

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
    EXPECT_NEAR(f.below_200_db, -20.0, 0.05);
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
