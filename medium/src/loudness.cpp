#include <ebur128.h>

#include <algorithm>
#include <deque>

#include "common.h"

namespace quindle::medium {

namespace {

// libebur128 is fed whole blocks of this many frames, the last one short, whatever the
// caller's chunks were.
constexpr size_t kMeterBlock = 4096;

double to_db(double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -INFINITY;
}

} // namespace

const char* status_text(Loudness::Status s) {
    switch (s) {
    case Loudness::Status::Ok:
        return "ok";
    case Loudness::Status::Silent:
        return "silent (every 400 ms block is below the -70 LUFS gate)";
    case Loudness::Status::TooShort:
        return "too short to measure (under 400 ms)";
    case Loudness::Status::NotFinite:
        return "not measurable (the signal holds NaN or infinity)";
    }
    return "unknown status";
}

double gain_for_target(const Loudness& measured, double target_lufs) {
    if (!(target_lufs >= kMinTargetLufs && target_lufs <= kMaxTargetLufs))
        throw Error("loudness target " + std::to_string(target_lufs) + " LUFS is outside " +
                    std::to_string(static_cast<int>(kMinTargetLufs)) + " to " +
                    std::to_string(static_cast<int>(kMaxTargetLufs)) + " LUFS");
    if (measured.status != Loudness::Status::Ok) return 0.0;
    return target_lufs - measured.integrated_lufs;
}

struct LoudnessMeter::Impl {
    explicit Impl(int channels) : ch(channels), stage(kMeterBlock, static_cast<size_t>(channels)) {}
    ebur128_state* st = nullptr;
    int ch;
    int32_t rate = 0;
    detail::Stager stage;
    int64_t frames = 0;
    bool finite = true, ended = false;
    Loudness result;

    ~Impl() {
        if (st) ebur128_destroy(&st);
    }
    void add(const float* f, size_t n) {
        if (ebur128_add_frames_float(st, f, n) != EBUR128_SUCCESS)
            throw Error("loudness: libebur128 refused the frames");
    }
};

LoudnessMeter::LoudnessMeter(int32_t rate, int channels) {
    detail::check_rate(rate, "loudness: rate");
    detail::check_channels(channels);
    impl_ = std::make_unique<Impl>(channels);
    Impl& m = *impl_;
    m.rate = rate;
    m.st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                        EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    if (!m.st)
        throw Error("loudness: libebur128 cannot start a meter at " + std::to_string(rate) +
                    " Hz (out of memory?)");
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::push(const float* frames, size_t count) {
    Impl& m = *impl_;
    if (m.ended) throw Error("loudness: push after the result");
    if (count == 0) return;
    if (!frames) throw Error("loudness: push: no frames (null pointer)");
    const size_t ch = static_cast<size_t>(m.ch);
    if (m.finite)
        for (size_t k = 0; k < count * ch; ++k)
            if (!std::isfinite(frames[k])) {
                m.finite = false;
                break;
            }
    m.frames += static_cast<int64_t>(count);
    m.stage.push(frames, count, [&m](const float* f, size_t n) { m.add(f, n); });
}

Loudness LoudnessMeter::result() {
    Impl& m = *impl_;
    if (m.ended) return m.result;
    m.ended = true;
    m.stage.flush([&m](const float* f, size_t n) { m.add(f, n); });
    Loudness r;
    r.frames = m.frames;
    if (!m.finite) {
        r.status = Loudness::Status::NotFinite;
        r.true_peak_dbtp = r.sample_peak_dbfs = NAN;
        return m.result = r;
    }
    double tp = 0.0, sp = 0.0;
    for (unsigned c = 0; c < static_cast<unsigned>(m.ch); ++c) {
        double v = 0.0;
        if (ebur128_true_peak(m.st, c, &v) == EBUR128_SUCCESS) tp = std::max(tp, v);
        if (ebur128_sample_peak(m.st, c, &v) == EBUR128_SUCCESS) sp = std::max(sp, v);
    }
    r.true_peak_dbtp = to_db(tp);
    r.sample_peak_dbfs = to_db(sp);
    double lufs = -HUGE_VAL;
    if (ebur128_loudness_global(m.st, &lufs) != EBUR128_SUCCESS)
        throw Error("loudness: libebur128 cannot give the integrated loudness");
    // One gating block is 400 ms: anything shorter has none to measure.
    if (static_cast<double>(m.frames) < 0.4 * m.rate)
        r.status = Loudness::Status::TooShort;
    else if (!std::isfinite(lufs))
        r.status = Loudness::Status::Silent;
    else {
        r.status = Loudness::Status::Ok;
        r.integrated_lufs = lufs;
    }
    return m.result = r;
}

// ---- Normalizer ----

// The limiter's gain for frame n is s[n] = mean(e[n-W+1..n]), where e is the running minimum
// h[m] = min(r[m..m+W-1]) of the gains r that keep each frame's peak within the ceiling, with
// a slow release. Every e in that mean is at most r[n], so s[n] <= r[n]: no frame passes the
// ceiling, and the gain moves smoothly, W frames ahead of the peak.
struct Normalizer::Impl {
    size_t ch = 1;
    double gain = 1.0, ceiling = 1.0, release = 0.0;
    size_t window = 1;
    size_t factor = 1;
    std::unique_ptr<Resampler> up; // the oversampled copy the peaks are read from
    std::vector<float> upbuf;      // its frames not yet grouped into one input frame's peak
    size_t upbuf_frames = 0;

    std::vector<float> queue; // input frames [e_n, pushed), waiting for their gain
    size_t queue_head = 0;
    int64_t e_n = 0; // the next e to compute; frame e_n - 1 is the last one out

    std::deque<double> sample_peaks; // frames pushed whose oversampled peak is not in yet
    std::deque<double> r;            // r for frames [r_base, peaks_n)
    int64_t r_base = 0, peaks_n = 0;
    std::deque<std::pair<int64_t, double>> mins; // increasing values: the window's minimum
    double e_prev = 1.0;
    std::vector<double> ring; // the last W values of e
    size_t ring_pos = 0, below = 0;
    double sum = 0.0;

    double min_s = 1.0;
    int64_t limited = 0;
    std::vector<float> out;

    void add_peak(double p) {
        const double level = p * gain;
        r.push_back(std::isfinite(level) && level > ceiling ? ceiling / level : 1.0);
        ++peaks_n;
    }

    // The band-limited copy can peak below a lone sample (an impulse loses its top to the
    // interpolator's pass band), so each frame's own samples count too.
    void add_sample_peaks(const float* frames, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            double p = 0.0;
            for (size_t c = 0; c < ch; ++c)
                p = std::max(p, static_cast<double>(std::fabs(frames[k * ch + c])));
            sample_peaks.push_back(p);
        }
    }

    void add_peaks(const float* frames, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            double p = sample_peaks.front();
            sample_peaks.pop_front();
            for (size_t j = 0; j < factor * ch; ++j)
                p = std::max(p, static_cast<double>(std::fabs(frames[k * factor * ch + j])));
            add_peak(p);
        }
    }

    void take_oversampled() {
        const size_t n = up->available();
        if (n == 0) return;
        upbuf.resize((upbuf_frames + n) * ch);
        up->pull(upbuf.data() + upbuf_frames * ch, n);
        upbuf_frames += n;
        const size_t groups = upbuf_frames / factor;
        add_peaks(upbuf.data(), groups);
        const size_t used = groups * factor;
        std::copy(upbuf.begin() + static_cast<std::ptrdiff_t>(used * ch),
                  upbuf.begin() + static_cast<std::ptrdiff_t>(upbuf_frames * ch), upbuf.begin());
        upbuf_frames -= used;
    }

    // The next e, once r is known up to e_n + W - 1 or the input has ended, and the frame
    // it completes. e starts W - 1 frames before the signal, so that a peak in the first
    // frames is already ramped down to.
    void step(int64_t end) {
        const int64_t m = e_n++;
        const int64_t last = std::min({m + static_cast<int64_t>(window) - 1, end - 1, peaks_n - 1});
        while (r_base <= last) {
            const double v = r.front();
            r.pop_front();
            while (!mins.empty() && mins.back().second >= v) mins.pop_back();
            mins.emplace_back(r_base++, v);
        }
        while (!mins.empty() && mins.front().first < m) mins.pop_front();
        const double h = mins.empty() ? 1.0 : mins.front().second;
        double e = std::min(h, release * e_prev + (1.0 - release) * h);
        // The release ends at exactly 1 (a step of under -120 dB), so the gain returns to
        // the plain gain and the frames after a peak are untouched again.
        if (e > 1.0 - 1e-6) e = 1.0;
        e_prev = e;
        const double old = ring[ring_pos];
        if (e < 1.0) ++below;
        if (old < 1.0) --below;
        ring[ring_pos] = e;
        ring_pos = ring_pos + 1 == window ? 0 : ring_pos + 1;
        sum += e - old;
        if (below == 0) sum = static_cast<double>(window); // no drift once all are 1 again
        if (m < 0) return;
        const double s = below == 0 ? 1.0 : sum / static_cast<double>(window);
        if (s < 1.0) {
            ++limited;
            min_s = std::min(min_s, s);
        }
        const double g = gain * s;
        const float* x = queue.data() + queue_head;
        for (size_t c = 0; c < ch; ++c) out.push_back(static_cast<float>(x[c] * g));
        queue_head += ch;
    }
};

Normalizer::Normalizer(int32_t rate, int channels, double gain_db, double ceiling_dbtp)
    : Stream(channels), impl_(std::make_unique<Impl>()) {
    detail::check_rate(rate, "normalizer: rate");
    if (!(gain_db >= -100.0 && gain_db <= 100.0))
        throw Error("normalizer: gain " + std::to_string(gain_db) +
                    " dB is outside -100 to 100 dB");
    if (!(ceiling_dbtp >= -20.0 && ceiling_dbtp <= 0.0))
        throw Error("normalizer: ceiling " + std::to_string(ceiling_dbtp) +
                    " dBTP is outside -20 to 0 dBTP");
    Impl& m = *impl_;
    m.ch = static_cast<size_t>(channels);
    m.gain = std::pow(10.0, gain_db / 20.0);
    m.ceiling = std::pow(10.0, ceiling_dbtp / 20.0);
    m.window = std::max<size_t>(1, static_cast<size_t>(std::lround(0.005 * rate)));
    m.release = std::exp(-1.0 / (0.1 * rate));
    m.ring.assign(m.window, 1.0);
    m.e_n = 1 - static_cast<int64_t>(m.window);
    m.sum = static_cast<double>(m.window);
    // Peaks between samples, as a true-peak meter finds them: 4x below 96 kHz, 2x below 192.
    m.factor = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
    if (m.factor > 1)
        m.up = std::make_unique<Resampler>(rate, rate * static_cast<int32_t>(m.factor), channels);
}

Normalizer::~Normalizer() = default;

double Normalizer::max_reduction_db() const {
    return impl_->min_s < 1.0 ? -20.0 * std::log10(impl_->min_s) : 0.0;
}
int64_t Normalizer::limited_frames() const {
    return impl_->limited;
}

void Normalizer::consume(const float* frames, size_t count) {
    Impl& m = *impl_;
    m.queue.insert(m.queue.end(), frames, frames + count * m.ch);
    m.add_sample_peaks(frames, count);
    if (m.up) {
        m.up->push(frames, count);
        m.take_oversampled();
    } else {
        m.add_peaks(frames, count);
    }
    m.out.clear();
    while (m.peaks_n >= m.e_n + static_cast<int64_t>(m.window)) m.step(m.peaks_n);
    if (!m.out.empty()) emit(m.out.data(), m.out.size() / m.ch);
    m.queue.erase(m.queue.begin(), m.queue.begin() + static_cast<std::ptrdiff_t>(m.queue_head));
    m.queue_head = 0;
}

void Normalizer::drain() {
    Impl& m = *impl_;
    if (m.up) {
        m.up->finish();
        m.take_oversampled();
    }
    m.out.clear();
    const int64_t end = frames_pushed();
    while (m.e_n < end) m.step(end);
    if (!m.out.empty()) emit(m.out.data(), m.out.size() / m.ch);
    m.queue.clear();
    m.queue_head = 0;
}

} // namespace quindle::medium
