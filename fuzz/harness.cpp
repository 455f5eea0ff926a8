// The fuzz harness: reads its input as a program of host calls on the eight entry points, runs
// it, and checks after every call what the module promises. The same program is run twice from a
// fresh state; the second run cuts every block differently and calls in another floating-point
// mode, so any difference in the output bytes is a loss of determinism.
//
// Built two ways: as a libFuzzer target (clang, -fsanitize=fuzzer) and, with replay.cpp as its
// main, as a plain program that replays the committed corpus and regressions under CTest.
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quindle.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUINDLE_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUINDLE_FUZZ_ASAN 1
#endif
#ifdef QUINDLE_FUZZ_ASAN
// In every sanitizer runtime, but GCC installs no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

// The harness's per-sample loops carry no coverage feedback worth the fuzzer's time.
#if defined(__clang__) && __clang_major__ >= 13
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define NO_COVERAGE
#endif

namespace {

[[noreturn]] void broken(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("quindle-fuzz: broken promise: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

// The program's bytes; reads past the end give zeros, so every input is a valid program.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t u8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }

  private:
    const uint8_t* p_;
    size_t n_;
};

// The harness's own noise for long buffers from a few input bytes (xorshift64*).
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    float uniform() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); } // [0,1)
};

uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}

// Every sample's bits, but any NaN as one: where two NaNs meet in a sum x86 keeps the first
// operand's, and a compiler may order a sum's operands differently in the one-frame path and in
// the passes, so only a NaN's place is promised, not its sign or payload.
NO_COVERAGE uint64_t digest(const float* f, size_t n, uint64_t h) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t bits = f[i] != f[i] ? 0x7FC00000u : std::bit_cast<uint32_t>(f[i]);
        h = (h ^ bits) * 0x100000001B3ull;
    }
    return mix64(h);
}

constexpr int32_t kCount = QUINDLE_PARAM_COUNT;

// The parameter table as the module describes it, read once at start-up.
tesk_param_info gTable[kCount];

// A successful init allocates 2 * (ceil(0.12 * sr) + max_block + 32) floats. The harness refuses
// to ask for more than this: a real multi-gigabyte allocation would meet the fuzzer's RSS limit
// or the sanitizer allocator's abort on huge requests, which tests the machine, not the module.
// Rates up to about 2.7e8 Hz stay allowed; the 1e9 Hz case runs in quindle_fuzz_extremes.
#ifndef QUINDLE_FUZZ_MAX_LINE_MB
#define QUINDLE_FUZZ_MAX_LINE_MB 256
#endif
constexpr double kMaxLineBytes = QUINDLE_FUZZ_MAX_LINE_MB * 1024.0 * 1024.0;
// Delay-line bytes all the inits of one run may allocate: page-zeroing dozens of large lines
// takes seconds and finds nothing that one of them would not.
constexpr double kLineBudgetBytes = kMaxLineBytes;
// Frames processed per run, to keep one execution well under a second with sanitizers.
constexpr int64_t kFrameBudget = int64_t{1} << 15;
constexpr int kMaxOps = 400;

// Every class of double: zeros, negatives, NaNs (quiet, negative, signalling), infinities, the
// smallest subnormal and normal, the 1000 Hz threshold and its neighbours, audio rates, rates far
// above audio, and rates whose delay line cannot be sized.
// clang-format off
const double kRates[] = {
    0.0, -0.0, -1.0, -48000.0,
    std::bit_cast<double>(0x7FF8000000000000ull), std::bit_cast<double>(0xFFF8000000000001ull),
    std::bit_cast<double>(0x7FF0000000000001ull),
    INFINITY, -INFINITY, std::bit_cast<double>(uint64_t{1}), 2.2250738585072014e-308,
    1.0, 999.9999999, 1000.0, 1000.0000000000001,
    1000.5, 1001.0, 2000.0, 8000.0, 11025.0,
    16000.0, 22050.0, 32000.0, 44100.0, 48000.0,
    88200.0, 96000.0, 176400.0, 192000.0, 352800.0,
    384000.0, 705600.0, 768000.0, 1.0e6, 1.0e7,
    1.0e8, 2.5e8, 1.0e9, 1.7895697e10, 1.7895698e10,
    1.0e12, 1.0e300, 1.7976931348623157e308,
};
// clang-format on
constexpr int kRateCount = sizeof kRates / sizeof kRates[0];

// Replaced values, small and typical blocks, huge ones, and the edges where the capacity at
// 48000 Hz (5760 + block + 32) stops fitting an int32.
// clang-format off
const int32_t kBlocks[] = {
    0, -1, INT32_MIN, 1, 2, 3, 31, 32,
    64, 128, 256, 512, 1000, 1024, 2048, 4096,
    8192, 65536, 1 << 20, 1 << 24, 1 << 28, 1 << 30, INT32_MAX - 5792, INT32_MAX - 5791,
    INT32_MAX - 32, INT32_MAX,
};
// clang-format on
constexpr int kBlockCount = sizeof kBlocks / sizeof kBlocks[0];

const uint32_t kSpecialBits[] = {
    0x00000000u, 0x80000000u,                           // +-0
    0x00000001u, 0x80000001u, 0x007FFFFFu, 0x807FFFFFu, // subnormals
    0x00800000u, 0x80800000u,                           // smallest normals
    0x3F800000u, 0xBF800000u, 0x3F000000u, 0xBF000000u, // +-1, +-0.5
    0x40800000u, 0xC0800000u,                           // +-4
    0x447A0000u, 0xC47A0000u,                           // +-1000
    0x447A0001u, 0xC47A0001u,                           // just beyond 1000
    0x7F7FFFFFu, 0xFF7FFFFFu,                           // +-FLT_MAX
    0x7F800000u, 0xFF800000u,                           // +-inf
    0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FBFFFFFu, // quiet and signalling NaNs
    0x4B800000u, 0x4F000000u, 0x5F000000u, 0x3DCCCCCDu  // 2^24, 2^31, 2^63, 0.1
};
constexpr int kSpecialCount = sizeof kSpecialBits / sizeof kSpecialBits[0];

const float kAmplitudes[] = {1e-40f, 1e-30f, 1e-6f, 0.01f, 0.3f, 1.0f, 3.0f, 100.0f, 1000.0f};
constexpr int kAmplitudeCount = sizeof kAmplitudes / sizeof kAmplitudes[0];

#if defined(__x86_64__)
// Caller modes for MXCSR: rounding, FTZ/DAZ, unmasked exceptions, sticky flags already raised.
const uint32_t kCallerModes[] = {0x1F80u, 0x9FC0u, 0x3F80u,         0x5F80u,         0x7F80u,
                                 0xFFC0u, 0x0000u, 0x1F80u | 0x3Fu, 0x9FC0u | 0x3Fu, 0x1D80u};
constexpr int kCallerModeCount = sizeof kCallerModes / sizeof kCallerModes[0];
#endif

// QUINDLE_FUZZ_TRACE=1 prints the calls of the first run, to read what an input does.
bool gTrace = false;
#define TRACE(...)                                                                                 \
    do {                                                                                           \
        if (gTrace && !run.second) std::fprintf(stderr, __VA_ARGS__);                              \
    } while (0)

// Allocation watch: process promises no allocation (seen through the sanitizer's hooks). The
// hooks see every thread, and the fuzzer's own threads allocate: only the calling one counts.
thread_local bool gWatching = false;
thread_local long gAllocsInProcess = 0;
#ifdef QUINDLE_FUZZ_ASAN
void on_malloc(const volatile void*, size_t) {
    if (gWatching) ++gAllocsInProcess;
}
void on_free(const volatile void*) {
    if (gWatching) ++gAllocsInProcess;
}
#endif

// Calls process with the caller's FP mode set; touches no float itself, so the compiler has
// nothing to move across the mode change.
__attribute__((noinline)) void process_in_mode(uint32_t mode, float* frames, int32_t count) {
#if defined(__x86_64__)
    _mm_setcsr(mode);
    // What the CPU took: Valgrind, for one, keeps neither FTZ/DAZ nor unmasked exceptions.
    const uint32_t before = _mm_getcsr();
    gWatching = true;
    tesk_mod_process(frames, count);
    gWatching = false;
    const uint32_t after = _mm_getcsr();
    _mm_setcsr(0x1F80u);
    if (after != before) broken("process left MXCSR %#x, caller had %#x", after, before);
#else
    (void)mode;
    gWatching = true;
    tesk_mod_process(frames, count);
    gWatching = false;
#endif
    if (gAllocsInProcess != 0) broken("process allocated or freed memory");
}

uint32_t caller_mode(uint8_t sel, bool second) {
#if defined(__x86_64__)
    const uint32_t m = kCallerModes[sel % kCallerModeCount];
    // The second run calls in a different mode: FTZ/DAZ and rounding flipped.
    return second ? m ^ 0xE040u : m;
#else
    (void)sel, (void)second;
    return 0;
#endif
}

// The host's view of the module: what it may expect, updated by each call it makes.
struct Model {
    bool inForce = false;    // a successful init, not shut down since
    bool clean = false;      // since that init, every input finite and within +-1000
    bool known[kCount] = {}; // values are known once init or set_param defined them
    float value[kCount] = {};
};

struct Run {
    bool second;               // the repeat: other block cuts and FP mode
    std::vector<uint64_t> log; // init results and output digests, in call order
    int64_t framesLeft = kFrameBudget;
    double lineBytesLeft = kLineBudgetBytes;
    Model m;
};

float clamp_like_module(int32_t i, float v) {
    if (gTable[i].min > v) return gTable[i].min;
    if (gTable[i].max < v) return gTable[i].max;
    return v;
}

int32_t read_index(Reader& in) {
    const uint8_t b = in.u8();
    if (b < 0xE0) return b % kCount;
    switch (b & 7) {
    case 0:
        return -1;
    case 1:
        return kCount;
    case 2:
        return INT32_MIN;
    case 3:
        return INT32_MAX;
    default:
        return static_cast<int32_t>(in.u32());
    }
}

void op_init(Reader& in, Run& run) {
    const uint8_t rs = in.u8();
    double sr;
    if (rs < 0x80)
        sr = kRates[rs % kRateCount];
    else if (rs < 0xE0)
        sr = 8000.0 + in.u16() * (760000.0 / 65535.0);
    else
        sr = std::bit_cast<double>(in.u64());
    const uint8_t bs = in.u8();
    int32_t mb;
    if (bs < 0xC0)
        mb = kBlocks[bs % kBlockCount];
    else if (bs < 0xF0)
        mb = 1 + in.u16();
    else
        mb = static_cast<int32_t>(in.u32());

    // The documented replacements and the capacity of the delay line.
    const double effSr = sr > 1000.0 ? sr : 48000.0;
    const int64_t effMb = mb <= 0 ? 512 : mb;
    const double c = std::ceil(0.12 * effSr);
    const bool sizable = c <= 2147483647.0 && static_cast<int64_t>(c) + effMb + 32 <= INT32_MAX;
    const double lineBytes = sizable ? 8.0 * (c + static_cast<double>(effMb) + 32.0) : 0.0;
    if (lineBytes > kMaxLineBytes || lineBytes > run.lineBytesLeft) {
        TRACE("init(%.17g, %d) skipped: delay line above the harness's limit\n", sr, mb);
        return;
    }
    run.lineBytesLeft -= lineBytes;

    const int32_t got = tesk_mod_init(sr, mb);
    TRACE("init(%.17g, %d) -> %d\n", sr, mb, got);
    if (!sizable && got != 0) broken("init(%.17g, %d) accepted an unsizable delay line", sr, mb);
    if (sizable && got != 1) broken("init(%.17g, %d) returned %d", sr, mb, got);
    run.log.push_back(0x1000u + static_cast<uint32_t>(got));
    run.m.inForce = got == 1;
    run.m.clean = true;
    for (int32_t i = 0; i < kCount; ++i) {
        run.m.known[i] = true;
        run.m.value[i] = gTable[i].def;
    }
}

void op_set_param(Reader& in, Run& run) {
    const int32_t i = read_index(in);
    const uint8_t mode = in.u8();
    float v;
    if (mode < 0x40) {
        v = std::bit_cast<float>(kSpecialBits[mode % kSpecialCount]);
    } else if (mode < 0xC0 && i >= 0 && i < kCount) {
        // Inside (and a little past) the range, where the sound is.
        const float t = static_cast<float>(in.u16()) * (1.2f / 65535.0f) - 0.1f;
        v = gTable[i].min + t * (gTable[i].max - gTable[i].min);
    } else {
        v = std::bit_cast<float>(in.u32());
    }
    tesk_mod_set_param(i, v);
    TRACE("set_param(%d, %a)\n", i, v);
    if (i >= 0 && i < kCount && v == v) {
        run.m.known[i] = true;
        run.m.value[i] = clamp_like_module(i, v);
    }
}

// Every parameter to an end of its range (one bit each), or all to defaults or random values.
void op_set_all(Reader& in, Run& run) {
    const uint32_t mask = in.u32();
    const uint8_t mode = in.u8();
    Rng rng(mask);
    for (int32_t i = 0; i < kCount; ++i) {
        const bool bit = (mask >> i) & 1u;
        float v;
        switch (mode % 4) {
        case 0:
            v = bit ? gTable[i].max : gTable[i].min;
            break;
        case 1:
            v = bit ? gTable[i].max : gTable[i].def;
            break;
        case 2:
            v = bit ? gTable[i].min : gTable[i].def;
            break;
        default:
            v = gTable[i].min + rng.uniform() * (gTable[i].max - gTable[i].min);
            break;
        }
        tesk_mod_set_param(i, v);
        TRACE("set_param(%d, %g)\n", i, v);
        run.m.known[i] = true;
        run.m.value[i] = clamp_like_module(i, v);
    }
}

void op_get_param(Reader& in, Run& run) {
    const int32_t i = read_index(in);
    const float got = tesk_mod_get_param(i);
    TRACE("get_param(%d) -> %a\n", i, got);
    if (i < 0 || i >= kCount) {
        if (std::bit_cast<uint32_t>(got) != 0)
            broken("get_param(%d), a bad index, gave %a", i, got);
    } else if (run.m.known[i] && !(got == run.m.value[i])) {
        // By value: a clamp may give either sign of zero for a -0.0 at a range end of 0.
        broken("get_param(%d) gave %a, the host stored %a", i, got, run.m.value[i]);
    }
}

void check_param_record(int32_t i, const tesk_param_info& r) {
    const char* end = static_cast<const char*>(std::memchr(r.name, 0, sizeof r.name));
    if (end == nullptr || end == r.name) broken("param %d: name empty or not terminated", i);
    for (const char* c = end; c < r.name + sizeof r.name; ++c)
        if (*c != 0) broken("param %d: name not zero-padded", i);
    if (!(std::isfinite(r.min) && std::isfinite(r.max) && r.min <= r.def && r.def <= r.max))
        broken("param %d: range [%g, %g] default %g", i, r.min, r.max, r.def);
}

void op_get_param_info(Reader& in, const Run& run) {
    const int32_t i = read_index(in);
    const uint8_t flags = in.u8();
    TRACE("get_param_info(%d, %s)\n", i, flags & 1 ? "null" : "record");
    if (flags & 1) {
        tesk_mod_get_param_info(i, nullptr);
        return;
    }
    tesk_param_info r, before;
    std::memset(&r, 0xA5 ^ flags, sizeof r);
    std::memcpy(&before, &r, sizeof r);
    tesk_mod_get_param_info(i, &r);
    if (i < 0 || i >= kCount) {
        if (std::memcmp(&r, &before, sizeof r) != 0) broken("param info %d (bad) wrote", i);
        return;
    }
    check_param_record(i, r);
    if (std::memcmp(&r, &gTable[i], sizeof r) != 0) broken("param info %d changed", i);
}

void op_info() {
    if (tesk_mod_get_param_count() != kCount) broken("param count is not %d", kCount);
    tesk_mod_info info;
    std::memset(&info, 0x5A, sizeof info);
    tesk_mod_get_info(&info);
    const struct {
        const char* f;
        size_t n;
    } fields[] = {{info.name, sizeof info.name},
                  {info.author, sizeof info.author},
                  {info.version, sizeof info.version}};
    for (const auto& fd : fields) {
        const char* end = static_cast<const char*>(std::memchr(fd.f, 0, fd.n));
        if (end == nullptr || end == fd.f) broken("info: text field empty or not terminated");
        for (const char* c = end; c < fd.f + fd.n; ++c)
            if (*c != 0) broken("info: text field not zero-padded");
    }
    if (info.abi_word != 1) broken("info: abi_word %d", info.abi_word);
}

NO_COVERAGE void fill(Reader& in, std::vector<float>& buf) {
    const uint8_t mode = in.u8();
    const size_t n = buf.size();
    switch (mode % 6) {
    case 0: { // a pattern of raw bit patterns from the input, repeated
        uint32_t pat[16];
        const int len = 1 + in.u8() % 16;
        for (int k = 0; k < len; ++k) pat[k] = in.u32();
        for (size_t k = 0; k < n; ++k) buf[k] = std::bit_cast<float>(pat[k % len]);
        break;
    }
    case 1: { // a pattern of special values
        uint8_t pat[16];
        const int len = 1 + in.u8() % 16;
        for (int k = 0; k < len; ++k) pat[k] = in.u8();
        for (size_t k = 0; k < n; ++k)
            buf[k] = std::bit_cast<float>(kSpecialBits[pat[k % len] % kSpecialCount]);
        break;
    }
    case 2: { // uniform noise of one amplitude
        const float a = kAmplitudes[in.u8() % kAmplitudeCount];
        Rng r(in.u32());
        for (size_t k = 0; k < n; ++k) buf[k] = (2.0f * r.uniform() - 1.0f) * a;
        break;
    }
    case 3: { // any bit pattern at all
        Rng r(in.u32());
        for (size_t k = 0; k < n; k += 2) {
            const uint64_t x = r.next();
            buf[k] = std::bit_cast<float>(static_cast<uint32_t>(x));
            buf[k + 1] = std::bit_cast<float>(static_cast<uint32_t>(x >> 32));
        }
        break;
    }
    case 4: { // a voice-like tone: harmonics under a syllable envelope, with noise
        const float a = kAmplitudes[in.u8() % kAmplitudeCount];
        const float f0 = (60.0f + in.u8() * 2.0f) / 48000.0f;
        Rng r(in.u32());
        for (size_t k = 0; k < n; k += 2) {
            const size_t frame = k / 2;
            const float t = static_cast<float>(frame);
            const float env = 0.5f + 0.5f * std::sin(t * 0.0007f);
            const float v = std::sin(6.2831855f * f0 * t) + 0.5f * std::sin(12.566371f * f0 * t) +
                            0.1f * (2.0f * r.uniform() - 1.0f);
            buf[k] = a * env * v * 0.6f;
            buf[k + 1] = a * env * (0.8f * v) * 0.6f;
        }
        break;
    }
    default: { // one value throughout: silence, DC or an extreme
        const float v = std::bit_cast<float>(kSpecialBits[in.u8() % kSpecialCount]);
        for (size_t k = 0; k < n; ++k) buf[k] = v;
        break;
    }
    }
}

NO_COVERAGE bool within_1000(const std::vector<float>& in) {
    bool ok = true;
    for (float x : in) ok &= std::fabs(x) <= 1000.0f;
    return ok;
}

NO_COVERAGE void check_output(const Run& run, const std::vector<float>& out, size_t at) {
    for (size_t k = 0; k < out.size(); ++k) {
        const float y = out[k];
        if (y != y) {
            if (run.m.clean)
                broken("op %zu: NaN output at sample %zu from finite input within +-1000", at, k);
        } else if (y < -4.0f || y > 4.0f) {
            broken("op %zu: output %g at sample %zu outside [-4, 4]", at, y, k);
        }
    }
}

void op_process(Reader& in, Run& run, size_t at) {
    const uint8_t kind = in.u8();
    int32_t count;
    bool null = false;
    switch (kind % 8) {
    case 0:
        null = true;
        count = static_cast<int32_t>(in.u32());
        break;
    case 1:
        count = 0;
        break;
    case 2: {
        const uint16_t v = in.u16();
        count = v == 0 ? INT32_MIN : -static_cast<int32_t>(v);
        break;
    }
    case 3:
    case 4:
    case 5:
        count = 1 + in.u8();
        break;
    case 6:
        count = 1 + in.u16() % 8192;
        break;
    default:
        count = 1 + in.u16();
        break;
    }
    const uint32_t mode = caller_mode(in.u8(), run.second);

    TRACE("process(%s, %d) in MXCSR %#x%s\n", null ? "null" : "frames", count, mode,
          run.m.inForce ? "" : ", no init in force");
    if (null) {
        process_in_mode(mode, nullptr, count);
        return;
    }
    if (count > 0) {
        if (run.framesLeft <= 0) return;
        if (count > run.framesLeft) count = static_cast<int32_t>(run.framesLeft);
        run.framesLeft -= count;
    }
    // Exactly the frames passed (a few for a count below 1), so any overrun is out of bounds.
    const size_t frames = count > 0 ? static_cast<size_t>(count) : 1 + kind % 5;
    std::vector<float> buf(2 * frames);
    fill(in, buf);
    const std::vector<float> input = buf;

    if (count < 1 || !run.m.inForce) {
        process_in_mode(mode, buf.data(), count);
        if (std::memcmp(buf.data(), input.data(), buf.size() * sizeof(float)) != 0)
            broken("op %zu: process(%d frames) with no init in force or count < 1 wrote", at,
                   count);
        return;
    }

    if (!within_1000(input)) run.m.clean = false;
    if (!run.second) {
        process_in_mode(mode, buf.data(), count);
    } else {
        // Up to three pieces at points set by the position of the call in the program.
        const uint64_t h = mix64(at + 1);
        int32_t done = 0;
        for (int piece = 0; piece < 3 && done < count; ++piece) {
            const int32_t left = count - done;
            const int32_t n =
                piece == 2 ? left : 1 + static_cast<int32_t>((h >> (piece * 21)) % left);
            process_in_mode(mode, buf.data() + 2 * static_cast<size_t>(done), n);
            done += n;
        }
    }
    check_output(run, buf, at);
    run.log.push_back(digest(buf.data(), buf.size(), static_cast<uint64_t>(count)));
}

void execute(const uint8_t* data, size_t size, Run& run) {
    // A fresh state: no init in force; whatever parameters the last input left are unknown.
    tesk_mod_shutdown();
    Reader in(data, size);
    for (size_t at = 0; at < static_cast<size_t>(kMaxOps) && !in.empty(); ++at) {
        const uint8_t op = in.u8();
        switch (op % 10) {
        case 0:
        case 1:
            op_init(in, run);
            break;
        case 2:
            TRACE("shutdown()\n");
            tesk_mod_shutdown();
            run.m.inForce = false;
            break;
        case 3:
            op_set_param(in, run);
            break;
        case 4:
            op_set_all(in, run);
            break;
        case 5:
            op_get_param(in, run);
            break;
        case 6:
            op_get_param_info(in, run);
            break;
        case 7:
            op_info();
            break;
        default:
            op_process(in, run, at);
            break;
        }
    }
    // The host's last act; leaves nothing allocated, so a leak shows at once.
    tesk_mod_shutdown();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef QUINDLE_FUZZ_ASAN
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif
    const char* trace = std::getenv("QUINDLE_FUZZ_TRACE");
    gTrace = trace != nullptr && trace[0] == '1';
    // Before the first init every value reads 0.0; only true at start-up, so checked here.
    for (int32_t i = -1; i <= kCount; ++i)
        if (std::bit_cast<uint32_t>(tesk_mod_get_param(i)) != 0)
            broken("get_param(%d) before init is not 0", i);
    if (tesk_mod_get_param_count() != kCount) broken("param count is not %d", kCount);
    for (int32_t i = 0; i < kCount; ++i) {
        tesk_mod_get_param_info(i, &gTable[i]);
        check_param_record(i, gTable[i]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run first{false, {}, kFrameBudget, kLineBudgetBytes, {}};
    execute(data, size, first);
    Run second{true, {}, kFrameBudget, kLineBudgetBytes, {}};
    execute(data, size, second);
    if (first.log != second.log) {
        // Tell a plain loss of determinism from a dependence on block cuts or the FP mode.
        Run again{false, {}, kFrameBudget, kLineBudgetBytes, {}};
        execute(data, size, again);
        size_t k = 0;
        const std::vector<uint64_t>& other = again.log != first.log ? again.log : second.log;
        while (k < first.log.size() && k < other.size() && first.log[k] == other[k]) ++k;
        if (again.log != first.log)
            broken("the same program gave other bytes on a second run (result %zu)", k);
        broken("output depends on block cuts or the caller's FP mode (result %zu)", k);
    }
    return 0;
}
