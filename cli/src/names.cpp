/*
 * Turns typed text into parameter indexes and float values, and turns floats back into text. Names
 * are compared only in the form normalize_name gives, so lookup, suggestions and units all treat
 * the same spellings as equal. find_param and parse_number answer nullopt for text they can't use
 * and leave the error to the caller. For a bad name, unknown_param_message builds that text from
 * what closest_names ranks by edit_distance. No function here keeps state between calls.
 */
#include "names.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace quindle {

// Tabs are dropped too, and a name made only of separators comes out empty.
std::string normalize_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == ' ' || c == '-' || c == '_' || c == '\t') continue;
        // tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast.
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::optional<int> find_param(const std::vector<ParamInfo>& params, std::string_view name) {
    const std::string wanted = normalize_name(name);
    if (wanted.empty()) return std::nullopt;
    // Digits alone are an index and are never tried as a name. With 12 parameters "07" gives 7,
    // while "12" gives nullopt, as does a number too large for int.
    if (std::all_of(wanted.begin(), wanted.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int index = 0;
        auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), index);
        if (ec == std::errc() && end == wanted.data() + wanted.size() && index >= 0 &&
            index < static_cast<int>(params.size()))
            return index;
        return std::nullopt;
    }
    // If two names normalize alike, the first in the table wins.
    for (const ParamInfo& p : params)
        if (normalize_name(p.name) == wanted) return p.index;
    return std::nullopt;
}

namespace {

// Levenshtein distance in one row: after round i, row[j] is the cost of turning the first i
// letters of a into the first j of b. diag saves the previous round's row[j - 1], already
// overwritten by then. A swap costs two edits: "gian" to "gain" is 2.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

} // namespace

std::vector<std::string> closest_names(const std::vector<std::string>& names,
                                       std::string_view wanted, size_t limit) {
    const std::string w = normalize_name(wanted);
    struct Scored {
        size_t score;
        size_t order;
        const std::string* name;
    };
    std::vector<Scored> scored;
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string n = normalize_name(names[k]);
        // A name that contains what was typed ("cutoff" in "High Cutoff") is as good as a typo
        // of one letter; otherwise the edit distance decides, relative to the name's length.
        size_t score = edit_distance(w, n);
        if (!w.empty() && n.find(w) != std::string::npos) score = std::min<size_t>(score, 1);
        // The longer name sets the limit: with 4 letters it is 4 / 3 + 1 = 2, so "gian" still
        // suggests "gain", but a distance of 3 is dropped.
        if (score > std::max(n.size(), w.size()) / 3 + 1) continue;
        scored.push_back({score, k, &names[k]});
    }
    // Stable, so equal scores keep the order of names.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score < b.score; });
    std::vector<std::string> out;
    for (const Scored& s : scored) {
        if (out.size() == limit) break;
        out.push_back(*s.name);
    }
    return out;
}

std::string unknown_param_message(const std::vector<ParamInfo>& params, std::string_view name) {
    std::vector<std::string> names;
    for (const ParamInfo& p : params) names.push_back(p.name);
    std::string msg = "unknown parameter \"" + std::string(name) + "\"";
    const std::vector<std::string> close = closest_names(names, name);
    if (close.empty()) return msg + " (see `quindle params`)";
    msg += "; closest:";
    for (size_t k = 0; k < close.size(); ++k) msg += (k ? ", \"" : " \"") + close[k] + "\"";
    return msg;
}

std::optional<float> parse_number(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // from_chars accepts '-' but not '+', so the plus is removed here. A second sign is refused,
    // or "+-5" would read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0.0f;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports out-of-range (1e99) as an error; a huge value is still a number, and
    // the module clamps it, so read it again as a double and saturate.
    if (ec == std::errc::result_out_of_range) {
        // "1e99" becomes 3.0e38, which is below the largest float, so the cast stays finite.
        // "1e-60" is out of float range as well and ends up as 0. "1e999" doesn't fit a double
        // either and is refused.
        double d = 0.0;
        auto [end2, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (end2 != text.data() + text.size()) return std::nullopt;
        if (ec2 == std::errc::result_out_of_range) return std::nullopt;
        return static_cast<float>(std::clamp(d, -3.0e38, 3.0e38));
    }
    // The end check refuses trailing text such as "3x"; isfinite refuses "inf" and "nan", which
    // from_chars accepts.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Only the end of the normalized name counts: "High Cutoff" is in Hz because "highcutoff" ends in
// "cutoff".
std::string param_unit(std::string_view display_name) {
    const std::string n = normalize_name(display_name);
    auto ends = [&](std::string_view s) {
        return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
    };
    if (ends("frequency") || ends("freq") || ends("cutoff")) return "Hz";
    if (ends("length")) return "ms";
    if (ends("rate") || ends("density")) return "per s";
    if (ends("bits")) return "bits";
    if (ends("samplehold")) return "frames";
    if (ends("drive") || ends("gain")) return "factor";
    return "";
}

std::string format_number(float value) {
    char buf[32];
    // to_chars writes no terminating zero, so the string is built from the range up to end.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "?";
    return std::string(buf, end);
}

} // namespace quindle
