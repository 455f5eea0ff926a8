// The one reader of preset files (presets/*.preset) for the CLI and the LV2 generator. The file
// format and every decision below are documented in presets/README.md; the shared table of cases
// common/preset_cases.tsv pins them for every reader (this one and the Python binding's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/parameters.h"

namespace quindle {

// A preset is a regular file of at most this many bytes.
inline constexpr std::size_t kPresetMaxBytes = 64 * 1024;
// The host's sample-rate bound (the CLI refuses files above it unless told otherwise); also the
// upper bound of @medium-rate.
inline constexpr int64_t kMaxSampleRate = 1536000;
// The bitrates libopus accepts (OPUS_SET_BITRATE: 500 to 512000 bits per second).
inline constexpr int64_t kOpusMinBitrate = 500;
inline constexpr int64_t kOpusMaxBitrate = 512000;

// Every error of the reader: "path:line: message", or "path: message" for the file as a whole
// (line 0).
class PresetError : public std::runtime_error {
  public:
    PresetError(const std::string& path, int line, const std::string& message);
    const std::string& path() const { return path_; }
    int line() const { return line_; }

  private:
    std::string path_;
    int line_;
};

struct PresetValue {
    int index;   // parameter index
    float value; // within the parameter's range (clamped, with a warning, when it was not)
    int line;    // 1-based
};

// `@key = value`: a setting for the host, not the module.
struct HostSetting {
    std::string key; // canonical: "medium-rate", "codec" or "line"
    // canonical text: "8000"; "ulaw", "alaw", "gsm", "opus:16000"; "telephone", "dc", "none"
    std::string value;
    int line;
};

struct Preset {
    std::string path;
    std::string name;                // the file name without ".preset"
    std::string description;         // line 1 without "#", trimmed; "" when line 1 is not a comment
    std::vector<PresetValue> values; // in file order, each parameter at most once
    std::vector<HostSetting> host;   // in file order, each key at most once
    std::vector<std::string> warnings; // "path:line: message", for the caller to print
};

// Reads and checks the file at `path` against the module's parameter list. Throws PresetError.
Preset read_preset(const std::string& path, const std::vector<ParamInfo>& params);

// The same for text already in memory; `path` is used in messages and for the name.
Preset parse_preset(std::string_view text, const std::string& path,
                    const std::vector<ParamInfo>& params);

// The description of the file at `path` (the same file checks and line-1 rule, nothing else).
std::string read_preset_description(const std::string& path);

// The known host keys, canonical, in the order documented.
const std::vector<std::string>& host_keys();

// The index of the parameter `name` means (compared normalised, as presets and -p match names),
// or -1.
int find_param(const std::vector<ParamInfo>& params, std::string_view name);

// `unknown parameter "NAME"` with the closest names, or with a pointer to `quindle params` when
// none is close.
std::string unknown_param_message(const std::vector<ParamInfo>& params, std::string_view name);

// `NAME = TEXT is outside its range [MIN, MAX]; USED is used`, the warning of a clamped value.
std::string clamped_message(const ParamInfo& param, std::string_view text, float used);

// What a medium rate (@medium-rate, --medium-rate) must be, as the messages say it: "a whole
// number of Hz above 1000 and at most 1536000".
std::string medium_rate_rule();

enum class RateCheck { Ok, NotANumber, OutOfRange };

// Reads a medium rate: Ok with *hz set, or what is wrong with `text` (digits only, no blanks).
RateCheck check_medium_rate(std::string_view text, int64_t* hz);

} // namespace quindle
