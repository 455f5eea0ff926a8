// Rendering one audio file through the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input.h"
#include "medium_hook.h"
#include "module.h"
#include "settings.h"

namespace quindle {

enum class SampleFormat { Same, Pcm16, Pcm24, Float };

// Sample rates above this are refused unless --max-rate lifts the bound: no audio format goes
// near it, and a damaged or hostile header would otherwise size the module's delay line.
inline constexpr int64_t kDefaultMaxRate = kMaxSampleRate;

struct RenderOptions {
    std::string in, out;        // "-": standard input, standard output
    std::string type;           // the output container by name (-t), else OUT's extension
    std::optional<RawSpec> raw; // headerless input
    SampleFormat format = SampleFormat::Same;
    int block = 512;
    bool force = false;
    bool quiet = false;   // no notes, no summary line, no progress bar
    bool progress = true; // a bar on a terminal
    bool salvage = false; // keep what decodes of a damaged input, with a warning
    int64_t max_rate = kDefaultMaxRate;
    std::optional<uint64_t> seed; // the noise seed; none: the fixed sequence
    std::vector<Setting> settings;
    MediumSettings medium;
};

struct RenderResult {
    int64_t frames = 0;
    int sample_rate = 0;
    int channels = 0;
    std::string format;   // e.g. "wav pcm16"
    int64_t clipped = 0;  // samples beyond +-1 written to an integer format
    std::string salvaged; // what was lost of a damaged input kept with --salvage, else empty
};

// Renders opts.in to opts.out through a module that this call initialises afresh. Throws
// Error naming the file at fault; OUT is then left as it was.
RenderResult render_file(const Module& module, const RenderOptions& opts);

// Checks that the output's type (-t TYPE, else its extension) names a container that can be
// written, before any work (throws UsageError otherwise).
void check_output_type(const std::string& out, const std::string& type);

} // namespace quindle
