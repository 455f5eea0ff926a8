// The block driver: entry checks, the parameter snapshot, per-block values, and the frames
// through the chain in order, in stretches of three passes.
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

ChainBlock chain_prepare(const Snapshot& p, float sr) {
    const Rate rt{sr, 0.49f * sr};
    return {drive_prepare(p),      honk_prepare(p, rt),   cuts_prepare(p, rt), hum_prepare(p, rt),
            agc_prepare(p, rt),    bursts_prepare(p, rt), conn_prepare(p, rt), pop_prepare(p, rt),
            jitter_prepare(p, rt), crush_prepare(p),      gate_prepare(p),     mix_prepare(p)};
}

// Per-block values are pure functions of the snapshot and sr: keep the last set and form them
// anew only when either changed, so short blocks cost what long ones do. The key holds the bits
// of the 29 values as the last block read them, then sr and zeros, as the padded gParams holds
// them; tesk_mod_set_param does nothing but its one store.
alignas(16) static uint32_t gPreparedKey[kParamSlots];
static bool gPrepared = false;
static ChainBlock gBlock;

static uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Takes the block's parameter snapshot (one read of each value) and forms the block values when
// it or sr differs from the key. On x86 the read is eight aligned 16-byte loads: each 4-byte lane
// of such a load is read whole, as a 32-bit load reads it, so every value is still read once and
// never torn. (Under ThreadSanitizer the loads are the atomic ones, which the tool sees.) Out of
// line, so the block's own registers stay as they are.
[[gnu::noinline]] static void take_snapshot(float sr) {
    alignas(16) uint32_t now[kParamSlots];
#if defined(__SSE2__) && !defined(__SANITIZE_THREAD__)
    static_assert(ParamCount == 29); // sr goes into lane 1 of v7
    const auto* from = reinterpret_cast<const __m128i*>(gParams);
    const auto* key = reinterpret_cast<const __m128i*>(gPreparedKey);
    static_assert(kParamSlots == 32);
    const __m128i v0 = _mm_load_si128(from), v1 = _mm_load_si128(from + 1);
    const __m128i v2 = _mm_load_si128(from + 2), v3 = _mm_load_si128(from + 3);
    const __m128i v4 = _mm_load_si128(from + 4), v5 = _mm_load_si128(from + 5);
    const __m128i v6 = _mm_load_si128(from + 6);
    // The sr slot is zero in gParams.
    const __m128i v7 = _mm_or_si128(_mm_load_si128(from + 7),
                                    _mm_set_epi32(0, 0, static_cast<int>(bits_of(sr)), 0));
    const __m128i d =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_xor_si128(v0, _mm_load_si128(key)),
                                               _mm_xor_si128(v1, _mm_load_si128(key + 1))),
                                  _mm_or_si128(_mm_xor_si128(v2, _mm_load_si128(key + 2)),
                                               _mm_xor_si128(v3, _mm_load_si128(key + 3)))),
                     _mm_or_si128(_mm_or_si128(_mm_xor_si128(v4, _mm_load_si128(key + 4)),
                                               _mm_xor_si128(v5, _mm_load_si128(key + 5))),
                                  _mm_or_si128(_mm_xor_si128(v6, _mm_load_si128(key + 6)),
                                               _mm_xor_si128(v7, _mm_load_si128(key + 7)))));
    if (gPrepared && _mm_movemask_epi8(_mm_cmpeq_epi32(d, _mm_setzero_si128())) == 0xFFFF) return;
    auto* to = reinterpret_cast<__m128i*>(now);
    _mm_store_si128(to, v0), _mm_store_si128(to + 1, v1), _mm_store_si128(to + 2, v2);
    _mm_store_si128(to + 3, v3), _mm_store_si128(to + 4, v4), _mm_store_si128(to + 5, v5);
    _mm_store_si128(to + 6, v6), _mm_store_si128(to + 7, v7);
#else
    for (int32_t i = 0; i < kParamSlots; ++i)
        now[i] = bits_of(gParams[i].load(std::memory_order_relaxed));
    now[ParamCount] = bits_of(sr); // the slot is always zero in gParams
    uint32_t diff = 0;
    for (int32_t i = 0; i < kParamSlots; ++i) diff |= now[i] ^ gPreparedKey[i];
    if (gPrepared && diff == 0) return;
#endif
    Snapshot p;
    std::memcpy(p.p, now, sizeof p.p);
    gBlock = chain_prepare(p, sr);
    std::memcpy(gPreparedKey, now, sizeof gPreparedKey);
    gPrepared = true;
}

static const ChainBlock& block_values(float sr) {
    take_snapshot(sr);
    return gBlock;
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
    int32_t noiseK[2 * kStretch]; // the k of draws 1 and 2, then of draw 9, in frame order
    int32_t gateK[kStretch];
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
// - the connection gain is at rest (conn_at_rest), one constant; at exactly 1.0 (before the first
//   dropout) x * 1.0 is x for the same values, and the product is left out too;
// - the pop ring is at rest (pop_ring_at_rest, through pop_at_rest), one constant added.
struct Idle {
    bool bursts, conn, pop;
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

static bool pop_at_rest(const PopBlock& k, const PopState& s, Pair& ring) {
    const uint64_t y = pair_bits(s.y1);
    if (gPopRest.valid && y == gPopRest.y && pair_bits(s.y2) == y && bits_of(k.c) == gPopRest.c) {
        ring = gPopRest.ring;
        return true;
    }
    if (!pop_ring_at_rest(k, s, ring)) return false;
    gPopRest = {y, bits_of(k.c), ring, true};
    return true;
}

inline Idle idle_stretch(const ChainBlock& k, const ChainState& s, int32_t n) {
    Idle q{};
    q.bursts = !s.bursts.active && s.bursts.counter > n;
    q.conn = s.conn.counter > n && conn_at_rest(s.conn);
    q.connGain = s.conn.env;
    q.connUnity = q.conn && s.conn.env == 1.0f;
    q.pop = s.pop.counter > n && pop_at_rest(k.pop, s.pop, q.popRing);
    return q;
}

// The running values are locals here, not fields reached through a reference: the stores into
// the scratch stretch (ints among them) could otherwise alias them, and the compiler would keep
// the noise state in memory.
template <bool kBurstsIdle, bool kConnIdle, bool kPopIdle>
[[gnu::always_inline]] inline void control_frames(const ChainBlock& k, ChainState& s,
                                                  const JitterLine& line, Control& c, int32_t n) {
    NoiseState rng = s.noise;
    BurstsState bursts = s.bursts;
    ConnState conn = s.conn;
    PopState pop = s.pop;
    JitterState jitter = s.jitter;
    for (int32_t j = 0; j < n; ++j) {
        c.noiseK[2 * j] = rng_draw_k(rng);
        c.noiseK[2 * j + 1] = rng_draw_k(rng);
        if constexpr (!kBurstsIdle) c.bursts[j] = bursts_next(k.bursts, bursts, rng);
        if constexpr (!kConnIdle) c.conn[j] = conn_next(k.conn, conn, rng);
        if constexpr (!kPopIdle) {
            const bool struck = pop_strike(k.pop, pop, rng);
            c.pop[j] = !struck && pop_ring_parked(pop) ? pop_ring_on_steps(k.pop, pop)
                                                       : pop_ring(k.pop, pop, struck);
        }
        c.tap[j] = jitter_next(k.jitter, jitter, line, rng);
        c.gateK[j] = rng_draw_k(rng);
    }
    // The draws that every frame takes become their values outside the serial loop, where the
    // loops run four lanes at a time: the same operations on the same floats.
    // The Pairs as floats (clang, which builds the WebAssembly module, takes no address of a
    // vector element).
    auto* noise = reinterpret_cast<float*>(c.noise);
    for (int32_t i = 0; i < 2 * n; ++i) noise[i] = agc_noise_of(k.agc, uniform_of(c.noiseK[i]));
    for (int32_t j = 0; j < n; ++j) c.gate[j] = gate_threshold_of(k.gate, uniform_of(c.gateK[j]));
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
        [&]<bool kB, bool kC, bool kP>()
            __attribute__((always_inline)) { control_frames<kB, kC, kP>(k, s, line, c, n); },
        q.bursts, q.conn, q.pop);
}

// The middle pass, with the idle stages' constants in registers instead of per-frame values.
template <bool kBurstsIdle, bool kConnIdle, bool kConnUnity, bool kPopIdle>
[[gnu::always_inline]] inline void line_frames(const ChainBlock& k, ChainState& s, const Control& c,
                                               const Idle& q, Pair* w, int32_t n) {
    const float gain = q.connGain;
    const Pair ring = q.popRing;
    for (int32_t j = 0; j < n; ++j) {
        Pair x = w[j];
        agc_step(k.agc, s.agc, c.noise[j], x);
        if constexpr (!kBurstsIdle) bursts_step(c.bursts[j], x);
        if constexpr (!kConnIdle)
            conn_step(c.conn[j], x);
        else if constexpr (!kConnUnity)
            conn_step(gain, x);
        pop_step(kPopIdle ? ring : c.pop[j], x);
        w[j] = x;
    }
}

// The signal in three passes of a few stages each, through a scratch stretch. The frames of a
// stretch are independent but for each stage's own running values, so a short pass lets the
// processor overlap many frames, where one long chain per frame would keep it waiting on each.
[[gnu::always_inline]] inline void signal_pass(const ChainBlock& k, ChainState& s,
                                               const JitterLine& line, const Control& c,
                                               const Idle& q, float* f, int32_t n) {
    Pair w[kStretch];
    for (int32_t j = 0; j < n; ++j) { // the front: drive, honk, cuts, hum
        Pair x = pair_load(f + 2 * j);
        drive_step(k.drive, x);
        honk_step(k.honk, s.honk, x);
        cuts_step(k.cuts, s.cuts, x);
        hum_step(c.hum[j], x);
        w[j] = x;
    }
    // the line: AGC and self noise, static, dropouts, pops
    with_flags(
        [&]<bool kB, bool kC, bool kU, bool kP>()
            __attribute__((always_inline)) { line_frames<kB, kC, kC && kU, kP>(k, s, c, q, w, n); },
        q.bursts, q.conn, q.connUnity, q.pop);
    for (int32_t j = 0; j < n; ++j) { // the converter and the back: jitter, crush, gate, mix
        Pair x = w[j];
        jitter_step(k.jitter, s.jitter, line, c.tap[j], x);
        crush_step(k.crush, x);
        if (gate_gain_parked(s.gate))
            gate_step_on_steps(k.gate, s.gate, c.gate[j], x);
        else
            gate_step(k.gate, s.gate, c.gate[j], x);
        mix_step(k.mix, pair_load(f + 2 * j), x);
        pair_store(f + 2 * j, clamp_lo_first(x, -4.0f, 4.0f)); // the output limit
    }
}

extern "C" QUINDLE_API void tesk_mod_process(float* frames, int32_t frame_count) {
    if (frames == nullptr || frame_count < 1 || gJitterBuf == nullptr) return;
    const uint64_t callerFp = fpenv_enter();

    // A local copy: the frame loop's stores cannot alias it, so its values stay in registers.
    const ChainBlock k = block_values(static_cast<float>(gSampleRate));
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
    fpenv_leave(callerFp);
}
