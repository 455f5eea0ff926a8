// The multi-clip engine over W lanes: one clip per lane, the stages' own steps over a Frame of
// W-lane vectors. Included by one translation unit per width (engine_*.cpp), inside an unnamed
// namespace, so each width's copy of the chain's inline functions stays its own and code built
// for a wider processor never stands in for the narrower one.
//
// Each lane's control half (the draws and the events they drive) runs on that lane's own scalar
// state, through the very functions one instance uses and in the same order of draws; the signal
// then goes through every stage for all lanes at once.
#pragma once

#include "../chain/chain.h"
#include "../chain/control_lanes.h"
#include "../chain/fpenv.h"
#include "../chain/parked.h"

template <int W> using LaneVec = typename LaneTypes<W>::Vec;
template <int W> using LaneMask = typename LaneTypes<W>::Mask;

// Every lane's delay line, and a frame's taps into them.
template <int W> struct LaneLines { float* buf[W]; };
template <int W> struct LaneTap : JitterLanesTap<W> { // a, b: 0 where no capture, inside
    bool any;
};

// Every lane's (left, right) as one 64-bit word, lane i in word i, and back: a lane's frame
// then moves to and from its line in one store or load.
template <int W, size_t... k>
inline void lane_zip(LaneVec<W> l, LaneVec<W> r, uint64_t* p, std::index_sequence<k...>) {
    const LaneVec<W> lo = __builtin_shufflevector(l, r, (k / 2 + (k % 2) * W)...);
    const LaneVec<W> hi = __builtin_shufflevector(l, r, (W / 2 + k / 2 + (k % 2) * W)...);
    std::memcpy(p, &lo, sizeof lo);
    std::memcpy(p + W / 2, &hi, sizeof hi);
}
template <int W> inline void lane_pairs(Frame<LaneVec<W>> x, uint64_t* p) {
    lane_zip<W>(x.l, x.r, p, std::make_index_sequence<W>{});
}
template <int W, size_t... k>
inline Frame<LaneVec<W>> lane_unzip(const uint64_t* p, std::index_sequence<k...>) {
    LaneVec<W> lo, hi;
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + W / 2, sizeof hi);
    return {__builtin_shufflevector(lo, hi, (2 * k)...),
            __builtin_shufflevector(lo, hi, (2 * k + 1)...)};
}
template <int W> inline Frame<LaneVec<W>> lane_frame(const uint64_t* p) {
    return lane_unzip<W>(p, std::make_index_sequence<W>{});
}

// The line's operations of jitter_step, lane by lane.
template <int W>
inline void line_write(const LaneLines<W>& line, const LaneTap<W>& tap, Frame<LaneVec<W>> x) {
    uint64_t p[W];
    lane_pairs<W>(x, p);
    for (int i = 0; i < W; ++i)
        std::memcpy(line.buf[i] + 2 * static_cast<ptrdiff_t>(tap.write[i]), &p[i], sizeof p[i]);
}
template <int W> inline bool line_captures(const LaneTap<W>& tap) {
    return tap.any;
}
template <int W> inline Frame<LaneVec<W>> line_read(const LaneLines<W>& line, LaneMask<W> at) {
    uint64_t p[W];
    for (int i = 0; i < W; ++i)
        std::memcpy(&p[i], line.buf[i] + 2 * static_cast<ptrdiff_t>(at[i]), sizeof p[i]);
    return lane_frame<W>(p);
}
template <int W>
inline Frame<LaneVec<W>> line_held(const LaneTap<W>& tap, Frame<LaneVec<W>> captured,
                                   Frame<LaneVec<W>> held) {
    return pick(tap.capture, captured, held);
}

// The per-block values the signal steps read, lane i holding lane i's clip's value.
template <int W> struct LaneBlock {
    using V = LaneVec<W>;
    using M = LaneMask<W>;
    struct {
        V drive, hard, dry, t, negT;
    } drive;
    struct {
        V b, a1, a2, dry, amount;
    } honk;
    struct {
        V aLp, aHp;
    } cuts;
    struct {
        V inc, amount;
    } hum;
    struct {
        V attack, release, amount, dry, noise;
    } agc;
    struct {
        M on, exact;
        V steps, inv;
    } crush;
    struct {
        V j, dry;
    } jitter;
    struct {
        V thr, chatter, rate;
    } gate;
    struct {
        V mono, wide, mix, dry, gain;
    } mix;
};

// The signal steps' running values.
template <int W> struct LaneState {
    using V = LaneVec<W>;
    using F = Frame<V>;
    struct {
        F y1, y2;
    } honk;
    struct {
        F lp, hp, prev;
    } cuts;
    struct {
        V phase;
    } hum;
    struct {
        V env;
    } agc;
    struct {
        F hold;
    } jitter;
    struct {
        V env, gain;
    } gate;
};

// What one instance keeps for its control half: the noise, the countdowns and the events in
// vectors, lane i holding lane i's.
template <int W> struct LaneControl {
    typename ControlLanes<W>::U rng;
    BurstsLanesBlock<W> kBursts;
    BurstsLanes<W> bursts;
    ConnLanesBlock<W> kConn;
    ConnLanes<W> conn;
    PopLanesBlock<W> kPop;
    LaneMask<W> popCounter;
    RingLanesBlock<W> kRing;
    RingLanes<W> ring;
    JitterLanesBlock<W> kJitter;
    JitterLanes<W> jitter;
};

constexpr int32_t kLaneStretch = 64;

// The control half's values of a stretch, lane i in lane i.
template <int W> struct LaneStretch {
    using V = LaneVec<W>;
    using F = Frame<V>;
    V hum[kLaneStretch];
    LaneMask<W> k1[kLaneStretch], k2[kLaneStretch], kg[kLaneStretch]; // draws 1, 2 and 9
    LaneMask<W> struck[kLaneStretch];
    F noise[kLaneStretch];
    V bursts[kLaneStretch], conn[kLaneStretch], gate[kLaneStretch];
    F pop[kLaneStretch];
    LaneTap<W> tap[kLaneStretch];
};

template <int W> struct Engine {
    float sr;
    int32_t cap;
    float* lineMemory; // W lines of cap frames
    LaneLines<W> lines;
    LaneControl<W> ctl;
    GateBlock gate[W];
    LaneBlock<W> k;
    LaneState<W> s;
    const quindle_batch_clip* clip[W]; // nullptr: the lane is idle
    int64_t at[W];                     // frames of the clip done
    // Frames of each line written since it was last cleared: a line is written from its start
    // on, so clearing that much empties it, and an absurd but accepted rate costs address space
    // and only the memory its clips reach, as in one instance.
    int64_t used[W];
};

// A fresh instance's running values: the statics as the library is loaded hold what
// tesk_mod_init resets them to, and nothing in this library ever writes them.
inline const ChainState kFreshState = chain_load();

inline int32_t lane_mask_of(bool b) {
    return b ? -1 : 0;
}

// Lane i takes a clip: its settings, its seed, a fresh instance's state and an empty line.
template <int W>
inline void lane_start(Engine<W>& e, int i, const quindle_batch_clip* c, const Snapshot& p) {
    const ChainBlock b = chain_prepare(p, e.sr);
    const ChainState& f = kFreshState;
    LaneControl<W>& q = e.ctl;
    q.rng[i] = noise_state_from_seed(c->seed);
    q.kBursts.interval[i] = b.bursts.interval, q.kBursts.length[i] = b.bursts.length;
    q.kBursts.enabled[i] = lane_mask_of(b.bursts.enabled);
    q.kBursts.intensity[i] = b.bursts.intensity;
    q.bursts.active[i] = lane_mask_of(f.bursts.active);
    q.bursts.framesLeft[i] = f.bursts.framesLeft, q.bursts.counter[i] = f.bursts.counter;
    q.bursts.bp[i] = f.bursts.bp;
    q.kConn.interval[i] = b.conn.interval, q.kConn.length[i] = b.conn.length;
    q.kConn.amount[i] = b.conn.amount;
    q.conn.active[i] = lane_mask_of(f.conn.active);
    q.conn.framesLeft[i] = f.conn.framesLeft, q.conn.counter[i] = f.conn.counter;
    q.conn.env[i] = f.conn.env;
    q.kPop.interval[i] = b.pop.interval, q.kPop.amount[i] = b.pop.amount;
    q.popCounter[i] = f.pop.counter;
    q.kRing.strike.l[i] = b.pop.strike[0], q.kRing.strike.r[i] = b.pop.strike[1];
    q.kRing.c[i] = b.pop.c;
    q.ring.y1.l[i] = f.pop.y1[0], q.ring.y1.r[i] = f.pop.y1[1];
    q.ring.y2.l[i] = f.pop.y2[0], q.ring.y2.r[i] = f.pop.y2[1];
    q.kJitter.j[i] = b.jitter.j, q.kJitter.span[i] = b.jitter.span;
    q.kJitter.period[i] = b.jitter.period;
    q.jitter.write[i] = f.jitter.write, q.jitter.delay[i] = f.jitter.delay;
    q.jitter.drawCounter[i] = f.jitter.drawCounter, q.jitter.holdCounter[i] = f.jitter.holdCounter;
    e.gate[i] = b.gate;
    std::memset(e.lines.buf[i], 0, 2 * sizeof(float) * static_cast<size_t>(e.used[i]));
    e.used[i] = 0;
    LaneBlock<W>& k = e.k;
    k.drive.drive[i] = b.drive.drive, k.drive.hard[i] = b.drive.hard, k.drive.dry[i] = b.drive.dry;
    k.drive.t[i] = b.drive.t, k.drive.negT[i] = b.drive.negT;
    k.honk.b[i] = b.honk.b, k.honk.a1[i] = b.honk.a1, k.honk.a2[i] = b.honk.a2;
    k.honk.dry[i] = b.honk.dry, k.honk.amount[i] = b.honk.amount;
    k.cuts.aLp[i] = b.cuts.aLp, k.cuts.aHp[i] = b.cuts.aHp;
    k.hum.inc[i] = b.hum.inc, k.hum.amount[i] = b.hum.amount;
    k.agc.attack[i] = b.agc.attack, k.agc.release[i] = b.agc.release;
    k.agc.amount[i] = b.agc.amount, k.agc.dry[i] = b.agc.dry, k.agc.noise[i] = b.agc.noise;
    k.crush.on[i] = lane_mask_of(b.crush.on), k.crush.exact[i] = lane_mask_of(b.crush.exact);
    k.crush.steps[i] = b.crush.steps, k.crush.inv[i] = b.crush.inv;
    k.jitter.j[i] = b.jitter.j, k.jitter.dry[i] = b.jitter.dry;
    k.gate.thr[i] = b.gate.thr, k.gate.chatter[i] = b.gate.chatter, k.gate.rate[i] = b.gate.rate;
    k.mix.mono[i] = b.mix.mono, k.mix.wide[i] = b.mix.wide, k.mix.mix[i] = b.mix.mix;
    k.mix.dry[i] = b.mix.dry, k.mix.gain[i] = b.mix.gain;
    LaneState<W>& s = e.s;
    auto put = [i](Frame<LaneVec<W>>& to, Pair from) { to.l[i] = from[0], to.r[i] = from[1]; };
    put(s.honk.y1, f.honk.y1), put(s.honk.y2, f.honk.y2);
    put(s.cuts.lp, f.cuts.lp), put(s.cuts.hp, f.cuts.hp), put(s.cuts.prev, f.cuts.prev);
    s.hum.phase[i] = f.hum.phase;
    s.agc.env[i] = f.agc.env;
    put(s.jitter.hold, f.jitter.hold);
    s.gate.env[i] = f.gate.env, s.gate.gain[i] = f.gate.gain;
    e.clip[i] = c;
    e.at[i] = 0;
}

// Calls f.template operator()<a, b, c>() with the run-time flags as template arguments.
template <bool... kSet, class F> inline void lane_dispatch(F&& f) {
    f.template operator()<kSet...>();
}
template <bool... kSet, class F, class... Flags>
inline void lane_dispatch(F&& f, bool first, Flags... rest) {
    if (first)
        lane_dispatch<kSet..., true>(f, rest...);
    else
        lane_dispatch<kSet..., false>(f, rest...);
}

// Every lane's draws and events of a stretch, in one instance's order of draws, the state in
// locals: the stores into the stretch could otherwise alias it and keep it in memory. A stage
// that holds still in every lane for the stretch is left out, as the block driver leaves it out.
// Returns the lanes that strike a pop in the stretch.
template <int W, bool kBurstsIdle, bool kConnIdle, bool kPopIdle>
inline LaneMask<W> lanes_events(LaneControl<W>& q, LaneStretch<W>& c, int32_t n) {
    using M = LaneMask<W>;
    const LaneControl<W> k = q;
    typename ControlLanes<W>::U rng = q.rng;
    BurstsLanes<W> bursts = q.bursts;
    ConnLanes<W> conn = q.conn;
    M popCounter = q.popCounter, struckAny{};
    JitterLanes<W> jitter = q.jitter;
    for (int32_t j = 0; j < n; ++j) {
        c.k1[j] = rng_draw_k_lanes(rng);
        c.k2[j] = rng_draw_k_lanes(rng);
        c.bursts[j] =
            kBurstsIdle ? splat<LaneVec<W>>(-0.0f) : bursts_next_lanes(k.kBursts, bursts, rng);
        c.conn[j] = kConnIdle ? conn.env : dropouts_next_lanes(k.kConn, conn, rng);
        if constexpr (!kPopIdle) {
            c.struck[j] = pops_next_lanes(k.kPop, popCounter, rng);
            struckAny |= c.struck[j];
        }
        const JitterLanesTap<W> t = jitter_next_lanes(k.kJitter, jitter, rng);
        static_cast<JitterLanesTap<W>&>(c.tap[j]) = t;
        c.tap[j].any = any_lane(t.capture);
        c.kg[j] = rng_draw_k_lanes(rng);
    }
    // An idle stage's countdown stays above zero through the stretch: it only counts down.
    if constexpr (kBurstsIdle) bursts.counter -= n;
    if constexpr (kConnIdle) conn.counter -= n;
    if constexpr (kPopIdle) popCounter -= n;
    q.rng = rng, q.bursts = bursts, q.conn = conn, q.popCounter = popCounter, q.jitter = jitter;
    return struckAny;
}

// Every lane's pop ring for n frames, from the strikes. A ring at rest in every lane, with no
// strike, adds the same values on every frame, as one instance finds it.
template <int W>
inline void lanes_ring(LaneControl<W>& q, LaneStretch<W>& c, int32_t n, LaneMask<W> struckAny,
                       LaneMask<W> idle) {
    using M = LaneMask<W>;
    using F = Frame<LaneVec<W>>;
    const RingLanesBlock<W> k = q.kRing;
    RingLanes<W> ring = q.ring;
    if (!any_lane(struckAny)) {
        RingLanes<W> next = ring;
        const F rest = pops_ring_lanes(k, next, M{});
        auto same = [](F a, F b) {
            return (reinterpret_cast<M>(a.l) == reinterpret_cast<M>(b.l)) &
                   (reinterpret_cast<M>(a.r) == reinterpret_cast<M>(b.r));
        };
        if (!any_lane(~(idle | (same(ring.y1, ring.y2) & same(next.y1, ring.y1))))) {
            for (int32_t j = 0; j < n; ++j) c.pop[j] = rest;
            return;
        }
        for (int32_t j = 0; j < n; ++j) c.pop[j] = pops_ring_lanes(k, ring, M{});
    } else {
        for (int32_t j = 0; j < n; ++j) c.pop[j] = pops_ring_lanes(k, ring, c.struck[j]);
    }
    q.ring = ring;
}

// Every lane's control half for n frames. An idle lane runs on as it stood: its values go
// nowhere, its line is cleared in full when it takes a clip, and its countdowns are held high
// so that it never keeps a stage from holding still.
template <int W> inline void lanes_control(Engine<W>& e, LaneStretch<W>& c, int32_t n) {
    using M = LaneMask<W>;
    LaneControl<W>& q = e.ctl;
    M idle{};
    for (int i = 0; i < W; ++i) idle[i] = lane_mask_of(e.clip[i] == nullptr);
    if (any_lane(idle)) {
        const M high = INT32_MAX + M{};
        q.bursts.active &= ~idle, q.bursts.counter = idle ? high : q.bursts.counter;
        q.conn.active &= ~idle, q.conn.counter = idle ? high : q.conn.counter;
        q.conn.env = idle ? splat<LaneVec<W>>(1.0f) : q.conn.env;
        q.popCounter = idle ? high : q.popCounter;
    }
    // What holds still for the stretch in every lane: no burst due or running, the connection
    // gain at rest, no pop check.
    const bool burstsIdle = !any_lane(q.bursts.active | (q.bursts.counter <= n));
    const bool connIdle = !any_lane((q.conn.counter <= n) | ~dropouts_at_rest_lanes(q.conn));
    const bool popIdle = !any_lane(q.popCounter <= n);
    M struckAny{};
    lane_dispatch(
        [&]<bool kB, bool kC, bool kP>() { struckAny = lanes_events<W, kB, kC, kP>(q, c, n); },
        burstsIdle, connIdle, popIdle);
    for (int i = 0; i < W; ++i)
        if (e.clip[i] == nullptr && e.used[i] < e.cap) e.used[i] = e.cap;
    lanes_ring(q, c, n, struckAny, idle);
}

// Every lane's hum values for n frames: the hum's own state, and no draw.
template <int W> inline void lanes_hum(Engine<W>& e, LaneStretch<W>& c, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c.hum[j] = hum_next(e.k.hum, e.s.hum);
}

// x * gain for a gain of `next` steps, in the lanes of m where |x| is below 4 and next is not
// zero: the nearest step of the product with the sign of x, as gate_step_on_steps forms it.
// `small` is set to those lanes.
template <int W>
inline LaneVec<W> gated_on_steps_lanes(LaneVec<W> v, LaneMask<W> next, LaneMask<W> m,
                                       LaneMask<W>& small) {
    using I = LaneMask<W>;
    using D = typename LaneTypes<W>::Doubles;
    small = m & (magnitude(v) < 4.0f) & (next != 0);
    const LaneVec<W> safe = small ? v : LaneVec<W>{};
    const D d = __builtin_convertvector(safe, D) * __builtin_convertvector(next, D);
    const I p = __builtin_convertvector(nearest_lanes(d), I);
    const I neg = p >> 31;
    const I mag = (p ^ neg) - neg;
    return reinterpret_cast<LaneVec<W>>(mag | (reinterpret_cast<I>(v) & INT32_MIN));
}

// The gate of every lane. A lane whose gain is parked in the subnormal range takes the parked
// form, as one instance does: float arithmetic on such a gain would take the processor's slow
// path for the whole vector, so the float form runs those lanes at a gain of 1. A shut gate's
// integer steps run in the vectors; an opening gate, or an x the steps do not cover, takes the
// scalar form in its lane.
template <int W>
inline void lanes_gate(const Engine<W>& e, LaneState<W>& s, LaneVec<W> t, Frame<LaneVec<W>>& x) {
    using I = LaneMask<W>;
    using V = LaneVec<W>;
    const I b = reinterpret_cast<I>(s.gate.gain);
    const I parked = ((b & 0x7FF00000) == 0) & (b != 0);
    if (!any_lane(parked)) {
        gate_step(e.k.gate, s.gate, t, x);
        return;
    }
    const V env = s.gate.env, gain = s.gate.gain;
    const Frame<V> in = x;
    s.gate.gain = parked ? splat<V>(1.0f) : gain;
    gate_step(e.k.gate, s.gate, t, x);
    // The envelope is the float form's in every lane; a shut gate's gain is never negative, so
    // its bits are its steps.
    const I closing = parked & ~(t < s.gate.env);
    const I n = closing & b;
    const I next = n + nearest_steps_lanes(-e.k.gate.rate, n);
    I smallL, smallR;
    const V l = gated_on_steps_lanes<W>(in.l, next, closing, smallL);
    const V r = gated_on_steps_lanes<W>(in.r, next, closing, smallR);
    x.l = smallL ? l : x.l, x.r = smallR ? r : x.r;
    s.gate.gain = closing ? reinterpret_cast<V>(next) : s.gate.gain;
    const I rest = parked & ~(smallL & smallR);
    if (!any_lane(rest)) return;
    for (int i = 0; i < W; ++i) {
        if (!rest[i]) continue;
        GateState g{env[i], gain[i]};
        Pair p{in.l[i], in.r[i]};
        gate_step_on_steps(e.gate[i], g, t[i], p);
        s.gate.env[i] = g.env, s.gate.gain[i] = g.gain;
        x.l[i] = p[0], x.r[i] = p[1];
    }
}

// Every lane's n frames through the chain.
template <int W>
inline void lanes_signal(Engine<W>& e, const LaneStretch<W>& c, Frame<LaneVec<W>>* frames,
                         int32_t n) {
    const LaneBlock<W>& k = e.k;
    LaneState<W>& s = e.s;
    for (int32_t j = 0; j < n; ++j) {
        const Frame<LaneVec<W>> dry = frames[j];
        Frame<LaneVec<W>> x = dry;
        drive_step(k.drive, x);
        honk_step(k.honk, s.honk, x);
        cuts_step(k.cuts, s.cuts, x);
        hum_step(c.hum[j], x);
        agc_step(k.agc, s.agc, c.noise[j], x);
        bursts_step(c.bursts[j], x);
        dropouts_step(c.conn[j], x);
        pops_step(c.pop[j], x);
        jitter_step(k.jitter, s.jitter, e.lines, c.tap[j], x);
        bitcrush_step(k.crush, x);
        lanes_gate(e, s, c.gate[j], x);
        mix_step(k.mix, dry, x);
        frames[j] = clamp_lo_first(x, -4.0f, 4.0f); // the output limit
    }
}

template <int W>
inline void lane_gather(const Engine<W>& e, int i, Frame<LaneVec<W>>* f, int32_t from, int32_t n) {
    const quindle_batch_clip* c = e.clip[i];
    if (c == nullptr) {
        for (int32_t j = from; j < n; ++j) f[j].l[i] = f[j].r[i] = 0.0f;
        return;
    }
    const float* in = c->input;
    if (c->channels == 1) {
        for (int32_t j = from; j < n; ++j) f[j].l[i] = f[j].r[i] = in[e.at[i] + j];
    } else {
        for (int32_t j = from; j < n; ++j) {
            f[j].l[i] = in[2 * (e.at[i] + j)];
            f[j].r[i] = in[2 * (e.at[i] + j) + 1];
        }
    }
}

// The hosts' mono fold: 0.5 * (left + right).
template <int W>
inline void lane_scatter(Engine<W>& e, int i, const Frame<LaneVec<W>>* f, int32_t from, int32_t n) {
    const quindle_batch_clip* c = e.clip[i];
    if (c == nullptr) return;
    float* out = c->output;
    if (c->channels == 1) {
        for (int32_t j = from; j < n; ++j) out[e.at[i] + j] = 0.5f * (f[j].l[i] + f[j].r[i]);
    } else {
        for (int32_t j = from; j < n; ++j) {
            out[2 * (e.at[i] + j)] = f[j].l[i];
            out[2 * (e.at[i] + j) + 1] = f[j].r[i];
        }
    }
}

// v[r][c] becomes v[c][r]: each round interleaves row p with row p + W/2, which moves a
// column's top bit into the row and the row's top bit into the column.
template <int W, size_t... k> inline void lane_transpose(LaneVec<W>* v, std::index_sequence<k...>) {
    for (int round = 1; round < W; round *= 2) {
        LaneVec<W> t[W];
        for (int p = 0; p < W / 2; ++p) {
            t[2 * p] = __builtin_shufflevector(v[p], v[p + W / 2], (k / 2 + (k % 2) * W)...);
            t[2 * p + 1] =
                __builtin_shufflevector(v[p], v[p + W / 2], (W / 2 + k / 2 + (k % 2) * W)...);
        }
        for (int p = 0; p < W; ++p) v[p] = t[p];
    }
}

// At 8 lanes: lane i's four floats in the low half of v[i], lane i + 4's in the high half, and a
// 4 x 4 transpose within each half, whose shuffles stay inside AVX2's 128-bit halves.
inline void lane_transpose_halves(LaneVec<8>* v) {
    LaneVec<8> t[4];
    t[0] = __builtin_shufflevector(v[0], v[1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[1] = __builtin_shufflevector(v[0], v[1], 2, 10, 3, 11, 6, 14, 7, 15);
    t[2] = __builtin_shufflevector(v[2], v[3], 0, 8, 1, 9, 4, 12, 5, 13);
    t[3] = __builtin_shufflevector(v[2], v[3], 2, 10, 3, 11, 6, 14, 7, 15);
    v[0] = __builtin_shufflevector(t[0], t[2], 0, 1, 8, 9, 4, 5, 12, 13);
    v[1] = __builtin_shufflevector(t[0], t[2], 2, 3, 10, 11, 6, 7, 14, 15);
    v[2] = __builtin_shufflevector(t[1], t[3], 0, 1, 8, 9, 4, 5, 12, 13);
    v[3] = __builtin_shufflevector(t[1], t[3], 2, 3, 10, 11, 6, 7, 14, 15);
}
using LaneQuad = float __attribute__((vector_size(16)));

// A transposed block's rows as `step` frames (a mono clip's sample in both channels), and back
// (a mono clip's output 0.5f * (left + right), as the hosts fold it).
template <typename V>
inline void frames_of_rows(Frame<V>* f, const V* v, int32_t step, int channels) {
    for (int32_t q = 0; q < step; ++q) {
        if (channels == 1) {
            f[q].l = f[q].r = v[q];
        } else {
            f[q].l = v[2 * q], f[q].r = v[2 * q + 1];
        }
    }
}
template <typename V>
inline void rows_of_frames(V* v, const Frame<V>* f, int32_t step, int channels) {
    for (int32_t q = 0; q < step; ++q) {
        if (channels == 1) {
            v[q] = 0.5f * (f[q].l + f[q].r);
        } else {
            v[2 * q] = f[q].l, v[2 * q + 1] = f[q].r;
        }
    }
}

// The frames of a stretch in every lane that reads `channels` channels, a whole W x W block of
// floats at a time (W / channels frames; at 8 lanes 4 x 8): one load per lane and a transpose
// in place of W scalar moves. Returns the frames done; the rest go lane by lane.
template <int W>
inline int32_t lanes_gather_blocks(const Engine<W>& e, Frame<LaneVec<W>>* f, int32_t n,
                                   int channels) {
    if constexpr (W == 8) {
        const int32_t step = 4 / channels;
        int32_t j = 0;
        for (; j + step <= n; j += step) {
            LaneVec<8> v[4];
            for (int i = 0; i < 4; ++i) {
                LaneQuad lo, hi;
                std::memcpy(&lo, e.clip[i]->input + channels * (e.at[i] + j), sizeof lo);
                std::memcpy(&hi, e.clip[i + 4]->input + channels * (e.at[i + 4] + j), sizeof hi);
                v[i] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
            }
            lane_transpose_halves(v);
            frames_of_rows(f + j, v, step, channels);
        }
        return j;
    }
    const int32_t step = W / channels;
    int32_t j = 0;
    for (; j + step <= n; j += step) {
        LaneVec<W> v[W];
        for (int i = 0; i < W; ++i)
            std::memcpy(&v[i], e.clip[i]->input + channels * (e.at[i] + j), sizeof v[i]);
        lane_transpose<W>(v, std::make_index_sequence<W>{});
        frames_of_rows(f + j, v, step, channels);
    }
    return j;
}
template <int W>
inline int32_t lanes_scatter_blocks(const Engine<W>& e, const Frame<LaneVec<W>>* f, int32_t n,
                                    int channels) {
    if constexpr (W == 8) {
        const int32_t step = 4 / channels;
        int32_t j = 0;
        for (; j + step <= n; j += step) {
            LaneVec<8> v[4];
            rows_of_frames(v, f + j, step, channels);
            lane_transpose_halves(v);
            for (int i = 0; i < 4; ++i) {
                const LaneQuad lo = __builtin_shufflevector(v[i], v[i], 0, 1, 2, 3);
                const LaneQuad hi = __builtin_shufflevector(v[i], v[i], 4, 5, 6, 7);
                std::memcpy(e.clip[i]->output + channels * (e.at[i] + j), &lo, sizeof lo);
                std::memcpy(e.clip[i + 4]->output + channels * (e.at[i + 4] + j), &hi, sizeof hi);
            }
        }
        return j;
    }
    const int32_t step = W / channels;
    int32_t j = 0;
    for (; j + step <= n; j += step) {
        LaneVec<W> v[W];
        rows_of_frames(v, f + j, step, channels);
        lane_transpose<W>(v, std::make_index_sequence<W>{});
        for (int i = 0; i < W; ++i)
            std::memcpy(e.clip[i]->output + channels * (e.at[i] + j), &v[i], sizeof v[i]);
    }
    return j;
}

// The channels every lane's clip reads, or 0 where a lane is idle or the lanes differ.
template <int W> inline int lanes_channels(const Engine<W>& e) {
    const int channels = e.clip[0] != nullptr ? e.clip[0]->channels : 0;
    for (int i = 0; i < W; ++i)
        if (e.clip[i] == nullptr || e.clip[i]->channels != channels) return 0;
    return channels == 1 || channels == 2 ? channels : 0;
}

template <int W> inline void lane_done(Engine<W>& e, int i, int32_t n) {
    if (e.clip[i] == nullptr) return;
    e.at[i] += n;
    const int64_t reached = e.at[i] < e.cap ? e.at[i] : e.cap;
    if (e.used[i] < reached) e.used[i] = reached;
}

// The clips' settings as one instance would hold them after tesk_mod_set_param of each value.
inline Snapshot clip_snapshot(const quindle_batch_clip& c) {
    Snapshot p;
    for (int32_t i = 0; i < ParamCount; ++i) {
        p.p[i] = kParamRanges[i].def;
        if (c.params != nullptr) p.p[i] = param_accepted(i, p.p[i], c.params[i]);
    }
    return p;
}

// Runs the clips through the lanes; a lane whose clip ends takes the next at once.
template <int W>
inline void engine_run(Engine<W>& e, const quindle_batch_clip* clips, int64_t count) {
    const uint64_t callerFp = fpenv_enter();
    int64_t next = 0;
    auto refill = [&](int i) {
        e.clip[i] = nullptr;
        while (next < count && clips[next].frames == 0) ++next;
        if (next < count) {
            const quindle_batch_clip* c = &clips[next++];
            lane_start(e, i, c, clip_snapshot(*c));
        }
    };
    for (int i = 0; i < W; ++i) refill(i);
    LaneStretch<W> c;
    Frame<LaneVec<W>> frames[kLaneStretch];
    for (;;) {
        int64_t n = kLaneStretch;
        bool any = false;
        for (int i = 0; i < W; ++i)
            if (e.clip[i] != nullptr) {
                any = true;
                const int64_t left = e.clip[i]->frames - e.at[i];
                if (left < n) n = left;
            }
        if (!any) break;
        const auto m = static_cast<int32_t>(n);
        lanes_hum(e, c, m);
        lanes_control(e, c, m);
        const int channels = lanes_channels(e);
        const int32_t blocks = channels != 0 ? lanes_gather_blocks(e, frames, m, channels) : 0;
        for (int i = 0; i < W; ++i) lane_gather(e, i, frames, blocks, m);
        // The draws every frame takes become their values for all lanes at once.
        for (int32_t j = 0; j < m; ++j) {
            c.noise[j] = {agc_next_of(e.k.agc, uniform_of(c.k1[j])),
                          agc_next_of(e.k.agc, uniform_of(c.k2[j]))};
            c.gate[j] = gate_next_of(e.k.gate, uniform_of(c.kg[j]));
            c.tap[j].any = any_lane(c.tap[j].capture);
        }
        lanes_signal(e, c, frames, m);
        if (blocks != 0) lanes_scatter_blocks(e, frames, blocks, channels);
        for (int i = 0; i < W; ++i) {
            lane_scatter(e, i, frames, blocks, m);
            lane_done(e, i, m);
            if (e.clip[i] != nullptr && e.at[i] == e.clip[i]->frames) refill(i);
        }
    }
    fpenv_leave(callerFp);
}

// An engine's delay lines are sized as tesk_mod_init sizes one for QUINDLE_REFERENCE_MAX_BLOCK:
// the line's length enters the rounding of its read position.
template <int W> inline Engine<W>* engine_create(double sampleRate) {
    const double rate = sampleRate > 1000.0 ? sampleRate : 48000.0; // NaN fails the test too
    const double c = std::ceil(0.12 * rate);
    if (!(c <= static_cast<double>(INT32_MAX))) return nullptr;
    const int64_t cap = static_cast<int64_t>(c) + QUINDLE_REFERENCE_MAX_BLOCK + 32;
    if (cap > INT32_MAX) return nullptr;
    constexpr size_t kAlign = alignof(Engine<W>) > 64 ? alignof(Engine<W>) : 64;
    constexpr size_t kSize = (sizeof(Engine<W>) + kAlign - 1) / kAlign * kAlign;
    auto* e = static_cast<Engine<W>*>(std::aligned_alloc(kAlign, kSize));
    if (e == nullptr) return nullptr;
    std::memset(static_cast<void*>(e), 0, kSize);
    e->sr = static_cast<float>(rate);
    e->cap = static_cast<int32_t>(cap);
    e->ctl.kJitter.cap = e->cap;
    e->ctl.kJitter.capF = static_cast<float>(e->cap);
    e->lineMemory = static_cast<float*>(
        std::calloc(2 * static_cast<size_t>(W) * static_cast<size_t>(cap), sizeof(float)));
    if (e->lineMemory == nullptr) {
        std::free(e);
        return nullptr;
    }
    for (int i = 0; i < W; ++i) e->lines.buf[i] = e->lineMemory + 2 * static_cast<size_t>(cap) * i;
    return e;
}

template <int W> inline void engine_destroy(Engine<W>* e) {
    if (e == nullptr) return;
    std::free(e->lineMemory);
    std::free(e);
}
