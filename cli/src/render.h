// Rendering one audio file through the module.
#pragma once

#include <cstdint>
#include <memory>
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

// A file read whole into memory and taken to the effect's rate, waiting for the effect, which
// may be run on many such files at once; then written exactly as render_file writes it.
class HeldRender {
  public:
    struct State;
    explicit HeldRender(std::unique_ptr<State> state);
    ~HeldRender();
    HeldRender(const HeldRender&) = delete;
    HeldRender& operator=(const HeldRender&) = delete;

    const RenderOptions& options() const;
    int effect_rate() const;
    int channels() const; // 1 or 2, interleaved
    int64_t frames() const;
    // The effect's input, to be replaced by its output (mono: 0.5f * (left + right)).
    float* samples();
    // Writes the output and gives it its name. Throws Error naming the file, as render_file.
    RenderResult finish();

  private:
    std::unique_ptr<State> s_;
};

// Reads opts.in whole when it is a regular file of known length whose samples (at the file's
// rate and at the effect's) stay within `max_samples`, and nothing asks for the streaming
// render (--salvage); else returns nullptr, having said nothing, for render_file. Throws Error
// as render_file does for a file that cannot be rendered.
std::unique_ptr<HeldRender> hold_render(const RenderOptions& opts, int64_t max_samples);

// The effect on a held file through `module`, initialised afresh as render_file does.
void run_effect_alone(const Module& module, HeldRender& held);

// Checks that the output's type (-t TYPE, else its extension) names a container that can be
// written, before any work (throws UsageError otherwise).
void check_output_type(const std::string& out, const std::string& type);

} // namespace quindle
