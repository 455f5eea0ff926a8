// The block driver: entry checks, the parameter snapshot, per-block values, and the frames
// through the chain in order, in stretches of three passes.
#include <array>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "../interface/params.h"
#include "chain.h"
#include "fpenv.h"
#include "parked.h"
#include "quindle.h"

// Per-block values are pure functions of the snapshot and sr: keep the last set and form them
// anew only when either changed, so short blocks cost what long ones do. The key holds the bits
// of the 29 values as the last block read them, a zero, then the bits of the double sr, as the
// padded gParams would hold them with sr in its last two slots. It starts as no block's key (a
// one where every read has the zero), so the first block forms its values.
// tesk_mod_set_param does nothing but its one store.
constexpr std::array<uint32_t, kParamSlots> unset_key() {
    std::array<uint32_t, kParamSlots> k{};
    k[ParamCount] = 1;
    return k;
}
alignas(16) static std::array<uint32_t, kParamSlots> gPreparedKey = unset_key();
static ChainBlock gBlock;

// The one-frame path's copy of the block values its Pair products take, each already in both
// lanes: a float there costs a load and a shuffle on every frame, a Pair one load. A product
// of two Pairs is the same product lane by lane, so the bits are those of the floats.
struct ShortDrive {
    Pair drive, hard, dry, t, negT;
};
struct ShortHonk {
    Pair b, a1, a2, dry, amount;
};
struct ShortCuts {
    Pair aLp, aHp;
};
struct ShortMix {
    float mono;
    Pair wide, mix, dry, gain;
};
struct ShortJitter {
    Pair j, dry; // the blend's weights
};
struct ShortBlock {
    ShortDrive drive;
    ShortHonk honk;
    ShortCuts cuts;
    ShortJitter jitter;
    ShortMix mix;
};
static ShortBlock gShort;

static Pair both(float v) {
    return Pair{v, v};
}
static ShortBlock short_block(const ChainBlock& k) {
    const DriveBlock& d = k.drive;
    const HonkBlock& h = k.honk;
    const MixBlock& m = k.mix;
    return {{both(d.drive), both(d.hard), both(d.dry), both(d.t), both(d.negT)},
            {both(h.b), both(h.a1), both(h.a2), both(h.dry), both(h.amount)},
            {both(k.cuts.aLp), both(k.cuts.aHp)},
            {both(k.jitter.j), both(k.jitter.dry)},
            {m.mono, both(m.wide), both(m.mix), both(m.dry), both(m.gain)}};
}

static uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

static_assert(ParamCount == 29 && kParamSlots == 32); // sr's double goes into slots 30 and 31
static_assert(sizeof gSampleRate == 2 * sizeof(uint32_t));

// Forms the block values from the key's snapshot and sr.
static void prepare_from_key() {
    Snapshot p;
    std::memcpy(p.p, gPreparedKey.data(), sizeof p.p);
    gBlock = chain_prepare(p, static_cast<float>(gSampleRate));
    gShort = short_block(gBlock);
}

// The padded gParams as eight vectors, sr's double bits in slots 30 and 31 (zero in gParams).
// On x86 these are aligned 16-byte loads: each 4-byte lane of such a load is read whole, as a
// 32-bit load reads it, so no value is ever torn. (Under ThreadSanitizer the loads are the
// atomic ones, which the tool sees.)
#if defined(__SSE2__) && !defined(__SANITIZE_THREAD__)
[[gnu::always_inline]] inline __m128i params_vector(int32_t i) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(gParams) + i);
    if (i != 7) return v;
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(v), &gSampleRate));
}

// The new key, out of line, from a read of its own: a value that changed since the compare is
// taken as it is now, so the key and the block values agree with each other.
[[gnu::noinline]] static void prepare_block() {
    auto* to = reinterpret_cast<__m128i*>(gPreparedKey.data());
    for (int32_t i = 0; i < 8; ++i) _mm_store_si128(to + i, params_vector(i));
    prepare_from_key();
}
#endif

// Forms the block values when a parameter or sr differs from the key. Inline: with the
// parameters unchanged, as between nearly all blocks, it is eight loads, eight XORs with the
// key, their OR and one test.
[[gnu::always_inline]] inline void take_snapshot() {
#if defined(__SSE2__) && !defined(__SANITIZE_THREAD__)
    const auto* key = reinterpret_cast<const __m128i*>(gPreparedKey.data());
    const auto diff = [&](int32_t i) { return _mm_xor_si128(params_vector(i), key[i]); };
    const __m128i d =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(diff(0), diff(1)), _mm_or_si128(diff(2), diff(3))),
                     _mm_or_si128(_mm_or_si128(diff(4), diff(5)), _mm_or_si128(diff(6), diff(7))));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(d, _mm_setzero_si128())) != 0xFFFF) [[unlikely]]
        prepare_block();
#else
    alignas(16) uint32_t now[kParamSlots];
    for (int32_t i = 0; i < kParamSlots; ++i)
        now[i] = bits_of(gParams[i].load(std::memory_order_relaxed));
    std::memcpy(now + ParamCount + 1, &gSampleRate, sizeof gSampleRate); // zero in gParams
    uint32_t diff = 0;
    for (int32_t i = 0; i < kParamSlots; ++i) diff |= now[i] ^ gPreparedKey[i];
    if (diff == 0) return;
    std::memcpy(gPreparedKey.data(), now, sizeof now);
    prepare_from_key();
#endif
}

// Frames run in stretches of at most 64. No draw and nothing that follows from the draws
// depends on the signal, so a stretch goes through three passes: the hum values (the frame's
// only library calls), then every draw in the frame's order with the event state it drives,
// then the signal through the chain with only arithmetic left in the loop.
constexpr int32_t kStretch = 64;

// Calls f.template operator()<a, b, ...>() with the run-time flags a, b, ... as template
// arguments, so each combination gets loops of its own with nothing tested per frame.
template <bool... kSet, class F> [[gnu::always_inline]] inline void with_flags(F&& f) {
    f.template operator()<kSet...>();
}
template <bool... kSet, class F, class... Flags>
[[gnu::always_inline]] inline void with_flags(F&& f, bool first, Flags... rest) {
    if (first)
        with_flags<kSet..., true>(f, rest...);
    else
        with_flags<kSet..., false>(f, rest...);
}

struct Control {
    float hum[kStretch];
    // The new states of draws 1 and 2, then of draw 9, in frame order: their low 24 bits are the
    // draws' k, masked in the loops that form the values.
    uint32_t noiseK[2 * kStretch];
    uint32_t gateK[kStretch];
    Pair noise[kStretch];    // self noise, added after the AGC
    float bursts[kStretch];  // static value, -0.0 without a burst
    float conn[kStretch];    // connection gain
    Pair pop[kStretch];      // pop ring, added after the connection gain
    JitterTap tap[kStretch]; // delay-line write and read positions
    float gate[kStretch];    // gate threshold
};

// What holds still for a whole stretch of n frames, so the passes leave it out of the frame
// loops. An event stage is idle when no check falls due in the stretch (a countdown above n only
// counts down) and its value stays put:
// - no burst runs: the static value is -0.0, and x + (-0.0) is x for every x that reaches it
//   (a sum or product, so any NaN there is already quiet and comes through with its payload);
// - the connection gain is at rest (dropouts_at_rest), one constant; at exactly 1.0 (before the
// first
//   dropout) x * 1.0 is x for the same values, and the product is left out too;
// - the pop ring is at rest (pops_ring_at_rest, through pops_at_rest), one constant added.
struct Idle {
    bool bursts, conn, pop;
    bool holdEvery; // every frame captures (hold_every_frame)
    bool connUnity;
    float connGain;
    Pair popRing;
};

// The last ring found at rest. The test takes a trial step of the ring, which in a short block
// costs as much as the frames themselves; its answer follows from k.c and the resting bits alone,
// so it is kept with them and a ring still at rest on those bits needs only the comparison.
struct PopRest {
    uint64_t y;
    uint32_t c;
    Pair ring;
    bool valid;
};
static PopRest gPopRest{};

static bool pops_at_rest(const PopsBlock& k, const PopsState& s, Pair& ring) {
    const uint64_t y = pair_bits(s.y1);
    if (gPopRest.valid && y == gPopRest.y && pair_bits(s.y2) == y && bits_of(k.c) == gPopRest.c) {
        ring = gPopRest.ring;
        return true;
    }
    if (!pops_ring_at_rest(k, s, ring)) return false;
    gPopRest = {y, bits_of(k.c), ring, true};
    return true;
}

inline Idle idle_stretch(const ChainBlock& k, const ChainState& s, int32_t n) {
    Idle q{};
    q.bursts = !s.bursts.active && s.bursts.counter > n;
    q.conn = s.conn.counter > n && dropouts_at_rest(s.conn);
    q.connGain = s.conn.env;
    q.connUnity = q.conn && s.conn.env == 1.0f;
    q.pop = s.pop.counter > n && pops_at_rest(k.pop, s.pop, q.popRing);
    q.holdEvery = hold_every_frame(k.jitter, s.jitter);
    return q;
}

// The running values are locals here, not fields reached through a reference: the stores into
// the scratch stretch (ints among them) could otherwise alias them, and the compiler would keep
// the noise state in memory.
template <bool kBurstsIdle, bool kConnIdle, bool kPopIdle, bool kHoldEvery>
[[gnu::always_inline]] inline void control_frames(const ChainBlock& k, ChainState& s,
                                                  const JitterLine& line, Control& c, int32_t n) {
    NoiseState rng = s.noise;
    BurstsState bursts = s.bursts;
    DropoutsState conn = s.conn;
    PopsState pop = s.pop;
    JitterState jitter = s.jitter;
    for (int32_t j = 0; j < n; ++j) {
        c.noiseK[2 * j] = rng_draw_state(rng);
        c.noiseK[2 * j + 1] = rng_draw_state(rng);
        if constexpr (!kBurstsIdle) c.bursts[j] = bursts_next(k.bursts, bursts, rng);
        if constexpr (!kConnIdle) c.conn[j] = dropouts_next(k.conn, conn, rng);
        if constexpr (!kPopIdle) {
            const bool struck = pops_next(k.pop, pop, rng);
            c.pop[j] = !struck && pops_ring_parked(pop) ? pops_ring_on_steps(k.pop, pop)
                                                        : pops_ring(k.pop, pop, struck);
        }
        c.tap[j] = jitter_next<kHoldEvery>(k.jitter, jitter, line, rng);
        c.gateK[j] = rng_draw_state(rng);
    }
    // The draws that every frame takes become their values outside the serial loop, where the
    // loops run four lanes at a time: the same operations on the same floats.
    // The Pairs as floats (clang, which builds the WebAssembly module, takes no address of a
    // vector element).
    auto* noise = reinterpret_cast<float*>(c.noise);
    for (int32_t i = 0; i < 2 * n; ++i)
        noise[i] = agc_next_of(k.agc, uniform_of(k_of_state(c.noiseK[i])));
    for (int32_t j = 0; j < n; ++j)
        c.gate[j] = gate_next_of(k.gate, uniform_of(k_of_state(c.gateK[j])));
    // An idle stage's countdown stays above zero through the stretch: it only counts down.
    if constexpr (kBurstsIdle) bursts.counter -= n;
    if constexpr (kConnIdle) conn.counter -= n;
    if constexpr (kPopIdle) pop.counter -= n;
    s.noise = rng, s.bursts = bursts, s.conn = conn, s.pop = pop, s.jitter = jitter;
}

[[gnu::always_inline]] inline void control_pass(const ChainBlock& k, ChainState& s,
                                                const JitterLine& line, const Idle& q, Control& c,
                                                int32_t n) {
    for (int32_t j = 0; j < n; ++j) c.hum[j] = hum_next(k.hum, s.hum);
    with_flags(
        [&]<bool kB, bool kC, bool kP, bool kH>()
            __attribute__((always_inline)) { control_frames<kB, kC, kP, kH>(k, s, line, c, n); },
        q.bursts, q.conn, q.pop, q.holdEvery);
}

// The frame type of the passes: PairWide with SSE2 (a step's float constants stay whole
// registers), else Pair.
#if defined(__SSE2__)
using Wide = PairWide;
inline Wide wide(Pair v) {
    return widen(v);
}
inline Pair pair_of(Wide v) {
    return narrow(v);
}
#else
inline Pair limit_of(Pair x) {
    return clamp_lo_first(x, -4.0f, 4.0f);
}
using Wide = Pair;
inline Wide wide(Pair v) {
    return v;
}
inline Pair pair_of(Wide v) {
    return v;
}
#endif

// The middle pass, with the idle stages' constants in registers instead of per-frame values.
template <bool kBurstsIdle, bool kConnIdle, bool kConnUnity, bool kPopIdle>
[[gnu::always_inline]] inline void line_frames(const ChainBlock& k, ChainState& s, const Control& c,
                                               const Idle& q, Pair* w, int32_t n) {
    const float gain = q.connGain;
    const Wide ring = wide(q.popRing);
    for (int32_t j = 0; j < n; ++j) {
        Wide x = wide(w[j]);
        agc_step(k.agc, s.agc, wide(c.noise[j]), x);
        if constexpr (!kBurstsIdle) bursts_step(c.bursts[j], x);
        if constexpr (!kConnIdle)
            dropouts_step(c.conn[j], x);
        else if constexpr (!kConnUnity)
            dropouts_step(gain, x);
        pops_step(kPopIdle ? ring : wide(c.pop[j]), x);
        w[j] = pair_of(x);
    }
}

// The delay line with Wide frames: the line's operations of jitter_step.
struct WideLine {
    const JitterLine& line;
};
inline void line_write(const WideLine& l, const JitterTap& tap, Wide x) {
#if defined(__SSE2__)
    // From the register: a store of the frame's loaded bits would keep the compiler from
    // folding the load and the clearing of the upper lanes into one MOVQ.
    _mm_storel_pi(reinterpret_cast<__m64*>(l.line.buf + 2 * static_cast<ptrdiff_t>(tap.write)),
                  register_of(x));
#else
    line_write(l.line, tap, pair_of(x));
#endif
}
inline Wide line_read(const WideLine& l, int32_t at) {
    return wide(line_read(l.line, at));
}
#if defined(__SSE2__) // else Wide is Pair, which jitter.h's own serves
inline Wide line_held(const JitterTap&, Wide captured, Wide) {
    return captured;
}
#endif

// The last pass: the converter and the back (jitter, crush, gate, mix) and the output limit.
// The crush's block values with its two switches fixed, so the pass has no test of them per frame.
template <bool kOn, bool kExact> struct CrushFixed {
    static constexpr bool on = kOn, exact = kExact;
    float steps, inv;
};

template <bool kHoldEvery, bool kCrushOn, bool kCrushExact>
[[gnu::always_inline]] inline void back_frames(const ChainBlock& k, ChainState& s,
                                               const JitterLine& line, const Control& c,
                                               const Pair* w, float* f, int32_t n) {
    struct {
        Wide hold;
    } jitter{wide(s.jitter.hold)};
    const WideLine wideLine{line};
    const CrushFixed<kCrushOn, kCrushExact> crush{k.crush.steps, k.crush.inv};
    for (int32_t j = 0; j < n; ++j) {
        Wide x = wide(w[j]);
        jitter_step<kHoldEvery>(k.jitter, jitter, wideLine, c.tap[j], x);
        bitcrush_step(crush, x);
        if (gate_gain_parked(s.gate))
            gate_step_on_steps(k.gate, s.gate, c.gate[j], x);
        else
            gate_step(k.gate, s.gate, c.gate[j], x);
        mix_step(k.mix, wide(pair_load(f + 2 * j)), x);
        pair_store(f + 2 * j, pair_of(limit_of(x))); // the output limit
    }
    s.jitter.hold = pair_of(jitter.hold);
}

// The front: drive, honk, cuts, hum, on Wide frames and running values.
[[gnu::always_inline]] inline void front_frames(const ChainBlock& k, ChainState& s,
                                                const Control& c, const float* f, Pair* w,
                                                int32_t n) {
    struct {
        Wide y1, y2;
    } honk{wide(s.honk.y1), wide(s.honk.y2)};
    struct {
        Wide lp, hp, prev;
    } cuts{wide(s.cuts.lp), wide(s.cuts.hp), wide(s.cuts.prev)};
    for (int32_t j = 0; j < n; ++j) {
        Wide x = wide(pair_load(f + 2 * j));
        drive_step(k.drive, x);
        honk_step(k.honk, honk, x);
        cuts_step(k.cuts, cuts, x);
        hum_step(c.hum[j], x);
        w[j] = pair_of(x);
    }
    s.honk = {pair_of(honk.y1), pair_of(honk.y2)};
    s.cuts = {pair_of(cuts.lp), pair_of(cuts.hp), pair_of(cuts.prev)};
}

// The signal in three passes of a few stages each, through a scratch stretch. The frames of a
// stretch are independent but for each stage's own running values, so a short pass lets the
// processor overlap many frames, where one long chain per frame would keep it waiting on each.
[[gnu::always_inline]] inline void signal_pass(const ChainBlock& k, ChainState& s,
                                               const JitterLine& line, const Control& c,
                                               const Idle& q, float* f, int32_t n) {
    Pair w[kStretch];
    front_frames(k, s, c, f, w, n);
    // the line: AGC and self noise, static, dropouts, pops
    with_flags(
        [&]<bool kB, bool kC, bool kU, bool kP>()
            __attribute__((always_inline)) { line_frames<kB, kC, kC && kU, kP>(k, s, c, q, w, n); },
        q.bursts, q.conn, q.connUnity, q.pop);
    with_flags(
        [&]<bool kH>() __attribute__((always_inline)) {
            if (!k.crush.on)
                back_frames<kH, false, false>(k, s, line, c, w, f, n);
            else if (k.crush.exact)
                back_frames<kH, true, true>(k, s, line, c, w, f, n);
            else
                back_frames<kH, true, false>(k, s, line, c, w, f, n);
        },
        q.holdEvery);
}

// A short block: each frame straight through the chain, draws and signal in one pass, with the
// block values read where they lie and each stage's running values loaded where the stage
// runs and stored right after. The passes pay for their scratch and set-up per stretch, and a
// copy of the block values and of every running value per call; a block of a frame or two does
// not win that back. The event stages take their full steps, which give the bits their idle
// forms give, but for the resting pop ring: the last one found (gPopRest) steps to itself.
// Out of line and called once a frame: within one frame the running values are each loaded
// once and stored once, where a loop would keep them in registers and spill them.
[[gnu::noinline]] static void short_frame(float* f) {
    const ChainBlock& k = gBlock;
    const ShortBlock& kp = gShort;
    const JitterLine line{gJitterBuf, gJitterCap, static_cast<float>(gJitterCap)};
    // A one-frame call waits on the signal's chain of dependent operations: its stages come
    // as early as their inputs allow (the first ones before the hum and the draws, each event
    // stage's step right after its draws), so the chain starts while the rest is taken.
    Pair x = pair_load(f);
    drive_step(kp.drive, x);
    HonkState honkS = honk_load();
    honk_step(kp.honk, honkS, x);
    honk_store(honkS);
    CutsState cutsS = cuts_load();
    cuts_step(kp.cuts, cutsS, x);
    cuts_store(cutsS);
    HumState humS = hum_load();
    const float hum = hum_next(k.hum, humS);
    hum_store(humS);

    uint32_t rng = noise_load();
    const int32_t noiseL = rng_draw_k(rng), noiseR = rng_draw_k(rng);
    hum_step(hum, x);
    const Pair noise{agc_next_of(k.agc, uniform_of(noiseL)),
                     agc_next_of(k.agc, uniform_of(noiseR))};
    AgcState agcS = agc_load();
    agc_step(k.agc, agcS, noise, x);
    agc_store(agcS);
    BurstsState burstsS = bursts_load();
    const float bursts = bursts_next(k.bursts, burstsS, rng);
    bursts_store(burstsS);
    bursts_step(bursts, x);
    DropoutsState connS = dropouts_load();
    const float conn = dropouts_next(k.conn, connS, rng);
    dropouts_store(connS);
    dropouts_step(conn, x);
    PopsState popS = pops_load();
    const bool struck = pops_next(k.pop, popS, rng);
    const uint64_t y = pair_bits(popS.y1);
    const bool level = !struck && pair_bits(popS.y2) == y; // unstruck, y1 == y2
    Pair ring;
    if (level && gPopRest.valid && y == gPopRest.y && bits_of(k.pop.c) == gPopRest.c) {
        ring = gPopRest.ring;
        gPopCheckCounter = popS.counter; // the ring's values stay as they are
    } else {
        ring = !struck && pops_ring_parked(popS) ? pops_ring_on_steps(k.pop, popS)
                                                 : pops_ring(k.pop, popS, struck);
        // Unstruck from (v, v) back to v: the ring has come to rest, as pops_at_rest finds it.
        if (level && pair_bits(popS.y1) == y) gPopRest = {y, bits_of(k.pop.c), ring, true};
        pops_store(popS);
    }
    JitterState jitterS = jitter_load();
    const JitterTap tap = jitter_next(k.jitter, jitterS, line, rng);
    const float gate = gate_next_of(k.gate, uniform_of(rng_draw_k(rng)));
    noise_store(rng);

    pops_step(ring, x);
    jitter_step(kp.jitter, jitterS, line, tap, x);
    jitter_store(jitterS);
    bitcrush_step(k.crush, x);
    GateState gateS = gate_load();
    if (gate_gain_parked(gateS))
        gate_step_on_steps(k.gate, gateS, gate, x);
    else
        gate_step(k.gate, gateS, gate, x);
    gate_store(gateS);
    mix_step(kp.mix, pair_load(f), x);
    pair_store(f, clamp_lo_first(x, -4.0f, 4.0f)); // the output limit
}

// Blocks up to this many frames take the short path: in the settled default, blocks of 3 cost
// 577 instructions a frame this way and 621 in the passes; from 4 frames on the passes win.
constexpr int32_t kShortBlock = 3;

[[gnu::noinline]] static void short_frames(float* frames, int32_t frame_count) {
    for (int32_t j = 0; j < frame_count; ++j) short_frame(frames + 2 * j);
}

static void process_long(float* frames, int32_t frame_count) {
    // A local copy: the frame loop's stores cannot alias it, so its values stay in registers.
    const ChainBlock k = gBlock;
    ChainState s = chain_load();
    const JitterLine line{gJitterBuf, gJitterCap, static_cast<float>(gJitterCap)};

    Control c;
    for (int32_t done = 0; done < frame_count;) {
        const int32_t n = frame_count - done < kStretch ? frame_count - done : kStretch;
        const Idle q = idle_stretch(k, s, n);
        control_pass(k, s, line, q, c, n);
        signal_pass(k, s, line, c, q, frames + 2 * static_cast<ptrdiff_t>(done), n);
        done += n;
    }

    chain_store(s);
}

extern "C" QUINDLE_API void tesk_mod_process(float* frames, int32_t frame_count) {
    if (frames == nullptr || frame_count < 1 || gJitterBuf == nullptr) return;
    const uint64_t callerFp = fpenv_enter();
    take_snapshot();
    if (frame_count == 1)
        short_frame(frames);
    else if (frame_count <= kShortBlock)
        short_frames(frames, frame_count);
    else
        process_long(frames, frame_count);
    fpenv_leave(callerFp);
}
