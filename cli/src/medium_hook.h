// The medium around the effect (resampling to the channel's rate, its coding, loudness): the
// render path's two calls and the options that steer them. The bodies live in medium_*.cpp.
#pragma once

#include <cstdint>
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
};

// Audio between the stages: interleaved, `channels` per frame.
struct MediumAudio {
    std::vector<float> samples;
    int channels = 0;
    int rate = 0;
    int64_t source_frames = 0;      // the input's length, which the way back restores
    std::vector<std::string> notes; // warnings for the caller to print unless quiet
};

// Registers --medium-rate, --keep-rate, --codec and --loudness on the render subcommand.
void add_medium_options(CLI::App& render, MediumSettings& settings);

// After parsing: a preset's host settings (@medium-rate, @codec), where the command line left
// them unset. Throws UsageError.
void apply_host_settings(MediumSettings& settings, const std::vector<HostSetting>& host);

// Anything to do? When not, the render streams and neither call below is made.
bool medium_active(const MediumSettings& settings);

// The options a batch worker needs to do the same: the command line's and the preset's host
// settings alike (the worker reads the preset too and finds the same values).
std::vector<std::string> medium_worker_args(const MediumSettings& settings);

// Before the effect, on the whole input (the file's channels): may resample, changing rate.
void medium_before_effect(const MediumSettings& settings, MediumAudio& audio);

// After the effect, on the whole output (the file's channels, at the rate the effect ran):
// coding, back to `file_rate` unless keep_rate, loudness. audio.rate is what gets written.
void medium_after_effect(const MediumSettings& settings, MediumAudio& audio, int file_rate);

} // namespace quindle
