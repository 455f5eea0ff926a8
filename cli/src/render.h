// Rendering one audio file through the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module.h"

namespace quindle {

// One parameter value to set after tesk_mod_init, in the order given.
struct Setting {
    int index;
    float value;
};

enum class SampleFormat { Same, Pcm16, Pcm24, Float };

struct RenderOptions {
    std::string in, out;
    SampleFormat format = SampleFormat::Same;
    int block = 512;
    bool force = false;
    bool quiet = false;   // no notes, no summary line, no progress bar
    bool progress = true; // a bar on a terminal
    std::vector<Setting> settings;
};

struct RenderResult {
    int64_t frames = 0;
    int sample_rate = 0;
    int channels = 0;
    std::string format;  // e.g. "wav pcm16"
    int64_t clipped = 0; // samples beyond +-1 written to an integer format
};

// Renders opts.in to opts.out through a module that this call initialises afresh. Throws
// Error naming the file at fault; OUT is then left as it was.
RenderResult render_file(const Module& module, const RenderOptions& opts);

// Checks that the output's extension names a format that can be written, before any work
// (throws UsageError otherwise).
void check_output_extension(const std::string& out);

} // namespace quindle
