// The module's parameter list as hosts use it, and the metadata the module does not carry (unit,
// scale, description), compiled in from common/parameters.tsv.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quindle.h"

namespace quindle {

// One row of the module's own table (tesk_mod_get_param_info); index is its position.
struct ParamInfo {
    int index;
    std::string name;
    float min, max, def;
};

// The module's table through a bound entry-point table, in index order.
std::vector<ParamInfo> read_param_table(const tesk_mod_api& api);

enum class Scale {
    Linear,
    Log,     // a frequency best shown on a logarithmic scale
    Integer, // a whole-number setting: the module rounds the value
};

struct ParamMeta {
    int index;
    std::string name;     // the display name exactly as the module reports it
    std::string unit;     // shown to people: "Hz", "ms", "/s", "bits", "frames", "x", or ""
    std::string lv2_unit; // "hz", "ms", "frame", "coef", "custom:<label>", or "" (none)
    Scale scale;
    std::string description; // one line
};

// Parses the text of parameters.tsv; throws std::runtime_error naming `origin:line` for a
// malformed table (wrong header, field count, index order, scale or unit).
std::vector<ParamMeta> parse_parameter_table(std::string_view text, const std::string& origin);

// The table compiled into this build (parsed once, on first use).
const std::vector<ParamMeta>& parameter_metadata();

// The metadata row of a display name (exact match), or nullptr for a name the table lacks (a
// module from another build).
const ParamMeta* find_metadata(std::string_view display_name);

std::string_view scale_name(Scale scale); // "linear", "log", "integer"

} // namespace quindle
