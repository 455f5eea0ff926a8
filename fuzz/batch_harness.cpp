// The fuzz harness of the multi-clip engine: reads its input as a rate and a set of clips (each
// with its channels, length, seed, parameter values as raw floats or within range, and samples
// as raw float bits, so NaN, infinities and subnormals come in), renders them through the
// engine at every width this processor runs and through one instance of the module clip by
// clip, and fails on any sample that differs (a NaN matches any NaN: which NaN a sum of two NaNs
// gives is the compiler's choice of operand order).
//
// Built as a libFuzzer target with clang and, with replay.cpp as its main, as a plain program
// that replays the committed batch corpus under CTest.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quindle.h"
#include "quindle_batch.h"

extern "C" void tesk_mod_set_seed(uint64_t seed);

namespace {

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint64_t bytes(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }
    float raw() { return std::bit_cast<float>(static_cast<uint32_t>(bytes(4))); }
};

struct Clip {
    int32_t channels;
    uint64_t seed;
    bool defaults;
    std::vector<float> param, in, want;
};

bool same_sample(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// One instance, started as the hosts start one for a clip, its blocks cut at `block`.
void render_alone(double rate, Clip& c, int32_t block) {
    if (!tesk_mod_init(rate, QUINDLE_REFERENCE_MAX_BLOCK)) std::abort();
    tesk_mod_set_seed(c.seed);
    if (!c.defaults)
        for (int32_t i = 0; i < QUINDLE_PARAM_COUNT; ++i) tesk_mod_set_param(i, c.param[i]);
    const size_t n = c.in.size() / static_cast<size_t>(c.channels);
    std::vector<float> st(2 * n);
    for (size_t j = 0; j < n; ++j) {
        st[2 * j] = c.in[c.channels * j];
        st[2 * j + 1] = c.in[c.channels * j + c.channels - 1];
    }
    for (size_t done = 0; done < n; done += static_cast<size_t>(block))
        tesk_mod_process(
            st.data() + 2 * done,
            static_cast<int32_t>(n - done < static_cast<size_t>(block) ? n - done : block));
    tesk_mod_shutdown();
    if (c.channels == 2) {
        c.want = st;
        return;
    }
    c.want.resize(n);
    for (size_t j = 0; j < n; ++j) c.want[j] = 0.5f * (st[2 * j] + st[2 * j + 1]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    const double rates[] = {8000.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0, 0.0, 1001.0};
    const double rate = rates[r.byte() % 8];
    const int count = 1 + r.byte() % 12;
    const int32_t block = 1 + static_cast<int32_t>(r.bytes(2) % 1024);
    std::vector<Clip> clips(static_cast<size_t>(count));
    for (Clip& c : clips) {
        c.channels = 1 + (r.byte() & 1);
        const auto frames = static_cast<size_t>(r.bytes(2) % 3001);
        c.seed = r.bytes(8);
        c.defaults = (r.byte() & 3) == 0;
        for (int32_t i = 0; i < QUINDLE_PARAM_COUNT; ++i) {
            tesk_param_info info;
            tesk_mod_get_param_info(i, &info);
            const uint8_t b = r.byte();
            c.param.push_back(b < 192 ? info.min + (info.max - info.min) * (b / 191.0f) : r.raw());
        }
        // The samples: raw floats while the input lasts, then a tone.
        c.in.resize(frames * static_cast<size_t>(c.channels));
        for (size_t j = 0; j < c.in.size(); ++j)
            c.in[j] = r.left >= 4 ? r.raw() : 0.5f * std::sin(0.05f * static_cast<float>(j));
    }
    for (Clip& c : clips) render_alone(rate, c, block);

    for (const int32_t lanes : {4, 8, 16}) {
        quindle_batch* e = quindle_batch_create(rate, lanes);
        if (e == nullptr) continue; // not on this processor
        std::vector<std::vector<float>> out(clips.size());
        std::vector<quindle_batch_clip> run;
        for (size_t i = 0; i < clips.size(); ++i) {
            const Clip& c = clips[i];
            out[i].assign(c.in.size(), 0.0f);
            run.push_back({c.in.data(), out[i].data(),
                           static_cast<int64_t>(c.in.size() / static_cast<size_t>(c.channels)),
                           c.channels, c.seed, c.defaults ? nullptr : c.param.data()});
        }
        if (quindle_batch_run(e, run.data(), static_cast<int64_t>(run.size())) != 1) std::abort();
        quindle_batch_destroy(e);
        for (size_t i = 0; i < clips.size(); ++i)
            for (size_t j = 0; j < out[i].size(); ++j)
                if (!same_sample(out[i][j], clips[i].want[j])) {
                    std::fprintf(stderr,
                                 "quindle-fuzz-batch: %d lanes, clip %zu, sample %zu: %g, alone "
                                 "%g\n",
                                 lanes, i, j, out[i][j], clips[i].want[j]);
                    std::abort();
                }
    }
    return 0;
}
