// Each stage against its worked figures, through its own prepare and step.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "chain/parked.h"
#include "whitebox.h"

namespace {

// The states chain from the seed, and a draw is the low 24 bits of the new state over 2^24:
// 0xFB55E6B3 leaves 0x55E6B3 = 5629619, and 5629619 / 16777216 gives the first figure, 0.33555144.
TEST(Noise, FirstStatesAndDrawsFromTheSeed) {
    uint32_t x = 0xC001C0DEu;
    const uint32_t states[] = {0xFB55E6B3u, 0xB7F70B32u, 0x84BD6F3Au};
    for (uint32_t s : states) EXPECT_EQ(rng_next(x), s);
    // rng_next and the draws advance x in place, so the seed is put back before each form is
    // tried.
    x = 0xC001C0DEu;
    const float draws[] = {0.33555144f, 0.96501458f, 0.73997843f};
    for (float u : draws) EXPECT_FIG(rng_uniform(x), u);
    x = 0xC001C0DEu;
    float u1, u2;
    rng_uniform2(x, u1, u2); // the paired form is the same two draws
    EXPECT_EQ(u1, draws[0]);
    EXPECT_EQ(u2, draws[1]);
    // Two draws mean two advances, so the state must land on the second figure. A paired form that
    // advanced further would shift everything drawn after it.
    EXPECT_EQ(x, states[1]);
}

// A 24-bit integer over a power of two fits a float's significand without rounding, hence the
// exact comparison in double. The largest draw is 16777215 / 16777216, which keeps 1.0 out of
// reach.
TEST(Noise, DrawIsExactlyLow24BitsOver2To24) {
    for (uint32_t s : {1u, 0xFFFFFFFFu, 0x00FFFFFFu, 0x12345678u}) {
        // Two copies of the state, because the draw and the plain step each advance their own.
        uint32_t x = s, y = s;
        const float u = rng_uniform(x);
        EXPECT_EQ(static_cast<double>(u), (rng_next(y) & 0xFFFFFFu) / 16777216.0);
        EXPECT_LT(u, 1.0f);
    }
}

// The documented mapping of a host's seed, figures worked out apart from the code.
TEST(Noise, SeedsMapThroughSplitmix64) {
    EXPECT_EQ(noise_state_from_seed(0), 0xC001C0DEu); // 0 is the fixed sequence
    EXPECT_EQ(noise_state_from_seed(1), 0x1808712Du);
    EXPECT_EQ(noise_state_from_seed(2), 0x8BCF6310u);
    EXPECT_EQ(noise_state_from_seed(3), 0xC60A9B09u);
    EXPECT_EQ(noise_state_from_seed(UINT64_MAX), 0xFFBC5D57u);
}

// Two seeds give two different takes of the same events: the dropouts fall on other frames.
TEST(Noise, SeedsMoveTheDropouts) {
    std::vector<std::vector<int32_t>> dropped;
    for (uint64_t seed : {1u, 2u}) {
        ASSERT_EQ(tesk_mod_init(48000.0, 512), 1);
        tesk_mod_set_param(ConnectionAmount, 0.3f);
        tesk_mod_set_param(ConnectionRate, 10.0f);
        // Set after tesk_mod_init, so that whatever state the init leaves is replaced before the
        // first frame draws from it.
        gRngState = noise_state_from_seed(seed);
        std::vector<int32_t> frames;
        float f[2] = {0.1f, 0.1f};
        for (int32_t i = 0; i < 96000; ++i) {
            // One frame per call, so that gConnActive can be read after every frame and i is the
            // exact frame of the dropout. The run covers 96000 frames, 2 seconds.
            tesk_mod_process(f, 1);
            if (gConnActive) frames.push_back(i);
        }
        // One empty list beside a filled one would also satisfy the inequality below without
        // showing that the dropouts moved, so each take must contain some.
        EXPECT_FALSE(frames.empty());
        dropped.push_back(frames);
    }
    EXPECT_NE(dropped[0], dropped[1]);
    tesk_mod_shutdown();
}

TEST(Drive, Figures) {
    struct Case {
        float drive, hardness, x, out;
    };
    const Case cases[] = {
        {1.6f, 0.45f, 0.25f, 0.4f},    {1.6f, 0.45f, 0.5f, 0.74825f},
        {1.6f, 0.45f, 1.0f, 1.18825f}, {1.6f, 0.45f, -1.0f, -1.18825f},
        {3.0f, 0.0f, 7.0f, 21.0f},     {4.0f, 1.0f, 0.5f, 0.3f},
        {4.0f, 1.0f, -0.05f, -0.2f},   {0.0f, 0.7f, 123.0f, 0.0f},
    };
    for (const Case& c : cases) {
        Snapshot p = default_snapshot();
        p.p[InputDrive] = c.drive;
        p.p[ClipHardness] = c.hardness;
        const DriveBlock k = drive_prepare(p);
        EXPECT_FIG(drive_of(k, Pair{c.x, c.x})[0], c.out)
            << c.drive << " " << c.hardness << " " << c.x;
    }
    Snapshot p = default_snapshot();
    EXPECT_FIG(drive_prepare(p).t, 0.685f);
    p.p[ClipHardness] = 1.0f;
    EXPECT_EQ(drive_prepare(p).t, 0.3f); // 1 - 0.7 is the float nearest 0.3
    p.p[ClipHardness] = 0.0f;
    // With hardness 0 the excess over the threshold of 1 is kept whole, so a driven value of about
    // 4 must come back exactly and not merely within a tolerance.
    EXPECT_EQ(drive_of(drive_prepare(p), Pair{2.5f, 2.5f})[0], 1.6f * 2.5f);
}

// The pole radius is 1 - b = 0.9588 and a2 is minus its square. From an impulse the resonator
// gives b = 0.0412, then a1 * 0.0412 = 0.077864, then a1 * 0.077864 + a2 * 0.0412 = 0.10928, and
// so on.
TEST(Honk, CoefficientsAndImpulseResponseAtDefaults) {
    const HonkBlock k = honk_prepare(default_snapshot(), rate_of(48000.0f));
    EXPECT_FIG(1.0f - k.b, 0.9588f);
    EXPECT_FIG(k.b, 0.0412f);
    EXPECT_FIG(k.a1, 1.8899022f);
    EXPECT_FIG(k.a2, -0.9192973f);
    HonkState s{};
    const double y[] = {0.0412000, 0.077864, 0.10928, 0.13495, 0.15458, 0.16808};
    for (int n = 0; n < 6; ++n) {
        // A single 1 followed by zeros, so the resonator's state is its impulse response from the
        // first frame on.
        float l = n == 0 ? 1.0f : 0.0f, r = l;
        pair_step(STEP_OF(honk_step), l, r, k, s);
        EXPECT_NEAR(s.y1[0], y[n], 1e-5) << n;
        EXPECT_EQ(l, r);
        // At these settings the output is half the input plus 0.175 of the resonator: 0.5 + 0.175
        // * 0.0412 = 0.50721 on the first frame, and the resonator's share alone after it.
        EXPECT_NEAR(l, (n == 0 ? 0.5 : 0.0) + 0.35 * 0.5 * y[n], 1e-5) << n;
    }
}

TEST(Honk, AmountAndGuards) {
    Snapshot p = default_snapshot();
    p.p[HonkAmount] = 0.0f;
    HonkState s{};
    const HonkBlock dry = honk_prepare(p, rate_of(48000.0f));
    // Exact equality, since amount 0 must leave the input untouched rather than nearly so. The
    // state s carries over the three inputs.
    for (float x : {0.3f, -0.7f, 1.5f}) {
        float l = x, r = -x;
        pair_step(STEP_OF(honk_step), l, r, dry, s);
        EXPECT_EQ(l, x);
        EXPECT_EQ(r, -x);
    }
    EXPECT_NE(s.y1[0], 0.0f); // the resonator keeps following the input
    p.p[HonkResonance] = 1.0f;
    // At full resonance the radius stops at 0.998. It has to stay under 1 for the ring to die
    // away.
    EXPECT_EQ(1.0f - honk_prepare(p, rate_of(48000.0f)).b, 0.99799997f);
    // At 8000 Hz a frequency of 5000 is taken as 3920.
    p.p[HonkFrequency] = 5000.0f;
    Snapshot q = p;
    q.p[HonkFrequency] = 3920.0f;
    // The limit is 0.49 * 8000 = 3920, which rate_of stores beside the rate. Both snapshots share
    // the resonance, so equal a1 means equal effective frequency.
    EXPECT_EQ(honk_prepare(p, rate_of(8000.0f)).a1, honk_prepare(q, rate_of(8000.0f)).a1);
}

// The low-pass runs first: lp starts at 1 - aLp = 0.513223. The high-pass then forms aHp * (last
// output + lp - last lp), so the first frame gives 0.976713 * 0.513223 = 0.501271 and the second
// 0.976713 * (0.501271 + 0.763048 - 0.513223) = 0.733606. The output peaks on the fifth frame and
// then sinks, as the high-pass removes the constant level.
TEST(Cuts, StepResponseAtDefaults) {
    const CutsBlock k = cuts_prepare(default_snapshot(), rate_of(48000.0f));
    EXPECT_NEAR(k.aLp, 0.486777, 1e-6);
    EXPECT_NEAR(k.aHp, 0.976713, 1e-6);
    CutsState s{};
    const double lp[] = {0.513223, 0.763048, 0.884657, 0.943854, 0.972669};
    const double out[] = {0.501271, 0.733606, 0.835301, 0.873667, 0.881467, 0.874641, 0.860943};
    for (int n = 0; n < 7; ++n) {
        float l = 1.0f, r = 1.0f;
        pair_step(STEP_OF(cuts_step), l, r, k, s);
        // There are five low-pass figures for seven output figures, so the index has to be held
        // back here.
        if (n < 5) {
            EXPECT_NEAR(s.lp[0], lp[n], 1e-6) << n;
        }
        EXPECT_NEAR(l, out[n], 1e-6) << n;
        // The high-pass works on differences of the low-pass output, so prev must be left at the
        // current value for the next frame.
        EXPECT_EQ(s.prev[0], s.lp[0]);
    }
}

TEST(Cuts, GuardAndSilence) {
    Snapshot p = default_snapshot();
    p.p[HighCutoff] = 16000.0f;
    // At the limit the frequency is 0.49 of the rate, so the coefficient is exp(-2 pi * 0.49) =
    // 0.0460, whatever the rate.
    EXPECT_NEAR(cuts_prepare(p, rate_of(22050.0f)).aLp, 0.0460162, 1e-7); // taken as 10804.5 Hz
    CutsState s{};
    const CutsBlock k = cuts_prepare(default_snapshot(), rate_of(48000.0f));
    for (int n = 0; n < 10; ++n) {
        float l = 0.0f, r = 0.0f;
        pair_step(STEP_OF(cuts_step), l, r, k, s);
        // Compared as bits because -0.0f equals 0.0f as a float; silence must stay +0.
        EXPECT_EQ(bits_of(l), 0u);
    }
}

TEST(Hum, FirstFramesAndWrap) {
    const HumBlock k = hum_prepare(default_snapshot(), rate_of(48000.0f));
    // 60 / 48000 = 0.00125, held as the nearest float, which lies slightly below it.
    EXPECT_EQ(k.inc, 0.0012499999720603228f);
    HumState phase{0.0f};
    const double hum[] = {0.000320435, 0.000640826, 0.000961129, 0.0012813};
    for (int n = 0; n < 4; ++n) {
        const float h = hum_next(k, phase);
        EXPECT_NEAR(h, hum[n], 2e-8) << n;
        float l = 0.25f, r = -0.5f;
        pair_step(STEP_OF(hum_step), l, r, h); // the same value on both channels
        EXPECT_EQ(l, 0.25f + h);
        EXPECT_EQ(r, -0.5f + h);
    }
    // The loop above took frames 1 to 4, so counting resumes at 5. At 0.00125 per frame a cycle
    // lasts 800 frames, and the phase must stay under 1 through frame 799.
    for (int n = 5; n < 800; ++n) {
        hum_next(k, phase);
        ASSERT_LT(phase.phase, 1.0f) << n;
        // The phase should be close to n * inc; the 1% of slack absorbs the rounding of the
        // repeated additions but not a wrap.
        ASSERT_GT(phase.phase, 0.99f * (n * k.inc)) << "no early wrap, frame " << n;
    }
    hum_next(k, phase); // frame 800
    // The 800 rounded additions sum to slightly more than 1. The wrap keeps that remainder instead
    // of restarting at 0, so the hum does not lose it.
    EXPECT_NEAR(phase.phase, 1.0967e-05, 1e-8);
}

TEST(Hum, AmountZeroStillAdvances) {
    Snapshot p = default_snapshot();
    p.p[HumAmount] = 0.0f;
    const HumBlock k = hum_prepare(p, rate_of(48000.0f));
    HumState phase{0.0f};
    float l = 0.3f, r = 0.4f;
    pair_step(STEP_OF(hum_step), l, r, hum_next(k, phase));
    EXPECT_EQ(l, 0.3f);
    EXPECT_EQ(r, 0.4f);
    // The phase moves one increment even when nothing is heard, so raising the amount later does
    // not restart the cycle.
    EXPECT_EQ(phase.phase, k.inc);
}

TEST(Agc, SilenceGivesTheCeilingGainBlended) {
    Snapshot p = default_snapshot();
    p.p[SelfNoise] = 0.0f;
    const AgcBlock k = agc_prepare(p, rate_of(48000.0f));
    AgcState env{0.0f};
    float l = 0.0f, r = 0.0f;
    uint32_t rng = 0xC001C0DEu;
    pair_step(agc_frame, l, r, k, env, rng);
    EXPECT_EQ(env.env, 0.0f);
    EXPECT_EQ(rng, 0xB7F70B32u); // both draws taken although the noise is off
    // Silence cannot show a gain, so a second frame carries a small signal. One attack step from 0
    // barely lifts the envelope, which leaves the gain at its ceiling of 4.0.
    l = 0.1f, r = -0.1f;
    env.env = 0.0f;
    pair_step(agc_frame, l, r, k, env, rng);
    EXPECT_FIG(l / 0.1f, 2.35f); // 4.0 * 0.45 + 0.55
}

// The attack time is 4800 frames, so attack = exp(-1 / 4800) = 0.9997917, and under a constant
// level of 1 the envelope after n frames is 1 - attack^n. The gain leaves its ceiling on frame
// 184, with the envelope near 0.0376, and reaches 1 on frame 1712, with the envelope near 0.300.
TEST(Agc, AttackAtDefaults) {
    Snapshot p = default_snapshot();
    p.p[SelfNoise] = 0.0f;
    p.p[AgcAmount] = 1.0f; // the output is the gain itself times the input
    const AgcBlock k = agc_prepare(p, rate_of(48000.0f));
    EXPECT_NEAR(k.attack, 0.9997917, 1e-7);
    AgcState env{0.0f};
    uint32_t rng = 1;
    // Frames count from 1, so 0 can stand for "not seen yet" and the first crossing alone is
    // recorded.
    int firstBelow4 = 0, firstAtMost1 = 0;
    for (int n = 1; n <= 2000; ++n) {
        float l = 0.5f, r = 0.5f;
        pair_step(agc_frame, l, r, k, env, rng);
        const float gain = l / 0.5f;
        if (n == 1) {
            // Two channels at 0.5 give a level of 1.0, so the first step from 0 is exactly the
            // share the attack lets in.
            EXPECT_NEAR(env.env, 1.0 - k.attack, 1e-9);
        }
        if (!firstBelow4 && gain < 4.0f) firstBelow4 = n;
        if (!firstAtMost1 && gain <= 1.0f) firstAtMost1 = n;
    }
    EXPECT_EQ(firstBelow4, 184);
    EXPECT_EQ(firstAtMost1, 1712);
}

TEST(Agc, ReleaseIsSlowerThanAttack) {
    const AgcBlock k = agc_prepare(default_snapshot(), rate_of(48000.0f));
    // Time constants 0.25 / speed and 3.0 / speed seconds, formed the same way.
    EXPECT_EQ(k.release, std::exp(-1.0f / ((48000.0f / 2.5f) * 3.0f)));
    AgcState env{1.0f};
    uint32_t rng = 1;
    float l = 0.0f, r = 0.0f;
    pair_step(agc_frame, l, r, k, env, rng);
    // With silent input the envelope just shrinks by the release factor, and starting from 1.0
    // shows that factor directly.
    EXPECT_EQ(env.env, 1.0f * k.release);
    // A coefficient nearer 1 moves more slowly: release spans 48000 / 2.5 * 3 = 57600 frames
    // against 4800 for attack.
    EXPECT_GT(k.release, k.attack);
}

TEST(Agc, AmountZeroAndNoiseRange) {
    Snapshot p = default_snapshot();
    p.p[AgcAmount] = 0.0f;
    p.p[SelfNoise] = 1.0f;
    const AgcBlock k = agc_prepare(p, rate_of(48000.0f));
    AgcState env{0.0f};
    uint32_t rng = 0xC001C0DEu;
    for (int n = 0; n < 5000; ++n) {
        float l = 0.0f, r = 0.0f;
        // Kept so that the frame's two draws can be repeated from the same state: the first goes
        // to the left channel, the second to the right.
        const uint32_t before = rng;
        pair_step(agc_frame, l, r, k, env, rng);
        uint32_t x = before;
        float u1, u2;
        rng_uniform2(x, u1, u2);
        // The expected value uses this exact order of operations; regrouping them could change the
        // last bit and break the exact comparison.
        ASSERT_EQ(l, (((u1 + u1) - 1.0f) * 1.0f) * 0.05f);
        ASSERT_EQ(r, (((u2 + u2) - 1.0f) * 1.0f) * 0.05f);
        // Draws lie in [0, 1), so 2u - 1 lies in [-1, 1): -0.05 can occur, +0.05 cannot.
        ASSERT_TRUE(l >= -0.05f && l < 0.05f);
    }
}

// Drives a check stage with amount 1 so every check fires.
TEST(Dropouts, GainFallsAndRisesByTheFactor) {
    Snapshot p = default_snapshot();
    p.p[ConnectionAmount] = 1.0f;
    p.p[ConnectionLength] = 5.0f; // 240 frames
    DropoutsBlock k = dropouts_prepare(p, rate_of(48000.0f));
    // 5 ms at 48 frames per millisecond.
    EXPECT_EQ(k.length, 240);
    k.interval = 1000000; // one dropout only
    // The third field counts down to the next check. At 0 a check falls due on the very first
    // frame, and with amount 1 it starts a dropout.
    DropoutsState s{false, 0, 0, 1.0f};
    uint32_t rng = 0xC001C0DEu;
    std::vector<float> g;
    for (int n = 0; n < 240 + 400; ++n) {
        float l = 1.0f, r = 1.0f;
        pair_step(dropouts_frame, l, r, k, s, rng);
        g.push_back(l);
        if (n == 0) {
            EXPECT_TRUE(s.active);
        }
    }
    // The gain is multiplied by 0.92 per frame, beginning with the frame that starts the dropout:
    // 0.92, then 0.92^2 = 0.8464, down to 0.92^10 = 0.434 at index 9.
    EXPECT_FIG(g[0], 0.92f);
    EXPECT_FIG(g[1], 0.8464f);
    EXPECT_FIG(g[2], 0.778688f);
    EXPECT_NEAR(g[9], 0.434, 1e-3);
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.framesLeft, 0);
    // From near zero back toward one.
    EXPECT_NEAR(g[240], 0.08, 1e-6);
    // The rise closes 8% of the remaining gap per frame, so k frames after the dropout the gain is
    // about 1 - 0.92^k: 0.1536 for k = 2 and 0.98453 for k = 50.
    EXPECT_NEAR(g[241], 0.1536, 1e-6);
    EXPECT_NEAR(g[242], 0.221312, 1e-6);
    EXPECT_NEAR(g[249], 0.5656, 1e-4);
    EXPECT_NEAR(g[289], 0.98453, 1e-5);
    // These bits are 1 - 6 * 2^-24. The next rise would be 0.08 * 6 = 0.48 of a unit in the last
    // place, under one half, so it rounds away and the gain stays here.
    EXPECT_EQ(bits_of(g.back()), 0x3F7FFFFAu); // the rise stalls just below 1
    EXPECT_EQ(bits_of(s.env), 0x3F7FFFFAu);
}

TEST(Dropouts, NoDropoutLeavesTheSignalBitExact) {
    DropoutsBlock k = dropouts_prepare(default_snapshot(), rate_of(48000.0f));
    k.amount = 0.0f;
    DropoutsState s{false, 0, 0, 1.0f};
    uint32_t rng = 0xC001C0DEu;
    // Long enough for checks to fall due, which must start nothing at amount 0. The gain then
    // stays exactly 1.0 and the samples keep their bits.
    for (int n = 0; n < 50000; ++n) {
        float l = 0.123f, r = -0.456f;
        pair_step(dropouts_frame, l, r, k, s, rng);
        ASSERT_EQ(l, 0.123f);
        ASSERT_EQ(r, -0.456f);
    }
    EXPECT_EQ(s.env, 1.0f);
}

TEST(Dropouts, OneFrameDropout) {
    DropoutsBlock k = dropouts_prepare(default_snapshot(), rate_of(48000.0f));
    k.amount = 1.0f;
    k.length = 1;
    DropoutsState s{false, 0, 0, 1.0f};
    uint32_t rng = 0xC001C0DEu;
    float l = 1.0f, r = 1.0f;
    pair_step(dropouts_frame, l, r, k, s, rng);
    EXPECT_FIG(l, 0.92f);
    // The frame that starts a dropout already counts toward its length, so a length of 1 begins
    // and ends inside a single call while still lowering the gain once.
    EXPECT_FALSE(s.active);
}

TEST(Pops, ResonatorFiguresAtDefaults) {
    const PopsBlock k = pops_prepare(default_snapshot(), rate_of(48000.0f));
    EXPECT_FIG(k.strike[0], 0.0085083777f);
    EXPECT_FIG(k.c, 1.989928f);
    EXPECT_EQ(k.interval, 60000);
    // A copy that strikes on the first frame and then not again within the run, so the figures
    // show one undisturbed ring.
    PopsBlock strike = k;
    strike.amount = 1.0f;
    strike.interval = 1000000;
    PopsState s{0, {}, {}};
    uint32_t rng = 1;
    // The second value is c times the first, 1.989928 * 0.0085083777 = 0.016931, since the older
    // state is still zero. The right channel is struck at 0.85 of the left and follows the same
    // recurrence.
    const float yl[] = {0.0085083777f, 0.016931059f, 0.025268082f, 0.033519492f};
    const float yr[] = {0.0072321212f, 0.014391401f, 0.021477873f, 0.028491575f};
    float peak = 0.0f;
    int peakFrame = 0;
    for (int n = 1; n <= 400; ++n) {
        float l = 0.0f, r = 0.0f;
        pair_step(pops_frame, l, r, strike, s, rng);
        if (n <= 4) {
            EXPECT_FIG(s.y1[0], yl[n - 1]);
            EXPECT_FIG(s.y1[1], yr[n - 1]);
            EXPECT_EQ(l, 0.9f * s.y1[0]);
        }
        // The strict comparison keeps the earliest frame of the peak.
        if (s.y1[0] > peak) peak = s.y1[0], peakFrame = n;
    }
    EXPECT_FIG(peak, 0.46975663f);
    EXPECT_EQ(peakFrame, 122);
}

TEST(Pops, LowFrequencyGuard) {
    Snapshot p = default_snapshot(), q = default_snapshot();
    p.p[PopBoomFreq] = 3.0f; // bypassing the parameter range
    q.p[PopBoomFreq] = 20.0f;
    EXPECT_EQ(pops_prepare(p, rate_of(48000.0f)).c, pops_prepare(q, rate_of(48000.0f)).c);
    EXPECT_EQ(pops_prepare(p, rate_of(48000.0f)).strike[0],
              pops_prepare(q, rate_of(48000.0f)).strike[0]);
}

// The jitter stage over a line of its own.
struct Line {
    std::vector<float> buf;
    // Points into buf, so buf must not be resized afterwards, and a copied Line would still point
    // at the storage of the one it was copied from.
    JitterLine line;
    // Frames are interleaved, two floats each, and start at zero, so a frame not yet written reads
    // as silence.
    explicit Line(int32_t cap) : buf(2 * static_cast<size_t>(cap)) {
        line = {buf.data(), cap, static_cast<float>(cap)};
    }
};

TEST(Jitter, HoldRepeatsEveryPthFrameAcrossAnyCut) {
    Snapshot p = default_snapshot();
    p.p[ClockJitter] = 0.0f;
    p.p[SampleHold] = 4.0f;
    const JitterBlock k = jitter_prepare(p, rate_of(48000.0f));
    EXPECT_EQ(k.period, 4);
    Line ln(6304);
    JitterState s{0, 1.0f, 0, {}, 0};
    uint32_t rng = 0xC001C0DEu;
    for (int n = 0; n < 40; ++n) {
        float l = static_cast<float>(n), r = -static_cast<float>(n);
        pair_step(jitter_frame, l, r, k, s, ln.line, rng);
        // With a period of 4, frame 0 is heard for frames 0 to 3 and frame 4 for frames 4 to 7;
        // frame 6 gives 6 - 6 % 4 = 4.
        EXPECT_EQ(l, static_cast<float>(n - n % 4)) << n;
        EXPECT_EQ(r, -static_cast<float>(n - n % 4)) << n;
        EXPECT_EQ(s.delay, 1.0f);
    }
}

TEST(Jitter, HoldPeriodRounding) {
    struct Case {
        float hold;
        int32_t period;
    };
    // Halves round away from zero: 2.5 becomes 3, where rounding to even would give 2, and 2.49
    // still gives 2.
    for (Case c : {Case{1.5f, 2}, Case{2.49f, 2}, Case{2.5f, 3}, Case{8.0f, 8}, Case{1.0f, 1}}) {
        Snapshot p = default_snapshot();
        p.p[SampleHold] = c.hold;
        EXPECT_EQ(jitter_prepare(p, rate_of(48000.0f)).period, c.period) << c.hold;
    }
}

TEST(Jitter, DelayOneAtWriteZeroReadsTheLastFrameOfTheLine) {
    Snapshot p = default_snapshot();
    p.p[ClockJitter] = 1.0f;
    const JitterBlock k = jitter_prepare(p, rate_of(48000.0f));
    Line ln(100);
    // Frame 99 sits at floats 198 and 199. Reading one frame behind write index 0 gives 0 - 1 +
    // 100 = 99.
    ln.buf[2 * 99] = 0.75f, ln.buf[2 * 99 + 1] = -0.25f;
    JitterState s{0, 1.0f, 100, {}, 0}; // no delay draw due
    uint32_t rng = 1;
    float l = 0.5f, r = 0.5f;
    pair_step(jitter_frame, l, r, k, s, ln.line, rng);
    EXPECT_EQ(l, 0.75f);
    EXPECT_EQ(r, -0.25f);
    EXPECT_EQ(s.write, 1);
    EXPECT_EQ(ln.buf[0], 0.5f); // the frame was written first
}

// A delay just above the write index rounds pos + cap up to cap: frame 0 is read, never past
// the end of the line (AddressSanitizer guards the vector's end).
TEST(Jitter, ReadPositionRoundingToCapWrapsToFrameZero) {
    Snapshot p = default_snapshot();
    p.p[ClockJitter] = 1.0f;
    const JitterBlock k = jitter_prepare(p, rate_of(48000.0f));
    Line ln(6304);
    ln.buf[0] = 0.125f, ln.buf[1] = -0.375f;
    // Write index 5 leaves frame 0 alone, so its marker values survive until the read.
    JitterState s{5, 5.0001f, 100, {}, 0};
    // Checks the premise itself: the exact sum is 6303.9999, but floats of this size are about
    // 0.0005 apart, so it rounds to 6304. Without that rounding the test would not reach the wrap.
    ASSERT_EQ(5.0f - 5.0001f + 6304.0f, 6304.0f);
    uint32_t rng = 1;
    float l = 1.0f, r = 1.0f;
    pair_step(jitter_frame, l, r, k, s, ln.line, rng);
    EXPECT_EQ(l, 0.125f);
    EXPECT_EQ(r, -0.375f);
}

TEST(Jitter, DrawsOnExpiryWithTheDefaults) {
    const JitterBlock k = jitter_prepare(default_snapshot(), rate_of(48000.0f));
    Line ln(6304);
    JitterState s{0, 1.0f, 0, {}, 0};
    // The first frame after init: draws 1, 2, 3, 5 and 6 come before the jitter's two.
    uint32_t rng = 0xC001C0DEu;
    for (int i = 0; i < 5; ++i) rng_next(rng);
    float l = 0, r = 0;
    pair_step(jitter_frame, l, r, k, s, ln.line, rng);
    EXPECT_EQ(s.drawCounter, 18);
    EXPECT_FIG(s.delay, 84.572014f);
    // The next draw comes exactly 18 frames later.
    for (int n = 1; n < 18; ++n) {
        // The generator's state shows whether a draw took place, even one whose value went unused.
        const uint32_t before = rng;
        pair_step(jitter_frame, l, r, k, s, ln.line, rng);
        ASSERT_EQ(rng, before) << n;
    }
    const uint32_t before = rng;
    pair_step(jitter_frame, l, r, k, s, ln.line, rng);
    EXPECT_NE(rng, before);
    EXPECT_GE(s.drawCounter, 4);
    EXPECT_LE(s.drawCounter, 43);
}

// A sample is rounded to a multiple of 1 / 2^bits, halves away from zero. At 9 bits 0.3 * 512 =
// 153.6 rounds to 154, and 154 / 512 = 0.30078125. At 0.5 bits the result matches that of 1 bit:
// 0.25 * 2 = 0.5 rounds to 1, giving 0.5.
TEST(Bitcrush, Figures) {
    struct Case {
        float bits, in, out;
    };
    const Case cases[] = {
        {9.0f, 0.3f, 0.30078125f},
        {9.0f, -0.3f, -0.30078125f},
        {9.0f, 0.5f / 512, 1.0f / 512},
        {9.0f, -0.5f / 512, -1.0f / 512},
        {1.0f, 1.3f, 1.5f},
        {1.0f, 0.25f, 0.5f},
        {1.0f, -0.25f, -0.5f},
        {1.0f, 0.2f, 0.0f},
        {0.5f, 0.25f, 0.5f},
    };
    for (const Case& c : cases) {
        Snapshot p = default_snapshot();
        p.p[BitcrushBits] = c.bits;
        const BitcrushBlock k = bitcrush_prepare(p);
        float l = c.in, r = -c.in;
        pair_step(STEP_OF(bitcrush_step), l, r, k);
        EXPECT_EQ(l, c.out) << c.bits << " " << c.in;
        EXPECT_EQ(r, -c.out) << c.bits << " " << c.in;
    }
    // From 15.9 bits up the stage is bypassed, so even -1e-30, which rounding would turn into
    // zero, comes through unchanged.
    for (float bits : {15.9f, 16.0f}) {
        Snapshot p = default_snapshot();
        p.p[BitcrushBits] = bits;
        float l = 0.123456789f, r = -1e-30f;
        pair_step(STEP_OF(bitcrush_step), l, r, bitcrush_prepare(p));
        EXPECT_EQ(l, 0.123456789f);
        EXPECT_EQ(r, -1e-30f);
    }
    Snapshot p = default_snapshot();
    // Just under the bypass point the stage still works, with 2^15.89 = about 60725 steps.
    p.p[BitcrushBits] = 15.89f;
    const BitcrushBlock k = bitcrush_prepare(p);
    EXPECT_TRUE(k.on);
    EXPECT_NEAR(k.steps, 60724.9, 0.1);
    float l = 0.123456789f, r = 0.0f;
    pair_step(STEP_OF(bitcrush_step), l, r, k);
    EXPECT_NE(l, 0.123456789f);
    EXPECT_NEAR(l, 0.123456789f, 1.0 / 60724.9);
}

TEST(Gate, OpensAfterTheEnvelopeRisesThenClosesInSilence) {
    Snapshot p = default_snapshot();
    p.p[GateChatter] = 0.0f;
    const GateBlock k = gate_prepare(p);
    EXPECT_EQ(k.rate, 0.15f);
    GateState s{0.0f, 1.0f};
    uint32_t rng = 0xC001C0DEu;
    // The envelope moves a tenth of the way to the level per frame; two channels at 0.5 make a
    // level of 1, giving 0.1, then 0.1 + 0.9 * 0.1 = 0.19.
    const float env[] = {0.1f, 0.19f, 0.271f, 0.3439f};
    // On the first frame the envelope of 0.1 is still under the threshold of 0.12, so the gain
    // falls to 0.85 and the output is 0.425. On the second, 0.19 opens the gate: 0.85 + 0.15 *
    // 0.15 = 0.8725, and half of that is 0.43625.
    const float out[] = {0.425f, 0.43625f, 0.44581249f};
    for (int n = 0; n < 200; ++n) {
        float l = 0.5f, r = 0.5f;
        pair_step(gate_frame, l, r, k, s, rng);
        if (n < 4) {
            EXPECT_FIG(s.env, env[n]);
        }
        if (n < 3) {
            EXPECT_FIG(l, out[n]);
        }
        if (n == 0) {
            EXPECT_FIG(s.gain, 0.85f);
        }
    }
    // Starting from exactly 1 makes the envelope 0.9^n in silence: 0.9^20 = 0.1216 is still above
    // 0.12 and 0.9^21 = 0.1094 is below, so the gate begins to close on frame 21.
    s.env = 1.0f;
    for (int n = 1; n <= 30; ++n) {
        const float gainBefore = s.gain;
        float l = 0.0f, r = 0.0f;
        pair_step(gate_frame, l, r, k, s, rng);
        if (n < 21) {
            ASSERT_GT(s.env, 0.12f) << n;
        }
        if (n == 21) {
            EXPECT_LE(s.env, 0.12f);
            EXPECT_NEAR(s.env, 0.109, 1e-3);
        }
        if (n >= 21) {
            EXPECT_FIG(s.gain, gainBefore * 0.85f);
        }
    }
}

TEST(Gate, ThresholdFloorAndChatterRange) {
    Snapshot p = default_snapshot();
    p.p[GateThreshold] = 0.0f;
    p.p[GateChatter] = 1.0f;
    const GateBlock k = gate_prepare(p);
    EXPECT_EQ(k.rate, 0.65f);
    GateState s{0.0f, 0.0f};
    uint32_t rng = 7;
    // Threshold floor 0.0001: an envelope just above opens the gate.
    float l = 0.0011f, r = 0.0f; // env becomes 0.00011
    pair_step(gate_frame, l, r, k, s, rng);
    // Opening moves the gain by the rate times its distance to 1, so from 0 a single frame yields
    // the rate itself, 0.65.
    EXPECT_EQ(s.gain, 0.65f);
}

// At the defaults the dry pair of 0.9 has no effect. The mean 0.125 is kept and the half
// difference 0.375 narrows to 0.375 * 0.45 = 0.16875, giving 0.29375 and -0.04375.
TEST(Mix, Figures) {
    Snapshot p = default_snapshot();
    float l = 0.5f, r = -0.25f;
    pair_step(STEP_OF(mix_step), l, r, mix_prepare(p), Pair{0.9f, 0.9f});
    EXPECT_FIG(l, 0.29375f);
    EXPECT_FIG(r, -0.043749996f);
    p.p[Mix] = 0.5f;
    p.p[OutputGain] = 2.0f;
    l = 0.5f, r = -0.25f;
    pair_step(STEP_OF(mix_step), l, r, mix_prepare(p), Pair{0.1f, -0.3f});
    // The narrowed left value 0.29375 is mixed half and half with the dry 0.1 and then doubled:
    // (0.146875 + 0.05) * 2 = 0.39375.
    EXPECT_FIG(l, 0.39374998f);
    EXPECT_FIG(r, -0.34375f);
    p.p[MonoCollapse] = 1.0f;
    p.p[Mix] = 1.0f;
    l = 0.7f, r = -0.1f;
    pair_step(STEP_OF(mix_step), l, r, mix_prepare(p), Pair{0.0f, 0.0f});
    EXPECT_EQ(l, r);
    p.p[OutputGain] = 0.0f;
    l = 0.7f, r = -0.1f;
    pair_step(STEP_OF(mix_step), l, r, mix_prepare(p), Pair{0.3f, 0.3f});
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
}

} // namespace

namespace {

// The dead ring on integer steps against the float formula, over the long tail of one strike
// at several rates and boom frequencies, with the chain's own choice of form on each frame.
TEST(Pops, ParkedRingOnStepsMatchesTheFloatFormula) {
    for (float rate : {48000.0f, 8000.0f, 192000.0f}) {
        for (float freq : {40.0f, 65.0f, 150.0f}) {
            Snapshot p = default_snapshot();
            p.p[PopBoomFreq] = freq;
            const PopsBlock k = pops_prepare(p, rate_of(rate));
            // Two states from one start: ref is stepped by the float formula throughout, while s
            // changes form as the chain would.
            PopsState s{0, {}, {}}, ref{0, {}, {}};
            int parked = 0;
            for (int n = 0; n < 60000; ++n) {
                const bool struck = n == 0;
                const Pair want = pops_ring(k, ref, struck);
                // Decided from the state before the step. A strike adds new energy, so a struck
                // frame goes through the float form even if the ring is parked.
                const bool onSteps = !struck && pops_ring_parked(s);
                parked += onSteps;
                const Pair got = onSteps ? pops_ring_on_steps(k, s) : pops_ring(k, s, struck);
                ASSERT_EQ(pair_bits(got), pair_bits(want))
                    << rate << " Hz, " << freq << " Hz, " << n;
                // The state is compared as well as the output, so a deviation is caught on the
                // frame where it arises.
                ASSERT_EQ(pair_bits(s.y1), pair_bits(ref.y1)) << n;
                ASSERT_EQ(pair_bits(s.y2), pair_bits(ref.y2)) << n;
            }
            EXPECT_GT(parked, 10000) << rate << " " << freq; // the step form ran
        }
    }
}

// The resting ring against the float formula: after one strike, wherever pops_ring_at_rest says
// so, every later unstruck step gives its ring value and leaves the state as it was. At 65 Hz
// both lanes get there; at 40 Hz the left lane cycles for good and the test says never.
TEST(Pops, RingAtRestStaysThereUntilTheNextStrike) {
    struct Case {
        float freq;
        bool rests;
    };
    for (const Case c : {Case{65.0f, true}, Case{40.0f, false}, Case{150.0f, false}}) {
        Snapshot p = default_snapshot();
        p.p[PopBoomFreq] = c.freq;
        const PopsBlock k = pops_prepare(p, rate_of(48000.0f));
        PopsState s{0, {}, {}};
        Pair ring{};
        ASSERT_TRUE(pops_ring_at_rest(k, s, ring)); // at rest from init: +0 in both lanes
        EXPECT_EQ(pair_bits(ring), 0u);
        pops_ring(k, s, true);
        int firstRest = -1;
        // The question is asked before the step, so the step that follows a positive answer is
        // itself one that must change nothing.
        for (int n = 1; n < 60000 && firstRest < 0; ++n) {
            if (pops_ring_at_rest(k, s, ring)) firstRest = n;
            pops_ring(k, s, false);
        }
        EXPECT_EQ(firstRest >= 0, c.rests) << c.freq << " Hz";
        if (firstRest < 0) continue;
        EXPECT_GT(firstRest, 15000);
        EXPECT_NE(pair_bits(s.y1), 0u); // a few steps from zero, not zero
        // Each later step is held against this copy, so a slow drift cannot pass as rest.
        const PopsState rest = s;
        for (int n = 0; n < 5000; ++n) {
            ASSERT_EQ(pair_bits(pops_ring(k, s, false)), pair_bits(ring)) << n;
            ASSERT_EQ(pair_bits(s.y1), pair_bits(rest.y1));
            ASSERT_EQ(pair_bits(s.y2), pair_bits(rest.y2));
        }
        pops_ring(k, s, true); // a strike ends the rest
        EXPECT_FALSE(pops_ring_at_rest(k, s, ring));
    }
    // Equal outputs alone are not rest: (v, v) must step to v.
    const PopsBlock k = pops_prepare(default_snapshot(), rate_of(48000.0f));
    PopsState moving{1, Pair{0.25f, 0.25f}, Pair{0.25f, 0.25f}};
    Pair ring{};
    EXPECT_FALSE(pops_ring_at_rest(k, moving, ring));
}

// The connection gain at rest: before any dropout (1.0) and where the rise stalls after one, and
// never while a dropout runs or the gain still moves.
TEST(Dropouts, GainAtRestIsAFixedPointOfTheStep) {
    const DropoutsBlock k{1000000, 240, 0.0f}; // no check falls due
    // 0.99999964 is the value at which the rise stalls, 1 - 6 * 2^-24. From 0.5 and 0.0 the gain
    // still climbs.
    for (const float env : {1.0f, 0.99999964f, 0.5f, 0.0f}) {
        DropoutsState s{false, 0, 500, env};
        const bool rest = dropouts_at_rest(s);
        EXPECT_EQ(rest, env > 0.9999f) << env;
        uint32_t rng = 1;
        const float next = dropouts_next(k, s, rng);
        if (rest)
            EXPECT_EQ(bits_of(next), bits_of(env));
        else
            EXPECT_NE(bits_of(next), bits_of(env));
    }
    // A gain of 1.0 is not at rest while a dropout runs, because the next frame lowers it.
    EXPECT_FALSE(dropouts_at_rest(DropoutsState{true, 10, 500, 1.0f}));
}

// Every small state, both signs of zero included, in one step of each form.
TEST(Pops, EveryParkedStateGivesTheFloatBits) {
    const PopsBlock k = pops_prepare(default_snapshot(), rate_of(48000.0f));
    for (int32_t a = -70; a <= 70; ++a) {
        for (int32_t b = -70; b <= 70; ++b) {
            for (int zeroSign = 0; zeroSign < 2; ++zeroSign) {
                // An integer zero has no sign, so the negative zero has to be put in by hand.
                const float y1 = a == 0 && zeroSign ? -0.0f : float_of_steps(a);
                const float y2 = b == 0 && zeroSign ? -0.0f : float_of_steps(b);
                // The lanes hold different values with opposite signs, so a mix-up of lanes or of
                // the two delays would show.
                PopsState s{1, Pair{y1, -y2}, Pair{y2, -y1}}, ref = s;
                // The step form is defined for parked states alone; the rest of the grid is passed
                // over.
                if (!pops_ring_parked(s)) continue;
                const Pair got = pops_ring_on_steps(k, s), want = pops_ring(k, ref, false);
                ASSERT_EQ(pair_bits(got), pair_bits(want)) << a << " " << b;
                ASSERT_EQ(pair_bits(s.y1), pair_bits(ref.y1)) << a << " " << b;
            }
        }
    }
}

} // namespace

namespace {

// The parked gate on steps against the float formula: gains of a few steps up to the edge of
// the form, every chatter rate, opening and shut, and inputs from zeros of both signs to the
// values the form hands back to float.
TEST(Gate, ParkedGainOnStepsMatchesTheFloatFormula) {
    const float inputs[] = {0.0f,
                            -0.0f,
                            0.3f,
                            -0.49f,
                            0.5f,
                            -0.5f,
                            1.5f,
                            -2.5f,
                            3.99f,
                            -4.0f,
                            4.5f,
                            1e10f,
                            1e-40f,
                            -7e-39f,
                            1e-30f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
    const int32_t gains[] = {1, 2, 3, 5, 7, 12, 100, 4095, 65537, (1 << 20) - 1};
    int parked = 0;
    for (float chatter : {0.0f, 0.35f, 1.0f}) {
        Snapshot p = default_snapshot();
        p.p[GateChatter] = chatter;
        const GateBlock k = gate_prepare(p);
        for (int32_t g : gains) {
            for (float env : {0.0f, 0.05f, 1e-39f}) {
                for (float t : {0.0001f, 0.3f}) { // below the envelope it opens
                    for (float l : inputs) {
                        for (float r : {0.25f, -0.0f, 3.0f}) {
                            // Both forms update state and samples in place, so each gets its own
                            // copy of the same start.
                            GateState s{env, float_of_steps(g)}, ref = s;
                            ASSERT_TRUE(gate_gain_parked(s));
                            Pair x{l, r}, want{l, r};
                            gate_step_on_steps(k, s, t, x);
                            gate_step(k, ref, t, want);
                            // Bits rather than floats, because a NaN never equals itself and the
                            // two zeros would compare equal.
                            ASSERT_EQ(pair_bits(x), pair_bits(want)) << g << " " << l << " " << t;
                            ASSERT_EQ(bits_of(s.gain), bits_of(ref.gain)) << g << " " << t;
                            ASSERT_EQ(bits_of(s.env), bits_of(ref.env));
                            ++parked;
                        }
                    }
                }
            }
        }
    }
    // Guards against loops that silently run empty; the full grid makes 9180 comparisons.
    EXPECT_GT(parked, 1000);
    GateState zero{0.0f, 0.0f}, normal{0.0f, 1e-30f};
    EXPECT_FALSE(gate_gain_parked(zero)); // zeros cost nothing in float
    EXPECT_FALSE(gate_gain_parked(normal));
}

} // namespace
