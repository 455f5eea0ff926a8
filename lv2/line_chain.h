// The line variant's channel: to the medium rate, the effect there, then the medium's own
// after-effect stream (codec, the line's band, back to the host's rate), delayed by a fixed
// latency so that a block of input always gives a block of output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quindle_medium.hpp"

namespace quindle::lv2 {

struct LineSettings {
    int32_t medium_rate = 0; // 0: the host's rate
    std::optional<medium::CodecSpec> codec;
    medium::Line line = medium::Line::None;
};

// The effect on count mono frames at the medium rate, in place.
using EffectFn = void (*)(void* context, float* frames, size_t count);

class LineChain {
  public:
    // Allocates everything run() needs for host blocks of up to max_block frames; throws
    // medium::Error or std::bad_alloc.
    LineChain(int32_t host_rate, const LineSettings& settings, EffectFn effect, void* context);
    ~LineChain();
    LineChain(const LineChain&) = delete;
    LineChain& operator=(const LineChain&) = delete;

    int32_t effect_rate() const { return effect_rate_; }
    // Frames by which the output runs late: output frame t is the stream's frame t - latency.
    uint32_t latency() const { return latency_; }
    // Frames made up with silence because the chain lagged more than the latency (none so far).
    uint64_t short_frames() const { return short_; }
    // count mono frames at the host's rate; in and out may be the same buffer. Returns false
    // if the medium failed (out is then silence; the chain stays broken).
    bool process(const float* in, float* out, size_t count);

  private:
    void push_piece(const float* in, size_t n);
    EffectFn effect_;
    void* context_;
    int32_t host_rate_, effect_rate_;
    std::unique_ptr<medium::Resampler> down_;
    std::unique_ptr<medium::AfterEffect> after_;
    std::vector<float> work_; // the effect's input at the medium rate
    std::vector<float> ring_; // the after-effect's output, waiting for its turn
    size_t head_ = 0, size_ = 0;
    uint32_t latency_ = 0;
    uint64_t short_ = 0;
    bool broken_ = false;
};

} // namespace quindle::lv2
