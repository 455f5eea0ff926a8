// Runs the built quindle binary on small generated files and compares what it writes with the
// same samples processed directly through the module (loaded here with dlopen).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "module.h"
#include "names.h"
#include "preset.h"
#include "quindle.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string kExe = QUINDLE_EXE;
const std::string kLib = QUINDLE_LIB;
const std::string kPresets = QUINDLE_PRESETS;

struct Audio {
    int rate = 48000;
    int channels = 2;
    std::vector<float> samples; // interleaved
    int64_t frames() const { return static_cast<int64_t>(samples.size()) / channels; }
};

// Speech-like test material: two drifting tones, a burst of louder noise (drives the clip,
// the AGC and the gate), and near-silence at the end (the gate closes, the hum shows).
Audio make_signal(int rate, int channels, int64_t frames, uint32_t seed = 1) {
    Audio a;
    a.rate = rate;
    a.channels = channels;
    a.samples.resize(static_cast<size_t>(frames * channels));
    uint32_t s = seed;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = i < frames * 3 / 4 ? 0.5 + 0.4 * std::sin(6.0 * t) : 0.002;
        for (int c = 0; c < channels; ++c) {
            s = s * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) *
                                 (i > frames / 3 && i < frames / 2 ? 1.6 : 0.1);
            const double tone = std::sin(2 * M_PI * (180 + 40 * c) * t) +
                                0.5 * std::sin(2 * M_PI * (1200 + 300 * std::sin(t)) * t);
            a.samples[static_cast<size_t>(i * channels + c)] =
                static_cast<float>(env * (0.6 * tone + noise));
        }
    }
    return a;
}

void write_audio(const std::string& path, const Audio& a,
                 int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = a.channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    // The loud test material goes beyond +-1: clip it rather than fail (FLAC) or wrap around.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_writef_float(f, a.samples.data(), a.frames()), a.frames());
    sf_close(f);
}

Audio read_audio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (!f) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return a;
    }
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.samples.resize(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, a.samples.data(), info.frames), info.frames);
    sf_close(f);
    return a;
}

using Settings = std::vector<std::pair<int, float>>;

// The module, driven directly the way the host is documented to drive it.
class Direct {
  public:
    Direct() {
        handle_ = dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(dlerror());
        init_ = reinterpret_cast<int32_t (*)(double, int32_t)>(dlsym(handle_, "tesk_mod_init"));
        process_ = reinterpret_cast<void (*)(float*, int32_t)>(dlsym(handle_, "tesk_mod_process"));
        set_ = reinterpret_cast<void (*)(int32_t, float)>(dlsym(handle_, "tesk_mod_set_param"));
        info_ = reinterpret_cast<void (*)(int32_t, tesk_param_info*)>(
            dlsym(handle_, "tesk_mod_get_param_info"));
        shutdown_ = reinterpret_cast<void (*)()>(dlsym(handle_, "tesk_mod_shutdown"));
    }
    ~Direct() {
        shutdown_();
        dlclose(handle_);
    }

    // What `quindle render` must write for `in` with these settings, before any sample format
    // conversion: mono goes into both channels and comes back as 0.5f * (L + R).
    Audio render(const Audio& in, const Settings& settings, int block = 512) const {
        std::vector<float> stereo(static_cast<size_t>(in.frames() * 2));
        for (int64_t i = 0; i < in.frames(); ++i)
            for (int c = 0; c < 2; ++c)
                stereo[static_cast<size_t>(2 * i + c)] =
                    in.samples[static_cast<size_t>(i * in.channels + (in.channels == 1 ? 0 : c))];
        // The CLI announces 512 frames whatever its --block (see render.cpp).
        EXPECT_EQ(init_(in.rate, 512), 1);
        for (const auto& [index, value] : settings) set_(index, value);
        for (int64_t off = 0; off < in.frames(); off += block)
            process_(stereo.data() + 2 * off,
                     static_cast<int32_t>(std::min<int64_t>(block, in.frames() - off)));
        Audio out;
        out.rate = in.rate;
        out.channels = in.channels;
        if (in.channels == 2) {
            out.samples = std::move(stereo);
        } else {
            out.samples.resize(static_cast<size_t>(in.frames()));
            for (int64_t i = 0; i < in.frames(); ++i)
                out.samples[static_cast<size_t>(i)] =
                    0.5f *
                    (stereo[static_cast<size_t>(2 * i)] + stereo[static_cast<size_t>(2 * i + 1)]);
        }
        return out;
    }

    tesk_param_info param(int index) const {
        tesk_param_info p{};
        info_(index, &p);
        return p;
    }

  private:
    void* handle_;
    int32_t (*init_)(double, int32_t);
    void (*process_)(float*, int32_t);
    void (*set_)(int32_t, float);
    void (*info_)(int32_t, tesk_param_info*);
    void (*shutdown_)();
};

// Every random stage fires several times within a second at these values.
const Settings kBusy = {{12, 40.0f}, {14, 30.0f}, {15, 0.5f}, {16, 20.0f}, {17, 20.0f},
                        {18, 0.6f},  {19, 10.0f}, {21, 0.6f}, {23, 3.0f},  {25, 0.9f}};
const std::vector<std::string> kBusyArgs = {"-p", "Static Density=40",
                                            "-p", "static-length=30",
                                            "-p", "connection_amount=0.5",
                                            "-p", "Connection Rate=20",
                                            "-p", "17=20",
                                            "-p", "pop amount=0.6",
                                            "-p", "POP-RATE=10",
                                            "-p", "Clock Jitter=0.6",
                                            "-p", "sample_hold=3",
                                            "-p", "gatechatter=0.9"};

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quindle-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "logs");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs quindle with these arguments, stdin closed, stdout and stderr captured.
    Result run(const std::vector<std::string>& args) {
        const std::string out = (dir_ / "logs" / "stdout").string();
        const std::string err = (dir_ / "logs" / "stderr").string();
        std::vector<std::string> all = {kExe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        Result r;
        EXPECT_EQ(posix_spawn(&pid, kExe.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "quindle crashed (status " << status << ")";
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Files in the test folder (the logs aside): shows outputs and leftover temporaries.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "logs") names.insert(e.path().filename().string());
        return names;
    }

    fs::path dir_;
    Direct direct_;
};

void expect_same(const Audio& got, const Audio& want, const std::string& what) {
    ASSERT_EQ(got.rate, want.rate) << what;
    ASSERT_EQ(got.channels, want.channels) << what;
    ASSERT_EQ(got.samples.size(), want.samples.size()) << what;
    for (size_t k = 0; k < want.samples.size(); ++k) {
        // Bit for bit (NaN aside, which the signals here never produce).
        if (std::memcmp(&got.samples[k], &want.samples[k], sizeof(float)) != 0) {
            FAIL() << what << ": sample " << k << " is " << got.samples[k] << ", the module gives "
                   << want.samples[k];
        }
    }
}

// --- rendering equals the module ------------------------------------------------------------

struct Case {
    const char* name;
    int channels, rate, in_format;
    Settings settings;
    std::vector<std::string> args;
};

TEST_F(Cli, RenderEqualsTheModuleForMonoAndStereo) {
    const Case cases[] = {
        {"stereo float, defaults", 2, 48000, SF_FORMAT_FLOAT, {}, {}},
        {"mono float, defaults", 1, 48000, SF_FORMAT_FLOAT, {}, {}},
        {"stereo 44.1k pcm16, busy", 2, 44100, SF_FORMAT_PCM_16, kBusy, kBusyArgs},
        {"mono 22.05k pcm24, busy", 1, 22050, SF_FORMAT_PCM_24, kBusy, kBusyArgs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Audio in = make_signal(c.rate, c.channels, c.rate * 3 / 2);
        write_audio(path("in.wav"), in, SF_FORMAT_WAV | c.in_format);
        // What the CLI reads is what libsndfile gives for the file, so start from that.
        const Audio read = read_audio(path("in.wav"));
        std::vector<std::string> args = {"render", path("in.wav"), path("out.wav"),
                                         "-f",     "--format",     "float"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same(read_audio(path("out.wav")), direct_.render(read, c.settings), c.name);
    }
}

TEST_F(Cli, SameFormatKeepsTheInputSampleFormatAndCountsClipping) {
    // Output Gain 2 pushes the loud middle beyond full scale.
    const Audio in = make_signal(48000, 2, 48000);
    write_audio(path("in.wav"), in, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Result r = run({"render", path("in.wav"), path("out.wav"), "-p", "Output Gain=2"});
    ASSERT_EQ(r.status, 0) << r.err;

    SF_INFO info{};
    SNDFILE* f = sf_open(path("out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    // The reference: the module's floats, clipped and stored as 16-bit by libsndfile.
    const Audio want = direct_.render(read_audio(path("in.wav")), {{28, 2.0f}});
    const int64_t over = std::count_if(want.samples.begin(), want.samples.end(),
                                       [](float x) { return std::fabs(x) > 1.0f; });
    ASSERT_GT(over, 0);
    EXPECT_NE(r.err.find(std::to_string(over) + " samples were beyond +-1 and clipped"),
              std::string::npos)
        << r.err;
    write_audio(path("want.wav"), want, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // libsndfile clips only when asked to; without it, the reference would wrap around.
    SF_INFO wi{};
    wi.samplerate = 48000;
    wi.channels = 2;
    wi.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* w = sf_open(path("want.wav").c_str(), SFM_WRITE, &wi);
    sf_command(w, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(w, want.samples.data(), want.frames());
    sf_close(w);
    expect_same(read_audio(path("out.wav")), read_audio(path("want.wav")), "pcm16 output");
}

TEST_F(Cli, OutputIsTheSameForEveryBlockSize) {
    const Audio in = make_signal(48000, 2, 60000);
    write_audio(path("in.wav"), in);
    const Audio want = direct_.render(in, kBusy, 512);
    for (const char* block : {"1", "7", "512", "1000", "65536", "100000"}) {
        std::vector<std::string> args = {"render", path("in.wav"), path("out.wav"),
                                         "-f",     "--block",      block};
        args.insert(args.end(), kBusyArgs.begin(), kBusyArgs.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same(read_audio(path("out.wav")), want, std::string("--block ") + block);
    }
}

TEST_F(Cli, EveryFormOfAParameterNameSetsTheSameParameter) {
    const Audio in = make_signal(48000, 1, 20000);
    write_audio(path("in.wav"), in);
    const Audio want = direct_.render(in, {{5, 2000.0f}});
    for (const char* p : {"High Cutoff=2000", "high-cutoff=2000", "high_cutoff=2000",
                          "HIGHCUTOFF= 2000", "5=2000", "High Cutoff=+2e3"}) {
        const Result r = run({"render", path("in.wav"), path("out.wav"), "-f", "-p", p});
        ASSERT_EQ(r.status, 0) << p << ": " << r.err;
        expect_same(read_audio(path("out.wav")), want, p);
    }
}

TEST_F(Cli, OutOfRangeValuesAreClampedByTheModuleAndReported) {
    const Audio in = make_signal(48000, 2, 20000);
    write_audio(path("in.wav"), in);
    const Result r = run(
        {"render", path("in.wav"), path("out.wav"), "-p", "Input Drive=9", "-p", "low-cutoff=-5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Input Drive = 9 is outside its range [0, 4]"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Low Cutoff = -5 is outside its range [20, 800]"), std::string::npos)
        << r.err;
    expect_same(read_audio(path("out.wav")), direct_.render(in, {{0, 4.0f}, {6, 20.0f}}),
                "clamped");

    const Result quiet =
        run({"-q", "render", path("in.wav"), path("out.wav"), "-f", "-p", "Input Drive=9"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Cli, ContainerFollowsTheExtension) {
    const Audio in = make_signal(48000, 2, 20000);
    write_audio(path("in.wav"), in, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const struct {
        const char* name;
        const char* format;
        int want;
    } cases[] = {
        {"out.flac", "same", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"out.aiff", "pcm16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"out.wav", "float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"out.ogg", "same", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"out.caf", "pcm24", SF_FORMAT_CAF | SF_FORMAT_PCM_24},
    };
    for (const auto& c : cases) {
        const Result r = run({"render", path("in.wav"), path(c.name), "--format", c.format});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        SF_INFO info{};
        SNDFILE* f = sf_open(path(c.name).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << c.name;
        sf_close(f);
        EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.want) << c.name;
        EXPECT_EQ(info.frames, in.frames()) << c.name;
    }
}

// --- errors: one line, the right status, nothing left behind -------------------------------

TEST_F(Cli, ErrorsNameTheCauseAndLeaveNoOutput) {
    write_audio(path("in.wav"), make_signal(48000, 2, 4800));
    write_audio(path("three.wav"), make_signal(48000, 3, 4800));
    write_audio(path("slow.wav"), make_signal(1000, 1, 1000));
    { std::ofstream(path("text.wav")) << "not audio\n"; }
    { std::ofstream(path("bad.preset")) << "# bad\nInput drive = 2\n"; }
    const std::string in = path("in.wav"), out = path("out.wav");
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"missing input", {"render", path("none.wav"), out}, 1, "none.wav: No such file"},
        {"not audio", {"render", path("text.wav"), out}, 1, "text.wav: cannot read"},
        {"unknown parameter",
         {"render", in, out, "-p", "inptu drive=2"},
         2,
         "unknown parameter \"inptu drive\"; closest: \"Input Drive\""},
        {"two close names",
         {"render", in, out, "-p", "cutoff=2"},
         2,
         "closest: \"High Cutoff\", \"Low Cutoff\""},
        {"index out of range", {"render", in, out, "-p", "29=1"}, 2, "unknown parameter \"29\""},
        {"value not a number",
         {"render", in, out, "-p", "Mix=half"},
         2,
         "\"half\" is not a number"},
        {"value not finite", {"render", in, out, "-p", "Mix=nan"}, 2, "\"nan\" is not a number"},
        {"no '='", {"render", in, out, "-p", "Mix"}, 2, "expected NAME=VALUE"},
        {"three channels",
         {"render", path("three.wav"), out},
         1,
         "three.wav: has 3 channels; quindle renders mono and stereo files only"},
        {"1000 Hz",
         {"render", path("slow.wav"), out},
         1,
         "slow.wav: sample rate 1000 Hz is too low"},
        {"unknown extension", {"render", in, path("out.xyz")}, 2, "unknown output format"},
        {"float in flac",
         {"render", in, path("out.flac"), "--format", "float"},
         2,
         "cannot hold float samples"},
        {"unknown preset",
         {"render", in, out, "--preset", "telephon"},
         2,
         "unknown preset \"telephon\"; closest: telephone"},
        {"misspelt preset line",
         {"render", in, out, "--preset", path("bad.preset")},
         1,
         "bad.preset:2: write the parameter name exactly as \"Input Drive\""},
        {"bad block", {"render", in, out, "--block", "0"}, 2, "--block"},
        {"one file without -o", {"render", in}, 2, "render takes IN OUT"},
        {"missing module",
         {"render", in, out, "--module", path("none.so")},
         1,
         "none.so: cannot load the module"},
    };
    const std::set<std::string> before = files();
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
        EXPECT_EQ(files(), before) << c.what << " left a file behind";
    }
}

TEST_F(Cli, ExistingOutputNeedsForce) {
    write_audio(path("in.wav"), make_signal(48000, 2, 4800));
    { std::ofstream(path("out.wav")) << "keep me"; }
    const Result refused = run({"render", path("in.wav"), path("out.wav")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("out.wav: already exists (use -f"), std::string::npos)
        << refused.err;
    EXPECT_EQ(slurp(path("out.wav")), "keep me");
    EXPECT_EQ(files(), (std::set<std::string>{"in.wav", "out.wav"}));

    const Result forced = run({"render", path("in.wav"), path("out.wav"), "-f"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_audio(path("out.wav")).frames(), 4800);
    EXPECT_EQ(files(), (std::set<std::string>{"in.wav", "out.wav"}));
}

TEST_F(Cli, OutputThatIsTheInputIsRefusedEvenWithForce) {
    write_audio(path("in.wav"), make_signal(48000, 2, 4800));
    const std::string original = slurp(path("in.wav"));
    fs::create_symlink(path("in.wav"), path("link.wav"));
    fs::create_hard_link(path("in.wav"), path("hard.wav"));
    fs::create_directory(path("sub"));
    for (const std::string& out :
         {path("in.wav"), path("link.wav"), path("hard.wav"), path("sub/../in.wav")}) {
        const Result r = run({"render", path("in.wav"), out, "-f"});
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << out << ": " << r.err;
        EXPECT_EQ(slurp(path("in.wav")), original) << out;
    }
    // Reading through a link while writing the real file is the same case.
    const Result r = run({"render", path("link.wav"), path("in.wav"), "-f"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(files(), (std::set<std::string>{"in.wav", "link.wav", "hard.wav", "sub"}));
}

TEST_F(Cli, ForcedOutputThroughASymlinkReplacesTheTargetAndKeepsTheLink) {
    write_audio(path("in.wav"), make_signal(48000, 2, 4800));
    { std::ofstream(path("target.wav")) << "old"; }
    fs::create_symlink(path("target.wav"), path("out.wav"));
    const Result r = run({"render", path("in.wav"), path("out.wav"), "-f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(path("out.wav")));
    EXPECT_EQ(read_audio(path("target.wav")).frames(), 4800);
}

TEST_F(Cli, AStoppedRenderLeavesNoFile) {
    // Long enough that the render is still running when the temporary file shows up.
    write_audio(path("in.wav"), make_signal(48000, 2, 48000 * 60));
    const std::set<std::string> before = files();
    std::vector<std::string> all = {kExe,      "render", path("in.wav"), path("out.wav"),
                                    "--block", "1"};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kExe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    bool seen = false;
    for (int k = 0; k < 20000 && !seen; ++k) {
        for (const std::string& f : files())
            if (f.find(".quindle-") != std::string::npos) seen = true;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!seen || !WIFSIGNALED(status)) GTEST_SKIP() << "the render ended before it was stopped";
    EXPECT_EQ(files(), before);
}

// --- batch mode ------------------------------------------------------------------------------

TEST_F(Cli, BatchWithJobsEqualsRenderingOneByOne) {
    const struct {
        const char* name;
        int rate, channels;
        int64_t frames;
    } inputs[] = {{"a.wav", 48000, 2, 30000},
                  {"b.wav", 44100, 1, 25000},
                  {"c.flac", 48000, 1, 40000},
                  {"d.wav", 32000, 2, 12000},
                  {"e.aiff", 48000, 2, 1}};
    std::vector<std::string> args = {"render"};
    for (const auto& f : inputs) {
        write_audio(path(f.name), make_signal(f.rate, f.channels, f.frames, f.rate + f.channels),
                    f.name[2] == 'f'   ? SF_FORMAT_FLAC | SF_FORMAT_PCM_24
                    : f.name[2] == 'a' ? SF_FORMAT_AIFF | SF_FORMAT_FLOAT
                                       : SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        args.push_back(path(f.name));
    }
    args.insert(args.end(), {"-o", path("out"), "--jobs", "3", "--preset", "walkie-talkie", "-p",
                             "Pop Amount=1"});
    const Result batch = run(args);
    ASSERT_EQ(batch.status, 0) << batch.err;

    const quindle::Module m(kLib);
    const quindle::Preset preset =
        quindle::read_preset(kPresets + "/walkie-talkie.preset", m.params());
    Settings settings;
    for (const auto& e : preset.entries) settings.push_back({e.index, e.value});
    settings.push_back({18, 1.0f});
    for (const auto& f : inputs) {
        SCOPED_TRACE(f.name);
        const Result one = run({"render", path(f.name), path(std::string("one-") + f.name),
                                "--preset", "walkie-talkie", "-p", "Pop Amount=1"});
        ASSERT_EQ(one.status, 0) << one.err;
        const Audio got = read_audio(path("out/") + f.name);
        expect_same(got, read_audio(path(std::string("one-") + f.name)), "one by one");
        if (std::string(f.name).ends_with(".wav") || std::string(f.name).ends_with(".aiff"))
            expect_same(got, direct_.render(read_audio(path(f.name)), settings), "module");
    }
}

TEST_F(Cli, BatchNamesEveryFailureAndStillRendersTheRest) {
    write_audio(path("good1.wav"), make_signal(48000, 2, 4800));
    write_audio(path("good2.wav"), make_signal(48000, 1, 4800));
    write_audio(path("three.wav"), make_signal(48000, 3, 4800));
    const Result r = run({"render", path("good1.wav"), path("missing.wav"), path("three.wav"),
                          path("good2.wav"), "-o", path("out"), "--jobs", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.wav: No such file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("three.wav: has 3 channels"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 of 4 files failed"), std::string::npos) << r.err;
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path("out"))) out.insert(e.path().filename());
    EXPECT_EQ(out, (std::set<std::string>{"good1.wav", "good2.wav"}));
}

TEST_F(Cli, BatchRefusesABadCommandLineBeforeAnyWork) {
    fs::create_directory(path("x"));
    write_audio(path("in.wav"), make_signal(48000, 2, 480));
    write_audio(path("x/in.wav"), make_signal(48000, 2, 480));
    const Result same = run({"render", path("in.wav"), path("x/in.wav"), "-o", path("out")});
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("would both be written to"), std::string::npos) << same.err;
    const Result bad = run({"render", path("in.wav"), "-o", path("out"), "-p", "Mixx=1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("closest: \"Mix\""), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(path("out"))) << "the output folder was made all the same";
}

// --- presets ---------------------------------------------------------------------------------

TEST_F(Cli, ShippedPresetsParseAndResolveToRealParameters) {
    const quindle::Module m(kLib);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(kPresets)) {
        if (e.path().extension() != ".preset") continue;
        SCOPED_TRACE(e.path().string());
        names.insert(e.path().stem());
        std::ifstream f(e.path());
        std::string first;
        std::getline(f, first);
        EXPECT_TRUE(first.starts_with("# ") && first.size() > 10) << "no description line";
        const quindle::Preset p = quindle::read_preset(e.path().string(), m.params());
        EXPECT_FALSE(p.entries.empty());
        for (const auto& entry : p.entries) {
            const quindle::ParamInfo& info = m.params()[static_cast<size_t>(entry.index)];
            EXPECT_GE(entry.value, info.min) << info.name;
            EXPECT_LE(entry.value, info.max) << info.name;
        }
    }
    for (const char* want :
         {"default", "telephone", "walkie-talkie", "bad-video-call", "am-radio", "cheap-headset"})
        EXPECT_TRUE(names.count(want)) << want << ".preset is missing";

    // default lists every parameter, each at the module's own default.
    const quindle::Preset def = quindle::read_preset(kPresets + "/default.preset", m.params());
    ASSERT_EQ(def.entries.size(), m.params().size());
    for (const auto& entry : def.entries)
        EXPECT_EQ(entry.value, m.params()[static_cast<size_t>(entry.index)].def)
            << m.params()[static_cast<size_t>(entry.index)].name;
}

TEST_F(Cli, EveryPresetRendersAsItsValuesSetDirectly) {
    const quindle::Module m(kLib);
    const Audio in = make_signal(48000, 1, 24000);
    write_audio(path("in.wav"), in);
    const Result list = run({"presets"});
    ASSERT_EQ(list.status, 0) << list.err;
    int count = 0;
    for (const auto& e : fs::directory_iterator(kPresets)) {
        if (e.path().extension() != ".preset") continue;
        ++count;
        const std::string name = e.path().stem();
        SCOPED_TRACE(name);
        const quindle::Preset p = quindle::read_preset(e.path().string(), m.params());
        EXPECT_NE(list.out.find(name + " "), std::string::npos) << list.out;
        EXPECT_NE(list.out.find(p.description), std::string::npos) << list.out;
        Settings settings;
        for (const auto& entry : p.entries) settings.push_back({entry.index, entry.value});
        const Result r = run({"render", path("in.wav"), path("out.wav"), "-f", "--preset", name});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same(read_audio(path("out.wav")), direct_.render(in, settings), name);
    }
    EXPECT_GE(count, 6);
}

TEST_F(Cli, PresetFileByPathComesBeforeTheParameters) {
    const Audio in = make_signal(48000, 2, 24000);
    write_audio(path("in.wav"), in);
    {
        std::ofstream(path("mine.preset")) << "# mine\n\n# a comment\nOutput Gain = 0.5\n"
                                              "  Bitcrush Bits=4  \r\n\nMix = 0.75\n";
    }
    const Result r = run({"render", path("in.wav"), path("out.wav"), "--preset",
                          path("mine.preset"), "-p", "output gain=0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same(read_audio(path("out.wav")),
                direct_.render(in, {{28, 0.5f}, {22, 4.0f}, {27, 0.75f}, {28, 0.25f}}), "preset");
}

TEST_F(Cli, PresetErrorsNameTheLine) {
    const quindle::Module m(kLib);
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"# d\nMix = 1\nMix = 0.5\n", ":3: Mix is already set on line 2"},
        {"# d\nMix 1\n", ":2: expected `Display Name = value`"},
        {"# d\nMx = 1\n", ":2: unknown parameter \"Mx\"; closest: \"Mix\""},
        {"# d\n\nMix = loud\n", ":3: value of Mix is not a number"},
        {"# d\nmix = 1\n", ":2: write the parameter name exactly as \"Mix\""},
    };
    for (const auto& c : cases) {
        { std::ofstream(path("p.preset")) << c.text; }
        try {
            quindle::read_preset(path("p.preset"), m.params());
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const quindle::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// --- the listing commands ----------------------------------------------------------------

TEST_F(Cli, ParamsInfoAndPresetsDescribeTheModule) {
    const Result params = run({"params"});
    ASSERT_EQ(params.status, 0) << params.err;
    std::istringstream lines(params.out);
    std::string line;
    std::getline(lines, line); // header
    int index = 0;
    for (; std::getline(lines, line); ++index) {
        const tesk_param_info p = direct_.param(index);
        EXPECT_NE(line.find(p.name), std::string::npos) << line;
        EXPECT_NE(line.find(quindle::format_number(p.def)), std::string::npos) << line;
    }
    EXPECT_EQ(index, QUINDLE_PARAM_COUNT);
    for (const char* want :
         {"Honk Frequency", "High Cutoff", "Low Cutoff", "Hum Frequency", "Pop Boom Freq"})
        EXPECT_EQ(quindle::param_unit(want), "Hz") << want;
    for (const char* want : {"Static Length", "Connection Length"})
        EXPECT_EQ(quindle::param_unit(want), "ms") << want;
    EXPECT_EQ(quindle::param_unit("Gate Threshold"), "");

    const Result info = run({"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Quindle"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("library:    " + fs::canonical(kLib).string()), std::string::npos)
        << info.out;

    // --module loads the file named, wherever it is.
    fs::copy_file(kLib, path("copy.so"));
    const Result other = run({"info", "--module", path("copy.so")});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.find("library:    " + fs::canonical(path("copy.so")).string()),
              std::string::npos)
        << other.out;
}

TEST(Names, ClosestNamesPreferContainedWordsAndSmallTypos) {
    const std::vector<std::string> names = {"Input Drive", "Clip Hardness", "High Cutoff",
                                            "Low Cutoff",  "Output Gain",   "Mix"};
    EXPECT_EQ(quindle::closest_names(names, "inptu_drive"),
              (std::vector<std::string>{"Input Drive"}));
    EXPECT_EQ(quindle::closest_names(names, "gain"), (std::vector<std::string>{"Output Gain"}));
    EXPECT_TRUE(quindle::closest_names(names, "zzzzzzzz").empty());
}

} // namespace
