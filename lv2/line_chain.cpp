#include "line_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quindle::lv2 {

namespace qm = quindle::medium;

namespace {

// Host frames pushed into the chain at a time.
constexpr size_t kPiece = 512;

qm::AfterEffectConfig after_config(int32_t host_rate, int32_t effect_rate, const LineSettings& s) {
    qm::AfterEffectConfig c;
    c.rate = effect_rate;
    c.file_rate = host_rate;
    c.channels = 1;
    c.codec = s.codec;
    c.line = s.line;
    return c; // no loudness: it needs the whole file before its gain
}

// The most frames the chain's output can lag its input. Every stage hands on whole blocks of a
// size of its own (the resamplers' 1024 frames, a codec's frames), so how much is out after N
// frames in depends on N alone, never on how the input was cut: pushing one frame at a time
// over a few seconds meets every phase of those blocks. The effect in between gives a frame for
// a frame and is left out. soxr's own delay still creeps up over a long stream (8000 to 48000
// Hz: 7752 frames after 2 s, 8520 after 2 hours), by far less than one block's output, so each
// resampler adds one of its blocks, in host frames, to the measured lag.
uint32_t measure_lag(int32_t host_rate, int32_t effect_rate, const LineSettings& s) {
    std::unique_ptr<qm::Resampler> down;
    if (effect_rate != host_rate) down = std::make_unique<qm::Resampler>(host_rate, effect_rate, 1);
    qm::AfterEffect after(after_config(host_rate, effect_rate, s));
    const int64_t horizon = 2 * static_cast<int64_t>(host_rate) + 16384;
    std::vector<float> buf(65536);
    const float zero = 0.0f;
    int64_t out = 0, lag = 0;
    for (int64_t n = 1; n <= horizon; ++n) {
        if (down) {
            down->push(&zero, 1);
            while (const size_t k = down->pull(buf.data(), buf.size())) after.push(buf.data(), k);
        } else {
            after.push(&zero, 1);
        }
        while (const size_t k = after.pull(buf.data(), buf.size())) out += static_cast<int64_t>(k);
        lag = std::max(lag, n - out);
    }
    double margin = 0.0;
    const double host = host_rate;
    if (effect_rate != host_rate) margin += 1024.0 + 1024.0 * host / effect_rate;
    if (s.codec && qm::codec_rate(*s.codec, effect_rate) != effect_rate)
        margin +=
            1024.0 * host / effect_rate + 1024.0 * host / qm::codec_rate(*s.codec, effect_rate);
    return static_cast<uint32_t>(lag + static_cast<int64_t>(std::ceil(margin)));
}

} // namespace

LineChain::LineChain(int32_t host_rate, const LineSettings& settings, EffectFn effect,
                     void* context)
    : effect_(effect), context_(context), host_rate_(host_rate),
      effect_rate_(settings.medium_rate ? settings.medium_rate : host_rate) {
    if (effect_rate_ != host_rate_)
        down_ = std::make_unique<qm::Resampler>(host_rate_, effect_rate_, 1);
    after_ = std::make_unique<qm::AfterEffect>(after_config(host_rate_, effect_rate_, settings));
    latency_ = measure_lag(host_rate_, effect_rate_, settings);
    // Every buffer of the chain at its largest now, so that process() allocates nothing.
    const size_t effect_frames = down_ ? down_->reserve(kPiece) : kPiece;
    work_.resize(effect_frames);
    after_->reserve(effect_frames);
    ring_.assign(latency_ + 8 * kPiece + 65536, 0.0f);
    size_ = latency_; // the first `latency` frames out are silence
}

LineChain::~LineChain() = default;

void LineChain::push_piece(const float* in, size_t n) {
    auto through = [this](float* f, size_t k) {
        effect_(context_, f, k);
        after_->push(f, k);
    };
    if (down_) {
        down_->push(in, n);
        while (const size_t k = down_->pull(work_.data(), work_.size())) through(work_.data(), k);
    } else {
        std::memcpy(work_.data(), in, n * sizeof(float));
        through(work_.data(), n);
    }
    // Into the ring, behind what waits there; anything that does not fit stays in the stream.
    for (;;) {
        const size_t tail = (head_ + size_) % ring_.size();
        const size_t room = std::min(ring_.size() - size_, ring_.size() - tail);
        if (room == 0) break;
        const size_t k = after_->pull(ring_.data() + tail, room);
        size_ += k;
        if (k < room) break;
    }
}

bool LineChain::process(const float* in, float* out, size_t count) {
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, kPiece);
        if (!broken_) {
            try {
                push_piece(in + done, n);
            } catch (const std::exception&) {
                broken_ = true;
            }
        }
        if (broken_) {
            std::fill(out + done, out + count, 0.0f);
            return false;
        }
        // Too little ready (the latency's margin passed) is made up with silence: a gap, and
        // from there on the output runs later than the latency reported.
        const size_t have = std::min(size_, n);
        for (size_t i = 0; i < have; ++i) {
            out[done + i] = ring_[head_];
            head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
        }
        std::fill(out + done + have, out + done + n, 0.0f);
        short_ += n - have;
        size_ -= have;
        done += n;
    }
    return true;
}

} // namespace quindle::lv2
