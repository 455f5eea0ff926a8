// Names as people type them and numbers as people write them: the one rule for the CLI's -p, the
// preset reader and the LV2 generator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle {

// ASCII lower case, byte by byte: "WAV" -> "wav", "Opus:16K" -> "opus:16k".
std::string to_lower(std::string_view text);

// Lower case without the separators space, tab, '-' and '_': "Input Drive" -> "inputdrive".
std::string normalize_name(std::string_view name);

// Up to `limit` of `names` that `wanted` may have meant, closest first (compared normalised):
// a name containing what was typed counts as a one-letter typo, otherwise the edit distance
// decides, up to about a third of the name's length.
std::vector<std::string> closest_names(const std::vector<std::string>& names,
                                       std::string_view wanted, std::size_t limit = 3);

// `; closest: "a", "b"` (each of closest_names prefixed with `prefix`) for a message about an
// unknown `wanted`, or "" when none is close.
std::string closest_suffix(const std::vector<std::string>& names, std::string_view wanted,
                           const std::string& prefix = "");

// `"text"` for a message: control bytes shown as '?', cut to 60 characters with "...".
std::string in_quotes(std::string_view text);

// A decimal number: blanks around it, an optional sign, digits with an optional fraction (or a
// fraction alone), an optional exponent. nullopt for anything else (nan, inf, hex floats,
// trailing text). A number beyond the double range comes back as +-infinity (or +-0 when it is
// too small), so that the caller clamps it like any other value outside a range.
std::optional<double> parse_decimal(std::string_view text);

struct Clamped {
    float value;
    bool clamped; // the value lay outside [min, max] (as a float) and was moved to the nearer end
};

// The float that `value` means, limited to [min, max]. Values beyond the float range clamp like
// any other: 1e39 and 1e400 give max, -1e39 gives min.
Clamped clamp_to_range(double value, float min, float max);

// Shortest text that reads back as the same float ("0.45", "1300", "1e-05").
std::string format_number(float value);

} // namespace quindle
