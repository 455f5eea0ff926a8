#include <soxr.h>

#include <algorithm>

#include "common.h"

namespace quindle::medium {

namespace {

// soxr is fed whole blocks of this many input frames and only the last one short, so the
// calls it sees, and so its output, depend on the total length alone, never on the chunks
// the caller pushed.
constexpr size_t kBlock = 1024;

} // namespace

struct Resampler::Impl {
    explicit Impl(size_t channels) : ch(channels), stage(kBlock, channels) {}
    soxr_t soxr = nullptr; // null when the rates are equal: frames pass through untouched
    size_t ch;
    detail::Stager stage;       // input of the block being filled
    std::vector<float> pending; // output not yet emitted
    std::vector<float> buf;     // soxr's output buffer
    size_t buf_frames = 0;
    // Frames held back until the end, so that finish_at can still cut a round trip's few
    // extra frames after every frame before them has been pulled.
    size_t holdback = 0;
    int64_t emitted = 0;

    ~Impl() {
        if (soxr) soxr_delete(soxr);
    }

    void run(const float* in, size_t frames) {
        if (!soxr) {
            pending.insert(pending.end(), in, in + frames * ch);
            return;
        }
        size_t off = 0;
        do {
            size_t idone = 0, odone = 0;
            const soxr_error_t e =
                soxr_process(soxr, in ? in + off * ch : nullptr, frames - off,
                             in ? &idone : nullptr, buf.data(), buf_frames, &odone);
            if (e) throw Error(std::string("resampler: ") + e);
            pending.insert(pending.end(), buf.data(), buf.data() + odone * ch);
            off += idone;
            // End of input: soxr gives its tail in as many calls as the buffer needs.
            if (!in && odone == 0) break;
            if (in && idone == 0 && odone == 0) throw Error("resampler: soxr took no input");
        } while (!in || off < frames);
    }

    template <typename Emit> void release(size_t keep, Emit&& emit) {
        const size_t frames = pending.size() / ch;
        if (frames <= keep) return;
        const size_t n = frames - keep;
        emit(pending.data(), n);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n * ch));
        emitted += static_cast<int64_t>(n);
    }
};

Resampler::Resampler(int32_t in_rate, int32_t out_rate, int channels)
    : Stream(channels), impl_(std::make_unique<Impl>(static_cast<size_t>(channels))),
      in_rate_(in_rate), out_rate_(out_rate) {
    detail::check_rate(in_rate, "resampler: input rate");
    detail::check_rate(out_rate, "resampler: output rate");
    Impl& m = *impl_;
    m.holdback = static_cast<size_t>((out_rate + in_rate - 1) / in_rate) + 2;
    if (in_rate == out_rate) return;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the same bits on every run and no thread pool behind the caller's back.
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t e = nullptr;
    m.soxr = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &e, &io, &q, &rt);
    if (!m.soxr || e)
        throw Error(std::string("resampler: cannot resample ") + std::to_string(in_rate) +
                    " Hz to " + std::to_string(out_rate) + " Hz: " + (e ? e : "soxr failed"));
    m.buf_frames = std::max<size_t>(
        4096, static_cast<size_t>((static_cast<int64_t>(kBlock) * out_rate) / in_rate + 64));
    m.buf.resize(m.buf_frames * m.ch);
}

Resampler::~Resampler() = default;

int64_t Resampler::output_length(int64_t frames, int32_t in_rate, int32_t out_rate) {
    if (frames <= 0 || in_rate <= 0 || out_rate <= 0) return 0;
    // frames = q * in + r, so frames * out / in = q * out + r * out / in without overflow;
    // halves round up, as soxr rounds.
    const int64_t q = frames / in_rate, r = frames % in_rate;
    return q * out_rate + (2 * r * out_rate + in_rate) / (2 * static_cast<int64_t>(in_rate));
}

size_t Resampler::reserve_inner(size_t frames) {
    Impl& m = *impl_;
    // The blocks one push can complete, their output, what soxr's delay may give on top (it
    // creeps up by far less than a block's output) and the frames held back.
    const int64_t blocks = static_cast<int64_t>(frames / kBlock + 2);
    const size_t most =
        static_cast<size_t>(blocks * static_cast<int64_t>(kBlock) * out_rate_ / in_rate_) +
        m.buf_frames;
    m.pending.reserve((most + m.holdback) * m.ch);
    return most;
}

void Resampler::consume(const float* frames, size_t count) {
    Impl& m = *impl_;
    m.stage.push(frames, count, [&m](const float* f, size_t n) { m.run(f, n); });
    m.release(m.holdback, [this](const float* f, size_t n) { emit(f, n); });
}

void Resampler::finish_at(int64_t total) {
    if (finished()) throw Error("resampler: finish_at after finish");
    if (total < 0) throw Error("resampler: finish_at(" + std::to_string(total) + "): negative");
    target_ = total;
    finish();
}

void Resampler::drain() {
    Impl& m = *impl_;
    const int64_t natural = output_length(frames_pushed(), in_rate_, out_rate_);
    const int64_t target = target_ >= 0 ? target_ : natural;
    if (target < m.emitted)
        throw Error("resampler: cannot end at " + std::to_string(target) +
                    " frames: " + std::to_string(m.emitted) + " are out already");
    m.stage.flush([&m](const float* f, size_t n) { m.run(f, n); });
    if (m.soxr) {
        // Zeros after the end continue the filter's decay exactly as soxr's own flush does,
        // so a longer target only adds that decay; the margin covers soxr's own rounding.
        const int64_t missing = std::max<int64_t>(0, target - natural) + 2;
        int64_t zeros = (missing * in_rate_ + out_rate_ - 1) / out_rate_;
        const float* silence = m.stage.silence();
        while (zeros > 0) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(zeros, kBlock));
            m.run(silence, n);
            zeros -= static_cast<int64_t>(n);
        }
        m.run(nullptr, 0);
    }
    const size_t want = static_cast<size_t>(target - m.emitted);
    m.pending.resize(want * m.ch, 0.0f);
    m.release(0, [this](const float* f, size_t n) { emit(f, n); });
}

} // namespace quindle::medium
