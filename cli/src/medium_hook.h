// The medium around the effect (resampling to the channel's rate, its coding, the line's band,
// loudness): the
// render path's two calls and the options that steer them. The bodies live in medium_*.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/preset.h"
#include "quindle_medium.hpp"

namespace CLI {
class App;
}

namespace quindle {

struct MediumSettings {
    int64_t medium_rate = 0;                // 0: the effect runs at the file's rate
    bool keep_rate = false;                 // write at medium_rate instead of going back
    std::optional<medium::CodecSpec> codec; // none: no coding
    std::optional<double> loudness;         // integrated loudness to normalise to, LUFS
    // The line's band after the codec; unset: as the preset says (Line::None: off either way).
    std::optional<medium::Line> line;
    // "--medium-rate none", "--codec none": off, whatever the preset says.
    bool rate_off = false, codec_off = false;
};

// Registers --medium-rate, --keep-rate, --codec, --line and --loudness on the render
// subcommand.
void add_medium_options(CLI::App& render, MediumSettings& settings);

// After parsing: a preset's host settings (@medium-rate, @codec, @line), where the command line
// left them unset. Throws UsageError.
void apply_host_settings(MediumSettings& settings, const std::vector<HostSetting>& host);

// Anything to do? When not, the render streams and neither call below is made.
bool medium_active(const MediumSettings& settings);

// The medium around one render, block by block: memory stays bounded at any length.
class MediumRun {
  public:
    // temp_dir: where --loudness keeps the rendered audio between its two passes ("": $TMPDIR).
    MediumRun(const MediumSettings& settings, int channels, int file_rate,
              const std::string& temp_dir);
    ~MediumRun();
    MediumRun(const MediumRun&) = delete;
    MediumRun& operator=(const MediumRun&) = delete;

    int effect_rate() const { return effect_rate_; }
    int out_rate() const;
    // The length written for an input of `frames` (0: unknown).
    int64_t out_frames(int64_t frames) const;

    // Input frames at the file's rate in; what is ready at the effect's rate appended to `to`.
    void before(const float* frames, size_t count, std::vector<float>& to);
    void before_finish(std::vector<float>& to);
    // The effect's output in; the written output comes from pull().
    void after(const float* frames, size_t count);
    // source_frames: the input's length.
    void after_finish(int64_t source_frames);
    // As medium::AfterEffect::pull: before after_finish 0 means nothing yet, after it the end.
    size_t pull(float* dst, size_t max_frames);
    // Warnings for the user, complete after after_finish.
    const std::vector<std::string>& notes() const;

  private:
    int channels_, file_rate_, effect_rate_;
    std::unique_ptr<medium::Resampler> down_;
    std::unique_ptr<medium::AfterEffect> after_;
};

} // namespace quindle
