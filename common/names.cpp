/*
 * Matches loosely typed names against known ones and converts numbers between text and float.
 * Names are compared in normalised form: closest_names scores each candidate with edit_distance,
 * and closest_suffix turns the survivors into the tail of a message. On the numeric side,
 * parse_decimal reports an overflow as an infinity, which clamp_to_range accepts and moves to the
 * nearer limit. The functions share no state, so they can be called in any order.
 */
#include "common/names.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <limits>

namespace quindle {

std::string to_lower(std::string_view text) {
    std::string out;
    // tolower is undefined for negative values other than EOF, so a byte above 0x7f must go
    // through unsigned char first.
    for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string normalize_name(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != ' ' && c != '-' && c != '_' && c != '\t') out += c;
    return to_lower(out);
}

namespace {

// Levenshtein distance in a single row: after pass i, row[j] is the cost of turning the first i
// bytes of a into the first j of b. Swapped letters cost two edits, so "gian" to "gain" is 2.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diag carries the previous pass's row[j - 1], which the loop has already overwritten by
        // the time it is needed.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::vector<std::string> closest_names(const std::vector<std::string>& names,
                                       std::string_view wanted, std::size_t limit) {
    const std::string w = normalize_name(wanted);
    struct Scored {
        // order is the index into names, so the result can return the original spelling rather
        // than the normalised one.
        std::size_t score, order;
    };
    std::vector<Scored> scored;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string n = normalize_name(names[k]);
        // Typed text is bounded by the callers (a line of a small file, an argument), so the
        // quadratic distance stays cheap.
        std::size_t score = edit_distance(w, n);
        // An empty string is found in every name, so without the first test blank input would
        // match everything with score 1.
        if (!w.empty() && n.find(w) != std::string::npos) score = std::min<std::size_t>(score, 1);
        // The allowance grows with the longer of the two: four letters allow 4 / 3 + 1 = 2 edits,
        // so "gian" still finds "gain", while ten letters allow 4.
        if (score > std::max(n.size(), w.size()) / 3 + 1) continue;
        scored.push_back({score, k});
    }
    // Stable, so names with equal scores stay in the order of the caller's list.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score < b.score; });
    std::vector<std::string> out;
    for (const Scored& s : scored) {
        // Tested before the push, so a limit of 0 gives an empty list.
        if (out.size() == limit) break;
        out.push_back(names[s.order]);
    }
    return out;
}

std::string closest_suffix(const std::vector<std::string>& names, std::string_view wanted,
                           const std::string& prefix) {
    const std::vector<std::string> close = closest_names(names, wanted);
    if (close.empty()) return "";
    std::string out = "; closest:";
    for (std::size_t k = 0; k < close.size(); ++k)
        out += (k ? ", \"" : " \"") + prefix + close[k] + "\"";
    return out;
}

std::string in_quotes(std::string_view text) {
    constexpr std::size_t kMax = 60;
    std::string out = "\"";
    for (std::size_t k = 0; k < text.size() && k < kMax; ++k) {
        // With a signed char, bytes from 0x80 up would compare below 0x20 and turn into '?';
        // unsigned, they pass through unchanged.
        const unsigned char c = static_cast<unsigned char>(text[k]);
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (text.size() > kMax) out += "...";
    return out + "\"";
}

std::optional<double> parse_decimal(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // The grammar is checked here, so that from_chars (which would also take "inf", "nan" and,
    // in hex mode, "0x..."; and a leading '+' not at all) only ever converts a plain decimal.
    bool negative = false;
    std::size_t p = 0;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    const std::size_t int_begin = p;
    while (p < text.size() && is_digit(text[p])) ++p;
    const std::string_view int_digits = text.substr(int_begin, p - int_begin);
    std::string_view frac_digits;
    if (p < text.size() && text[p] == '.') {
        const std::size_t frac_begin = ++p;
        while (p < text.size() && is_digit(text[p])) ++p;
        frac_digits = text.substr(frac_begin, p - frac_begin);
    }
    // One side of the point may be empty ("5." and ".5" pass), but not both, which rejects "", "-"
    // and ".".
    if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
    long long exponent = 0;
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) exp_negative = text[p++] == '-';
        const std::size_t exp_begin = p;
        // Digits past the cap are still consumed; otherwise the check for trailing text would
        // reject a long exponent.
        while (p < text.size() && is_digit(text[p])) {
            // Saturate: anything beyond a billion is out of every range anyway.
            if (exponent < 1000000000) exponent = exponent * 10 + (text[p] - '0');
            ++p;
        }
        // An exponent mark needs at least one digit, so "1e" and "1e+" are rejected.
        if (p == exp_begin) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (p != text.size()) return std::nullopt;

    // Starts after the sign, since from_chars rejects '+'; the minus is applied on return, which
    // also keeps -0.
    const std::string_view unsigned_text = text.substr(int_begin);
    double value = 0.0;
    const auto [end, ec] =
        std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
    // from_chars leaves value untouched here and uses the same error for too large and too small,
    // so the direction has to be worked out from the digits.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range one way or the other: the decimal exponent of the leading
        // digit says which.
        long long lead = 0;
        // Leading zeros don't count: "123e400" has lead 2 and 400 + 2 > 0 gives infinity, while
        // "0.001e-400" has lead -3 and -403 gives 0.
        const std::size_t first = int_digits.find_first_not_of('0');
        if (first != std::string_view::npos) {
            lead = static_cast<long long>(int_digits.size() - first) - 1;
        } else {
            const std::size_t f = frac_digits.find_first_not_of('0');
            lead = f == std::string_view::npos ? 0 : -static_cast<long long>(f) - 1;
        }
        value = exponent + lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

Clamped clamp_to_range(double value, float min, float max) {
    // Compare as the float the value becomes (0.2 means 0.2f, which is the bottom of a range
    // that starts at 0.2f), and never convert a double beyond the float range.
    float f;
    // NaN compares false with both limits and would come out unclamped, so it is caught first and
    // becomes min.
    if (std::isnan(value))
        return {min, true};
    else if (value > static_cast<double>(FLT_MAX))
        f = std::numeric_limits<float>::infinity();
    else if (value < -static_cast<double>(FLT_MAX))
        f = -std::numeric_limits<float>::infinity();
    else
        f = static_cast<float>(value);
    if (f < min) return {min, true};
    if (f > max) return {max, true};
    return {f, false};
}

std::string format_number(float value) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "?";
    // to_chars writes no terminating NUL, so the length has to come from end.
    return std::string(buf, end);
}

} // namespace quindle
