// The multi-clip engine against libquindle-seeded.so rendering each clip alone: every sample
// bit for bit, at every lane count this processor runs, in any clip order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quindle_batch.h"
#include "support/voice.h"
#include "tests/host.h"

namespace {

constexpr int32_t kLanes[] = {4, 8, 16};

struct Clip {
    double rate;
    int32_t channels;
    uint64_t seed;
    bool defaults;            // no parameter values: the defaults
    std::vector<float> param; // QUINDLE_PARAM_COUNT values, taken as set_param takes them
    std::vector<float> in;    // frames * channels
    int64_t frames() const { return static_cast<int64_t>(in.size()) / channels; }
};

// One instance of the seeded library, started as the hosts start one for a clip, the clip cut
// into blocks of `block` frames.
std::vector<float> render_alone(const Module& m, quindle_set_seed_fn set_seed, const Clip& c,
                                int32_t block) {
    EXPECT_EQ(m.init(c.rate, QUINDLE_REFERENCE_MAX_BLOCK), 1);
    set_seed(c.seed);
    if (!c.defaults)
        for (int32_t i = 0; i < QUINDLE_PARAM_COUNT; ++i) m.set_param(i, c.param[i]);
    const int64_t n = c.frames();
    std::vector<float> st(2 * static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        st[2 * j] = c.in[c.channels * j];
        st[2 * j + 1] = c.in[c.channels * j + c.channels - 1];
    }
    for (int64_t done = 0; done < n; done += block)
        m.process(st.data() + 2 * done, static_cast<int32_t>(std::min<int64_t>(block, n - done)));
    if (c.channels == 2) return st;
    std::vector<float> mono(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) mono[j] = 0.5f * (st[2 * j] + st[2 * j + 1]);
    return mono;
}

// Values around and beyond each parameter's range, with NaN and infinities among them.
float random_value(std::mt19937_64& g, const tesk_param_info& info) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(g);
    switch (g() % 40) {
    case 0:
        return std::numeric_limits<float>::quiet_NaN();
    case 1:
        return std::numeric_limits<float>::infinity();
    case 2:
        return -std::numeric_limits<float>::infinity();
    case 3:
        return info.min - 1.0f;
    case 4:
        return info.max * 3.0f + 1.0f;
    case 5:
        return info.min;
    case 6:
        return info.max;
    default:
        return static_cast<float>(info.min + (info.max - info.min) * u);
    }
}

// A voice with, now and then, the values a host should never send but may: NaN, infinities,
// subnormals, values far beyond full scale, and stretches of silence.
std::vector<float> random_signal(std::mt19937_64& g, int64_t frames, int32_t channels,
                                 double rate) {
    std::vector<float> st = voice::make(static_cast<size_t>(frames), rate,
                                        0.05 + 0.9 * static_cast<double>(g() % 1000) / 1000.0);
    std::vector<float> x(static_cast<size_t>(frames * channels));
    for (int64_t j = 0; j < frames; ++j)
        for (int32_t ch = 0; ch < channels; ++ch) x[channels * j + ch] = st[2 * j + ch];
    if (frames == 0) return x;
    const int specials = g() % 3 == 0 ? static_cast<int>(g() % 12) : 0;
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                         -std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::denorm_min(),
                         -3.0e-39f,
                         1.0e30f,
                         -0.0f};
    for (int s = 0; s < specials; ++s) x[g() % x.size()] = odd[g() % std::size(odd)];
    if (g() % 5 == 0) { // a pause, or a run of subnormals
        const size_t from = g() % x.size(), len = std::min<size_t>(x.size() - from, g() % 20000);
        const float v = g() % 2 ? 0.0f : 1.0e-40f;
        for (size_t i = from; i < from + len; ++i) x[i] = v;
    }
    return x;
}

std::vector<Clip> random_clips(uint64_t seed, int count, double rate, const Module& m) {
    std::mt19937_64 g(seed);
    std::vector<Clip> clips;
    for (int i = 0; i < count; ++i) {
        Clip c;
        c.rate = rate;
        c.channels = g() % 3 == 0 ? 1 : 2;
        c.seed = g() % 5 == 0 ? 0 : g();
        c.defaults = g() % 6 == 0;
        for (int32_t p = 0; p < QUINDLE_PARAM_COUNT; ++p) {
            tesk_param_info info;
            m.get_param_info(p, &info);
            c.param.push_back(g() % 4 == 0 ? info.def : random_value(g, info));
        }
        // Lengths 0 to 10 s, most of them short; some a frame or two, some empty.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(g);
        const double r = rate > 1000.0 ? rate : 48000.0;
        int64_t frames = static_cast<int64_t>(10.0 * r * u * u * u * u);
        if (g() % 20 == 0) frames = static_cast<int64_t>(g() % 3);
        c.in = random_signal(g, frames, c.channels, r);
        clips.push_back(std::move(c));
    }
    return clips;
}

// Renders the clips with the engine in the given order, each output in place where `inPlace`.
std::vector<std::vector<float>> render_batch(int32_t lanes, double rate,
                                             const std::vector<Clip>& clips,
                                             const std::vector<size_t>& order, bool inPlace) {
    quindle_batch* e = quindle_batch_create(rate, lanes);
    EXPECT_NE(e, nullptr);
    std::vector<std::vector<float>> out(clips.size());
    std::vector<quindle_batch_clip> run;
    for (size_t i : order) {
        const Clip& c = clips[i];
        out[i] = inPlace ? c.in : std::vector<float>(c.in.size(), -1.0f);
        run.push_back({inPlace ? out[i].data() : c.in.data(), out[i].data(), c.frames(), c.channels,
                       c.seed, c.defaults ? nullptr : c.param.data()});
    }
    EXPECT_EQ(quindle_batch_run(e, run.data(), static_cast<int64_t>(run.size())), 1);
    quindle_batch_destroy(e);
    return out;
}

// The same bits, or NaN in both. Which NaN an operation on two NaNs gives is the processor's
// choice of operand (x86 hands on the first), and for a sum or product the compiler may put
// either first: one instance's own NaN bits change with the compiler and its inlining, so
// they are not part of its output, only where the NaNs are.
bool same_sample(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

bool lanes_run_here(int32_t lanes) {
    quindle_batch* e = quindle_batch_create(48000.0, lanes);
    quindle_batch_destroy(e);
    return e != nullptr;
}

// 7 rates (one refused, so 48000 Hz) of 80 clips each, through every width and in two orders.
TEST(Batch, EveryClipIsBitIdenticalToItsSeededRenderAlone) {
    Module m(QUINDLE_SEEDED_LIBRARY_PATH);
    const quindle_set_seed_fn set_seed = quindle_instance_set_seed(m.instance);
    ASSERT_NE(set_seed, nullptr);
    const double rates[] = {8000.0, 11025.0, 16000.0, 22050.0, 44100.0, 48000.0, 500.0};
    int compared = 0;
    for (const double rate : rates) {
        const std::vector<Clip> clips =
            random_clips(static_cast<uint64_t>(rate) * 7919u, 80, rate, m);
        std::vector<std::vector<float>> want;
        std::mt19937_64 g(static_cast<uint64_t>(rate));
        for (const Clip& c : clips)
            want.push_back(render_alone(m, set_seed, c, 1 + static_cast<int32_t>(g() % 3000)));
        std::vector<size_t> order(clips.size()), reversed(clips.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i, reversed[i] = order.size() - 1 - i;
        for (const int32_t lanes : kLanes) {
            if (!lanes_run_here(lanes)) {
                std::printf("%d lanes: not on this processor\n", lanes);
                continue;
            }
            for (const bool flip : {false, true}) {
                const auto got = render_batch(lanes, rate, clips, flip ? reversed : order, flip);
                for (size_t i = 0; i < clips.size(); ++i) {
                    ASSERT_EQ(got[i].size(), want[i].size());
                    size_t at = 0;
                    while (at < want[i].size() && same_sample(got[i][at], want[i][at])) ++at;
                    if (at == want[i].size()) continue;
                    FAIL() << lanes << " lanes, rate " << rate << ", clip " << i << " ("
                           << clips[i].channels << " ch, " << clips[i].frames()
                           << " frames): sample " << at << " is " << got[i][at] << ", alone "
                           << want[i][at];
                }
                compared += static_cast<int>(clips.size());
            }
        }
    }
    std::printf("%d clip renders compared\n", compared);
}

// Every lane on a clip of the same channel count, so that the lanes' frames move as whole
// blocks, mono and stereo, at every width; the clips' lengths leave a few frames over.
TEST(Batch, ClipsOfOneChannelCountMatchTheirRendersAlone) {
    Module m(QUINDLE_SEEDED_LIBRARY_PATH);
    const quindle_set_seed_fn set_seed = quindle_instance_set_seed(m.instance);
    ASSERT_NE(set_seed, nullptr);
    for (const int32_t channels : {1, 2}) {
        std::vector<Clip> clips =
            random_clips(31u + static_cast<uint64_t>(channels), 48, 16000.0, m);
        for (Clip& c : clips) {
            if (c.channels == channels) continue;
            std::vector<float> in;
            for (int64_t j = 0; j < c.frames(); ++j) {
                in.push_back(c.in[c.channels * j]);
                if (channels == 2) in.push_back(-0.5f * c.in[c.channels * j]);
            }
            c.channels = channels, c.in = std::move(in);
        }
        std::vector<std::vector<float>> want;
        for (const Clip& c : clips) want.push_back(render_alone(m, set_seed, c, 512));
        std::vector<size_t> order(clips.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        for (const int32_t lanes : kLanes) {
            if (!lanes_run_here(lanes)) continue;
            const auto got = render_batch(lanes, 16000.0, clips, order, false);
            for (size_t i = 0; i < clips.size(); ++i) {
                ASSERT_EQ(got[i].size(), want[i].size());
                for (size_t at = 0; at < want[i].size(); ++at)
                    ASSERT_TRUE(same_sample(got[i][at], want[i][at]))
                        << lanes << " lanes, " << channels << " ch, clip " << i << ", sample " << at
                        << " is " << got[i][at] << ", alone " << want[i][at];
            }
        }
    }
}

// The four entry points and nothing else: the engine's insides and the chain's stay private.
TEST(Batch, ExportsTheFourEntryPoints) {
    const std::string cmd =
        std::string("nm -D --defined-only --extern-only ") + QUINDLE_BATCH_LIBRARY_PATH;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3 &&
            std::string(type) != "A") {
            const std::string n = name;
            names.insert(n.substr(0, n.find('@')));
        }
    }
    pclose(p);
    EXPECT_EQ(names, (std::set<std::string>{"quindle_batch_create", "quindle_batch_destroy",
                                            "quindle_batch_lanes", "quindle_batch_run"}));
}

TEST(Batch, TheLaneCountIsAWidthTheProcessorRuns) {
    quindle_batch* widest = quindle_batch_create(48000.0, 0);
    ASSERT_NE(widest, nullptr);
    const int32_t w = quindle_batch_lanes(widest);
    quindle_batch_destroy(widest);
    EXPECT_TRUE(w == 4 || w == 8 || w == 16);
    for (const int32_t lanes : {-1, 1, 2, 3, 5, 12, 32})
        EXPECT_EQ(quindle_batch_create(48000.0, lanes), nullptr) << lanes;
    for (const int32_t lanes : kLanes) {
        quindle_batch* e = quindle_batch_create(48000.0, lanes);
        EXPECT_EQ(e != nullptr, lanes <= w) << lanes;
        EXPECT_EQ(quindle_batch_lanes(e), e != nullptr ? lanes : 0);
        quindle_batch_destroy(e);
    }
    EXPECT_EQ(quindle_batch_create(2.0e10, 0), nullptr); // a delay line beyond 2^31 frames
    quindle_batch_destroy(nullptr);
}

// A run with one invalid clip renders none of them.
TEST(Batch, AnInvalidRunRendersNothing) {
    quindle_batch* e = quindle_batch_create(16000.0, 0);
    ASSERT_NE(e, nullptr);
    std::vector<float> in(200, 0.25f), out(200, 7.0f);
    const quindle_batch_clip good{in.data(), out.data(), 100, 2, 1, nullptr};
    struct Case {
        const char* what;
        quindle_batch_clip bad;
    } cases[] = {
        {"channels 0", {in.data(), out.data(), 100, 0, 1, nullptr}},
        {"channels 3", {in.data(), out.data(), 50, 3, 1, nullptr}},
        {"frames < 0", {in.data(), out.data(), -1, 2, 1, nullptr}},
        {"no input", {nullptr, out.data(), 10, 1, 1, nullptr}},
        {"no output", {in.data(), nullptr, 10, 1, 1, nullptr}},
    };
    for (const Case& c : cases) {
        const quindle_batch_clip run[] = {good, c.bad};
        EXPECT_EQ(quindle_batch_run(e, run, 2), 0) << c.what;
        EXPECT_EQ(out[0], 7.0f) << c.what;
    }
    EXPECT_EQ(quindle_batch_run(nullptr, &good, 1), 0);
    EXPECT_EQ(quindle_batch_run(e, nullptr, 1), 0);
    EXPECT_EQ(quindle_batch_run(e, nullptr, 0), 1);
    const quindle_batch_clip empty{nullptr, nullptr, 0, 1, 0, nullptr};
    EXPECT_EQ(quindle_batch_run(e, &empty, 1), 1);
    quindle_batch_destroy(e);
}

} // namespace
