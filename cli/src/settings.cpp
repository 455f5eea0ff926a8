/*
 * Turns the text of command-line values into numbers the renderer can use: one parameter
 * assignment, a seed, and the seeds of a batch's files. An assignment is split at its first '=',
 * resolved to an index in the parameter table, then parsed and clamped to that parameter's range.
 * Text that breaks a rule ends in a UsageError quoting it, while a clamped value is reported
 * through the caller's warning string. The functions keep no state between calls.
 */
#include "settings.h"

#include <optional>

#include "common/names.h"
#include "common/preset.h"
#include "error.h"

namespace quindle {

namespace {

// Strips spaces and tabs from the ends, so "High Cutoff" keeps its inner space. A blank string has
// to return before substr, because b would be npos there.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

Setting parse_param_arg(const std::vector<ParamInfo>& params, const std::string& text,
                        std::string* warning) {
    warning->clear();
    const std::string where = "-p " + text + ": ";
    // The first '=' splits name from value; later ones stay in the value, so "Mix=1=2" hands "1=2"
    // to parse_decimal.
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        throw UsageError("-p " + in_quotes(text) +
                         ": expected NAME=VALUE, e.g. -p \"Input Drive=2\"");
    const std::string name = trim(text.substr(0, eq));
    const std::string value_text = trim(text.substr(eq + 1));
    const std::string last = std::to_string(params.size() - 1);

    int index = -1;
    if (all_digits(name)) {
        // Up to 9 digits cannot overflow an int; anything longer is beyond the table anyway.
        if (name.size() <= 9) index = std::stoi(name);
        if (index < 0 || index >= static_cast<int>(params.size()))
            throw UsageError(where + "no parameter has index " + name + " (indices run from 0 to " +
                             last + ")");
    } else if (all_digits(normalize_name(name))) {
        // "-1" would otherwise lose its '-' as a separator and set parameter 1.
        throw UsageError(where + in_quotes(name) +
                         " is neither a parameter name nor an index (a whole number from 0 to " +
                         last + ")");
    } else {
        index = find_param(params, name);
        if (index < 0) throw UsageError(where + unknown_param_message(params, name));
    }
    const ParamInfo& p = params[static_cast<size_t>(index)];
    const std::optional<double> value = parse_decimal(value_text);
    if (!value) throw UsageError(where + in_quotes(value_text) + " is not a decimal number");
    const Clamped c = clamp_to_range(*value, p.min, p.max);
    if (c.clamped) *warning = where + clamped_message(p, value_text, c.value);
    return {index, c.value};
}

uint64_t parse_seed(const std::string& text) {
    const std::string t = trim(text);
    uint64_t seed = 0;
    bool ok = all_digits(t);
    for (char c : t) {
        if (!ok) break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, since unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 passes, as (UINT64_MAX - 5) / 10 is that same number and
        // the result is 2^64 - 1; a digit 6 lowers the bound by one and fails.
        if (seed > (UINT64_MAX - digit) / 10) ok = false;
        seed = seed * 10 + digit;
    }
    if (!ok)
        throw UsageError("--seed " + in_quotes(text) +
                         ": a seed is a whole number from 0 to 18446744073709551615 (0 is the "
                         "fixed sequence)");
    return seed;
}

namespace {

uint64_t splitmix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

} // namespace

uint64_t batch_seed(uint64_t base, uint64_t position) {
    if (base == 0) return 0;
    // The base is mixed before the position is added, so that neighbouring bases give unrelated
    // takes (splitmix64(base + position) would make run N's second file run N+1's first). 0 is
    // the fixed sequence, so it becomes 1.
    const uint64_t z = splitmix64(splitmix64(base) + position);
    return z == 0 ? 1 : z;
}

} // namespace quindle
