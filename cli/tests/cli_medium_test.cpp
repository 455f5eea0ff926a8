// The medium as the command line drives it: quindle render with --medium-rate, --keep-rate,
// --codec, --loudness and the presets' @medium-rate / @codec lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "medium/tests/helpers.h"

namespace fs = std::filesystem;
using namespace quindle::medium;
using namespace qm_test;

extern char** environ;

namespace {

struct Outcome {
    // Stays -1 when the process could not be started, which no exit status or signal can produce,
    // so a comparison with 0 or 2 fails.
    int status = -1;
    std::string err;
};

// Runs quindle with these arguments (no shell), its stderr kept.
Outcome run_quindle(const std::vector<std::string>& args, const fs::path& dir) {
    const fs::path err_path = dir / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The file actions run in the child, so the test's own descriptors are untouched. O_TRUNC
    // drops the text of an earlier run in the same folder, which would otherwise be read as this
    // run's messages.
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all = {QUINDLE_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go into the strings of `all`, so that vector must be complete before this loop
    // and outlive the spawn call.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome r;
    if (posix_spawn(&pid, QUINDLE_EXE, &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        // A signal is reported as 128 plus its number, the way a shell does, so a crash cannot
        // pass for one of the program's own statuses 0, 1 or 2. The wait also guarantees that
        // stderr.txt is complete before it is read below.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    std::ifstream e(err_path);
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    return r;
}

void write_wav(const fs::path& path, const std::vector<float>& data, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // Float samples are stored as they are, which lets a test put a value beyond full scale, such
    // as 1.5, into an input file.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // sf_writef_float counts frames, not samples, hence the division by the channel count.
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size()) / channels);
    sf_close(f);
}

std::string bytes_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class CliMedium : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folders. Remains of an earlier run with the same name are removed before the
        // inputs are written.
        dir_ = fs::temp_directory_path() /
               ("quindle-medium-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Two seconds of a broadband voice-like signal at 48 kHz, mono and stereo.
        write_wav(mono_in(), voice_like(2 * 48000 + 7, 48000, 1, 0.4f), 48000, 1);
        // The lengths, 96007 and 88203 frames, are no round number of seconds, so a stage that
        // rounds to its own block or rate would show up as a wrong frame count.
        write_wav(stereo_in(), voice_like(2 * 44100 + 3, 44100, 2, 0.4f), 44100, 2);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path mono_in() const { return dir_ / "mono.wav"; }
    fs::path stereo_in() const { return dir_ / "stereo.wav"; }
    fs::path out(const std::string& name) const { return dir_ / name; }
    Outcome render(const fs::path& in, const fs::path& out, std::vector<std::string> extra) {
        // Several tests render to the same name in a loop, which needs -f. Float output keeps the
        // sample format from adding rounding or clipping of its own to what is measured.
        std::vector<std::string> args = {"render", in.string(), out.string(),
                                         "-f",     "--format",  "float"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quindle(args, dir_);
    }
    fs::path dir_;
};

} // namespace

// The effect's hiss, crackle and clipping are made at 8000 Hz, so nothing of them (or of the
// input) reaches above 4 kHz but what the resampler's stop band lets through.
TEST_F(CliMedium, EightKilohertzMediumHasNothingAboveFourKilohertz) {
    const Audio in = read_audio(mono_in());
    const Spectrum clean = spectrum(in.data, 48000);
    for (const char* preset : {"default", "walkie-talkie"}) {
        const fs::path o = out(std::string(preset) + ".wav");
        const Outcome r = render(mono_in(), o, {"--preset", preset, "--medium-rate", "8000"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Audio a = read_audio(o);
        ASSERT_EQ(a.rate, 48000);
        ASSERT_EQ(a.frames(), in.frames()); // back to the input's rate and length
        const Spectrum s = spectrum(a.data, a.rate);
        // The energy above 4 kHz is set against the speech band of the same render, so the level a
        // preset gives the output cancels out of the figure.
        const double above = db(s.band(4000, 24000) / s.band(300, 3400));
        std::printf("%s at 8000 Hz: above 4 kHz %.1f dB relative to 300-3400 Hz (input %.1f dB)\n",
                    preset, above, db(clean.band(4000, 24000) / clean.band(300, 3400)));
        EXPECT_LT(above, -100.0) << preset;
    }
    // --keep-rate writes the 8000 Hz render itself.
    const Outcome r =
        render(stereo_in(), out("kept.wav"), {"--medium-rate", "8000", "--keep-rate"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Audio kept = read_audio(out("kept.wav"));
    EXPECT_EQ(kept.rate, 8000);
    EXPECT_EQ(kept.channels, 2);
    // 88203 frames at 44100 Hz come to about 16000.54 frames at 8000 Hz, so the expected count is
    // taken from the resampler's own rounding rule instead of being written out here.
    EXPECT_EQ(kept.frames(), Resampler::output_length(2 * 44100 + 3, 44100, 8000));
}

TEST_F(CliMedium, LoudnessReachesTheTargetWithinTheCeiling) {
    struct Case {
        fs::path in;
        std::vector<std::string> args;
        double target;
    };
    const Case cases[] = {
        {mono_in(), {"--loudness", "-23"}, -23.0},
        {stereo_in(), {"--loudness=-23", "--preset", "walkie-talkie"}, -23.0},
        {mono_in(), {"--loudness", "-19.5", "--preset", "telephone", "--codec", "ulaw"}, -19.5},
        // Loud enough that the limiter works: the target may be missed, the ceiling never.
        {mono_in(), {"--loudness", "-9", "--preset", "cheap-headset"}, -9.0},
    };
    for (const Case& c : cases) {
        const Outcome r = render(c.in, out("loud.wav"), c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Audio a = read_audio(out("loud.wav"));
        // The file is measured afresh from its samples, so the check does not depend on what the
        // program reports about its own gain.
        LoudnessMeter m(a.rate, a.channels);
        m.push(a.data.data(), static_cast<size_t>(a.frames()));
        const Loudness l = m.result();
        std::printf("target %.1f: %.2f LUFS, true peak %.2f dBTP\n", c.target, l.integrated_lufs,
                    l.true_peak_dbtp);
        // The -9 case is left out of this check and is held to the ceiling alone. The other three
        // targets, -23, -23 and -19.5, must be met within 0.5 LU.
        if (c.target <= -19.0) {
            EXPECT_NEAR(l.integrated_lufs, c.target, 0.5) << c.args[0] << " " << c.args[1];
        }
        // The program's messages name a ceiling of -1.0 dBTP; a tenth of a decibel is left for the
        // difference between two measurements.
        EXPECT_LE(l.true_peak_dbtp, -0.9);
    }
    // Off by default: without --loudness the level is the effect's own.
    ASSERT_EQ(render(mono_in(), out("plain.wav"), {}).status, 0);
    // A medium rate equal to the file's own rate must change nothing, so the two files have to
    // agree byte for byte.
    ASSERT_EQ(render(mono_in(), out("medium.wav"), {"--medium-rate", "48000"}).status, 0);
    EXPECT_EQ(bytes_of(out("plain.wav")), bytes_of(out("medium.wav")));
}

// What the medium has to say reaches the user (and -q silences it): a clip too short to
// measure, a target the limiter kept the output from, samples a codec clipped.
TEST_F(CliMedium, NotesAreWarnings) {
    // 9000 frames at 48 kHz last 187.5 ms, below the 400 ms the loudness note asks for.
    write_wav(out("blip.wav"), voice_like(9000, 48000, 1, 0.3f), 48000, 1);
    std::vector<float> hot = voice_like(48000, 48000, 1, 0.3f);
    // One sample beyond full scale gives the count of 1 in the expected note. The case that uses
    // it sets mix=0, so that the dry signal with this very sample reaches the codec and the effect
    // adds no peaks.
    hot[100] = 1.5f;
    write_wav(out("hot.wav"), hot, 48000, 1);
    struct Case {
        fs::path in;
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {out("blip.wav"),
         {"--loudness", "-23"},
         "blip.wav: loudness: left as it is: too short to measure (under 400 ms)\n"},
        {mono_in(),
         {"--loudness", "-3"},
         "not the target -3.0: the limiter held the true peak under -1.0 dBTP (it cut up to "},
        {out("hot.wav"),
         {"--codec", "alaw", "-p", "mix=0"},
         "hot.wav: codec alaw: 1 sample(s) beyond full scale were clipped on the way in\n"},
    };
    for (const Case& c : cases) {
        Outcome r = render(c.in, out("o.wav"), c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The text is matched as a part of stderr, because the limiter's note goes on with a
        // measured amount that is not fixed here.
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        std::vector<std::string> quiet = c.args;
        quiet.push_back("-q");
        r = render(c.in, out("o.wav"), quiet);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

// Each codec's round trip through the command line, on the dry signal: same rate and length,
// aligned, with the quality the coding allows.
TEST_F(CliMedium, CodecRoundTrips) {
    const Audio in = read_audio(mono_in());
    struct Case {
        const char* codec;
        double min_snr_db;
        int max_lead; // Opus's SILK resampler leads by a few samples at 48 kHz (codec_test)
    };
    // Opus models the voice rather than its waveform: a low SNR, but clearly the same signal.
    const Case cases[] = {
        {"ulaw", 30.0, 0}, {"ALAW", 30.0, 0}, {"gsm", 5.0, 0}, {"opus:24000", 2.0, 4}};
    for (const Case& c : cases) {
        const Outcome r = render(mono_in(), out("coded.wav"), {"-p", "Mix=0", "--codec", c.codec});
        ASSERT_EQ(r.status, 0) << c.codec << ": " << r.err;
        const Audio a = read_audio(out("coded.wav"));
        ASSERT_EQ(a.rate, 48000) << c.codec;
        ASSERT_EQ(a.frames(), in.frames()) << c.codec;
        // A codec that shifted the audio would give a poor SNR for the wrong reason, so alignment
        // is checked first. The lag may not be positive, and may be negative by max_lead samples
        // at most: 0 for all but Opus, 4 for Opus.
        const int lag = best_lag(in.data, a.data, 8);
        EXPECT_LE(lag, 0) << c.codec;
        EXPECT_GE(lag, -c.max_lead) << c.codec;
        const double snr = snr_db(in.data, a.data);
        std::printf("%-10s SNR %.1f dB\n", c.codec, snr);
        EXPECT_GT(snr, c.min_snr_db) << c.codec;
    }
    // Stereo stays stereo through every coding.
    for (const char* codec : {"ulaw", "gsm", "opus:32k"}) {
        // The input is at 44100 Hz, so besides the channels this checks that rate and length come
        // back whatever rate a coding works at. "32k" is the short form of a bit rate.
        const Outcome r = render(stereo_in(), out("coded2.wav"), {"--codec", codec});
        ASSERT_EQ(r.status, 0) << codec << ": " << r.err;
        const Audio a = read_audio(out("coded2.wav"));
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.rate, 44100);
        EXPECT_EQ(a.frames(), 2 * 44100 + 3);
    }
}

TEST_F(CliMedium, BadValuesAreClearErrors) {
    // The rows pair arguments with a piece of the expected message. They pin the edges of the
    // ranges, the refusal of units, fractions and hexadecimal, and that a value such as -8000 is
    // read as the option's value and not as another option.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--medium-rate", "0"}, "--medium-rate: 0 Hz is out of range"},
        {{"--medium-rate", "1000"}, "above 1000"},
        {{"--medium-rate", "-8000"}, "--medium-rate: \"-8000\" is not a whole number of Hz"},
        {{"--medium-rate", "8000.5"}, "is not a whole number of Hz"},
        {{"--medium-rate", "8k"}, "is not a whole number of Hz"},
        {{"--medium-rate", "1536001"}, "1536001 Hz is out of range"},
        {{"--medium-rate", "99999999999999999999999"}, "is out of range"},
        {{"--codec", "mp3"},
         "--codec: unknown codec \"mp3\" (use ulaw, alaw, gsm or opus:BITRATE)"},
        {{"--codec", "opus"}, "opus needs a bit rate"},
        {{"--codec", "opus:abc"}, "the bit rate must be a whole number"},
        {{"--codec", "opus:100"}, "bit rate outside 500 to 512000 bit/s"},
        {{"--codec", "opus:600k"}, "bit rate outside"},
        {{"--codec", "gsm:13k"}, "gsm takes no option"},
        {{"--loudness", "-80"}, "--loudness: -80 LUFS is out of range: give -70 to 0 LUFS"},
        {{"--loudness", "3"}, "out of range"},
        {{"--loudness", "nan"}, "is not a decimal number of LUFS"},
        {{"--loudness", "-23dB"}, "is not a decimal number of LUFS"},
        {{"--loudness", "0x10"}, "is not a decimal number"},
        {{"--keep-rate"}, "--keep-rate keeps the rate of --medium-rate HZ"},
        {{"--line", "isdn"}, "use telephone (300-3400 Hz), dc (a DC blocker) or none"},
    };
    for (const auto& [args, says] : cases) {
        const Outcome r = render(mono_in(), out("never.wav"), args);
        // Status 2 stands for a wrong command line. The --keep-rate row has a single argument,
        // which is why args[1] is guarded.
        EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out("never.wav"))) << r.err;
    }
}

// A preset's @medium-rate, @codec and @line do what the options do; the command line wins over
// them.
TEST_F(CliMedium, PresetHostSettingsActLikeTheOptions) {
    const fs::path preset = dir_ / "phone.preset";
    // The host lines are written both with and without '=', so both spellings are covered. The
    // stream is a temporary and is closed at the end of this statement, before quindle reads the
    // file.
    std::ofstream(preset) << "# a test phone\n@medium-rate = 8000\n@codec ulaw\n@line telephone\n"
                             "High Cutoff = 3400\nLow Cutoff = 300\n";
    ASSERT_EQ(render(mono_in(), out("by-preset.wav"), {"--preset", preset.string()}).status, 0);
    ASSERT_EQ(render(mono_in(), out("by-options.wav"),
                     {"-p", "High Cutoff=3400", "-p", "Low Cutoff=300", "--medium-rate", "8000",
                      "--codec", "ulaw", "--line", "telephone"})
                  .status,
              0);
    EXPECT_EQ(bytes_of(out("by-preset.wav")), bytes_of(out("by-options.wav")));

    ASSERT_EQ(render(mono_in(), out("over-preset.wav"),
                     {"--preset", preset.string(), "--medium-rate", "16000", "--codec", "gsm"})
                  .status,
              0);
    // The command line replaces the preset's rate and codec here but says nothing about the line,
    // so the reference still has to name --line telephone.
    ASSERT_EQ(render(mono_in(), out("over-options.wav"),
                     {"-p", "High Cutoff=3400", "-p", "Low Cutoff=300", "--medium-rate", "16000",
                      "--codec", "gsm", "--line", "telephone"})
                  .status,
              0);
    EXPECT_EQ(bytes_of(out("over-preset.wav")), bytes_of(out("over-options.wav")));
    EXPECT_NE(bytes_of(out("over-preset.wav")), bytes_of(out("by-preset.wav")));

    // "none" switches a preset's setting off, alone or in a batch (whose workers read the
    // preset again).
    const std::vector<std::string> params = {"-p", "High Cutoff=3400", "-p", "Low Cutoff=300"};
    // Each row holds options that switch preset settings off and the options that must then give
    // the same bytes. With "--codec none", for example, the 8000 Hz rate and the telephone line
    // remain. "NONE" and "None" check that case does not matter.
    const std::pair<std::vector<std::string>, std::vector<std::string>> offs[] = {
        {{"--codec", "none"}, {"--medium-rate", "8000", "--line", "telephone"}},
        {{"--medium-rate", "NONE"}, {"--codec", "ulaw", "--line", "telephone"}},
        {{"--line", "none"}, {"--medium-rate", "8000", "--codec", "ulaw"}},
        {{"--medium-rate", "none", "--codec", "none"}, {"--line", "telephone"}},
        {{"--medium-rate", "none", "--codec", "none", "--line", "None"}, {}},
        {{"--codec", "none", "--loudness", "-20", "--line", "dc"},
         {"--medium-rate", "8000", "--loudness", "-20", "--line", "dc"}},
    };
    for (const auto& [off, meant] : offs) {
        std::vector<std::string> a = {"--preset", preset.string()};
        a.insert(a.end(), off.begin(), off.end());
        ASSERT_EQ(render(mono_in(), out("off.wav"), a).status, 0);
        std::vector<std::string> b = params;
        b.insert(b.end(), meant.begin(), meant.end());
        ASSERT_EQ(render(mono_in(), out("meant.wav"), b).status, 0);
        EXPECT_EQ(bytes_of(out("off.wav")), bytes_of(out("meant.wav"))) << off[1];

        const fs::path batch = dir_ / "batch";
        fs::remove_all(batch);
        fs::create_directories(batch);
        std::vector<std::string> args = {"render", mono_in().string(), stereo_in().string(),
                                         "-o",     batch.string(),     "--jobs",
                                         "2",      "--format",         "float"};
        args.insert(args.end(), a.begin(), a.end());
        const Outcome r = run_quindle(args, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the mono output is compared, since `meant` was rendered from the mono input. The
        // stereo file is there to make it a batch of two files for two jobs.
        EXPECT_EQ(bytes_of(batch / "mono.wav"), bytes_of(out("meant.wav"))) << off[1];
    }
    // --keep-rate needs a medium rate, and the command line has just removed the preset's. The
    // combination is a usage error although the preset itself names a rate.
    const Outcome r = render(mono_in(), out("never.wav"),
                             {"--preset", preset.string(), "--medium-rate", "none", "--keep-rate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--medium-rate none leaves the file's rate"), std::string::npos) << r.err;
}

// Batch workers get the medium too: every file as it comes out alone.
TEST_F(CliMedium, BatchEqualsOneByOne) {
    const std::vector<std::string> medium = {"--medium-rate", "11025",      "--codec",
                                             "gsm",           "--loudness", "-20"};
    const fs::path batch = dir_ / "batch";
    fs::create_directories(batch);
    std::vector<std::string> args = {"render", mono_in().string(), stereo_in().string(),
                                     "-o",     batch.string(),     "--jobs",
                                     "2",      "--format",         "float"};
    args.insert(args.end(), medium.begin(), medium.end());
    const Outcome r = run_quindle(args, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const fs::path& in : {mono_in(), stereo_in()}) {
        ASSERT_EQ(render(in, out("alone.wav"), medium).status, 0);
        // The batch names its outputs after the inputs, so in.filename() finds the counterpart of
        // the file rendered alone.
        EXPECT_EQ(bytes_of(batch / in.filename()), bytes_of(out("alone.wav"))) << in;
    }
}

// The shipped presets keep their descriptions' promises on the demo voice (presets/README.md):
// little energy outside the band the description line names, and the two narrow channels
// silent above 4 kHz.
TEST_F(CliMedium, ShippedPresetsKeepTheirBands) {
    struct Case {
        const char* preset;
        double lo, hi;        // the band on its description line
        double max_above_4k;  // dB, relative to 300-3400 Hz
        double max_below_200; // the same; the telephone line keeps pops and DC off
    };
    const Case cases[] = {
        {"telephone", 290, 3400, -30.0, -30.0}, {"walkie-talkie", 290, 2850, -30.0, -30.0},
        {"am-radio", 20, 4600, 0.0, 0.0},       {"bad-video-call", 90, 7100, 0.0, 0.0},
        {"cheap-headset", 0, 6850, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        std::ifstream f(fs::path(QUINDLE_PRESETS) / (std::string(c.preset) + ".preset"));
        std::string first;
        std::getline(f, first);
        // Builds the wording expected on the description line: "290-3400 Hz" for the telephone,
        // "below 6850 Hz" where lo is 0. Changing a band in the table therefore means changing the
        // preset's first line as well.
        const std::string band = c.lo > 0
                                     ? std::to_string(static_cast<int>(c.lo)) + "-" +
                                           std::to_string(static_cast<int>(c.hi)) + " Hz"
                                     : "below " + std::to_string(static_cast<int>(c.hi)) + " Hz";
        EXPECT_NE(first.find(band), std::string::npos) << c.preset << ": " << first;

        const Outcome r = render(QUINDLE_DEMO_VOICE, out("preset.wav"), {"--preset", c.preset});
        ASSERT_EQ(r.status, 0) << r.err;
        const Audio a = read_audio(out("preset.wav"));
        const quindle::measure::Figures fig =
            quindle::measure::figures(a.data, a.channels, a.rate, c.lo, c.hi);
        std::printf("%-14s outside %.0f-%.0f Hz %.1f dB, below 200 Hz %.1f dB, above 4 kHz %.1f "
                    "dB\n",
                    c.preset, c.lo, c.hi, fig.outside_db, fig.below_200_db, fig.above_4k_db);
        // Shared by all presets, while the two limits after it come from the table. A limit of 0
        // dB there asks no more than that the region be weaker than the 300-3400 Hz band.
        EXPECT_LT(fig.outside_db, -15.0) << c.preset;
        EXPECT_LT(fig.above_4k_db, c.max_above_4k) << c.preset;
        EXPECT_LT(fig.below_200_db, c.max_below_200) << c.preset;
    }
}
