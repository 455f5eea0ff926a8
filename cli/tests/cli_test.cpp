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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/names.h"
#include "common/parameters.h"
#include "common/preset.h"
#include "error.h"
#include "module.h"
#include "quindle.h"
#include "settings.h"

namespace fs = std::filesystem;

// POSIX leaves this declaration to the program. The fixture copies the inherited environment from
// here and overrides single variables for each run.
extern char** environ;

namespace {

const std::string kExe = QUINDLE_EXE;
// The same quindle with the test switches (QUINDLE_TEST_NO_TMPFILE), which the real one ignores.
const std::string kTestExe = QUINDLE_TEST_EXE;
// The reference renders use this plain build unless a test names another library; it is also what
// --module is given to select the module that takes no seed.
const std::string kLib = QUINDLE_LIB;
// What a plain `quindle` loads: the seeded build, which without a seed gives kLib's bits.
const std::string kSeededLib = QUINDLE_SEEDED_LIB;
const std::string kPresets = QUINDLE_PRESETS;

struct Audio {
    int rate = 48000;
    int channels = 2;
    std::vector<float> samples; // interleaved
    // Samples are interleaved, so 96000 samples in two channels are 48000 frames. The division
    // needs a channel count of at least 1, which the default keeps true even for an Audio whose
    // file could not be read.
    int64_t frames() const { return static_cast<int64_t>(samples.size()) / channels; }
};

// Speech-like test material: two drifting tones, a burst of louder noise (drives the clip,
// the AGC and the gate), and near-silence at the end (the gate closes, the hum shows).
Audio make_signal(int rate, int channels, int64_t frames, uint32_t seed = 1) {
    Audio a;
    a.rate = rate;
    a.channels = channels;
    // Sized once up front, because the loop writes each sample by index: frame i of channel c
    // lands at i * channels + c.
    a.samples.resize(static_cast<size_t>(frames * channels));
    uint32_t s = seed;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The level swings between 0.1 and 0.9 for the first three quarters and then drops to
        // 0.002. Of 48000 frames, those from 36000 on are nearly silent.
        const double env = i < frames * 3 / 4 ? 0.5 + 0.4 * std::sin(6.0 * t) : 0.002;
        for (int c = 0; c < channels; ++c) {
            // A linear congruential generator whose unsigned arithmetic wraps modulo 2^32, so the
            // same seed gives the same samples on any platform. It advances once per sample, not
            // per frame, which gives the two channels different noise.
            s = s * 1664525u + 1013904223u;
            // The top 24 bits of the state are scaled to -0.5 up to just under 0.5. In the burst
            // the factor 1.6 makes that about +-0.8, elsewhere +-0.05. For 48000 frames the burst
            // covers frames 16001 to 23999.
            const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) *
                                 (i > frames / 3 && i < frames / 2 ? 1.6 : 0.1);
            // The low tone differs between channels, 180 Hz on the first and 220 Hz on the second,
            // so swapped or merged channels cannot pass a comparison.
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
    // An ASSERT in a helper returns from the helper only, not from the test that called it. The
    // test goes on with the failure recorded.
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    // The loud test material goes beyond +-1: clip it rather than fail (FLAC) or wrap around.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // A short write would leave a truncated input and a confusing failure later, so the number of
    // frames is checked where it happens.
    ASSERT_EQ(sf_writef_float(f, a.samples.data(), a.frames()), a.frames());
    sf_close(f);
}

Audio read_audio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (!f) {
        // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
        // and an empty Audio returned, so the caller goes on and compares 0 samples.
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return a;
    }
    a.rate = info.samplerate;
    a.channels = info.channels;
    // The buffer is sized by the frame count the file declares. The check on the next statement
    // then fails if fewer frames decode than were promised.
    a.samples.resize(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, a.samples.data(), info.frames), info.frames);
    sf_close(f);
    return a;
}

// Reads a file whose container may be headerless (SF_FORMAT_RAW needs rate and channels).
Audio read_audio_as(const std::string& path, int format, int rate, int channels) {
    // Containers with a header describe themselves, so the given rate and channels are used for
    // raw files alone. Passing them to sf_open for a raw file is required, as nothing in the file
    // states them.
    if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW) return read_audio(path);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (!f) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return a;
    }
    a.rate = rate;
    a.channels = channels;
    a.samples.resize(static_cast<size_t>(info.frames * channels));
    EXPECT_EQ(sf_readf_float(f, a.samples.data(), info.frames), info.frames);
    sf_close(f);
    return a;
}

using Settings = std::vector<std::pair<int, float>>;

// The module, driven directly the way the host is documented to drive it.
class Direct {
  public:
    explicit Direct(const std::string& lib = kLib) {
        // RTLD_LOCAL keeps the module's symbols out of the global scope. The plain and the seeded
        // build export the same names, and one test has both loaded at once.
        handle_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(dlerror());
        // The plain build has no such symbol, so dlsym gives null here. That is accepted at load
        // time and reported by render() if a seed is asked for.
        seed_ = reinterpret_cast<void (*)(uint64_t)>(dlsym(handle_, "tesk_mod_set_seed"));
        init_ = reinterpret_cast<int32_t (*)(double, int32_t)>(dlsym(handle_, "tesk_mod_init"));
        process_ = reinterpret_cast<void (*)(float*, int32_t)>(dlsym(handle_, "tesk_mod_process"));
        set_ = reinterpret_cast<void (*)(int32_t, float)>(dlsym(handle_, "tesk_mod_set_param"));
        info_ = reinterpret_cast<void (*)(int32_t, tesk_param_info*)>(
            dlsym(handle_, "tesk_mod_get_param_info"));
        shutdown_ = reinterpret_cast<void (*)()>(dlsym(handle_, "tesk_mod_shutdown"));
    }
    ~Direct() {
        // The module is shut down while its code is still mapped; after dlclose the pointer would
        // lead nowhere.
        shutdown_();
        dlclose(handle_);
    }

    // What `quindle render` must write for `in` with these settings, before any sample format
    // conversion: mono goes into both channels and comes back as 0.5f * (L + R).
    Audio render(const Audio& in, const Settings& settings, int block = 512,
                 std::optional<uint64_t> seed = std::nullopt) const {
        // The module works on interleaved stereo in place, so this one buffer is its input and
        // afterwards its output. A mono file is copied into both channels, which doubles the
        // sample count.
        std::vector<float> stereo(static_cast<size_t>(in.frames() * 2));
        for (int64_t i = 0; i < in.frames(); ++i)
            for (int c = 0; c < 2; ++c)
                stereo[static_cast<size_t>(2 * i + c)] =
                    in.samples[static_cast<size_t>(i * in.channels + (in.channels == 1 ? 0 : c))];
        // The CLI announces 512 frames whatever its --block (see render.cpp).
        EXPECT_EQ(init_(in.rate, 512), 1);
        // Applied after init and in the order given, so of two entries for one index the later
        // wins. The tests rely on this to model a preset followed by -p options.
        for (const auto& [index, value] : settings) set_(index, value);
        // The seed comes after the parameters and before the first block. Without one the call is
        // left out, which is how the fixed sequence is obtained.
        if (seed) {
            EXPECT_NE(seed_, nullptr) << "this library takes no seed";
            if (seed_) seed_(*seed);
        }
        // The last block may be short: 48000 frames in blocks of 512 are 93 full blocks and one of
        // 384. An empty input makes no process call at all.
        for (int64_t off = 0; off < in.frames(); off += block)
            process_(stereo.data() + 2 * off,
                     static_cast<int32_t>(std::min<int64_t>(block, in.frames() - off)));
        Audio out;
        out.rate = in.rate;
        out.channels = in.channels;
        // Stereo needs no further step and the buffer is moved out. Mono is folded with float
        // arithmetic, because the result is compared bit for bit and a double intermediate could
        // round differently.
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
        // Zeroed first, so fields the module does not fill in have a defined value.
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
    void (*seed_)(uint64_t) = nullptr;
};

// Every random stage fires several times within a second at these values.
const Settings kBusy = {{12, 40.0f}, {14, 30.0f}, {15, 0.5f}, {16, 20.0f}, {17, 20.0f},
                        {18, 0.6f},  {19, 10.0f}, {21, 0.6f}, {23, 3.0f},  {25, 0.9f}};
// The same ten settings as kBusy in the same order, written the way a user might: display names,
// dashes, underscores, no separator, mixed case and one by index. The two lists must be changed
// together, since tests pass this one to quindle and the other to the module.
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
    // Holds until a status has been collected, and matches no exit status.
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    // A file that cannot be opened gives an empty string and no error. The scan of /proc depends
    // on that, since a process may vanish between being listed and being read.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the array must be writable. The unique
        // name does a second job: the batch tests find quindle processes by this folder in their
        // command lines.
        char tmpl[] = "/tmp/quindle-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Captured output lives in a subfolder that files() leaves out, so the comparisons of
        // folder contents do not see it.
        fs::create_directory(dir_ / "logs");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    struct RunOptions {
        std::optional<std::string> stdin_data; // fed through a pipe; else stdin is /dev/null
        std::vector<std::string> env;          // NAME=VALUE set in the environment
        std::vector<std::string> prefix;       // a command to run quindle under (prlimit ...)
        std::string exe;                       // the binary to run, else kExe
    };

    // Runs the test build without unnamed temporary files: the named fallback.
    static RunOptions named_temporaries() {
        RunOptions o;
        o.env = {"QUINDLE_TEST_NO_TMPFILE=1"};
        o.exe = kTestExe;
        return o;
    }

    // Starts quindle with these arguments, stdout and stderr going to logs/; returns its pid.
    pid_t spawn(const std::vector<std::string>& args, const RunOptions& o = {},
                int* stdin_fd = nullptr) {
        const std::string out = (dir_ / "logs" / "stdout").string();
        const std::string err = (dir_ / "logs" / "stderr").string();
        // The prefix goes first, so with {"prlimit", "--nofile=16"} the started program is
        // prlimit, which then runs quindle. The spawn below searches PATH, which lets such a
        // prefix be a bare command name.
        std::vector<std::string> all = o.prefix;
        all.push_back(o.exe.empty() ? kExe : o.exe);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in `all`, so nothing may be added to that vector after
        // this loop. The same holds for env_text and envp below.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            // A variable set in `o.env` replaces the one inherited.
            const std::string entry = *e;
            // The '=' is kept as part of the name, so an override of HOME= cannot knock out a
            // variable whose name merely begins with HOME.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(o.env.begin(), o.env.end(),
                             [&](const std::string& v) { return v.starts_with(name); }))
                env_text.push_back(entry);
        }
        env_text.insert(env_text.end(), o.env.begin(), o.env.end());
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int pipe_fds[2] = {-1, -1};
        if (stdin_fd) {
            // Both ends close on exec, while the copy made as descriptor 0 stays open in the
            // child. The child therefore holds no write end of its own and sees the end of its
            // input once the test closes the other side.
            EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
        } else {
            // With /dev/null as stdin a run that reads it by mistake ends at once instead of
            // waiting on the terminal.
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawnp(&pid, all[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        if (stdin_fd) {
            // The read end belongs to the child from here on. The write end passes to the caller,
            // who has to close it, or the child waits for more input.
            close(pipe_fds[0]);
            *stdin_fd = pipe_fds[1];
        }
        return pid;
    }

    Result finish(pid_t pid) {
        // Waits for a process started with spawn(). Unlike run(), it accepts an end by signal and
        // returns it as 128 plus the signal number, which is what the tests that stop a render
        // compare. The logs are read after the wait, when they are complete.
        Result r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp((dir_ / "logs" / "stdout").string());
        r.err = slurp((dir_ / "logs" / "stderr").string());
        return r;
    }

    // Runs quindle with these arguments, stdout and stderr captured.
    Result run(const std::vector<std::string>& args, const RunOptions& o = {}) {
        int in_fd = -1;
        const pid_t pid = spawn(args, o, o.stdin_data ? &in_fd : nullptr);
        if (o.stdin_data) {
            // A writer of its own, so that a large input cannot deadlock against the output.
            std::thread feed([&] {
                const std::string& d = *o.stdin_data;
                // A pipe takes as much as it has room for, so one write may cover part of the
                // data. The loop continues from where the last one ended and gives up on an error.
                for (size_t done = 0; done < d.size();) {
                    const ssize_t n = write(in_fd, d.data() + done, d.size() - done);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
                // Closing is what tells quindle that its input is finished. Without it the wait
                // below would not return.
                close(in_fd);
            });
            feed.join();
        }
        const std::string out = (dir_ / "logs" / "stdout").string();
        const std::string err = (dir_ / "logs" / "stderr").string();
        Result r;
        int status = 0;
        waitpid(pid, &status, 0);
        // Tests that use run() expect a normal exit, so a signal is recorded as a failure here
        // even if the test itself does not look at the status.
        EXPECT_TRUE(WIFEXITED(status)) << "quindle crashed (status " << status << ")";
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Files in the test folder (the logs aside): shows outputs and leftover temporaries.
    std::set<std::string> files() const {
        std::set<std::string> names;
        // Names only, and directories count too. Comparing the set before and after a run shows
        // both an unexpected output and a leftover hidden file.
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "logs") names.insert(e.path().filename().string());
        return names;
    }

    fs::path dir_;
    // Loaded anew for each test, since gtest builds a fresh fixture for each one. Rendering
    // several files through it works because render() begins with init.
    Direct direct_;
};

void expect_same(const Audio& got, const Audio& want, const std::string& what) {
    // Shape before content: were the sizes different, the loop below would index past the shorter
    // buffer. These checks end this helper, not the test that calls it.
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
    // The cases cross mono and stereo with three rates and three input formats, at 1.5 seconds
    // each, which is 72000 frames at 48 kHz and 33075 at 22050 Hz. The same output name is reused,
    // hence -f.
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

    // The reference: the module's floats, rounded to the nearest step and clipped.
    const Audio want = direct_.render(read_audio(path("in.wav")), {{28, 2.0f}});
    // Counted on the module's floats before any rounding. A sample of exactly 1.0 does not count,
    // although its 16-bit step is cut from 32768 to 32767.
    const int64_t over = std::count_if(want.samples.begin(), want.samples.end(),
                                       [](float x) { return std::fabs(x) > 1.0f; });
    // Without a single sample out of range the message check below would prove nothing.
    ASSERT_GT(over, 0);
    EXPECT_NE(r.err.find(std::to_string(over) + " samples were beyond +-1 and clipped"),
              std::string::npos)
        << r.err;
    // The expected 16-bit steps: 0.5 becomes 16384, 1.0 would be 32768 and is held at 32767, and
    // -1.0 is exactly -32768. nearbyint rounds halves to the even neighbour in the default
    // rounding mode.
    std::vector<short> steps(want.samples.size());
    for (size_t k = 0; k < steps.size(); ++k)
        steps[k] = static_cast<short>(std::clamp(
            std::nearbyint(static_cast<double>(want.samples[k]) * 32768.0), -32768.0, 32767.0));
    SF_INFO wi{};
    wi.samplerate = 48000;
    wi.channels = 2;
    wi.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* w = sf_open(path("want.wav").c_str(), SFM_WRITE, &wi);
    // The steps are written as shorts, so libsndfile does not scale or round them. Reading both
    // files back the same way then makes the comparison one of the stored steps.
    sf_writef_short(w, steps.data(), want.frames());
    sf_close(w);
    expect_same(read_audio(path("out.wav")), read_audio(path("want.wav")), "pcm16 output");
}

TEST_F(Cli, OutputIsTheSameForEveryBlockSize) {
    const Audio in = make_signal(48000, 2, 60000);
    write_audio(path("in.wav"), in);
    const Audio want = direct_.render(in, kBusy, 512);
    // The sizes cover one frame at a time, a size that leaves a remainder (60000 = 8571 * 7 + 3),
    // one that divides the length evenly, and two larger than the whole file.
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
    // The last form also has a sign and an exponent, and "HIGHCUTOFF= 2000" a space after '='. No
    // --format is given: the input is float and the default keeps its sample format, so the
    // bit-exact comparison holds.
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
    // Beyond the float and the double range too: the same clamp, the same message.
    const Result r = run({"render", path("in.wav"), path("out.wav"), "-p", "Input Drive=9", "-p",
                          "low-cutoff=-5", "-p", "Output Gain=1e400", "-p", "Mix=-1e39"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* said :
         {"-p Input Drive=9: Input Drive = 9 is outside its range [0, 4]; 4 is used",
          "Low Cutoff = -5 is outside its range [20, 800]; 20 is used",
          "Output Gain = 1e400 is outside its range [0, 2]; 2 is used",
          "Mix = -1e39 is outside its range [0, 1]; 0 is used"})
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    // The reference is given the clamped values, in the order of the options. The value 1e400 does
    // not fit a double and must still end at the upper bound 2.
    expect_same(read_audio(path("out.wav")),
                direct_.render(in, {{0, 4.0f}, {6, 20.0f}, {28, 2.0f}, {27, 0.0f}}), "clamped");

    // Here -q stands before the command name and in other tests after it, so both places must be
    // accepted.
    const Result quiet =
        run({"-q", "render", path("in.wav"), path("out.wav"), "-f", "-p", "Input Drive=9"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Cli, ContainerFollowsTheExtension) {
    const Audio in = make_signal(48000, 2, 20000);
    write_audio(path("in.wav"), in, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // "same" keeps the 24 bits of the input where the container can hold them, as FLAC can. Ogg
    // has no PCM form here, so the same word gives Vorbis.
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
        // The mask leaves container and encoding and drops the byte-order bits, which libsndfile
        // may set and which are not of interest here.
        EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.want) << c.name;
        EXPECT_EQ(info.frames, in.frames()) << c.name;
    }
}

// --- errors: one line, the right status, nothing left behind -------------------------------

TEST_F(Cli, ErrorsNameTheCauseAndLeaveNoOutput) {
    write_audio(path("in.wav"), make_signal(48000, 2, 4800));
    write_audio(path("three.wav"), make_signal(48000, 3, 4800));
    // A rate of 1000 Hz is a valid WAV header, so the refusal has to come from quindle's own lower
    // limit and not from the reader.
    write_audio(path("slow.wav"), make_signal(1000, 1, 1000));
    { std::ofstream(path("text.wav")) << "not audio\n"; }
    { std::ofstream(path("bad.preset")) << "# bad\nInptu drive = 2\n"; }
    const std::string in = path("in.wav"), out = path("out.wav");
    // The statuses follow one rule: 2 where the command line itself is wrong, 1 where a file,
    // preset or module it names cannot be used. So the misspelt parameter gives 2 after -p but 1
    // inside a preset file.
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
        {"index out of range",
         {"render", in, out, "-p", "29=1"},
         2,
         "no parameter has index 29 (indices run from 0 to 28)"},
        {"negative index",
         {"render", in, out, "-p", "-1=1"},
         2,
         "\"-1\" is neither a parameter name nor an index"},
        {"value not a number",
         {"render", in, out, "-p", "Mix=half"},
         2,
         "\"half\" is not a decimal number"},
        {"value not finite",
         {"render", in, out, "-p", "Mix=nan"},
         2,
         "\"nan\" is not a decimal number"},
        {"hex value", {"render", in, out, "-p", "Mix=0x1p-1"}, 2, "is not a decimal number"},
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
         "bad.preset:2: unknown parameter \"Inptu drive\"; closest: \"Input Drive\""},
        {"preset from a device",
         {"render", in, out, "--preset", "/dev/zero"},
         1,
         "/dev/zero: is a device, not a preset file"},
        {"bad block", {"render", in, out, "--block", "0"}, 2, "--block"},
        {"one file without -o", {"render", in}, 2, "render takes IN OUT"},
        {"missing module",
         {"render", in, out, "--module", path("none.so")},
         1,
         "none.so: cannot load the module"},
    };
    // Taken once, after all the inputs exist. No case may add or remove a name, so the same set
    // serves the whole table.
    const std::set<std::string> before = files();
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        // Exactly one newline: the message must be a single line, with no usage text or second
        // error after it.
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
    // The listing includes hidden names, so this also shows that the refused run left no temporary
    // file.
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
    // The four names reach one file in different ways. The hard link is a path of its own that
    // resolves to nothing else, so comparing resolved paths would miss it; the files themselves
    // have to be compared.
    for (const std::string& out :
         {path("in.wav"), path("link.wav"), path("hard.wav"), path("sub/../in.wav")}) {
        const Result r = run({"render", path("in.wav"), out, "-f"});
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << out << ": " << r.err;
        // Checked after each attempt, since a render that opened its output before the comparison
        // would already have emptied the input.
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
    // Replacing by rename onto out.wav would turn the link into a regular file and leave the old
    // target as it was. Both halves are checked: the link is still a link, and the target has the
    // new audio.
    EXPECT_TRUE(fs::is_symlink(path("out.wav")));
    EXPECT_EQ(read_audio(path("target.wav")).frames(), 4800);
}

TEST_F(Cli, AStoppedRenderLeavesNoFile) {
    // Long enough that the render is still running when it is stopped.
    write_audio(path("in.wav"), make_signal(48000, 2, 48000 * 60));
    { std::ofstream(path("old.wav")) << "keep me"; }
    const std::set<std::string> before = files();
    // The unnamed file (O_TMPFILE) cannot be seen; the named fallback can, and must go too.
    for (const bool named : {false, true}) {
        // Besides the usual ways to stop a program the list has signals whose default action also
        // ends it, such as SIGUSR1 and SIGALRM. A temporary file must not outlive those either.
        for (const int sig :
             {SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGPIPE, SIGXFSZ, SIGUSR1, SIGALRM}) {
            SCOPED_TRACE(std::string(named ? "named" : "unnamed") + " temporary, signal " +
                         std::to_string(sig));
            // One output that does not exist yet and one that does: the first must not appear, the
            // second must keep its old content even though -f allowed replacing it.
            for (const std::string& out : {path("out.wav"), path("old.wav")}) {
                RunOptions o;
                if (named) o = named_temporaries();
                // One frame per block makes 2880000 process calls for the minute of audio, which
                // keeps the render busy long enough to be caught.
                const pid_t pid = spawn({"render", path("in.wav"), out, "-f", "--block", "1"}, o);
                bool running = false;
                for (int k = 0; k < 5000 && !running; ++k) {
                    // Running once it has its output open: an O_TMPFILE or hidden file.
                    std::error_code ec;
                    // The links in /proc show what the process has open. The error code form is
                    // needed because the process may end while it is being looked at, and the
                    // throwing form would then abort the test.
                    for (const auto& e :
                         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                        const std::string link = fs::read_symlink(e.path(), ec).string();
                        // A named temporary carries ".quindle-" in its path. An unnamed one has no
                        // path, and the kernel shows it with "(deleted)" or a "/#" and a number
                        // instead.
                        if (link.find(".quindle-") != std::string::npos ||
                            link.find("(deleted)") != std::string::npos ||
                            link.find("/#") != std::string::npos)
                            running = true;
                    }
                    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // SIGKILL together with a named temporary is replaced by SIGTERM, here and in the
                // status expected below, since nothing could remove a named file after SIGKILL.
                if (sig != SIGKILL || !named) {
                    kill(pid, sig);
                } else {
                    // SIGKILL cannot be caught: only the unnamed file survives it cleanly.
                    kill(pid, SIGTERM);
                }
                // Waits before the skip just below, so the child is reaped whichever way the test
                // goes on.
                const Result r = finish(pid);
                if (!running) GTEST_SKIP() << "the render ended before it was stopped";
                EXPECT_EQ(r.status, 128 + (sig != SIGKILL || !named ? sig : SIGTERM)) << r.err;
                EXPECT_EQ(files(), before);
                EXPECT_EQ(slurp(path("old.wav")), "keep me");
            }
        }
    }
}

TEST_F(Cli, AFileSizeLimitLeavesNoFileAndTheOldOutputAsItWas) {
    write_audio(path("in.wav"), make_signal(48000, 2, 48000 * 2));
    { std::ofstream(path("old.wav")) << "keep me"; }
    const std::set<std::string> before = files();
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        RunOptions o;
        if (named) o = named_temporaries();
        // ulimit -f: the output grows past 64 KiB and the kernel sends SIGXFSZ.
        o.prefix = {"prlimit", "--fsize=65536"};
        // Uses spawn() and finish(), because run() would record the end by SIGXFSZ as a failure.
        // Two seconds of stereo float are 768000 bytes, far beyond the limit of 65536.
        const pid_t pid = spawn({"render", path("in.wav"), path("old.wav"), "-f"}, o);
        const Result r = finish(pid);
        EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
        EXPECT_EQ(files(), before);
        EXPECT_EQ(slurp(path("old.wav")), "keep me");
    }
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
        // Rate plus channels seeds the noise, so files of different shape also differ in content.
        // The third character of each name picks the container: 'f' for c.flac, 'a' for e.aiff,
        // otherwise WAV.
        write_audio(path(f.name), make_signal(f.rate, f.channels, f.frames, f.rate + f.channels),
                    f.name[2] == 'f'   ? SF_FORMAT_FLAC | SF_FORMAT_PCM_24
                    : f.name[2] == 'a' ? SF_FORMAT_AIFF | SF_FORMAT_FLOAT
                                       : SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        args.push_back(path(f.name));
    }
    // A preset, then parameters: the busy ones, and one of them again.
    std::vector<std::string> options = {"--preset", "default"};
    // The order matters: preset first, then the busy settings, then Pop Amount once more. The last
    // value has to win in the batch, in the single run and in the module reference alike.
    options.insert(options.end(), kBusyArgs.begin(), kBusyArgs.end());
    options.insert(options.end(), {"-p", "Pop Amount=1"});
    args.insert(args.end(), {"-o", path("out"), "--jobs", "3"});
    args.insert(args.end(), options.begin(), options.end());
    const Result batch = run(args);
    ASSERT_EQ(batch.status, 0) << batch.err;

    const quindle::Module m(kLib);
    const quindle::Preset preset = quindle::read_preset(kPresets + "/default.preset", m.params());
    // Host settings such as a medium rate are not known to the module. If default.preset had one,
    // the direct reference below would no longer describe the same render.
    ASSERT_TRUE(preset.host.empty());
    Settings settings;
    for (const auto& e : preset.values) settings.push_back({e.index, e.value});
    // Mirrors the options above step by step. Index 18 is Pop Amount, which kBusy sets to 0.6 and
    // the last entry raises to 1.
    settings.insert(settings.end(), kBusy.begin(), kBusy.end());
    settings.push_back({18, 1.0f});
    for (const auto& f : inputs) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> alone = {"render", path(f.name),
                                          path(std::string("one-") + f.name)};
        alone.insert(alone.end(), options.begin(), options.end());
        const Result one = run(alone);
        ASSERT_EQ(one.status, 0) << one.err;
        const Audio got = read_audio(path("out/") + f.name);
        expect_same(got, read_audio(path(std::string("one-") + f.name)), "one by one");
        // The FLAC file is left out, because its output is rounded to 24 bits and could not equal
        // the module's floats. It is still compared with the file rendered alone.
        if (std::string(f.name).ends_with(".wav") || std::string(f.name).ends_with(".aiff"))
            expect_same(got, direct_.render(read_audio(path(f.name)), settings), "module");
    }
}

// Lines of a batch's messages in sorted order, its output folder `out` named OUT, the summary
// of failures aside (it names the files in the order they ended).
std::vector<std::string> sorted_lines(const std::string& text, const std::string& out) {
    // Workers finish in no fixed order, so messages of two batches can be compared only after
    // sorting. The folder name is replaced because the two batches write to different folders.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" files failed: ") != std::string::npos) continue;
        // Replaces until no occurrence is left. This ends because the replacement "OUT" does not
        // contain the path being searched for.
        for (size_t at; (at = line.find(out)) != std::string::npos;)
            line.replace(at, out.size(), "OUT");
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The outputs of a batch folder by name, with their bytes.
std::map<std::string, std::string> outputs_in(const std::string& dir) {
    std::map<std::string, std::string> out;
    // With the error code a folder that was never created gives an empty map, and the size check
    // in the caller reports it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out[e.path().filename().string()] = slurp(e.path().string());
    return out;
}

// Workers that run the short files through the multi-clip engine write what workers rendering
// one file each write: every container, rate, length and option set, seeds and the medium too.
TEST_F(Cli, BatchThroughTheEngineWritesTheBytesOfOneWorkerPerFile) {
    const struct {
        const char* name;
        int rate, channels;
        int64_t frames;
        int format;
        bool engine; // short enough to be held
    } inputs[] = {
        // Four at one rate, enough for the engine (fewer go through one instance).
        {"s48.wav", 48000, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
        {"s48b.wav", 48000, 2, 30000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"m48.wav", 48000, 1, 10000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, true},
        {"s48c.caf", 48000, 2, 7000, SF_FORMAT_CAF | SF_FORMAT_FLOAT, true},
        {"m16.wav", 16000, 1, 24000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"one.wav", 44100, 2, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"zero.wav", 48000, 1, 0, SF_FORMAT_WAV | SF_FORMAT_FLOAT, false},
        {"m8.flac", 8000, 1, 12000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, true},
        {"s96.aiff", 96000, 2, 20000, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
        {"s32.ogg", 32000, 2, 16000, SF_FORMAT_OGG | SF_FORMAT_VORBIS, true},
        // More samples than a worker holds: streamed, beside the held ones.
        {"long.wav", 16000, 2, (int64_t{1} << 20) + 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
    };
    std::vector<std::string> files;
    for (const auto& f : inputs) {
        // The frame count is part of the seed as well, so files with the same rate and channels
        // still hold different audio. Outputs swapped between two files would not go unnoticed.
        write_audio(path(f.name),
                    make_signal(f.rate, f.channels, f.frames,
                                static_cast<uint32_t>(f.rate + f.channels + f.frames)),
                    f.format);
        files.push_back(path(f.name));
    }
    { std::ofstream(path("bad.wav")) << "not audio"; }
    // Placed in the middle, so the unreadable file falls among good ones and the files after it
    // must still be written. With it the batch has 12 files, of which 11 succeed.
    files.insert(files.begin() + 6, path("bad.wav"));

    // The option sets vary what could separate the two ways of working: seeds, presets with and
    // without a medium, loudness with a small block, and a change of container. Output Gain=12 is
    // out of range on purpose, so the clamping message has to match too.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--seed", "7", "-p", "Pop Amount=1", "-p", "Pop Rate=10", "-p", "Static Density=40"},
        {"--preset", "telephone", "--seed", "0"},
        {"--preset", "bad-video-call", "--seed", "3"},
        {"--loudness", "-20", "--block", "100", "-p", "Output Gain=12"},
        {"-t", "flac", "--seed", "11", "--preset", "walkie-talkie"},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        auto batch = [&](const std::string& out, const std::string& jobs, const RunOptions& o) {
            std::vector<std::string> args = {"render"};
            args.insert(args.end(), files.begin(), files.end());
            args.insert(args.end(), {"-o", path(out), "--jobs", jobs});
            args.insert(args.end(), cases[c].begin(), cases[c].end());
            return run(args, o);
        };
        // The reference batch has the engine switched off, so each worker renders one file.
        // Everything after is measured against its files and messages.
        RunOptions off;
        off.env = {"QUINDLE_BATCH_LIBRARY=none"};
        const std::string tag = std::to_string(c);
        const Result alone = batch("off" + tag, "3", off);
        EXPECT_EQ(alone.status, 1) << alone.err;
        EXPECT_NE(alone.err.find("bad.wav: "), std::string::npos) << alone.err;
        EXPECT_NE(alone.err.find("1 of 12 files failed: " + path("bad.wav")), std::string::npos)
            << alone.err;
        const std::map<std::string, std::string> want = outputs_in(path("off" + tag));
        ASSERT_EQ(want.size(), 11u);
        // One job puts the files through a single worker at a time, three jobs spread them out.
        // The bytes must not depend on it.
        for (const char* jobs : {"1", "3"}) {
            SCOPED_TRACE(std::string("--jobs ") + jobs);
            const std::string out = "on" + tag + "-" + jobs;
            RunOptions on;
            // The notes about how a file was rendered come from the test build when this variable
            // is set. Without them equal bytes would not show that the engine was used at all.
            on.exe = kTestExe;
            on.env = {"QUINDLE_TEST_ENGINE_NOTE=1"};
            const Result shared = batch(out, jobs, on);
            EXPECT_EQ(shared.status, 1) << shared.err;
            EXPECT_NE(shared.err.find("1 of 12 files failed: " + path("bad.wav")),
                      std::string::npos)
                << shared.err;
            const std::map<std::string, std::string> got = outputs_in(path(out));
            ASSERT_EQ(got.size(), want.size());
            for (const auto& [name, bytes] : want) {
                ASSERT_TRUE(got.count(name)) << name;
                // EXPECT_TRUE instead of EXPECT_EQ, so a difference does not print two whole audio
                // files into the log.
                EXPECT_TRUE(got.at(name) == bytes) << name << " differs";
            }
            // The first share holds the four at 48000 Hz: they go through the engine (with a
            // medium, at its rate, together with the others).
            for (const auto& f : inputs) {
                const std::string held = path(f.name) + ": held, ";
                // Checks both directions: a file marked as held must be reported so, and zero.wav
                // and long.wav must not be. The file long.wav has 1048577 frames, one more than
                // 2^20.
                EXPECT_EQ(shared.err.find(held) != std::string::npos, f.engine) << f.name << "\n"
                                                                                << shared.err;
                if (f.rate == 48000 && f.engine) {
                    EXPECT_NE(shared.err.find(held + "through the engine ("), std::string::npos)
                        << f.name << "\n"
                        << shared.err;
                }
            }
            // The same messages, the notes of the test build aside.
            std::string messages;
            std::istringstream in(shared.err);
            // Drops the notes of the test build, which the reference run does not have. What
            // remains must be the same set of lines.
            for (std::string line; std::getline(in, line);)
                if (line.find(": held, through ") == std::string::npos) messages += line + "\n";
            EXPECT_EQ(sorted_lines(messages, path(out)),
                      sorted_lines(alone.err, path("off" + tag)));
        }
    }
}

// The engine stands in only for the default module of this build, and is switched off by
// QUINDLE_BATCH_LIBRARY=none.
TEST_F(Cli, BatchUsesTheEngineOnlyForTheDefaultModule) {
    std::vector<std::string> files;
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
        // The first letter seeds the noise, 97 for a.wav, so the four inputs differ. There are
        // four because that many at one rate are enough for the engine.
        write_audio(path(name), make_signal(48000, 2, 4800, name[0]));
        files.push_back(path(name));
    }
    // Naming the seeded library with --module is the same as the default and keeps the engine. Any
    // other module must be rendered by that module itself, one file after the other.
    const struct {
        std::vector<std::string> global, env;
        bool engine;
    } cases[] = {
        {{}, {}, true},
        {{"--module", kSeededLib}, {}, true},
        {{"--module", kLib}, {}, false},
        {{}, {"QUINDLE_BATCH_LIBRARY=none"}, false},
        {{}, {"QUINDLE_BATCH_LIBRARY=" + kLib}, false}, // not an engine: each file alone
    };
    std::string want;
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        RunOptions o;
        o.exe = kTestExe;
        o.env = cases[k].env;
        o.env.push_back("QUINDLE_TEST_ENGINE_NOTE=1");
        std::vector<std::string> args = cases[k].global;
        const std::string out = path("out" + std::to_string(k));
        args.push_back("render");
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), {"-o", out});
        const Result r = run(args, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("through the engine") != std::string::npos, cases[k].engine) << r.err;
        // The four outputs are joined in a fixed order, so one comparison covers them all. The
        // first case supplies the reference, and the others must match it whether or not the
        // engine was used.
        std::string bytes;
        for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
            bytes += slurp(out + "/" + name);
        if (k == 0) want = bytes;
        EXPECT_TRUE(bytes == want) << "the outputs differ";
    }
}

// A batch hands each option on to its workers as it was typed: values that begin with '-',
// empty values, NAME=VALUE forms, repeats in their order, flags and the global options.
TEST_F(Cli, BatchWorkersGetEveryOptionAsTyped) {
    write_audio(path("a.wav"), make_signal(44100, 2, 9000, 3), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    write_audio(path("b.wav"), make_signal(22050, 1, 7000, 4), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // Each row is chosen for what passing arguments on could damage: a name repeated in two
    // spellings, '=' forms, a value with a plus sign, empty strings, and flags without values. An
    // option that was dropped, reordered or split would change the output or fail.
    const std::vector<std::vector<std::string>> cases = {
        {"-p", "Pop Amount=1", "--param=Pop Rate=10", "-p", "pop amount=0.5", "-p", "Mix=-0.5"},
        {"--param=Static Density=40", "--format=pcm24", "--block", "+7", "--max-rate=96000"},
        {"-t", "", "--preset", "", "-p", "Honk Amount=1"},
        {"-q", "-f", "--salvage", "--preset", "telephone", "--medium-rate", "none"},
        {"--loudness", "-23", "--codec=ulaw", "--medium-rate=8000", "--keep-rate"},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const std::vector<std::string>& options = cases[k];
        SCOPED_TRACE(k);
        const std::string out = path("out" + std::to_string(k));
        std::vector<std::string> args = {"render", path("a.wav"), path("b.wav"), "-o", out};
        args.insert(args.end(), options.begin(), options.end());
        const Result batch = run(args);
        ASSERT_EQ(batch.status, 0) << batch.err;
        for (const char* name : {"a.wav", "b.wav"}) {
            // The extra -f is for alone.wav, which is written again for each file. Its extension
            // equals that of the inputs, so both ways choose the same container.
            std::vector<std::string> alone = {"render", path(name), path("alone.wav"), "-f"};
            alone.insert(alone.end(), options.begin(), options.end());
            const Result one = run(alone);
            ASSERT_EQ(one.status, 0) << one.err;
            EXPECT_EQ(slurp(out + "/" + name), slurp(path("alone.wav"))) << name;
        }
    }
}

TEST_F(Cli, BatchNamesEveryFailureAndStillRendersTheRest) {
    write_audio(path("good1.wav"), make_signal(48000, 2, 4800));
    write_audio(path("good2.wav"), make_signal(48000, 1, 4800));
    write_audio(path("three.wav"), make_signal(48000, 3, 4800));
    const Result r = run({"render", path("good1.wav"), path("missing.wav"), path("three.wav"),
                          path("good2.wav"), "-o", path("out"), "--jobs", "3"});
    // One bad file makes the status of the whole batch 1, although the good ones are written.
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
    // Both inputs are called in.wav and would become out/in.wav, so one would overwrite the other.
    // That is known from the names alone and has to be refused as a usage error.
    const Result same = run({"render", path("in.wav"), path("x/in.wav"), "-o", path("out")});
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("would both be written to"), std::string::npos) << same.err;
    const Result bad = run({"render", path("in.wav"), "-o", path("out"), "-p", "Mixx=1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("closest: \"Mix\""), std::string::npos) << bad.err;
    // Both mistakes can be seen before any rendering, so the folder must not exist even after two
    // attempts.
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
        // The first line is what the presets command shows as the description, so it must be a
        // comment with more than a token word in it.
        EXPECT_TRUE(first.starts_with("# ") && first.size() > 10) << "no description line";
        const quindle::Preset p = quindle::read_preset(e.path().string(), m.params());
        EXPECT_FALSE(p.values.empty());
        for (const auto& entry : p.values) {
            const quindle::ParamInfo& info = m.params()[static_cast<size_t>(entry.index)];
            // Asserting the range here means that no shipped preset depends on clamping to get its
            // values.
            EXPECT_GE(entry.value, info.min) << info.name;
            EXPECT_LE(entry.value, info.max) << info.name;
        }
    }
    for (const char* want :
         {"default", "telephone", "walkie-talkie", "bad-video-call", "am-radio", "cheap-headset"})
        EXPECT_TRUE(names.count(want)) << want << ".preset is missing";

    // default lists every parameter, each at the module's own default.
    const quindle::Preset def = quindle::read_preset(kPresets + "/default.preset", m.params());
    // The same count as the table, and below the same values. A parameter added to the module
    // without a line in default.preset fails here.
    ASSERT_EQ(def.values.size(), m.params().size());
    for (const auto& entry : def.values)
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
        // The space after the name keeps a name that is the beginning of another from matching in
        // the listing.
        EXPECT_NE(list.out.find(name + " "), std::string::npos) << list.out;
        EXPECT_NE(list.out.find(p.description), std::string::npos) << list.out;
        Settings settings;
        for (const auto& entry : p.values) settings.push_back({entry.index, entry.value});
        const Result r = run({"render", path("in.wav"), path("out.wav"), "-f", "--preset", name});
        ASSERT_EQ(r.status, 0) << r.err;
        // A preset with module settings alone can be checked against the module itself. One with
        // host settings cannot, as those are applied around the module, and takes the second route
        // below.
        if (p.host.empty()) {
            expect_same(read_audio(path("out.wav")), direct_.render(in, settings), name);
            continue;
        }
        // Host settings act as the same options on the command line would.
        std::vector<std::string> args = {"render", path("in.wav"), path("same.wav"), "-f"};
        // Spells the preset out as options. This holds only as long as format_number writes enough
        // digits for the value to be read back as the same float.
        for (const auto& entry : p.values)
            args.insert(args.end(), {"-p", m.params()[static_cast<size_t>(entry.index)].name + "=" +
                                               quindle::format_number(entry.value)});
        // A preset's host key has the same name as its option, so "medium-rate" becomes
        // "--medium-rate". A new host setting needs an option of that name for this to work.
        for (const auto& h : p.host) args.insert(args.end(), {"--" + h.key, h.value});
        const Result same = run(args);
        ASSERT_EQ(same.status, 0) << same.err;
        expect_same(read_audio(path("out.wav")), read_audio(path("same.wav")), name);
    }
    EXPECT_GE(count, 6);
}

TEST_F(Cli, PresetFileByPathComesBeforeTheParameters) {
    const Audio in = make_signal(48000, 2, 24000);
    write_audio(path("in.wav"), in);
    {
        // Deliberately untidy: blank lines, a comment in the middle, spaces at both ends, no
        // spaces around '=', and one line ending in CR LF. The inner braces close the file before
        // quindle reads it.
        std::ofstream(path("mine.preset")) << "# mine\n\n# a comment\nOutput Gain = 0.5\n"
                                              "  Bitcrush Bits=4  \r\n\nMix = 0.75\n";
    }
    const Result r = run({"render", path("in.wav"), path("out.wav"), "--preset",
                          path("mine.preset"), "-p", "output gain=0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same(read_audio(path("out.wav")),
                direct_.render(in, {{28, 0.5f}, {22, 4.0f}, {27, 0.75f}, {28, 0.25f}}), "preset");
}

TEST_F(Cli, AnInstalledQuindleFindsPresetsInItsDataFolderTheUsersAndQuindlePresetsOnly) {
    // An install tree of its own: nothing of the checkout it was built from may show.
    fs::create_directories(path("prefix/bin"));
    fs::create_directories(path("prefix/lib"));
    // The copied program has to find the library from its own place, in ../lib beside its bin
    // folder.
    fs::copy_file(kExe, path("prefix/bin/quindle"));
    fs::copy_file(kSeededLib, path("prefix/lib/libquindle-seeded.so"));
    auto preset = [&](const std::string& file, const std::string& text) {
        fs::create_directories(fs::path(path(file)).parent_path());
        std::ofstream(path(file)) << "# " << text << "\nInput Drive = 2\n";
    };
    RunOptions o;
    o.exe = path("prefix/bin/quindle");
    // The order of these three is used below, where o.env[2] and o.env[1] are replaced by index.
    // Setting them at all shields the test from the variables of whoever runs it.
    o.env = {"HOME=" + path("home"), "XDG_DATA_HOME=", "QUINDLE_PRESETS="};
    const Result none = run({"presets"}, o);
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.err.find("no presets found"), std::string::npos) << none.err;
    // The build's own preset folder must not even be mentioned in the message, as an installed
    // copy has no business with it.
    EXPECT_EQ(none.err.find(kPresets), std::string::npos) << none.err;

    preset("prefix/share/quindle/presets/shipped.preset", "from the data folder");
    preset("prefix/share/quindle/presets/both.preset", "the shipped one");
    preset("home/.local/share/quindle/presets/mine.preset", "from the user's folder");
    preset("home/.local/share/quindle/presets/both.preset", "the user's one");
    preset("env/theirs.preset", "from QUINDLE_PRESETS");
    o.env[2] = "QUINDLE_PRESETS=" + path("env");
    const Result listed = run({"presets"}, o);
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The names are padded to one column: "shipped" and two spaces are nine characters, and so are
    // "mine" and five. The expected texts depend on the longest name, so a longer preset name here
    // would change them all.
    for (const char* said : {"shipped  from the data folder", "mine     from the user's folder",
                             "theirs   from QUINDLE_PRESETS", "both     the user's one"})
        EXPECT_NE(listed.out.find(said), std::string::npos) << said << "\n" << listed.out;
    // Five files but four lines: both.preset exists in two folders and is listed once, with the
    // user's text.
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 4) << listed.out;
    write_audio(path("in.wav"), make_signal(48000, 1, 4800));
    for (const char* name : {"shipped", "mine", "theirs"}) {
        const Result r =
            run({"render", path("in.wav"), path("out.wav"), "-f", "--preset", name}, o);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    // $XDG_DATA_HOME, where set, is the user's folder.
    fs::rename(path("home/.local/share"), path("data"));
    o.env[1] = "XDG_DATA_HOME=" + path("data");
    EXPECT_EQ(run({"render", path("in.wav"), path("out.wav"), "-f", "--preset", "mine"}, o).status,
              0);
}

TEST_F(Cli, TheShippedBinaryIgnoresTheTestSwitches) {
    // Named temporaries only in the test build: the real one keeps its unnamed file.
    write_audio(path("in.wav"), make_signal(48000, 2, 48000 * 60));
    for (const bool test_build : {false, true}) {
        SCOPED_TRACE(test_build ? "test build" : "shipped binary");
        RunOptions o = named_temporaries();
        // The switch stays in the environment for both builds; only the program changes. The
        // shipped one has to show an unnamed file in spite of it.
        if (!test_build) o.exe = kExe;
        const pid_t pid =
            spawn({"render", path("in.wav"), path("out.wav"), "-f", "--block", "1"}, o);
        std::string seen;
        for (int k = 0; k < 5000 && seen.empty(); ++k) {
            std::error_code ec;
            for (const auto& e :
                 fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                const std::string link = fs::read_symlink(e.path(), ec).string();
                // Unlike the tests that stop a render, this one has to tell the two kinds of file
                // apart. For the unnamed kind the path must begin with the test folder, so a
                // deleted file held open elsewhere does not count.
                if (link.find(".quindle-") != std::string::npos) seen = "named";
                if (link.find("(deleted)") != std::string::npos && link.find(dir_.string()) == 0)
                    seen = "unnamed";
            }
            if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, SIGTERM);
        finish(pid);
        EXPECT_EQ(seen, test_build ? "named" : "unnamed");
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
        // Row number and parameter index run in step after the header line, so the listing must be
        // in table order with one line per parameter.
        const tesk_param_info p = direct_.param(index);
        EXPECT_NE(line.find(p.name), std::string::npos) << line;
        EXPECT_NE(line.find(quindle::format_number(p.def)), std::string::npos) << line;
    }
    EXPECT_EQ(index, QUINDLE_PARAM_COUNT);
    // Unit, scale and description come from the shared table, nothing from the names.
    EXPECT_NE(params.out.find("description"), std::string::npos) << params.out;
    for (const quindle::ParamMeta& m : quindle::parameter_metadata()) {
        // Two spaces before and one after make this match the name column itself and not the same
        // words inside a description.
        const size_t at = params.out.find("  " + m.name + " ");
        ASSERT_NE(at, std::string::npos) << m.name;
        const std::string row = params.out.substr(at, params.out.find('\n', at) - at);
        EXPECT_NE(row.find(m.description), std::string::npos) << row;
        EXPECT_NE(row.find(std::string(quindle::scale_name(m.scale))), std::string::npos) << row;
        // Some parameters have no unit, and looking for an empty one between two spaces would
        // match anything or nothing.
        if (!m.unit.empty()) {
            EXPECT_NE(row.find(" " + m.unit + " "), std::string::npos) << row;
        }
    }

    const Result info = run({"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Quindle"), std::string::npos) << info.out;
    // A plain quindle loads the seeded build.
    EXPECT_NE(info.out.find("library:    " + fs::canonical(kSeededLib).string()), std::string::npos)
        << info.out;

    // --module loads the file named, wherever it is.
    fs::copy_file(kLib, path("copy.so"));
    const Result other = run({"info", "--module", path("copy.so")});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.find("library:    " + fs::canonical(path("copy.so")).string()),
              std::string::npos)
        << other.out;
}

// --- seeds ------------------------------------------------------------------------------------

// The frames where the gain envelope of a dropout shows: the output is silent where the input
// is not. Differs between takes; identical for one seed.
std::vector<int64_t> quiet_frames(const Audio& a) {
    std::vector<int64_t> frames;
    // Looks at the first channel alone, with 1e-4 as silence. The list of such frames serves as a
    // fingerprint of a take: it changes when the random events fall elsewhere.
    for (int64_t i = 0; i < a.frames(); ++i)
        if (std::fabs(a.samples[static_cast<size_t>(i * a.channels)]) < 1e-4f) frames.push_back(i);
    return frames;
}

TEST_F(Cli, SeedsGiveReproducibleTakesAndNoSeedIsTheFixedSequence) {
    const Audio in = make_signal(48000, 2, 48000);
    write_audio(path("in.wav"), in);
    // Two modules side by side: the plain one gives the fixed sequence, the seeded one the takes.
    // Each object has its own library, so a seed given to one does not reach the other.
    const Direct plain(kLib), seeded(kSeededLib);
    const Audio fixed = plain.render(in, kBusy);
    auto render = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"render", path("in.wav"), path("out.wav"), "-f"};
        args.insert(args.end(), kBusyArgs.begin(), kBusyArgs.end());
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_audio(path("out.wav"));
    };
    // No seed and seed 0: libquindle.so's own output, bit for bit.
    expect_same(render({}), fixed, "no seed");
    expect_same(render({"--seed", "0"}), fixed, "seed 0");
    // A seed: what the seeded module gives for it, the same for every block size.
    const Audio take5 = seeded.render(in, kBusy, 512, 5);
    expect_same(render({"--seed", "5"}), take5, "seed 5");
    // A block of 7 against the reference's 512: random events must be placed by frame and not by
    // block.
    expect_same(render({"--seed", "5", "--block", "7"}), take5, "seed 5, block 7");
    // The largest 64-bit value. It would change if the seed passed through a signed type or a
    // double on its way to the module.
    const Audio top = render({"--seed", "18446744073709551615"});
    expect_same(top, seeded.render(in, kBusy, 512, UINT64_MAX), "seed 2^64-1");
    // Other seeds, other events.
    const Audio take6 = render({"--seed", "6"});
    EXPECT_NE(quiet_frames(take6), quiet_frames(take5));
    EXPECT_NE(quiet_frames(take6), quiet_frames(fixed));

    // The third value is 2^64, one more than the largest seed. The others check that signs,
    // fractions, exponents, hexadecimal, words and an empty text are refused instead of being read
    // in part.
    const struct {
        const char* seed;
    } bad[] = {{"-1"}, {"1.5"}, {"18446744073709551616"}, {"1e3"}, {"0x10"}, {"five"}, {""}};
    for (const auto& b : bad) {
        const Result r = run({"render", path("in.wav"), path("bad.wav"), "--seed", b.seed});
        EXPECT_EQ(r.status, 2) << b.seed;
        EXPECT_NE(r.err.find("a seed is a whole number from 0 to 18446744073709551615"),
                  std::string::npos)
            << b.seed << ": " << r.err;
        EXPECT_FALSE(fs::exists(path("bad.wav")));
    }
    // The plain library cannot take a seed: said, not ignored.
    const Result plain_lib =
        run({"render", path("in.wav"), path("bad.wav"), "--seed", "3", "--module", kLib});
    EXPECT_EQ(plain_lib.status, 1);
    EXPECT_NE(plain_lib.err.find("--seed needs libquindle-seeded.so"), std::string::npos)
        << plain_lib.err;
}

TEST_F(Cli, BatchSeedsAreDerivedPerFileAndLoggedSoATakeRendersAgainAlone) {
    std::vector<std::string> args = {"render"};
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        // All three files hold the same audio, since make_signal gets the same arguments. What
        // differs between the outputs can come from the seeds alone.
        write_audio(path(name), make_signal(48000, 1, 24000));
        args.push_back(path(name));
    }
    args.insert(args.end(), {"-o", path("out"), "--jobs", "2", "--seed", "41"});
    args.insert(args.end(), kBusyArgs.begin(), kBusyArgs.end());
    const Result batch = run(args);
    ASSERT_EQ(batch.status, 0) << batch.err;
    std::set<uint64_t> seeds;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        SCOPED_TRACE(name);
        const std::string said = "wrote " + path("out/") + name;
        const size_t at = batch.err.find(said);
        ASSERT_NE(at, std::string::npos) << batch.err;
        const std::string line = batch.err.substr(at, batch.err.find('\n', at) - at);
        const size_t s = line.find("seed ");
        ASSERT_NE(s, std::string::npos) << line;
        // Takes the digits between "seed " and the closing bracket; the 5 is the length of "seed
        // ". It is kept as text, so the single run below is given exactly what the log said.
        const std::string seed = line.substr(s + 5, line.find(')', s) - s - 5);
        seeds.insert(std::stoull(seed));
        // The documented derivation, and the take again on its own.
        const size_t position = static_cast<size_t>(name[0] - 'a');
        // The position counts inputs as typed, so a.wav is 0 and c.wav is 2, whichever of the two
        // jobs rendered it first.
        EXPECT_EQ(std::stoull(seed), quindle::batch_seed(41, position));
        std::vector<std::string> alone = {"render", path(name), path("alone.wav"),
                                          "-f",     "--seed",   seed};
        alone.insert(alone.end(), kBusyArgs.begin(), kBusyArgs.end());
        const Result r = run(alone);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same(read_audio(path("alone.wav")), read_audio(path("out/") + name), "alone");
    }
    EXPECT_EQ(seeds.size(), 3u) << "each file gets its own seed";
    // Zero would mean the fixed sequence, which no file of a seeded batch may receive.
    EXPECT_EQ(seeds.count(0), 0u);
    // Neighbouring bases do not share takes shifted by one file.
    EXPECT_NE(quindle::batch_seed(41, 1), quindle::batch_seed(42, 0));
    EXPECT_EQ(quindle::batch_seed(0, 7), 0u) << "--seed 0: the fixed sequence for every file";
}

// --- where the output goes -----------------------------------------------------------------

TEST_F(Cli, OutputTargetsAreRegularFilesOrStdoutOnly) {
    write_audio(path("in.wav"), make_signal(48000, 2, 4800));
    const std::string wav = slurp(path("in.wav"));
    struct Target {
        const char* what;
        std::function<std::string()> make; // creates what OUT is and returns OUT
        bool force;
        int status;
        std::string message;
    };
    // Each row creates its target and states the outcome with or without -f. The option allows
    // replacing a regular file, also through a link, but does not make a device, FIFO or directory
    // acceptable.
    const std::vector<Target> targets = {
        {"new file", [&] { return path("new.wav"); }, false, 0, "wrote"},
        {"existing file",
         [&] {
             std::ofstream(path("old.wav")) << "old";
             return path("old.wav");
         },
         false, 1, "already exists (use -f"},
        {"existing file with -f",
         [&] {
             std::ofstream(path("old.wav")) << "old";
             return path("old.wav");
         },
         true, 0, "wrote"},
        {"link to a regular file with -f",
         [&] {
             std::ofstream(path("target.wav")) << "old";
             fs::create_symlink(path("target.wav"), path("link.wav"));
             return path("link.wav");
         },
         true, 0, "wrote"},
        {"link to a device",
         [&] {
             fs::create_symlink("/dev/null", path("dev.wav"));
             return path("dev.wav");
         },
         false, 1, "is a device (through a symbolic link); quindle writes only regular files"},
        {"link to a device with -f",
         [&] {
             fs::create_symlink("/dev/null", path("dev.wav"));
             return path("dev.wav");
         },
         true, 1, "is a device (through a symbolic link)"},
        {"device with -f", [&] { return std::string("/dev/null"); }, true, 1, "is a device"},
        {"FIFO with -f",
         [&] {
             mkfifo(path("f.wav").c_str(), 0644);
             return path("f.wav");
         },
         true, 1, "is a FIFO"},
        {"directory with -f",
         [&] {
             fs::create_directory(path("d.wav"));
             return path("d.wav");
         },
         true, 2, "is a directory"},
        {"stdout", [&] { return std::string("-"); }, false, 0, "wrote stdout"},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        // Each case in a fresh folder: nothing but OUT may change.
        for (const std::string& f : files())
            if (f != "in.wav") fs::remove_all(dir_ / f);
        // The target is created before the listing is taken, so whatever make() puts there counts
        // as present from the start.
        const std::string out = t.make();
        std::set<std::string> before = files();
        std::vector<std::string> args = {"render", path("in.wav"), out, "-t", "wav"};
        if (t.force) args.push_back("-f");
        const Result r = run(args);
        EXPECT_EQ(r.status, t.status) << r.err;
        EXPECT_NE(r.err.find(t.message), std::string::npos) << r.err;
        // The row with a new file is the one that may add a name. All others must leave the
        // listing as it was.
        if (t.status == 0 && out == path("new.wav")) before.insert("new.wav");
        EXPECT_EQ(files(), before);
        if (std::string(t.what) == "stdout") {
            EXPECT_EQ(r.out.substr(0, 4), "RIFF");
            // Input and output have the same format, rate and length, so the sizes must agree. A
            // message mixed into the audio on stdout would make the output longer.
            EXPECT_EQ(r.out.size(), wav.size());
        } else {
            EXPECT_EQ(r.out, "") << "nothing but audio goes to stdout";
        }
        if (t.status == 0 && out != "-") {
            EXPECT_EQ(read_audio(out).frames(), 4800);
            if (fs::is_symlink(out)) {
                EXPECT_EQ(read_audio(path("target.wav")).frames(), 4800);
            }
        }
        // A refused target must also be left what it was: the FIFO still a FIFO, the link still
        // pointing to the device, the old file with its old content.
        if (fs::exists(path("f.wav"))) {
            EXPECT_TRUE(fs::is_fifo(path("f.wav")));
        }
        if (fs::is_symlink(path("dev.wav"))) {
            EXPECT_EQ(fs::read_symlink(path("dev.wav")), "/dev/null");
        }
        if (t.status != 0 && fs::is_regular_file(path("old.wav"))) {
            EXPECT_EQ(slurp(path("old.wav")), "old");
        }
    }
    // Replacing a file by rename could swap /dev/null for a regular file when run with enough
    // rights. This confirms that the device is still there.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(Cli, StandardInputAndOutputRoundTrip) {
    const Audio in = make_signal(44100, 1, 30000);
    const struct {
        const char* type;
        int format;
        std::vector<std::string> in_args; // how quindle is told what stdin holds
    } cases[] = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, {}},
        {"raw",
         SF_FORMAT_RAW | SF_FORMAT_FLOAT,
         {"--input-type", "raw", "--rate", "44100", "--channels", "1", "--input-encoding",
          "float"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        write_audio(path("in.bin"), in, c.format);
        const Audio read = read_audio_as(path("in.bin"), c.format, 44100, 1);
        // stdin through a pipe, stdout into a file: - to -.
        RunOptions o;
        o.stdin_data = slurp(path("in.bin"));
        std::vector<std::string> args = {"render", "-", "-", "-t", c.type, "--format", "float"};
        // FLAC cannot hold float samples. The value to change is the last element at this point,
        // so this must come before the input options are appended.
        if (std::string(c.type) == "flac") args.back() = "pcm24";
        args.insert(args.end(), c.in_args.begin(), c.in_args.end());
        const Result r = run(args, o);
        ASSERT_EQ(r.status, 0) << r.err;
        { std::ofstream(path("out.bin"), std::ios::binary) << r.out; }
        const Audio got = read_audio_as(path("out.bin"), c.format, 44100, 1);
        const Audio ref = direct_.render(read, {});
        if (std::string(c.type) == "flac") {
            // 24-bit on the way out: within one step of the module's floats.
            ASSERT_EQ(got.samples.size(), ref.samples.size());
            for (size_t k = 0; k < ref.samples.size(); ++k)
                ASSERT_NEAR(got.samples[k], std::clamp(ref.samples[k], -1.0f, 1.0f), 1.0 / 8388608)
                    << k;
        } else {
            expect_same(got, ref, c.type);
        }
    }
    // Stdout has no extension to derive a container from, so the type must be given. It is a usage
    // error, found without rendering anything.
    const Result no_type = run({"render", path("in.bin"), "-"});
    EXPECT_EQ(no_type.status, 2);
    EXPECT_NE(no_type.err.find("name the type with -t"), std::string::npos) << no_type.err;
    const Result bad_type = run({"render", path("in.bin"), "-", "-t", "mp4"});
    EXPECT_EQ(bad_type.status, 2);
    EXPECT_NE(bad_type.err.find("unknown type (known: wav"), std::string::npos) << bad_type.err;
    const Result raw_no_rate = run({"render", "-", path("x.wav"), "--input-type", "raw"});
    EXPECT_EQ(raw_no_rate.status, 2);
    EXPECT_NE(raw_no_rate.err.find("needs --rate HZ and --channels N"), std::string::npos);
}

TEST_F(Cli, TheSameRenderGivesTheSameBytes) {
    write_audio(path("in.wav"), make_signal(48000, 2, 9600));
    // Every container the CLI writes: its own names and every other type libsndfile writes by
    // its extension.
    std::vector<std::string> types = {"wav", "flac", "ogg", "opus", "mp3", "aiff",
                                      "caf", "au",   "w64", "rf64", "raw"};
    int count = 0;
    // libsndfile answers this query without an open file, hence the null handle. It makes the test
    // follow the installed library instead of a fixed list.
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int k = 0; k < count; ++k) {
        SF_FORMAT_INFO fi{};
        fi.format = k;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof fi);
        // Ogg and MPEG are skipped because ogg, opus and mp3 are already in the list above. The
        // search keeps an extension that several formats share from being tested twice.
        if (fi.extension && std::find(types.begin(), types.end(), fi.extension) == types.end() &&
            (fi.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG &&
            (fi.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG)
            types.push_back(fi.extension);
    }
    std::vector<std::string> written;
    for (const std::string& type : types) {
        // The first pass chooses the container by the file's extension, the second by -t with a
        // name that says nothing. Equal bytes show that both ways lead to the same writer.
        const Result r = run({"render", path("in.wav"), path("a." + type)});
        // A few formats cannot hold 48 kHz stereo (8 kHz A-law, mono-only ones).
        if (r.status != 0) {
            EXPECT_NE(r.err.find("cannot write"), std::string::npos) << type << ": " << r.err;
            continue;
        }
        written.push_back(type);
    }
    // Formats may be skipped above when they cannot hold the input, but not these ten. Otherwise a
    // build that had lost a codec would pass by testing less.
    for (const char* must :
         {"wav", "flac", "ogg", "opus", "mp3", "aiff", "caf", "au", "w64", "rf64"})
        EXPECT_NE(std::find(written.begin(), written.end(), must), written.end()) << must;
    // A PEAK chunk's time stamp counts seconds: a second later it would differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (const std::string& type : written) {
        SCOPED_TRACE(type);
        const std::string name = "a." + type;
        const Result again = run({"render", path("in.wav"), path("b.out"), "-t", type, "-f"});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(slurp(path(name)) == slurp(path("b.out"))) << "the bytes differ";
        if (type == "raw") continue;
        // Still a sound file its reader takes whole (Ogg: every page's checksum holds).
        SF_INFO info{};
        SNDFILE* f = sf_open(path(name).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        // The buffer has room for 20000 frames although 9600 are expected, so extra frames at the
        // end would be noticed as well.
        std::vector<float> buf(static_cast<size_t>(info.channels) * 20000);
        const sf_count_t got = sf_readf_float(f, buf.data(), 20000);
        sf_close(f);
        // MP3 is exempt from the exact count here; opening and decoding it is what this part
        // checks.
        if (type != "mp3") {
            EXPECT_EQ(got, 9600);
        }
        // AIFF and RF64 keep the chunk, with its time stamp at 0.
        if (type != "aiff" && type != "rf64") {
            EXPECT_EQ(slurp(path(name)).find("PEAK"), std::string::npos);
        }
    }
    // The serial number follows the content: another input, another serial.
    write_audio(path("in2.wav"), make_signal(48000, 2, 9600, 7));
    ASSERT_EQ(run({"render", path("in2.wav"), path("c.ogg")}).status, 0);
    // Bytes 14 to 17 of an Ogg page header hold the stream's serial number. It cannot be random,
    // or the same render would give different bytes, so it has to come from the content.
    EXPECT_NE(slurp(path("a.ogg")).substr(14, 4), slurp(path("c.ogg")).substr(14, 4));
}

// --- damaged and hostile input -----------------------------------------------------------

TEST_F(Cli, DamagedInputFailsUnlessSalvagedAndBatchCountsIt) {
    const Audio in = make_signal(48000, 1, 96000);
    write_audio(path("good.flac"), in, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_audio(path("good.wav"), in, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(path("good.ogg"), in, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    // libsndfile's MP3 carries a Xing tag: the exact frame count the decoder must deliver.
    write_audio(path("good.mp3"), in, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    write_audio(path("good.aiff"), in, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    const std::string flac = slurp(path("good.flac")), wav = slurp(path("good.wav")),
                      ogg = slurp(path("good.ogg")), mp3 = slurp(path("good.mp3")),
                      aiff = slurp(path("good.aiff"));
    const int64_t mp3_frames = read_audio(path("good.mp3")).frames();
    // The tests below compare losses with the length of the input, so the undamaged MP3 must first
    // be shown to decode to exactly that many frames.
    ASSERT_EQ(mp3_frames, in.frames());
    auto flip = [](std::string d, size_t at) {
        // The string is taken by value, so the good original stays intact for the next row. Two
        // bits of one byte change, which the checksums of FLAC and Ogg detect.
        d[at] = static_cast<char>(d[at] ^ 0x24);
        return d;
    };
    auto zero = [](std::string d, size_t at, size_t n) {
        std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(at), n, '\0');
        return d;
    };
    // Zeroed bytes holding three frame headers of another format (MPEG-2, 24 kHz, 192-byte
    // frames) in a row: the next sync after the damage is a false one.
    auto false_sync = [&](std::string d, size_t at, size_t n) {
        d = zero(std::move(d), at, n);
        // The headers go to offsets 64, 256 and 448 of the zeroed stretch, 192 bytes apart as
        // frames of that kind would be. The caller zeroes 3000 bytes, so all three lie inside it.
        for (size_t k = 0; k < 3; ++k) d.replace(at + 64 + 192 * k, 4, "\xFF\xF3\x84\xC0");
        return d;
    };
    // A WAV whose data chunk claims twice the audio it holds.
    std::string claims = wav;
    {
        // The size follows the four letters of the chunk name as a 32-bit little-endian number.
        // Copying it in and out directly relies on a little-endian machine.
        const size_t data = claims.find("data");
        uint32_t size = 0;
        std::memcpy(&size, claims.data() + data + 4, 4);
        size *= 2;
        std::memcpy(claims.data() + data + 4, &size, 4);
    }
    // An AIFF whose sound data starts (SSND's offset field) beyond the end of the file: one byte.
    std::string far_offset = aiff;
    // The offset field comes after the chunk's four-letter name and its four-byte size, hence + 8.
    // AIFF is big-endian, so 0x10 in the first byte means an offset of 0x10000000, about 268
    // million bytes.
    far_offset[far_offset.find("SSND") + 8] = 0x10;
    // What --salvage keeps.
    // All: every frame; Timed: as many frames as the input, the lost ones as silence; Most:
    // fewer, but all the audio on both sides of the `zeroed` bytes; Some: fewer; Nothing: a
    // failure.
    enum Kept { All, Timed, Most, Some, Nothing };
    // Each row is a file that opens but does not decode in full, with the amount --salvage should
    // keep. `zeroed` is filled in for the MP3 rows marked Most, where the expected loss is worked
    // out from it.
    const struct {
        const char* name;
        std::string bytes;
        Kept kept;
        size_t zeroed = 0;
    } damaged[] = {
        // libFLAC resynchronises at the next frame: the bad ones become silence.
        {"flipped.flac", flip(flac, flac.size() / 2), Timed},
        {"twice-flipped.flac", flip(flip(flac, flac.size() / 3), flac.size() * 2 / 3), Timed},
        {"zeroed.flac", zero(flac, flac.size() / 2, 3000), Timed},
        {"truncated.flac", flac.substr(0, flac.size() * 2 / 3), Some},
        {"truncated.wav", wav.substr(0, wav.size() / 2), Some},
        {"claims-more.wav", claims, All},
        {"bad-page.ogg", flip(ogg, ogg.size() / 2), Some},
        // No last page: no declared length, but the stream ends without its end flag.
        {"truncated.ogg", ogg.substr(0, ogg.size() / 2), Some},
        // The decoder stops early without a word: only the tag's count shows the loss.
        {"truncated.mp3", mp3.substr(0, mp3.size() / 2), Some},
        // More than mpg123's 1024-byte resync window: libsndfile's decoder gives up there (a
        // read error); salvaging searches on to the next frame.
        {"zeroed.mp3", zero(mp3, mp3.size() / 3, 2048), Most, 2048},
        {"long-zeroed.mp3", zero(mp3, mp3.size() / 4, 6000), Most, 6000},
        // libsndfile's decoder ends the stream at a frame of another format.
        {"false-sync.mp3", false_sync(mp3, mp3.size() / 4, 3000), Most, 3000},
        // Within the window: mpg123 resyncs silently and drops the frames it skipped.
        {"gap.mp3", zero(mp3, mp3.size() / 3, 300), Most, 300},
        {"far-offset.aiff", far_offset, Nothing},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        { std::ofstream(path(d.name), std::ios::binary) << d.bytes; }
        // Listed after the damaged file has been written, so the comparison shows outputs and
        // temporaries only.
        const std::set<std::string> before = files();
        const Result r = run({"render", path(d.name), path("out.wav")});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string(d.name) + ": damaged audio: decoding failed at frame "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(files(), before) << "no output";
        // The first run left no out.wav, so this one needs no -f. A leftover would make it fail at
        // once.
        const Result s = run({"render", path(d.name), path("out.wav"), "--salvage"});
        if (d.kept == Nothing) {
            // Nothing to keep is a failure, not an empty file.
            EXPECT_EQ(s.status, 1) << s.err;
            EXPECT_NE(s.err.find("nothing decodes"), std::string::npos) << s.err;
            EXPECT_EQ(files(), before) << "no output";
            continue;
        }
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_NE(s.err.find("warning: the input is damaged and only what decoded was kept"),
                  std::string::npos)
            << s.err;
        const int64_t written = read_audio(path("out.wav")).frames();
        EXPECT_GT(written, 0);
        // All of it where only the header lies.
        if (d.kept == All || d.kept == Timed) {
            EXPECT_EQ(written, in.frames());
        } else {
            EXPECT_LT(written, in.frames());
        }
        if (d.kept == Most) {
            // The frames the zeroed bytes held, a frame cut by each edge and one whose bit
            // reservoir lay there: 1152 samples each.
            const double share = static_cast<double>(d.zeroed) / static_cast<double>(mp3.size());
            // An example: were a tenth of the file zeroed, 96000 frames would leave 86400, and
            // with 3 * 1152 = 3456 off at least 82944 must be written. This shows that the audio
            // after the damage was kept too, not just the part before it.
            EXPECT_GE(written,
                      static_cast<int64_t>(static_cast<double>(in.frames()) * (1 - share)) -
                          3 * 1152);
        }
        // Where the file declares its length, the warning says how much was lost. (Checked
        // without ASSERT: one row's failure must not hide the rows after it.)
        long long kept = -1, of = -1, lost = -1;
        const size_t at = s.err.find("; kept ");
        // The three numbers are read from the text of the warning. They stay -1 and says_loss
        // false if the wording differs, which the next check reports for the formats that declare
        // a length.
        const bool says_loss =
            at != std::string::npos &&
            std::sscanf(s.err.c_str() + at, "; kept %lld of %lld frames, %lld frames", &kept, &of,
                        &lost) == 3;
        const bool declares =
            std::string(d.name).ends_with(".mp3") || std::string(d.name).ends_with(".flac");
        if (declares) {
            EXPECT_TRUE(says_loss) << s.err;
        }
        if (declares && says_loss) {
            EXPECT_EQ(of, in.frames());
            // Kept and lost must add up to the declared length, so no frame is counted twice or
            // forgotten. For the Timed rows the file has the full length, because the lost frames
            // are written as silence but not counted as kept.
            EXPECT_EQ(kept + lost, of);
            if (d.kept == Timed) {
                // A damaged frame or two (libsndfile writes 4096-frame FLAC frames), no more.
                EXPECT_GT(lost, 0);
                EXPECT_LE(lost, 2 * 4096);
                EXPECT_NE(s.err.find("written as silence to keep the timing"), std::string::npos);
            } else {
                EXPECT_EQ(kept, written);
            }
        }
        // Removed for the next row, whose first run has no -f and whose listing is taken before
        // it.
        fs::remove(path("out.wav"));
    }
    // Salvaging an undamaged FLAC or MP3 (libFLAC's and mpg123's own decoders) gives
    // libsndfile's samples exactly.
    for (const char* good : {"good.flac", "good.mp3"}) {
        SCOPED_TRACE(good);
        ASSERT_EQ(run({"render", path(good), path("plain.wav"), "--format", "float", "-f"}).status,
                  0);
        const Result kept_all = run(
            {"render", path(good), path("salvaged.wav"), "--format", "float", "--salvage", "-f"});
        ASSERT_EQ(kept_all.status, 0) << kept_all.err;
        EXPECT_EQ(kept_all.err.find("warning"), std::string::npos) << kept_all.err;
        // Salvaging uses other decoders, so equal bytes show that turning it on costs nothing on a
        // good file.
        EXPECT_TRUE(slurp(path("plain.wav")) == slurp(path("salvaged.wav")));
    }
    const Result batch = run({"render", path("good.flac"), path("flipped.flac"),
                              path("truncated.wav"), "-o", path("out"), "--jobs", "2"});
    EXPECT_EQ(batch.status, 1);
    // Without --salvage the flipped FLAC and the cut WAV fail, and the good file is still written.
    EXPECT_NE(batch.err.find("2 of 3 files failed"), std::string::npos) << batch.err;
    EXPECT_TRUE(fs::exists(path("out/good.flac")));
    EXPECT_FALSE(fs::exists(path("out/flipped.flac")));
}

TEST_F(Cli, BatchWithATypeNamesEachOutputByIt) {
    write_audio(path("a.wav"), make_signal(48000, 1, 4800));
    write_audio(path("b.aiff"), make_signal(48000, 2, 4800), SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    const Result r =
        run({"render", path("a.wav"), path("b.aiff"), "-o", path("out"), "-t", "FLAC"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path("out"))) out.insert(e.path().filename());
    // The type replaces the extension of each input. "FLAC" in capitals must give the lower-case
    // ".flac", so the option's spelling does not reach the file names.
    EXPECT_EQ(out, (std::set<std::string>{"a.flac", "b.flac"}));
    SF_INFO info{};
    SNDFILE* f = sf_open(path("out/b.flac").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
}

TEST_F(Cli, NonFiniteInputIsRefusedBeforeAnythingIsWritten) {
    const struct {
        const char* what;
        float value;
        int64_t frame;
        int channel;
        const char* said;
    } cases[] = {
        {"NaN", std::nanf(""), 3000, 2, "non-finite sample (NaN) at frame 3000, channel 2"},
        {"+inf", INFINITY, 0, 1, "non-finite sample (infinity) at frame 0, channel 1"},
        {"-inf", -INFINITY, 9599, 1, "non-finite sample (infinity) at frame 9599, channel 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Audio a = make_signal(48000, 2, 9600);
        // The table counts channels from 1 as the message does. Frame 3000, channel 2 is therefore
        // sample 3000 * 2 + 2 - 1 = 6001.
        a.samples[static_cast<size_t>(c.frame * 2 + c.channel - 1)] = c.value;
        write_audio(path("in.wav"), a);
        { std::ofstream(path("old.mp3")) << "old"; }
        for (const char* out : {"out.wav", "out.flac", "out.mp3", "old.mp3"}) {
            const std::set<std::string> before = files();
            const Result r = run({"render", path("in.wav"), path(out), "-f", "--format",
                                  std::string(out).ends_with("wav") ? "pcm16" : "same"});
            EXPECT_EQ(r.status, 1) << out << ": " << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << out << ": " << r.err;
            // The same set also covers old.mp3, whose name must stay, while its content is checked
            // after the loop.
            EXPECT_EQ(files(), before) << out;
        }
        EXPECT_EQ(slurp(path("old.mp3")), "old");
    }
}

// A WAV header stating `rate`, with a few frames.
void write_wav_with_rate(const std::string& path, uint32_t rate) {
    // The four dots hold the place of the RIFF size, which is not known until the rest has been
    // appended. The header is built by hand so that it can state any rate.
    std::string d = "RIFF....WAVEfmt ";
    auto u32 = [&](uint32_t v) { d.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { d.append(reinterpret_cast<const char*>(&v), 2); };
    // The fmt chunk: 16 bytes long, PCM, one channel, the rate, bytes per second, 2 bytes per
    // frame and 16 bits per sample. Even the largest rate used here, 2147483647, doubled still
    // fits 32 bits.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    d += "data";
    // 9600 bytes of silence are 4800 frames of 16-bit mono.
    u32(9600);
    d.append(9600, '\0');
    // The RIFF size leaves out its own eight bytes: 44 bytes of header and 9600 of data give 9644
    // - 8 = 9636.
    const uint32_t riff = static_cast<uint32_t>(d.size() - 8);
    std::memcpy(d.data() + 4, &riff, 4);
    std::ofstream(path, std::ios::binary) << d;
}

TEST_F(Cli, RatesBeyondAudioAreRefusedUnlessTheBoundIsLifted) {
    write_wav_with_rate(path("huge.wav"), 2147483647u);
    write_wav_with_rate(path("high.wav"), 1536001u);
    // The limit itself is allowed and one more is not, so these two files pin the comparison on
    // both sides.
    write_wav_with_rate(path("top.wav"), 1536000u);
    const Result huge = run({"render", path("huge.wav"), path("out.wav")});
    EXPECT_EQ(huge.status, 1);
    EXPECT_NE(huge.err.find("sample rate 2147483647 Hz is above 1536000 Hz"), std::string::npos)
        << huge.err;
    EXPECT_NE(huge.err.find("--max-rate"), std::string::npos);
    EXPECT_EQ(run({"render", path("high.wav"), path("out.wav")}).status, 1);
    EXPECT_FALSE(fs::exists(path("out.wav")));
    EXPECT_EQ(run({"render", path("top.wav"), path("out.wav")}).status, 0);
    const Result lifted =
        run({"render", path("high.wav"), path("out2.wav"), "--max-rate", "2000000"});
    EXPECT_EQ(lifted.status, 0) << lifted.err;
}

TEST_F(Cli, LossyInputToAPcmContainerDefaultsTo16Bit) {
    write_audio(path("in.wav"), make_signal(48000, 1, 24000));
    // The lossy input is made with quindle itself. It has no bit depth of its own to carry over,
    // so the default has to be chosen for it.
    ASSERT_EQ(run({"render", path("in.wav"), path("in.mp3")}).status, 0);
    for (const char* out : {"out.wav", "out.flac", "out.aiff"}) {
        const Result r = run({"render", path("in.mp3"), path(out)});
        ASSERT_EQ(r.status, 0) << out << ": " << r.err;
        SF_INFO info{};
        SNDFILE* f = sf_open(path(out).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        sf_close(f);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16) << out;
    }
}

// --- the command line ----------------------------------------------------------------------

TEST_F(Cli, UnknownCommandsAndOptionsAreNamedWithTheClosest) {
    write_audio(path("in.wav"), make_signal(48000, 1, 480));
    // The rows cover a misspelt command, a misspelt option with its value apart or joined by '=',
    // and one before the command. "bogus" is close to nothing, so the commands are listed instead
    // of a guess.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"bogus"}, "unknown command \"bogus\" (commands: render, params, presets, info)"},
        {{"rendr", "a", "b"}, "unknown command \"rendr\"; did you mean render?"},
        {{"prams"}, "did you mean params?"},
        {{"render", path("in.wav"), path("o.wav"), "--blok", "3"},
         "render: unknown option \"--blok\"; did you mean --block?"},
        {{"render", path("in.wav"), path("o.wav"), "--sed=3"}, "did you mean --seed?"},
        {{"render", path("in.wav"), path("o.wav"), "--salvge"}, "did you mean --salvage?"},
        {{"--modul", "x", "info"}, "unknown option \"--modul\"; did you mean --module?"},
        {{"params", "extra"}, "params: unexpected argument \"extra\""},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(fs::exists(path("o.wav")));
}

// --- stopping a batch -----------------------------------------------------------------------

// Processes (other than `except`) whose command line mentions this test's folder.
std::vector<pid_t> processes_in(const fs::path& dir) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        // Process folders have names of digits only; entries such as "self" or "meminfo" are
        // passed over. That also makes stoi safe to call below.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments are separated by zero bytes, which std::string holds and searches like any
        // others. A process that has just ended reads as empty and does not match.
        std::string cmd = slurp(e.path() / "cmdline");
        // A zombie has an empty command line and is no longer running.
        if (cmd.find(dir.string()) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

TEST_F(Cli, AStoppedBatchStopsItsWorkersAndLeavesOnlyFinishedFiles) {
    // The first file is short, the others long: the stop comes once the first is written.
    write_audio(path("a.wav"), make_signal(48000, 2, 4800));
    for (const char* name : {"b.wav", "c.wav", "d.wav"})
        write_audio(path(name), make_signal(48000, 2, 48000 * 40));
    for (const bool named : {false, true}) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
            SCOPED_TRACE(std::string(named ? "named" : "unnamed") + " temporaries, signal " +
                         std::to_string(sig));
            // Each round starts without the folder, or the a.wav of the round before would be
            // taken for this one's first file.
            fs::remove_all(path("out"));
            RunOptions o;
            if (named) o = named_temporaries();
            const pid_t pid =
                spawn({"render", path("a.wav"), path("b.wav"), path("c.wav"), path("d.wav"), "-o",
                       path("out"), "--jobs", "2", "--block", "1"},
                      o);
            bool first = false;
            for (int k = 0; k < 10000 && !first; ++k) {
                // The output appears under its final name once it is complete, so its existence
                // marks the first file as finished. Up to 10000 tries of a millisecond are
                // allowed.
                first = fs::exists(path("out/a.wav"));
                if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(first) << "the first file never appeared";
            // Give the next worker a moment to start writing.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, sig);
            const Result r = finish(pid);
            EXPECT_EQ(r.status, 128 + sig) << r.err;
            // A process killed outright cannot print its count, so the message is required for the
            // other three signals.
            if (sig != SIGKILL) {
                EXPECT_NE(r.err.find("; 1 of 4 files were finished"), std::string::npos) << r.err;
            }
            // Workers end with their parent, even one killed outright.
            std::vector<pid_t> left;
            // Workers notice the parent's end on their own, which may take a moment. They get 2000
            // tries of a millisecond before they count as left behind.
            for (int k = 0; k < 2000; ++k) {
                left = processes_in(dir_);
                if (left.empty()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(left.empty()) << left.size() << " workers still running";
            std::set<std::string> out;
            for (const auto& e : fs::directory_iterator(path("out")))
                out.insert(e.path().filename());
            // A listing with a.wav alone also excludes hidden temporaries of the files that were
            // under way, for the named kind too.
            EXPECT_EQ(out, (std::set<std::string>{"a.wav"}));
        }
    }
}

TEST_F(Cli, AStoppedBatchCountsTheFilesOnDisk) {
    // Many short files on many workers: a stop often finds a worker that has linked its file
    // but not yet exited. The count must be what is on disk, old files replaced with -f aside.
    // Every other pair of rounds a worker takes one file (no engine), else a share through the
    // engine, which often finishes before the stop.
    std::vector<std::string> args = {"render"};
    for (int k = 0; k < 40; ++k) {
        const std::string name = "in" + std::to_string(k) + ".wav";
        write_audio(path(name), make_signal(48000, 1, 480, static_cast<uint32_t>(k + 1)));
        args.push_back(path(name));
    }
    args.insert(args.end(), {"-o", path("out"), "--jobs", "8"});
    for (int round = 0; round < 32; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(path("out"));
        // Odd rounds start with old files and use -f, even ones with no folder at all. Together
        // with the engine switch below this gives four combinations, each met in 8 of the 32
        // rounds.
        const bool force = round % 2 == 1;
        std::vector<std::string> a = args;
        if (force) {
            // Old outputs in place: replaced ones count, the others do not.
            fs::create_directory(path("out"));
            for (int k = 0; k < 40; ++k)
                std::ofstream(path("out/in" + std::to_string(k) + ".wav")) << "old";
            a.push_back("-f");
        }
        RunOptions o;
        // Rounds 0 and 1 of each four run without the engine, 2 and 3 with it. So both settings
        // are tried with and without old files in place.
        if (round % 4 < 2) o.env = {"QUINDLE_BATCH_LIBRARY=none"};
        const pid_t pid = spawn(a, o);
        bool some = false;
        for (int k = 0; k < 20000 && !some; ++k) {
            for (int j = 0; j < 40 && !some; ++j) {
                std::error_code ec;
                const auto size = fs::file_size(path("out/in" + std::to_string(j) + ".wav"), ec);
                // The old files hold the three bytes "old", so a size above 3 means a finished new
                // one. A file that does not exist sets the error code and does not count.
                some = !ec && size > 3;
            }
            if (!some) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(some) << "no file was finished";
        // The delay differs from round to round, 0, 3, 6 and so on up to 18 ms, then 1 at round 7.
        // The stop therefore meets the workers at different points of their work.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3 % 20));
        kill(pid, SIGTERM);
        const Result r = finish(pid);
        int done = 0;
        for (const auto& e : fs::directory_iterator(path("out"))) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
            // Counts what was really written: a file that still says "old" was not replaced. This
            // is the number the message has to name.
            done += slurp(e.path().string()) != "old";
        }
        if (done == 40) { // the batch ended before the stop, or as it came
            EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << r.status << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_NE(r.err.find("; " + std::to_string(done) + " of 40 files were finished"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(Cli, AWorkerKilledOutrightLeavesNothingBesideTheFileItsOutputLinksTo) {
    // Without unnamed files a worker writes a hidden file beside what its output links to; killed
    // outright, it cannot remove it, and the batch must find it there.
    write_audio(path("a.wav"), make_signal(48000, 2, 48000 * 40));
    write_audio(path("b.wav"), make_signal(48000, 2, 4800));
    fs::create_directory(path("out"));
    fs::create_directory(path("elsewhere"));
    { std::ofstream(path("elsewhere/target.wav")) << "keep me"; }
    // The output is a link into another folder. The temporary must be beside the real target to be
    // moved onto it, so that is the folder where a leftover would be.
    fs::create_symlink(path("elsewhere/target.wav"), path("out/a.wav"));
    RunOptions o = named_temporaries();
    const pid_t pid = spawn({"render", path("a.wav"), path("b.wav"), "-o", path("out"), "-f",
                             "--jobs", "1", "--block", "1"},
                            o);
    auto names_in = [](const fs::path& dir) {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
        return names;
    };
    bool writing = false;
    for (int k = 0; k < 10000 && !writing; ++k) {
        // The temporary's name starts with a dot and the target's name. Seeing it means that the
        // worker has begun to write and can be killed in the middle.
        for (const std::string& name : names_in(path("elsewhere")))
            writing = writing || name.starts_with(".target.wav.quindle-");
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool killed = false;
    // The parent's command line names the same folder, so the folder alone is not enough. Only
    // processes with --worker-of are killed, and the batch itself must live on to clean up.
    for (const pid_t p : processes_in(dir_))
        if (slurp("/proc/" + std::to_string(p) + "/cmdline").find("--worker-of") !=
            std::string::npos)
            killed = kill(p, SIGKILL) == 0 || killed;
    // The batch is waited for before the assertions, which may leave the test early, so no process
    // is left running behind it.
    const Result r = finish(pid);
    ASSERT_TRUE(writing) << "the worker never started writing";
    ASSERT_TRUE(killed) << "no worker to kill";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("killed by signal 9"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(path("elsewhere")), (std::set<std::string>{"target.wav"}));
    EXPECT_EQ(slurp(path("elsewhere/target.wav")), "keep me");
    // Here a.wav is the link and still present, and b.wav comes from the rest of the batch, which
    // went on after the killed worker.
    EXPECT_EQ(names_in(path("out")), (std::set<std::string>{"a.wav", "b.wav"}));
}

// A share's worker killed as it takes a file in hand (the test build's switch): the files it
// had taken fail, each named, and the rest of its share goes to other workers.
TEST_F(Cli, AKilledShareFailsTheFilesTakenAndHandsOnTheRest) {
    std::vector<std::string> args = {"render"};
    for (int k = 0; k < 12; ++k) {
        const std::string name = "in" + std::to_string(k) + ".wav";
        write_audio(path(name), make_signal(48000, 2, 2400, static_cast<uint32_t>(k + 1)));
        args.push_back(path(name));
    }
    // One job puts all twelve files into one share in the order given. That is what makes it
    // certain which files were already taken when in2.wav is reached.
    args.insert(args.end(), {"-o", path("out"), "--jobs", "1"});
    RunOptions o;
    o.exe = kTestExe;
    o.env = {"QUINDLE_TEST_KILL_AT=/in2.wav"};
    const Result r = run(args, o);
    EXPECT_EQ(r.status, 1) << r.err;
    // One share of all twelve: in0 and in1 were held, in2 was being taken.
    for (const char* name : {"in0.wav", "in1.wav", "in2.wav"}) {
        EXPECT_NE(r.err.find(path(name) + ": the worker process was killed by signal 9"),
                  std::string::npos)
            << name << "\n"
            << r.err;
        EXPECT_FALSE(fs::exists(path("out/") + name)) << name;
    }
    EXPECT_NE(r.err.find("3 of 12 files failed"), std::string::npos) << r.err;
    RunOptions off;
    off.env = {"QUINDLE_BATCH_LIBRARY=none"};
    std::vector<std::string> alone = args;
    // Counted from the end, the arguments are "1", "--jobs" and then the output folder, so this
    // replaces the folder. Changing the order in which they were added above would break it.
    alone[alone.size() - 3] = path("alone");
    ASSERT_EQ(run(alone, off).status, 0);
    // The nine files handed on must equal those of a run without the engine, so a second start of
    // the work leaves no trace in the result.
    for (int k = 3; k < 12; ++k) {
        const std::string name = "in" + std::to_string(k) + ".wav";
        EXPECT_TRUE(slurp(path("out/") + name) == slurp(path("alone/") + name)) << name;
    }
}

// A share holds its files until it writes them; --loudness gives each written file a temporary
// file of its own, which must be closed before the next file's is made.
TEST_F(Cli, AShareWithLoudnessStaysWithinAFewDescriptors) {
    std::vector<std::string> args = {"render"};
    for (int k = 0; k < 48; ++k) {
        const std::string name = "loud" + std::to_string(k) + ".wav";
        write_audio(path(name), make_signal(16000, 1, 16000 + 100 * k));
        args.push_back(path(name));
    }
    // The list ends with -o on purpose, and each round appends its own folder as the value.
    args.insert(args.end(), {"--loudness", "-16", "--jobs", "1", "-q", "-o"});
    for (const bool engine : {false, true}) {
        SCOPED_TRACE(engine ? "shares" : "one file each");
        const std::string dir = path(engine ? "loud-shares" : "loud-each");
        std::vector<std::string> a = args;
        a.push_back(dir);
        RunOptions o;
        // The share has 48 files but the process may open 24 descriptors, so one left open per
        // file would run out about half way.
        o.prefix = {"prlimit", "--nofile=24"};
        if (!engine) o.env = {"QUINDLE_BATCH_LIBRARY=none"};
        const Result r = run(a, o);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (int k = 0; k < 48; ++k) {
        const std::string name = "/loud" + std::to_string(k) + ".wav";
        EXPECT_EQ(slurp(path("loud-shares") + name), slurp(path("loud-each") + name)) << name;
    }
}

TEST_F(Cli, BatchWaitsForASlotWhenOutOfDescriptors) {
    // One worker per file, or shares of kMinShare files through the engine: 24 workers either way.
    for (const bool engine : {false, true}) {
        SCOPED_TRACE(engine ? "shares" : "one file each");
        // The number of files is chosen so that 24 workers are wanted in both rounds: one file
        // each without the engine, eight each with it.
        const int files = engine ? 24 * 8 : 24;
        std::vector<std::string> args = {"render"};
        for (int k = 0; k < files; ++k) {
            const std::string name = "in" + std::to_string(k) + ".wav";
            // The first 24 inputs are left over from the round before and have the same content,
            // so they are not written again.
            if (!fs::exists(path(name))) write_audio(path(name), make_signal(48000, 1, 2400));
            args.push_back(path(name));
        }
        fs::remove_all(path("out"));
        args.insert(args.end(), {"-o", path("out"), "--jobs", "24"});
        RunOptions o;
        // Room for the parent's own files and a few workers' pipes, not for 24.
        o.prefix = {"prlimit", "--nofile=16"};
        if (!engine) o.env = {"QUINDLE_BATCH_LIBRARY=none"};
        const Result r = run(args, o);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string said = "waiting for a free slot";
        const size_t at = r.err.find(said);
        EXPECT_NE(at, std::string::npos) << r.err;
        // The search goes on behind the first hit. Many workers may have to wait, but the note
        // should appear once and not for each of them.
        EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said once";
        int count = 0;
        for (const auto& e : fs::directory_iterator(path("out"))) count += e.is_regular_file();
        // Waiting must not lose work: each input has its output in the end, and the status above
        // is 0.
        EXPECT_EQ(count, files);
    }
}

} // namespace
