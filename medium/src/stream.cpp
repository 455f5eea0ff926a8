/*
 * Carries interleaved float frames from push through a derived class's consume and drain, which
 * hand their results to emit, into one output buffer that pull empties. Pushes come first, then
 * finish; a second finish does nothing, and pull works at any point in between. The first error's
 * text is kept, and later pushes and finishes throw it again.
 */
#include <algorithm>
#include <cstring>

#include "common.h"

namespace quindle::medium {

Stream::Stream(int channels) : channels_(channels) {
    detail::check_channels(channels);
}

Stream::~Stream() = default;

// The original exception goes on to the caller with its own type; later calls throw an Error
// holding the same text.
template <typename F> void Stream::guarded(F&& f) {
    if (!broken_.empty()) throw Error(broken_);
    try {
        f();
    } catch (const std::exception& e) {
        broken_ = e.what();
        throw;
    }
}

void Stream::push(const float* frames, size_t count) {
    if (!broken_.empty()) throw Error(broken_);
    if (finished_) throw Error("push after finish");
    if (count == 0) return;
    if (!frames) throw Error("push: no frames (null pointer)");
    pushed_ += static_cast<int64_t>(count);
    guarded([&] { consume(frames, count); });
}

void Stream::finish() {
    if (!broken_.empty()) throw Error(broken_);
    if (finished_) return;
    finished_ = true;
    guarded([&] { drain(); });
}

size_t Stream::reserve(size_t frames) {
    const size_t most = reserve_inner(frames);
    // Frames become samples here: 1000 stereo frames reserve 2000 floats.
    out_.reserve(most * static_cast<size_t>(channels_));
    return most;
}

void Stream::emit(const float* frames, size_t count) {
    out_.insert(out_.end(), frames, frames + count * static_cast<size_t>(channels_));
}

size_t Stream::pull(float* dst, size_t max_frames) {
    const size_t n = std::min(max_frames, available());
    if (n == 0 || !dst) return 0;
    const size_t samples = n * static_cast<size_t>(channels_);
    std::memcpy(dst, out_.data() + out_pos_, samples * sizeof(float));
    out_pos_ += samples;
    pulled_ += static_cast<int64_t>(n);
    // Drop what was read once it is the larger part, so the buffer stays near one chunk.
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    } else if (out_pos_ > out_.size() / 2) {
        // With 1000 samples held and 501 read, the 499 left move to the front; at 500 read nothing
        // moves yet.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
        out_pos_ = 0;
    }
    return n;
}

std::vector<float> run_whole(Stream& s, const float* frames, size_t count) {
    std::vector<float> out;
    auto take = [&] {
        const size_t n = s.available();
        const size_t at = out.size();
        out.resize(at + n * static_cast<size_t>(s.channels()));
        s.pull(out.data() + at, n);
    };
    s.push(frames, count);
    take();
    s.finish();
    take();
    return out;
}

} // namespace quindle::medium
