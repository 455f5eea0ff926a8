// Helpers shared by the medium's sources.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quindle_medium.hpp"

namespace quindle::medium::detail {

inline void check_rate(int32_t rate, const char* what) {
    if (rate < kMinRate || rate > kMaxRate)
        throw Error(std::string(what) + " " + std::to_string(rate) + " Hz is outside " +
                    std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz");
}

inline void check_channels(int channels) {
    if (channels != 1 && channels != 2)
        throw Error("channels must be 1 or 2, not " + std::to_string(channels));
}

// What a channel's converter does with a sample: full scale clips, and NaN (which no
// converter can hold) becomes silence.
inline float to_full_scale(float x) {
    if (std::isnan(x)) return 0.0f;
    return x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x;
}

// Gathers frames pushed in chunks of any size into whole blocks of one size, the last one
// short, so the library behind sees the same calls, and gives the same output, however the
// caller cut the input.
class Stager {
    struct Same {
        float operator()(float x) const { return x; }
    };

  public:
    Stager(size_t block, size_t channels) : block_(block), ch_(channels), buf_(block * channels) {}

    // Stages count frames, each sample through to, and hands every block that fills to
    // full(samples, frames).
    template <typename Full, typename To = Same>
    void push(const float* frames, size_t count, Full&& full, To&& to = {}) {
        while (count > 0) {
            const size_t n = std::min(count, block_ - staged_);
            std::transform(frames, frames + n * ch_, buf_.data() + staged_ * ch_, to);
            staged_ += n;
            frames += n * ch_;
            count -= n;
            if (staged_ == block_) {
                full(buf_.data(), block_);
                staged_ = 0;
            }
        }
    }

    // Hands what is staged to last(samples, frames), if anything is, or with pad a whole
    // block always, what is missing made up with silence.
    template <typename Last> void flush(Last&& last, bool pad = false) {
        if (pad) {
            std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(staged_ * ch_), buf_.end(), 0.0f);
            staged_ = block_;
        }
        if (staged_) last(buf_.data(), staged_);
        staged_ = 0;
    }

    // One block of silence, in place of anything staged.
    const float* silence() {
        std::fill(buf_.begin(), buf_.end(), 0.0f);
        staged_ = 0;
        return buf_.data();
    }

  private:
    size_t block_, ch_;
    std::vector<float> buf_;
    size_t staged_ = 0;
};

} // namespace quindle::medium::detail
