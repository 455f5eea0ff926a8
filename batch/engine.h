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
#include "../chain/fpenv.h"
#include "../chain/parked.h"

template <int W> using LaneVec = typename LaneTypes<W>::Vec;
template <int W> using LaneMask = typename LaneTypes<W>::Mask;

// Every lane's delay line, and a frame's taps into them.
template <int W> struct LaneLines { float* buf[W]; };
template <int W> struct LaneTap {
    int32_t write[W];
    int32_t a[W], b[W]; // 0 in a lane that does not capture, so every read stays inside
    LaneVec<W> frac;
    LaneMask<W> capture;
    bool any;
};

// The line's operations of jitter_step, lane by lane.
template <int W>
inline void line_write(const LaneLines<W>& line, const LaneTap<W>& tap, Frame<LaneVec<W>> x) {
    for (int i = 0; i < W; ++i) {
        float* p = line.buf[i] + 2 * static_cast<ptrdiff_t>(tap.write[i]);
        p[0] = x.l[i], p[1] = x.r[i];
    }
}
template <int W> inline bool line_captures(const LaneTap<W>& tap) {
    return tap.any;
}
template <int W> inline Frame<LaneVec<W>> line_read(const LaneLines<W>& line, const int32_t* at) {
    Frame<LaneVec<W>> x;
    for (int i = 0; i < W; ++i) {
        const float* p = line.buf[i] + 2 * static_cast<ptrdiff_t>(at[i]);
        x.l[i] = p[0], x.r[i] = p[1];
    }
    return x;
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

// What one instance keeps for its control half, per lane.
struct LaneControl {
    ChainBlock k;
    NoiseState rng;
    BurstsState bursts;
    ConnState conn;
    PopState pop;
    JitterState jitter;
};

constexpr int32_t kLaneStretch = 64;

// The control half's values of a stretch, lane i in lane i.
template <int W> struct LaneStretch {
    using V = LaneVec<W>;
    using F = Frame<V>;
    V hum[kLaneStretch];
    LaneMask<W> k1[kLaneStretch], k2[kLaneStretch], kg[kLaneStretch]; // draws 1, 2 and 9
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
    LaneControl lane[W];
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

// The per-block values of a clip's settings, as the block driver forms them (chain.h declares
// it; one instance's is process.cpp's).
ChainBlock chain_prepare(const Snapshot& p, float sr) {
    const Rate rt{sr, 0.49f * sr};
    return {drive_prepare(p),      honk_prepare(p, rt),   cuts_prepare(p, rt), hum_prepare(p, rt),
            agc_prepare(p, rt),    bursts_prepare(p, rt), conn_prepare(p, rt), pop_prepare(p, rt),
            jitter_prepare(p, rt), crush_prepare(p),      gate_prepare(p),     mix_prepare(p)};
}

inline int32_t lane_mask_of(bool b) {
    return b ? -1 : 0;
}

// Lane i takes a clip: its settings, its seed, a fresh instance's state and an empty line.
template <int W>
inline void lane_start(Engine<W>& e, int i, const quindle_batch_clip* c, const Snapshot& p) {
    LaneControl& q = e.lane[i];
    q.k = chain_prepare(p, e.sr);
    q.rng = noise_state_from_seed(c->seed);
    q.bursts = kFreshState.bursts, q.conn = kFreshState.conn, q.pop = kFreshState.pop;
    q.jitter = kFreshState.jitter;
    std::memset(e.lines.buf[i], 0, 2 * sizeof(float) * static_cast<size_t>(e.used[i]));
    e.used[i] = 0;
    const ChainBlock& b = q.k;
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
    const ChainState& f = kFreshState;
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

// Lane i's frames of a stretch, the running values in locals: the stores into the stretch could
// otherwise alias them and keep them in memory.
template <int W, bool kBurstsIdle, bool kConnIdle, bool kPopIdle>
inline void lane_frames(Engine<W>& e, int i, LaneStretch<W>& c, int32_t n, Pair rest) {
    LaneControl& q = e.lane[i];
    const ChainBlock k = q.k;
    const JitterLine line{e.lines.buf[i], e.cap, static_cast<float>(e.cap)};
    NoiseState rng = q.rng;
    BurstsState bursts = q.bursts;
    ConnState conn = q.conn;
    PopState pop = q.pop;
    JitterState jitter = q.jitter;
    for (int32_t j = 0; j < n; ++j) {
        const int32_t k1 = rng_draw_k(rng);
        const int32_t k2 = rng_draw_k(rng);
        c.bursts[j][i] = kBurstsIdle ? -0.0f : bursts_next(k.bursts, bursts, rng);
        c.conn[j][i] = kConnIdle ? conn.env : conn_next(k.conn, conn, rng);
        Pair ring = rest;
        if constexpr (!kPopIdle) {
            const bool struck = pop_strike(k.pop, pop, rng);
            ring = !struck && pop_ring_parked(pop) ? pop_ring_on_steps(k.pop, pop)
                                                   : pop_ring(k.pop, pop, struck);
        }
        const JitterTap t = jitter_next(k.jitter, jitter, line, rng);
        const int32_t kg = rng_draw_k(rng);
        c.k1[j][i] = k1, c.k2[j][i] = k2, c.kg[j][i] = kg;
        c.pop[j].l[i] = ring[0], c.pop[j].r[i] = ring[1];
        LaneTap<W>& tap = c.tap[j];
        const bool captures = t.a >= 0;
        tap.write[i] = t.write;
        tap.a[i] = captures ? t.a : 0, tap.b[i] = captures ? t.b : 0;
        tap.frac[i] = t.frac;
        tap.capture[i] = lane_mask_of(captures);
    }
    // An idle stage's countdown stays above zero through the stretch: it only counts down.
    if constexpr (kBurstsIdle) bursts.counter -= n;
    if constexpr (kConnIdle) conn.counter -= n;
    if constexpr (kPopIdle) pop.counter -= n;
    q.rng = rng, q.bursts = bursts, q.conn = conn, q.pop = pop, q.jitter = jitter;
}

// Lane i's control half for n frames: every draw in the order one instance takes them.
template <int W> inline void lane_control(Engine<W>& e, int i, LaneStretch<W>& c, int32_t n) {
    if (e.clip[i] == nullptr) { // an idle lane runs on zeros, its line's first frame as its tap
        if (e.used[i] < 1) e.used[i] = 1;
        for (int32_t j = 0; j < n; ++j) {
            c.bursts[j][i] = c.conn[j][i] = 0.0f;
            c.k1[j][i] = c.k2[j][i] = c.kg[j][i] = 0;
            c.pop[j].l[i] = c.pop[j].r[i] = 0.0f;
            LaneTap<W>& tap = c.tap[j];
            tap.write[i] = tap.a[i] = tap.b[i] = 0;
            tap.frac[i] = 0.0f;
            tap.capture[i] = 0;
        }
        return;
    }
    LaneControl& q = e.lane[i];
    // What holds still for the stretch, as one instance finds it: no burst due or running, the
    // connection gain at rest, the pop ring at rest; their values are then constants.
    const bool burstsIdle = !q.bursts.active && q.bursts.counter > n;
    const bool connIdle = q.conn.counter > n && conn_at_rest(q.conn);
    Pair rest{};
    const bool popIdle = q.pop.counter > n && pop_ring_at_rest(q.k.pop, q.pop, rest);
    lane_dispatch(
        [&]<bool kB, bool kC, bool kP>() { lane_frames<W, kB, kC, kP>(e, i, c, n, rest); },
        burstsIdle, connIdle, popIdle);
}

// Every lane's hum values for n frames: the hum's own state, and no draw.
template <int W> inline void lanes_hum(Engine<W>& e, LaneStretch<W>& c, int32_t n) {
    for (int32_t j = 0; j < n; ++j) c.hum[j] = hum_next(e.k.hum, e.s.hum);
}

// The gate of every lane. A lane whose gain is parked in the subnormal range takes the parked
// form, on its own, as one instance does; float arithmetic on such a gain would take the
// processor's slow path for the whole vector. The vector form runs those lanes at a gain of 1.
template <int W>
inline void lanes_gate(const Engine<W>& e, LaneState<W>& s, LaneVec<W> t, Frame<LaneVec<W>>& x) {
    using I = LaneMask<W>;
    const I b = reinterpret_cast<I>(s.gate.gain);
    const I parked = ((b & 0x7FF00000) == 0) & (b != 0);
    if (!any_lane(parked)) {
        gate_step(e.k.gate, s.gate, t, x);
        return;
    }
    const LaneVec<W> env = s.gate.env, gain = s.gate.gain;
    const Frame<LaneVec<W>> in = x;
    s.gate.gain = parked ? splat<LaneVec<W>>(1.0f) : gain;
    gate_step(e.k.gate, s.gate, t, x);
    for (int i = 0; i < W; ++i) {
        if (!parked[i]) continue;
        GateState g{env[i], gain[i]};
        Pair p{in.l[i], in.r[i]};
        gate_step_on_steps(e.lane[i].k.gate, g, t[i], p);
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
        conn_step(c.conn[j], x);
        pop_step(c.pop[j], x);
        jitter_step(k.jitter, s.jitter, e.lines, c.tap[j], x);
        crush_step(k.crush, x);
        lanes_gate(e, s, c.gate[j], x);
        mix_step(k.mix, dry, x);
        frames[j] = clamp_lo_first(x, -4.0f, 4.0f); // the output limit
    }
}

template <int W>
inline void lane_gather(const Engine<W>& e, int i, Frame<LaneVec<W>>* f, int32_t n) {
    const quindle_batch_clip* c = e.clip[i];
    if (c == nullptr) {
        for (int32_t j = 0; j < n; ++j) f[j].l[i] = f[j].r[i] = 0.0f;
        return;
    }
    const float* in = c->input;
    if (c->channels == 1) {
        for (int32_t j = 0; j < n; ++j) f[j].l[i] = f[j].r[i] = in[e.at[i] + j];
    } else {
        for (int32_t j = 0; j < n; ++j) {
            f[j].l[i] = in[2 * (e.at[i] + j)];
            f[j].r[i] = in[2 * (e.at[i] + j) + 1];
        }
    }
}

// The hosts' mono fold: 0.5 * (left + right).
template <int W>
inline void lane_scatter(Engine<W>& e, int i, const Frame<LaneVec<W>>* f, int32_t n) {
    const quindle_batch_clip* c = e.clip[i];
    if (c == nullptr) return;
    float* out = c->output;
    if (c->channels == 1) {
        for (int32_t j = 0; j < n; ++j) out[e.at[i] + j] = 0.5f * (f[j].l[i] + f[j].r[i]);
    } else {
        for (int32_t j = 0; j < n; ++j) {
            out[2 * (e.at[i] + j)] = f[j].l[i];
            out[2 * (e.at[i] + j) + 1] = f[j].r[i];
        }
    }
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
        for (int i = 0; i < W; ++i) {
            lane_control(e, i, c, m);
            lane_gather(e, i, frames, m);
        }
        // The draws every frame takes become their values for all lanes at once.
        for (int32_t j = 0; j < m; ++j) {
            c.noise[j] = {agc_noise_of(e.k.agc, uniform_of(c.k1[j])),
                          agc_noise_of(e.k.agc, uniform_of(c.k2[j]))};
            c.gate[j] = gate_threshold_of(e.k.gate, uniform_of(c.kg[j]));
            c.tap[j].any = any_lane(c.tap[j].capture);
        }
        lanes_signal(e, c, frames, m);
        for (int i = 0; i < W; ++i) {
            lane_scatter(e, i, frames, m);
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
