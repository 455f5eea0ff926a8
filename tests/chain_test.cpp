// The whole chain through tesk_mod_process, with the module's statics in view.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <type_traits>
#include <vector>

#include "chain/parked.h"
#include "golden_cases.h"
#include "whitebox.h"

namespace {

// Every running static, bit for bit, plus the delay line's contents.
std::vector<uint32_t> statics() {
    std::vector<uint32_t> v;
    chain_statics([&](const char*, const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, float>)
            v.push_back(bits_of(x));
        else
            v.push_back(static_cast<uint32_t>(x));
    });
    for (int32_t k = 0; k < 2 * gJitterCap; ++k) v.push_back(bits_of(gJitterBuf[k]));
    return v;
}

void init_with(double rate, int32_t block, const std::vector<ParamValue>& params) {
    ASSERT_EQ(tesk_mod_init(rate, block), 1);
    for (const ParamValue& p : params) tesk_mod_set_param(p.index, p.value);
}

void process_in(std::vector<float>& buf, size_t from, int32_t frames) {
    tesk_mod_process(buf.data() + 2 * from, frames);
}

TEST(Lifecycle, Capacities) {
    struct Case {
        double rate;
        int32_t block, cap;
    };
    const Case cases[] = {{48000.0, 512, 6304},     {1000.5, 256, 409},
                          {48000.0, 0, 6304},       {48000.0, -1, 6304},
                          {48000.0, 1, 5760 + 33},  {44100.0, 512, 5292 + 544},
                          {1000.0, 256, 5760 + 288}};
    for (const Case& c : cases) {
        ASSERT_EQ(tesk_mod_init(c.rate, c.block), 1);
        EXPECT_EQ(gJitterCap, c.cap) << c.rate << " " << c.block;
        for (int32_t k = 0; k < 2 * gJitterCap; ++k) ASSERT_EQ(bits_of(gJitterBuf[k]), 0u);
    }
    EXPECT_EQ(gSampleRate, 48000.0);
    tesk_mod_shutdown();
    EXPECT_EQ(gJitterBuf, nullptr);
    EXPECT_EQ(gJitterCap, 5760 + 288); // shutdown keeps everything but the buffer
}

TEST(Draws, FirstTwoFramesAtTheDefaults) {
    init_with(48000.0, 512, {});
    float f[2] = {0.0f, 0.0f};
    tesk_mod_process(f, 1);
    EXPECT_EQ(gRngState, 0xE705205Cu); // eight draws: 1, 2, 3, 5, 6, 7, 8, 9
    EXPECT_EQ(gJitterHoldCounter, 18);
    EXPECT_FIG(gJitterCurrentDelay, 84.572014f);
    EXPECT_EQ(gJitterWrite, 1);
    EXPECT_EQ(gHoldCounter, 0);
    EXPECT_EQ(gStaticCheckCounter, 24000);
    EXPECT_EQ(gConnCheckCounter, 16000);
    EXPECT_EQ(gPopCheckCounter, 60000);
    EXPECT_FALSE(gStaticActive);
    EXPECT_FALSE(gConnActive);
    tesk_mod_process(f, 1);
    EXPECT_EQ(gRngState, 0xD888D038u); // three draws: 1, 2, 9
    tesk_mod_shutdown();
}

TEST(Draws, ParametersWithoutDrawsLeaveThePatternAlone) {
    const std::vector<float> in = speech(30000);
    std::vector<uint32_t> states;
    for (float v : {0.0f, 1.0f}) {
        init_with(48000.0, 512, kBusy);
        for (int32_t i : {SelfNoise, StaticIntensity, PopAmount, PopBoomFreq, ClockJitter,
                          GateThreshold, GateChatter, InputDrive, Mix})
            tesk_mod_set_param(i, v * kParamRanges[i].max);
        std::vector<float> buf = in;
        process_in(buf, 0, 30000);
        states.push_back(gRngState);
    }
    EXPECT_EQ(states[0], states[1]);
    tesk_mod_shutdown();
}

TEST(Events, StaticBurstScheduleAtTheDefaults) {
    init_with(48000.0, 512, {});
    std::vector<float> buf(2 * 60000, 0.0f);
    process_in(buf, 0, 24000);
    EXPECT_FALSE(gStaticActive);
    process_in(buf, 24000, 1); // frame 24001: a check, no burst
    EXPECT_FALSE(gStaticActive);
    EXPECT_EQ(gStaticCheckCounter, 24000);
    process_in(buf, 24001, 23999);
    EXPECT_FALSE(gStaticActive);
    process_in(buf, 48000, 1); // frame 48001 starts a burst of 4320 frames
    EXPECT_TRUE(gStaticActive);
    EXPECT_EQ(gStaticFramesLeft, 4319);
    process_in(buf, 48001, 4318);
    EXPECT_TRUE(gStaticActive);
    EXPECT_EQ(gStaticFramesLeft, 1);
    process_in(buf, 52319, 1); // frame 52320 is the last
    EXPECT_FALSE(gStaticActive);
    EXPECT_EQ(gStaticFramesLeft, 0);
    tesk_mod_shutdown();
}

TEST(Events, FirstPopAtTheDefaults) {
    init_with(48000.0, 4096, {});
    std::vector<float> buf(2 * 900000, 0.0f);
    process_in(buf, 0, 900000);
    EXPECT_EQ(gPopY1L, 0.0f); // nothing struck yet
    float f[2] = {0.0f, 0.0f};
    tesk_mod_process(f, 1); // frame 900001
    EXPECT_FIG(gPopY1L, 0.0085083777f);
    EXPECT_FIG(gPopY1R, 0.85f * 0.0085083777f);
    EXPECT_FALSE(gPopArmed);
    tesk_mod_shutdown();
}

TEST(Events, ChecksAndIntervalsSaturateAtExtremeRates) {
    init_with(1e9, 64, {{StaticDensity, 0.0f}, {PopRate, 0.2f}});
    std::vector<float> buf = speech(5000, 1e9);
    process_in(buf, 0, 5000);
    EXPECT_EQ(gStaticCheckCounter, INT32_MAX - 4999); // 1e9 / 0.05 frames does not fit
    EXPECT_EQ(gPopCheckCounter, INT32_MAX - 4999);    // nor 1e9 / 0.2
    for (float x : buf) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) <= 4.0f);
    init_with(1e9, 64, kBusy);
    buf = speech(20000, 1e9);
    process_in(buf, 0, 20000);
    for (float x : buf) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) <= 4.0f);
    tesk_mod_shutdown();
}

// Blocks of any size give the same output and leave the same state as one long block.
TEST(Invariance, BlockPartitionsWithEveryEventStageBusy) {
    const std::vector<float> in = speech(700);
    const std::vector<std::vector<int32_t>> cuts = {
        {700}, {300, 1, 99, 300}, std::vector<int32_t>(700, 1), {7, 250, 13, 64, 366}};
    std::vector<float> wantOut;
    std::vector<uint32_t> wantState;
    for (const auto& cut : cuts) {
        init_with(48000.0, 64, kBusy);
        tesk_mod_set_param(StaticLength, 10.0f);
        std::vector<float> buf = in;
        size_t at = 0;
        for (int32_t n : cut) process_in(buf, at, n), at += n;
        ASSERT_EQ(at, 700u);
        if (wantOut.empty()) {
            wantOut = buf, wantState = statics();
            EXPECT_TRUE(gStaticActive || gStaticFramesLeft == 0);
            continue;
        }
        EXPECT_TRUE(same_bits(buf, wantOut)) << cut.size() << " blocks";
        EXPECT_EQ(statics(), wantState) << cut.size() << " blocks";
    }
    tesk_mod_shutdown();
}

TEST(Invariance, LongRunAcrossEventsAndBlockSizes) {
    const std::vector<float> in = speech(96000);
    std::vector<float> ref;
    std::vector<uint32_t> refState;
    for (int32_t block : {96000, 1, 17, 4096}) {
        init_with(48000.0, 512, kBusy);
        std::vector<float> buf = in;
        for (int32_t at = 0; at < 96000; at += block)
            process_in(buf, static_cast<size_t>(at), std::min(block, 96000 - at));
        if (ref.empty()) {
            ref = buf, refState = statics();
            continue;
        }
        EXPECT_TRUE(same_bits(buf, ref)) << block;
        EXPECT_EQ(statics(), refState) << block;
    }
    tesk_mod_shutdown();
}

// Blocks of one to three frames take a path of their own, each frame straight through; the
// tests above cut runs into such blocks only with the parameters fixed.
struct Cut {
    std::vector<int32_t> blocks;
    const char* name;
};

// Runs `in` in the given blocks, calling change(frame) before each block.
template <class Change>
void run_cut(std::vector<float>& buf, const std::vector<int32_t>& blocks, Change change) {
    size_t at = 0;
    for (int32_t n : blocks) {
        change(at);
        process_in(buf, at, n), at += n;
    }
    ASSERT_EQ(2 * at, buf.size());
}

// A change between two short blocks takes effect on the next frame, and a change back does too
// (the block values of the last prepared set must not linger), for every parameter: each stage
// reads its values from the set, and the compare covers every value.
TEST(ShortBlocks, EveryParameterChangeLandsBetweenOneFrameBlocks) {
    std::vector<int32_t> ones = {300}, mixed = {300, 3, 3, 3, 3, 3, 3, 2, 2, 3, 3, 2};
    ones.insert(ones.end(), 300, 1);
    mixed.insert(mixed.end(), 90, 3);
    const Cut cuts[] = {{{300, 20, 10, 270}, "long"}, {ones, "ones"}, {mixed, "twos and threes"}};
    const std::vector<float> in = speech(600);
    for (int32_t i = 0; i < ParamCount; ++i) {
        const ParamRange& r = kParamRanges[i];
        const float busy = [&] {
            for (const BusySetting& b : kBusySettings)
                if (b.index == i) return b.value;
            return r.def;
        }();
        const float other = busy == r.max ? r.min : r.max;
        std::vector<float> want;
        std::vector<uint32_t> wantState;
        for (const Cut& cut : cuts) {
            init_with(48000.0, 64, kBusy);
            std::vector<float> buf = in;
            run_cut(buf, cut.blocks, [&](size_t at) {
                if (at == 320) tesk_mod_set_param(i, other);
                if (at == 330) tesk_mod_set_param(i, busy);
            });
            if (want.empty()) {
                want = buf, wantState = statics();
                continue;
            }
            EXPECT_TRUE(same_bits(buf, want)) << r.name << ", " << cut.name;
            EXPECT_EQ(statics(), wantState) << r.name << ", " << cut.name;
        }
    }
    // A new rate with the same parameters: the values formed for the old one must not stay.
    std::vector<std::vector<float>> outs;
    for (const std::vector<int32_t>& blocks : {std::vector<int32_t>(200, 1), {200}}) {
        init_with(48000.0, 64, kBusy);
        std::vector<float> buf = in;
        buf.resize(400);
        process_in(buf, 0, 200);
        init_with(44100.0, 64, kBusy);
        buf = in;
        buf.resize(400);
        run_cut(buf, blocks, [](size_t) {});
        outs.push_back(buf);
    }
    EXPECT_TRUE(same_bits(outs[0], outs[1]));
    tesk_mod_shutdown();
}

// A ring at rest, (v, v) in both lanes, steps to v again: one-frame blocks find it once and then
// add it without stepping. That must give the stepped bits, and must stop when the boom frequency
// changes under it: at 40 Hz a ring of 5000 steps of 2^-149 rests, at 150 Hz it moves on.
TEST(ShortBlocks, RestingPopRingAcrossOneFrameBlocks) {
    constexpr int32_t kFrames = 3000;
    const std::vector<float> in = speech(kFrames);
    std::vector<int32_t> ones(kFrames, 1);
    const Cut cuts[] = {{{2000, 4, 996}, "long"}, {ones, "ones"}};
    std::vector<float> want;
    std::vector<uint32_t> wantState;
    for (const Cut& cut : cuts) {
        init_with(48000.0, 512, {{PopAmount, 0.0f}, {PopBoomFreq, 40.0f}});
        gPopY1L = gPopY2L = gPopY1R = gPopY2R = float_of_steps(5000);
        std::vector<float> buf = in;
        run_cut(buf, cut.blocks, [&](size_t at) {
            if (at == 2000) {
                EXPECT_EQ(steps_of(gPopY1L), 5000) << cut.name;
                EXPECT_EQ(steps_of(gPopY2R), 5000) << cut.name;
                tesk_mod_set_param(PopBoomFreq, 150.0f);
            }
            if (at == 2004) tesk_mod_set_param(PopBoomFreq, 40.0f);
        });
        EXPECT_NE(steps_of(gPopY1L), 5000) << cut.name;
        if (want.empty()) {
            want = buf, wantState = statics();
            continue;
        }
        EXPECT_TRUE(same_bits(buf, want)) << cut.name;
        EXPECT_EQ(statics(), wantState) << cut.name;
    }
    tesk_mod_shutdown();
}

TEST(Invariance, MixZeroReturnsTheInputWhileEveryStageRuns) {
    const std::vector<float> in = speech(20000);
    init_with(48000.0, 512, kBusy);
    std::vector<float> wet = in;
    process_in(wet, 0, 20000);
    const std::vector<uint32_t> wetState = statics();
    init_with(48000.0, 512, kBusy);
    tesk_mod_set_param(Mix, 0.0f);
    std::vector<float> dry = in;
    process_in(dry, 0, 20000);
    EXPECT_EQ(dry, in); // by value: a negative zero may come back positive
    EXPECT_EQ(statics(), wetState);
    tesk_mod_shutdown();
}

TEST(Invariance, CutsKeepTheirPreviousInputEqualToTheLowPass) {
    init_with(48000.0, 512, {});
    std::vector<float> buf = speech(5000);
    for (int32_t at = 0, n = 1; at + n <= 5000; at += n, n = n * 2 + 1) {
        process_in(buf, static_cast<size_t>(at), n);
        ASSERT_EQ(gHpPrevInL, gLpStateL);
        ASSERT_EQ(gHpPrevInR, gLpStateR);
    }
    tesk_mod_shutdown();
}

TEST(NonFinite, NaNPoisonsBothChannelsUntilInit) {
    init_with(48000.0, 512, {});
    std::vector<float> buf = speech(4000);
    buf[2 * 1000] = std::nanf("");
    process_in(buf, 0, 4000);
    for (size_t k = 0; k < 2000; ++k) ASSERT_TRUE(std::isfinite(buf[k])) << k;
    for (size_t k = 2000; k < buf.size(); ++k) ASSERT_TRUE(std::isnan(buf[k])) << k;
    init_with(48000.0, 512, {});
    buf = speech(4000);
    process_in(buf, 0, 4000);
    for (float x : buf) ASSERT_TRUE(std::isfinite(x));
    tesk_mod_shutdown();
}

// Where two NaNs meet in a sum, x86 keeps the first operand's, and the compiler may put a sum's
// operands either way round in each copy of a step (the one-frame path, the passes). The shipped,
// optimised build is checked to give the same payloads however the run is cut; a sanitizer
// build compiles the copies otherwise, so there a NaN need only fall in the same place.
bool same_output(const std::vector<float>& a, const std::vector<float>& b) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (std::isnan(a[k]) != std::isnan(b[k]) ||
            (!std::isnan(a[k]) && std::bit_cast<uint32_t>(a[k]) != std::bit_cast<uint32_t>(b[k])))
            return false;
    return true;
#else
    return same_bits(a, b);
#endif
}

// A poisoned chain's NaNs carry payloads; they too must not depend on how the run is cut, also
// while a closed gate's gain decays through the subnormal range (the poisoned envelope keeps the
// gate shut).
TEST(NonFinite, NaNPayloadsDoNotDependOnBlockCuts) {
    std::vector<float> in = speech(6000);
    const uint32_t payloads[] = {0x7FC12345u, 0x7F812345u, 0xFFC00001u};
    for (int i = 0; i < 3; ++i) std::memcpy(&in[2 * (100 + i)], &payloads[i], 4);
    std::vector<std::vector<float>> outs;
    for (const std::vector<int32_t>& cut :
         {std::vector<int32_t>{6000}, std::vector<int32_t>(6000, 1), {37, 63, 64, 1, 2935, 2900}}) {
        init_with(48000.0, 512, kBusy);
        std::vector<float> buf = in;
        size_t at = 0;
        for (int32_t n : cut) process_in(buf, at, n), at += n;
        outs.push_back(buf);
    }
    EXPECT_TRUE(same_output(outs[0], outs[1]));
    EXPECT_TRUE(same_output(outs[0], outs[2]));
    EXPECT_LT(gGateGain, 1e-37f); // the gate did close
    tesk_mod_shutdown();
}

// With a hold period of 4 the held frame keeps its finite value until the next capture; only
// the dry path (times 1 - mix = 0) shows the bad sample on its own frame and channel.
TEST(NonFinite, HeldFramesReachTheNaNOnlyAtTheNextCapture) {
    init_with(48000.0, 512, {{SampleHold, 4.0f}});
    std::vector<float> buf = speech(400);
    buf[2 * 201] = std::numeric_limits<float>::infinity(); // frame 201; captures at 200, 204
    process_in(buf, 0, 400);
    for (size_t k = 0; k < 2 * 204; ++k) {
        if (k == 2 * 201) {
            EXPECT_TRUE(std::isnan(buf[k]));
        } else {
            ASSERT_TRUE(std::isfinite(buf[k])) << k;
        }
    }
    for (size_t k = 2 * 204; k < buf.size(); ++k) ASSERT_TRUE(std::isnan(buf[k])) << k;
    tesk_mod_shutdown();
}

TEST(Passes, DriverMatchesTheReferenceFormFrameByFrame) {
    struct Case {
        const char* name;
        std::vector<ParamValue> params;
        int32_t voiced;     // frames of voice, then exact silence
        bool poison = true; // a NaN at frame 25000
    };
    std::vector<ParamValue> busyOdd = kBusy;
    busyOdd.push_back({BitcrushBits, 9.5f}); // steps not a power of two: the divided form
    const Case cases[] = {
        {"defaults", {}, 30000},
        {"busy", kBusy, 30000},
        {"busy, 9.5 bits", busyOdd, 30000},
        {"silence", {{SelfNoise, 0.0f}}, 0},             // the gate parks its gain
        {"pause", {{SelfNoise, 0.0f}}, 8000},            // and after speech
        {"pause, chatter", {{GateChatter, 1.0f}}, 8000}, // flickers open and shut
        {"hold 3, static", {{SampleHold, 3.0f}, {StaticDensity, 40.0f}}, 30000},
        // one strike on the first check; the ring parks after about 20,000 frames and rests
        // after about 19,500, when the driver leaves it out of the frame loops
        {"one pop", {{PopAmount, 1.0f}, {PopRate, 0.05f}}, 30000},
        // the same in silence, without hum or crush, where the resting ring is what the delay
        // line holds
        {"one pop, silence",
         {{PopAmount, 1.0f},
          {PopRate, 0.05f},
          {SelfNoise, 0.0f},
          {HumAmount, 0.0f},
          {BitcrushBits, 16.0f}},
         0,
         false},
        // one dropout at the first check; the gain then rests just below 1
        {"one dropout",
         {{ConnectionAmount, 1.0f}, {ConnectionRate, 0.5f}, {ConnectionLength, 5.0f}},
         30000}};
    for (const Case& c : cases) {
        std::vector<float> in = speech(30000);
        std::fill(in.begin() + 2 * c.voiced, in.end(), 0.0f);
        if (c.poison) in[2 * 25000 + 1] = std::numeric_limits<float>::quiet_NaN(); // from here on
        std::vector<float> plain = in, driven = in;
        init_with(48000.0, 512, c.params);
        for (int32_t at = 0, n = 1; at < 30000; at += n, n = n % 700 + 61)
            reference_process(plain.data() + 2 * at, std::min(n, 30000 - at));
        const std::vector<uint32_t> plainState = statics();
        init_with(48000.0, 512, c.params);
        for (int32_t at = 0, n = 1; at < 30000; at += n, n = n % 700 + 61)
            process_in(driven, static_cast<size_t>(at), std::min(n, 30000 - at));
        EXPECT_TRUE(same_bits(plain, driven)) << c.name;
        EXPECT_EQ(statics(), plainState) << c.name;
    }
    tesk_mod_shutdown();
}

// The driver keeps the last resting ring it found, with the bits and the coefficient it found
// it for. A new boom frequency while the ring rests must set it ringing again, at whatever block
// size, as the reference form does. A struck ring rests a few hundred steps from zero, where most
// coefficients keep it at rest; at 8000 Hz, 652 steps rest at 40 Hz and move at 65 Hz.
TEST(Passes, ARestingRingFollowsANewBoomFrequency) {
    const auto run = [](auto&& process) {
        std::vector<float> buf(2 * 6000, 0.0f);
        init_with(8000.0, 512, {{PopBoomFreq, 40.0f}, {SelfNoise, 0.0f}, {HumAmount, 0.0f}});
        gPopY1L = gPopY2L = gPopY1R = gPopY2R = float_of_steps(652);
        gPopCheckCounter = 1000000;
        int32_t at = 0;
        for (; at < 2000; at += 100) process(buf.data() + 2 * at, 100);
        EXPECT_EQ(bits_of(gPopY1L), bits_of(float_of_steps(652))); // at rest
        tesk_mod_set_param(PopBoomFreq, 65.0f);
        for (int32_t n = 1; at < 6000; at += n, n = n % 97 + 1)
            process(buf.data() + 2 * at, std::min(n, 6000 - at));
        EXPECT_NE(bits_of(gPopY1L), bits_of(float_of_steps(652))); // rings again
        return std::make_pair(buf, statics());
    };
    const auto plain = run([](float* f, int32_t n) { reference_process(f, n); });
    const auto driven = run([](float* f, int32_t n) { tesk_mod_process(f, n); });
    EXPECT_TRUE(same_bits(plain.first, driven.first));
    EXPECT_EQ(plain.second, driven.second);
    tesk_mod_shutdown();
}

// A hold period that falls to 1 leaves the count of the longer one running: the frames until it
// runs out still hold, and only then does every frame capture. The driver's every-frame form
// must wait for that, whichever frame of the count the change lands on.
TEST(Passes, HoldFallingToOneWaitsForTheCountLeftOver) {
    const std::vector<float> in = speech(3000);
    for (const float from : {3.0f, 8.0f}) {
        for (const int32_t at : {600, 601, 602, 605}) {
            const auto run = [&](auto&& process) {
                std::vector<float> buf = in;
                init_with(48000.0, 512, {{SampleHold, from}});
                for (int32_t done = 0, n = 0; done < 3000; done += n) {
                    if (done == at) tesk_mod_set_param(SampleHold, 1.0f);
                    n = std::min(done < at ? at - done : 97, 3000 - done);
                    process(buf.data() + 2 * done, n);
                }
                return std::make_pair(buf, statics());
            };
            const auto plain = run([](float* f, int32_t n) { reference_process(f, n); });
            const auto driven = run([](float* f, int32_t n) { tesk_mod_process(f, n); });
            EXPECT_TRUE(same_bits(plain.first, driven.first)) << from << " at " << at;
            EXPECT_EQ(plain.second, driven.second) << from << " at " << at;
        }
    }
    tesk_mod_shutdown();
}

// Checksums of fixed long runs, written by quindle-make-golden from a build whose every worked
// figure matched. A mismatch means the output changed: find out why; never just regenerate.
TEST(Golden, OutputOfTheFixedRunsIsUnchanged) {
    std::map<std::string, std::string> want = read_golden(QUINDLE_GOLDEN_FILE);
    ASSERT_EQ(want.size(), kGoldenCases.size()) << "missing or damaged: " << QUINDLE_GOLDEN_FILE;
    for (const GoldenCase& c : kGoldenCases) {
        const uint64_t h = golden_run(c, tesk_mod_init, tesk_mod_set_param, tesk_mod_process);
        EXPECT_EQ(want[c.name], golden_hex(h)) << c.name;
    }
    tesk_mod_shutdown();
}

} // namespace
