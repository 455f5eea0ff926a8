// The multi-clip engine held to the reference form of the chain: clips with their own seeds and
// settings through the engine at every lane count this processor runs, each against the
// reference form run on that clip alone, as one instance of the seeded library starts it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "golden_cases.h"
#include "quindle_batch.h"
#include "whitebox.h"

namespace {

struct Clip {
    int32_t channels;
    uint64_t seed;
    std::vector<float> param; // QUINDLE_PARAM_COUNT values, taken as set_param takes them
    std::vector<float> in;    // frames * channels
    int64_t frames() const { return static_cast<int64_t>(in.size()) / channels; }
};

// Distinct seeds and settings: every third clip the busy set (every event stage firing), the
// others values across each range, now and then one beyond it or a NaN (the default stays).
// Lengths from none to half a second; a mono clip now and then, and a NaN in one clip.
std::vector<Clip> clips_for(double rate, int count) {
    std::mt19937_64 g(static_cast<uint64_t>(rate));
    std::vector<Clip> clips;
    for (int i = 0; i < count; ++i) {
        Clip c;
        c.channels = i % 4 == 3 ? 1 : 2;
        c.seed = i == 0 ? 0 : g();
        for (int32_t p = 0; p < ParamCount; ++p) {
            const ParamRange& r = kParamRanges[p];
            const double u = std::uniform_real_distribution<double>(0.0, 1.0)(g);
            c.param.push_back(static_cast<float>(r.min + (r.max - r.min) * u));
            if (g() % 15 == 0) c.param.back() = std::numeric_limits<float>::quiet_NaN();
            if (g() % 15 == 0) c.param.back() = r.max * 2.0f + 1.0f;
        }
        if (i % 3 == 0)
            for (const ParamValue& b : kBusy) c.param[b.index] = b.value;
        const int64_t frames = i == 1 ? 0 : i == 2 ? 1 : static_cast<int64_t>(g() % 24000);
        const std::vector<float> st = speech(static_cast<int32_t>(frames), rate);
        for (int64_t j = 0; j < frames; ++j)
            for (int32_t ch = 0; ch < c.channels; ++ch) c.in.push_back(st[2 * j + ch]);
        if (i == 5 && frames > 100) c.in[c.in.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        clips.push_back(std::move(c));
    }
    return clips;
}

// The reference form on one clip: a fresh instance at the clip's rate, its seed, its values,
// its frames in blocks of a few hundred; a mono clip in both channels and averaged after.
std::vector<float> render_reference(double rate, const Clip& c) {
    EXPECT_EQ(tesk_mod_init(rate, QUINDLE_REFERENCE_MAX_BLOCK), 1);
    gRngState = noise_state_from_seed(c.seed); // what the seeded library's tesk_mod_set_seed does
    for (int32_t i = 0; i < ParamCount; ++i) tesk_mod_set_param(i, c.param[i]);
    const int64_t n = c.frames();
    std::vector<float> st(2 * static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        st[2 * j] = c.in[c.channels * j];
        st[2 * j + 1] = c.in[c.channels * j + c.channels - 1];
    }
    for (int64_t at = 0, b = 1; at < n; at += b, b = b % 500 + 37)
        reference_process(st.data() + 2 * at, static_cast<int32_t>(std::min(b, n - at)));
    if (c.channels == 2) return st;
    std::vector<float> mono(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) mono[j] = 0.5f * (st[2 * j] + st[2 * j + 1]);
    return mono;
}

// The same bits, or NaN in both: which NaN a sum of two NaNs gives is the compiler's choice of
// operand order, not part of the output.
bool same_sample(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

TEST(Reference, TheMultiClipEngineMatchesItClipByClip) {
    int widths = 0;
    for (const double rate : {48000.0, 11025.0}) {
        const std::vector<Clip> clips = clips_for(rate, 37); // more than the widest engine's lanes
        std::vector<std::vector<float>> want;
        for (const Clip& c : clips) want.push_back(render_reference(rate, c));
        tesk_mod_shutdown();
        for (const int32_t lanes : {4, 8, 16}) {
            quindle_batch* e = quindle_batch_create(rate, lanes);
            if (e == nullptr) {
                std::printf("%d lanes: not on this processor\n", lanes);
                continue;
            }
            ++widths;
            std::vector<std::vector<float>> got(clips.size());
            std::vector<quindle_batch_clip> run;
            for (size_t i = 0; i < clips.size(); ++i) {
                const Clip& c = clips[i];
                got[i].assign(c.in.size(), -1.0f);
                run.push_back(
                    {c.in.data(), got[i].data(), c.frames(), c.channels, c.seed, c.param.data()});
            }
            ASSERT_EQ(quindle_batch_run(e, run.data(), static_cast<int64_t>(run.size())), 1);
            quindle_batch_destroy(e);
            for (size_t i = 0; i < clips.size(); ++i) {
                size_t at = 0;
                while (at < want[i].size() && same_sample(got[i][at], want[i][at])) ++at;
                EXPECT_EQ(at, want[i].size())
                    << lanes << " lanes, rate " << rate << ", clip " << i << " ("
                    << clips[i].channels << " ch, " << clips[i].frames() << " frames): sample "
                    << at << " is " << got[i][at] << ", the reference form's " << want[i][at];
            }
        }
    }
    EXPECT_GT(widths, 0);
}

} // namespace
