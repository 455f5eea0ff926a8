// The host's view: the library loaded as a private copy, only the eight entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "host.h"
#include "signal.h"

namespace {

// Drives the library as a host does, through Module objects, and checks the exact bytes it writes.
// Most signal tests need no stored figures: they run the same input through two instances, or
// twice through one, and demand equal bits, so a difference points to the one thing that was
// varied. Frames are interleaved left and right, so frame k sits at 2 * k. Each instance has its
// own parameters and running state, and init resets both, which is why tests set parameters after
// init and not before it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A row's position in the table is the parameter index used by the calls. The fields are compared
// one by one with the library's record, so the layout of this struct itself does not matter.
struct Row {
    const char* name;
    float min, max, def;
};
// The published parameter table: part of the ABI that hosts and presets rely on.
const Row kTable[29] = {
    {"Input Drive", 0, 4, 1.6f},
    {"Clip Hardness", 0, 1, 0.45f},
    {"Honk Frequency", 200, 5000, 1300},
    {"Honk Amount", 0, 1, 0.5f},
    {"Honk Resonance", 0, 1, 0.6f},
    {"High Cutoff", 1000, 16000, 5500},
    {"Low Cutoff", 20, 800, 180},
    {"Self Noise", 0, 1, 0.15f},
    {"Hum Frequency", 45, 65, 60},
    {"Hum Amount", 0, 1, 0.2f},
    {"AGC Amount", 0, 1, 0.45f},
    {"AGC Speed", 0.2f, 10, 2.5f},
    {"Static Density", 0, 40, 2},
    {"Static Intensity", 0, 1, 0.5f},
    {"Static Length", 10, 400, 90},
    {"Connection Amount", 0, 1, 0.04f},
    {"Connection Rate", 0.5f, 20, 3},
    {"Connection Length", 5, 300, 70},
    {"Pop Amount", 0, 1, 0.08f},
    {"Pop Rate", 0.2f, 10, 0.8f},
    {"Pop Boom Freq", 40, 150, 65},
    {"Clock Jitter", 0, 1, 0.25f},
    {"Bitcrush Bits", 1, 16, 9},
    {"Sample Hold", 1, 8, 1},
    {"Gate Threshold", 0, 1, 0.12f},
    {"Gate Chatter", 0, 1, 0.3f},
    {"Mono Collapse", 0, 1, 0.55f},
    {"Mix", 0, 1, 1},
    {"Output Gain", 0, 2, 1},
};

// Takes the samples by value, so the caller's input stays as it was and can feed another instance.
// The last call is shortened to what is left: 2000 frames in blocks of 512 go in as 512, 512, 512
// and 464.
std::vector<float> run(Module& m, std::vector<float> frames, int32_t block = 512) {
    const int32_t total = static_cast<int32_t>(frames.size() / 2);
    for (int32_t at = 0; at < total; at += block)
        m.process(frames.data() + 2 * at, std::min(block, total - at));
    return frames;
}

// The dynamic symbols `nm -D <options>` lists for a library, without their versions.
std::set<std::string> dynamic_symbols(const char* library, const char* options) {
    // Error text from nm is thrown away; a failed command shows up as a non-zero status at pclose
    // instead.
    const std::string cmd = std::string("nm -D ") + options + " " + library + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // set, hence EXPECT here and an explicit return below.
    EXPECT_NE(p, nullptr) << cmd;
    std::set<std::string> names;
    if (p == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        // Defined: "address type name"; undefined: "U name", or "w name" for a weak one.
        char f1[400], f2[400], f3[400];
        // The width 399 leaves room for the terminating zero in each 400-byte field. An undefined
        // symbol has no address column, so only two fields are read and the type comes first.
        const int got = std::sscanf(line, "%399s %399s %399s", f1, f2, f3);
        const char* type = got == 3 ? f2 : f1;
        const char* name = got == 3 ? f3 : f2;
        // "A": the symbol version node's own entry; "name@@QUINDLE_1": a versioned function.
        if (got >= 2 && std::strcmp(type, "A"))
            names.insert(std::string(name).substr(0, std::string(name).find('@')));
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return names;
}

TEST(Exports, ExactlyTheEightEntryPoints) {
    // Comparing whole sets fails both ways: on an entry point that is no longer exported and on an
    // internal symbol that has leaked out.
    const std::set<std::string> names =
        dynamic_symbols(QUINDLE_LIBRARY_PATH, "--defined-only --extern-only");
    const std::set<std::string> expected = {"tesk_mod_get_info",        "tesk_mod_init",
                                            "tesk_mod_shutdown",        "tesk_mod_process",
                                            "tesk_mod_set_param",       "tesk_mod_get_param",
                                            "tesk_mod_get_param_count", "tesk_mod_get_param_info"};
    EXPECT_EQ(names, expected);
}

// The output is fixed to the bit whatever C library the module is built against, so the sines
// and cosines are the module's own (chain/sine.h), never the library's.
TEST(Imports, NoSineOrCosineFromTheCLibrary) {
    for (const char* library : {QUINDLE_LIBRARY_PATH, QUINDLE_SEEDED_LIBRARY_PATH}) {
        const std::set<std::string> names = dynamic_symbols(library, "--undefined-only");
        EXPECT_FALSE(names.empty()) << library; // nm worked: a shared library imports something
        for (const char* f : {"sinf", "cosf", "sincosf", "sin", "cos", "sincos"})
            EXPECT_EQ(names.count(f), 0u) << library << " imports " << f;
    }
}

TEST(Info, WritesExactly148Bytes) {
    Module m;
    // The record is larger than the 148 bytes expected and is filled with a marker. A byte skipped
    // inside the record keeps 0xA5 and fails the compare; a byte written past its end loses 0xA5
    // and fails the loop.
    unsigned char rec[200];
    std::memset(rec, 0xA5, sizeof rec);
    m.get_info(reinterpret_cast<tesk_mod_info*>(rec));
    // Starting from zeros makes the padding part of the check: the text fields begin at 0, 64 and
    // 128, the integer at 144, and the unused tail of each text must be zero.
    unsigned char want[148] = {};
    std::memcpy(want, "Quindle", 7);
    std::memcpy(want + 64, "Tavrin", 6);
    std::memcpy(want + 128, "1.0", 3);
    const int32_t one = 1;
    std::memcpy(want + 144, &one, 4);
    EXPECT_EQ(std::memcmp(rec, want, 148), 0);
    for (size_t i = 148; i < sizeof rec; ++i) ASSERT_EQ(rec[i], 0xA5) << "byte " << i;
    // It reads no state: the same after init.
    unsigned char again[148];
    ASSERT_EQ(m.init(48000.0, 512), 1);
    m.get_info(reinterpret_cast<tesk_mod_info*>(again));
    EXPECT_EQ(std::memcmp(again, want, 148), 0);
}

TEST(Params, RecordsMatchTheTableByteForByte) {
    Module m;
    ASSERT_EQ(m.get_param_count(), 29);
    for (int32_t i = 0; i < 29; ++i) {
        unsigned char rec[64];
        std::memset(rec, 0x5A, sizeof rec);
        m.get_param_info(i, reinterpret_cast<tesk_param_info*>(rec));
        // The record is 32 bytes of zero-padded name followed by three floats at 32, 36 and 40,
        // which makes 44. The floats are compared as bytes, so even a default one bit off fails.
        unsigned char want[44] = {};
        std::memcpy(want, kTable[i].name, std::strlen(kTable[i].name));
        std::memcpy(want + 32, &kTable[i].min, 4);
        std::memcpy(want + 36, &kTable[i].max, 4);
        std::memcpy(want + 40, &kTable[i].def, 4);
        EXPECT_EQ(std::memcmp(rec, want, 44), 0) << "row " << i;
        for (size_t b = 44; b < sizeof rec; ++b) ASSERT_EQ(rec[b], 0x5A) << "row " << i;
    }
}

TEST(Params, BadIndexOrNullRecordWritesNothing) {
    Module m;
    // 29 is the first index past the table, and -1 the nearest one below it.
    for (int32_t index : {29, -1, 1000, std::numeric_limits<int32_t>::min()}) {
        unsigned char rec[44];
        std::memset(rec, 0x5A, sizeof rec);
        m.get_param_info(index, reinterpret_cast<tesk_param_info*>(rec));
        for (unsigned char c : rec) ASSERT_EQ(c, 0x5A) << "index " << index;
    }
    m.get_param_info(0, nullptr); // must not crash
}

TEST(Params, ZeroBeforeInitThenDefaults) {
    Module m;
    // Defaults are set by init, not at load: "Input Drive" reads 0 here and 1.6 after init.
    for (int32_t i = 0; i < 29; ++i) EXPECT_EQ(m.get_param(i), 0.0f) << i;
    ASSERT_EQ(m.init(48000.0, 512), 1);
    for (int32_t i = 0; i < 29; ++i) EXPECT_EQ(m.get_param(i), kTable[i].def) << i;
}

TEST(Params, ClampingAndRejection) {
    Module m;
    ASSERT_EQ(m.init(48000.0, 512), 1);
    struct Case {
        int32_t index;
        float value, stored;
    };
    // The rows run in order on one instance. The last one depends on this: the NaN for index 2
    // must leave the 777.5 stored by the fifth row. 2.0000002f is the next float above 2, so the
    // upper bound is tested at its tightest.
    const Case cases[] = {
        {2, 10000.0f, 5000.0f}, {2, 10.0f, 200.0f}, {2, 200.0f, 200.0f}, {2, 5000.0f, 5000.0f},
        {2, 777.5f, 777.5f},    {0, -kInf, 0.0f},   {0, kInf, 4.0f},     {11, 0.0f, 0.2f},
        {28, 2.0000002f, 2.0f}, {2, kNaN, 777.5f}, // NaN is ignored: the value before it stays
    };
    for (const Case& c : cases) {
        m.set_param(c.index, c.value);
        EXPECT_EQ(m.get_param(c.index), c.stored) << c.index << " <- " << c.value;
    }
    // A write to a bad index is dropped and a read of one gives 0, not the 0.5 just written.
    for (int32_t index : {29, -1, std::numeric_limits<int32_t>::max()}) {
        m.set_param(index, 0.5f);
        EXPECT_EQ(m.get_param(index), 0.0f);
    }
    // The four indices skipped were written by the cases above. The others must still hold their
    // defaults, which shows that no write, a bad index included, landed on another parameter.
    for (int32_t i = 0; i < 29; ++i)
        if (i != 0 && i != 2 && i != 11 && i != 28) {
            EXPECT_EQ(m.get_param(i), kTable[i].def) << i;
        }
}

TEST(Lifecycle, ProcessDoesNothingWithoutABuffer) {
    Module m;
    std::vector<float> buf = speech(64);
    const std::vector<float> orig = buf;
    m.process(buf.data(), 64); // before any init
    EXPECT_TRUE(same_bits(buf, orig));
    m.shutdown(); // before init: harmless
    ASSERT_EQ(m.init(48000.0, 512), 1);
    // 3.0 differs from the default of 1.6, so the last check can tell a value that was kept from
    // one that was reset.
    m.set_param(0, 3.0f);
    m.shutdown();
    m.shutdown();
    m.process(buf.data(), 64);
    EXPECT_TRUE(same_bits(buf, orig));
    EXPECT_EQ(m.get_param(0), 3.0f); // parameters survive shutdown
}

TEST(Lifecycle, EntryChecksTouchNothing) {
    Module m, ref;
    ASSERT_EQ(m.init(48000.0, 512), 1);
    // The twin gets the same init but none of the rejected calls, so any state they moved in the
    // other instance would show as a difference.
    ASSERT_EQ(ref.init(48000.0, 512), 1);
    std::vector<float> buf = speech(64);
    const std::vector<float> orig = buf;
    m.process(nullptr, 64);
    m.process(buf.data(), 0);
    m.process(buf.data(), -5);
    m.process(buf.data(), std::numeric_limits<int32_t>::min());
    EXPECT_TRUE(same_bits(buf, orig));
    // No state moved and no draw was taken: the next block matches an untouched instance.
    EXPECT_TRUE(same_bits(run(m, speech(2000)), run(ref, speech(2000))));
}

TEST(Lifecycle, SampleRateAndBlockSizeFallBacks) {
    const std::vector<float> in = speech(3000);
    Module ref;
    ASSERT_EQ(ref.init(48000.0, 512), 1);
    const std::vector<float> want = run(ref, in);
    // A rate must be above 1000 to be used; 1000.0 itself falls back to 48000, as do NaN and the
    // negative rates. 5e-324 is the smallest positive double.
    for (double rate : {1000.0, 0.0, -44100.0, std::nan(""), 5e-324, -kInf * 1.0}) {
        Module m;
        ASSERT_EQ(m.init(rate, 512), 1) << rate;
        EXPECT_TRUE(same_bits(run(m, in), want)) << "rate " << rate;
    }
    // A block size of zero or less is replaced too, and init still reports success.
    for (int32_t block : {0, -1, std::numeric_limits<int32_t>::min()}) {
        Module m;
        ASSERT_EQ(m.init(48000.0, block), 1) << block;
        EXPECT_TRUE(same_bits(run(m, in), want)) << "block " << block;
    }
    Module above;
    ASSERT_EQ(above.init(1000.5, 256), 1);
    EXPECT_FALSE(same_bits(run(above, in), want)); // 1000.5 Hz is taken as it is
}

TEST(Lifecycle, UnsizableBufferIsRefused) {
    Module m;
    ASSERT_EQ(m.init(48000.0, 512), 1);
    // The capacities in chain_test.cpp come to 0.12 s of frames plus the block plus 32. At 1.8e10
    // Hz that is about 2.16e9 frames, just over the int32_t maximum of 2147483647.
    for (double rate : {1e12, static_cast<double>(kInf), 1.8e10}) {
        EXPECT_EQ(m.init(rate, 512), 0) << rate;
        EXPECT_EQ(m.get_param(0), kTable[0].def);
        std::vector<float> buf = speech(16);
        const std::vector<float> orig = buf;
        // The successful init before the loop does not help here: after a refused one, process
        // leaves the samples alone until an init succeeds.
        m.process(buf.data(), 16);
        EXPECT_TRUE(same_bits(buf, orig));
    }
    // Here the rate is ordinary and the block alone uses up the whole int32_t range, so adding the
    // delay frames no longer fits.
    EXPECT_EQ(m.init(48000.0, std::numeric_limits<int32_t>::max()), 0);
    ASSERT_EQ(m.init(48000.0, 512), 1); // and a sound request recovers
}

TEST(Lifecycle, SecondInitReproducesTheFirstRun) {
    Module m;
    const std::vector<float> in = speech(20000);
    ASSERT_EQ(m.init(44100.0, 256), 1);
    for (const ParamValue& p : kBusy) m.set_param(p.index, p.value);
    const std::vector<float> first = run(m, in, 256);
    // Changes parameters and runs on in another block size, so that the second init has moved
    // state to clear. Anything it left behind would alter the repeat.
    m.set_param(0, 0.3f);
    m.set_param(27, 0.0f);
    run(m, in, 100);
    ASSERT_EQ(m.init(44100.0, 256), 1);
    // The second init must also drop the values set above, so the busy settings have to be applied
    // again before the repeat.
    for (int32_t i = 0; i < 29; ++i) EXPECT_EQ(m.get_param(i), kTable[i].def);
    for (const ParamValue& p : kBusy) m.set_param(p.index, p.value);
    EXPECT_TRUE(same_bits(run(m, in, 256), first));
}

TEST(Driver, BlocksLongerThanMaxBlockRunInFull) {
    const std::vector<float> in = speech(200);
    Module whole, parts;
    ASSERT_EQ(whole.init(48000.0, 64), 1);
    ASSERT_EQ(parts.init(48000.0, 64), 1);
    // One call of 200 frames on an instance set up for 64, against calls of 64, 64, 64 and 8.
    const std::vector<float> a = run(whole, in, 200);
    const std::vector<float> b = run(parts, in, 64);
    EXPECT_TRUE(same_bits(a, b));
    // Index 398 is the left sample of frame 199. Equal outputs alone would not show this, since
    // both runs could have stopped short.
    EXPECT_NE(a[398], in[398]); // the last frame was processed too
}

// With "Mix" 0 the output is the input times "Output Gain", limited to [-4, 4].
TEST(Driver, OutputLimit) {
    struct Case {
        float gain;
        float in[2], out[2];
    };
    // At gain 2, 2.5 becomes 5 and is cut to 4, while 1.99 becomes 3.98 and passes. Doubling a
    // float is exact, so the results can be compared with == and no tolerance.
    const Case cases[] = {
        {1, {0.3f, -0.2f}, {0.3f, -0.2f}},    {1, {5.0f, -5.0f}, {4.0f, -4.0f}},
        {1, {3.9f, 4.1f}, {3.9f, 4.0f}},      {1, {-4.0f, 4.0f}, {-4.0f, 4.0f}},
        {2, {1.0f, -1.0f}, {2.0f, -2.0f}},    {2, {2.5f, -2.5f}, {4.0f, -4.0f}},
        {2, {1.99f, -2.01f}, {3.98f, -4.0f}},
    };
    for (const Case& c : cases) {
        Module m;
        ASSERT_EQ(m.init(48000.0, 512), 1);
        m.set_param(27, 0.0f);
        m.set_param(28, c.gain);
        float f[2] = {c.in[0], c.in[1]};
        m.process(f, 1);
        EXPECT_EQ(f[0], c.out[0]) << c.in[0];
        EXPECT_EQ(f[1], c.out[1]) << c.in[1];
    }
    Module m;
    ASSERT_EQ(m.init(48000.0, 512), 1);
    m.set_param(27, 0.0f);
    // The NaN is the left sample of the second frame. A limiter written as a plain min and max
    // could turn it into 4 or -4, depending on the order of the operands.
    float f[4] = {1.0f, 1.0f, kNaN, 0.5f}; // a NaN is not replaced by the limit
    m.process(f, 2);
    EXPECT_TRUE(std::isnan(f[2]));
}

TEST(Driver, HostFloatingPointModeDoesNotChangeOutputAndIsRestored) {
#if defined(__x86_64__)
    const std::vector<float> in = speech(30000, 48000.0, 0.05f); // quiet: subnormals appear
    Module plain, flushed;
    ASSERT_EQ(plain.init(48000.0, 512), 1);
    ASSERT_EQ(flushed.init(48000.0, 512), 1);
    // The expected output is made before the mode is changed, so it comes from the thread's
    // ordinary floating-point settings.
    const std::vector<float> want = run(plain, in);
    const unsigned saved = _mm_getcsr();
    // Flush-to-zero, denormals-are-zero, round toward zero, invalid-operation trap unmasked.
    _mm_setcsr((saved | 0x8040u | 0x6000u) & ~0x0080u);
    const unsigned host = _mm_getcsr(); // as the machine holds it (Valgrind keeps no FTZ/DAZ)
    std::vector<float> got = in;
    for (int32_t at = 0; at < 30000; at += 512) {
        flushed.process(got.data() + 2 * at, std::min(512, 30000 - at));
        // The low six bits are sticky exception flags that ordinary arithmetic raises, so they are
        // masked out. The control bits above them must be back after each call, not just at the
        // end of the run.
        ASSERT_EQ(_mm_getcsr() & ~0x3Fu, host & ~0x3Fu);
    }
    _mm_setcsr(saved);
    EXPECT_TRUE(same_bits(got, want));
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

// A parameter written from another thread takes effect only at a block boundary. "Mix" does
// not steer any running state, so every block must equal, as a whole, the block of either a
// run at Mix 0 or a run at Mix 1.
TEST(Concurrency, ParameterChangesLandBetweenBlocks) {
    constexpr int32_t kBlock = 256, kBlocks = 400;
    const std::vector<float> in = speech(kBlock * kBlocks);
    // ref[0] holds the run at Mix 0 and ref[1] the run at Mix 1; everything else about the two is
    // the same.
    std::vector<float> ref[2];
    for (int mix = 0; mix < 2; ++mix) {
        Module m;
        ASSERT_EQ(m.init(48000.0, kBlock), 1);
        for (const ParamValue& p : kBusy) m.set_param(p.index, p.value);
        m.set_param(27, static_cast<float>(mix));
        ref[mix] = run(m, in, kBlock);
    }
    Module m;
    ASSERT_EQ(m.init(48000.0, kBlock), 1);
    for (const ParamValue& p : kBusy) m.set_param(p.index, p.value);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Flips Mix between 0 and 1 as fast as it can until told to stop, so that many writes fall
        // inside a running block.
        for (uint32_t n = 0; !done.load(); ++n) {
            m.set_param(27, static_cast<float>(n & 1));
            (void)m.get_param(27);
        }
    });
    std::vector<float> got = in;
    for (int32_t b = 0; b < kBlocks; ++b) m.process(got.data() + 2 * b * kBlock, kBlock);
    // The flag must be set before the join, or the writer would never leave its loop and the join
    // would not return.
    done = true;
    writer.join();
    for (int32_t b = 0; b < kBlocks; ++b) {
        // Compares 256 frames of two floats, 2048 bytes, at once. A block that changed Mix halfway
        // would match one reference in its first part and the other in the rest, and so neither as
        // a whole.
        const size_t at = 2 * static_cast<size_t>(b) * kBlock, n = 2 * kBlock * sizeof(float);
        const bool is0 = std::memcmp(&got[at], &ref[0][at], n) == 0;
        const bool is1 = std::memcmp(&got[at], &ref[1][at], n) == 0;
        ASSERT_TRUE(is0 || is1) << "block " << b << " mixes two parameter values";
    }
}

TEST(Concurrency, CopiesAreIndependentInstances) {
    const std::vector<float> in = speech(5000);
    Module a, b;
    ASSERT_EQ(a.init(48000.0, 512), 1);
    ASSERT_EQ(b.init(48000.0, 512), 1);
    // Only b is changed. If the two copies shared parameters or state, a would pick up the drive
    // of 4 or b's progress through the signal.
    b.set_param(0, 4.0f);
    std::vector<float> outA = in, outB = in;
    for (int32_t at = 0; at < 5000; at += 100) { // interleaved block by block
        a.process(outA.data() + 2 * at, 100);
        b.process(outB.data() + 2 * at, 100);
    }
    Module lone;
    ASSERT_EQ(lone.init(48000.0, 512), 1);
    // The lone instance runs in blocks of 512 while a ran in blocks of 100, so this equality also
    // relies on output not depending on how a run is cut.
    EXPECT_TRUE(same_bits(outA, run(lone, in)));
    // Shows that the changed drive was heard in b; without that, the equality above would prove
    // little.
    EXPECT_FALSE(same_bits(outA, outB));
}

} // namespace
