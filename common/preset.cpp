/*
 * Turns a preset file into checked parameter values, host settings and warnings. The file passes
 * type and size checks and is read into memory whole; the parser then takes it line by line,
 * matching names against the module's parameter list and values against their ranges. A parameter
 * outside its range is clamped with a warning, while other faults throw an error that carries the
 * path and, for a fault in a line, its number. In the parameter list each row's index must equal
 * its position, since a found index is used to subscript it.
 */
#include "common/preset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "common/names.h"

namespace quindle {

namespace {

std::string_view trim(std::string_view s) {
    auto blank = [](char c) {
        // \r is in the set, so files with CRLF line ends parse like LF ones. \n is not, since
        // lines are cut before they are trimmed.
        return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string not_a_file(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory, not a preset file";
    if (S_ISFIFO(mode)) return "is a FIFO, not a preset file";
    if (S_ISSOCK(mode)) return "is a socket, not a preset file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a preset file";
    return "is not a regular file";
}

std::string too_large() {
    return "is larger than " + std::to_string(kPresetMaxBytes / 1024) +
           " KiB; a preset is a small text file";
}

// The whole file, refusing anything but a small regular file before reading a byte of it: a
// FIFO, a device such as /dev/zero or a growing file must never be read without bound.
std::string read_small_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link is judged by its target. The type is tested before
    // the size because a device or FIFO has no useful st_size.
    if (stat(path.c_str(), &st) != 0)
        throw PresetError(path, 0, errno == ENOENT ? "no such preset file" : std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw PresetError(path, 0, not_a_file(st.st_mode));
    if (static_cast<std::size_t>(st.st_size) > kPresetMaxBytes)
        throw PresetError(path, 0, too_large());
    // O_NONBLOCK: should the name be swapped for a FIFO after the stat, open must not wait.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw PresetError(path, 0, std::string("cannot read: ") + std::strerror(errno));
    std::string text;
    try {
        // The path may name another file by now, so the type is checked again on the open
        // descriptor, which is the one that gets read.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw PresetError(path, 0, not_a_file(st.st_mode));
        // One byte more than the limit lets a file that grew after the size check show itself:
        // 65537 bytes read means it is refused, while exactly 65536 pass.
        text.resize(kPresetMaxBytes + 1);
        std::size_t got = 0;
        // read may return fewer bytes than asked for, so the loop goes on until end of file or a
        // full buffer. A call interrupted by a signal is repeated.
        while (got < text.size()) {
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw PresetError(path, 0, std::string("cannot read: ") + std::strerror(errno));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got > kPresetMaxBytes) throw PresetError(path, 0, too_large());
        text.resize(got);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return text;
}

std::string stem_of(const std::string& path) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path. A file called just ".preset" keeps its name, as removing the suffix would leave
    // nothing.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 7 && name.ends_with(".preset")) name.resize(name.size() - 7);
    return name;
}

// Splits off line 1's description; returns it ("" when line 1 is not a comment).
std::string description_of(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3); // a UTF-8 byte order mark
    const std::string_view first = trim(text.substr(0, text.find('\n')));
    if (!first.starts_with('#')) return "";
    // One # is dropped, so "## Warm" yields "# Warm".
    return std::string(trim(first.substr(1)));
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A whole number of at most 18 digits (larger ones are out of every bound here), or -1.
int64_t whole_number(std::string_view s) {
    if (!all_digits(s)) return -1;
    // Leading zeros go before the length test, so "0008000" is 8000 and padding does not count
    // towards the 18 digits.
    const std::size_t first = s.find_first_not_of('0');
    if (first == std::string_view::npos) return 0;
    s.remove_prefix(first);
    // Eighteen nines fit in int64_t, so the sum below cannot overflow. A longer number becomes
    // INT64_MAX, which the callers' bounds report as out of range rather than as not a number.
    if (s.size() > 18) return INT64_MAX;
    int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Checks the value of a host setting and returns its canonical text; throws the message.
std::string host_value(const std::string& key, std::string_view text) {
    const std::string lower = to_lower(text);
    if (key == "medium-rate") {
        int64_t hz = 0;
        // OutOfRange leaves the switch for the throw below it. Ok returns text rebuilt from hz, so
        // "08000" becomes "8000".
        switch (check_medium_rate(text, &hz)) {
        case RateCheck::Ok:
            return std::to_string(hz);
        case RateCheck::NotANumber:
            throw std::runtime_error("@medium-rate: " + in_quotes(text) + " is not " +
                                     medium_rate_rule());
        case RateCheck::OutOfRange:
            break;
        }
        throw std::runtime_error("@medium-rate = " + std::string(text) + " is out of range: give " +
                                 medium_rate_rule());
    }
    if (key == "line") {
        if (lower == "telephone" || lower == "dc" || lower == "none") return lower;
        throw std::runtime_error("@line: " + in_quotes(text) +
                                 " is not a line; use telephone (300-3400 Hz), dc (a DC blocker) "
                                 "or none");
    }
    // key == "codec"
    if (lower == "ulaw" || lower == "alaw" || lower == "gsm") return lower;
    const std::string bitrate_rule = "a whole number of bits per second from " +
                                     std::to_string(kOpusMinBitrate) + " to " +
                                     std::to_string(kOpusMaxBitrate);
    if (lower == "opus" || lower.starts_with("opus:")) {
        // "opus" and "opus:" have nothing after the five-character prefix and give -1, as does a
        // bitrate that is not all digits, so the lower bound refuses them with the same message.
        // "opus:016000" returns "opus:16000".
        const int64_t bps = lower.size() > 5 ? whole_number(std::string_view(lower).substr(5)) : -1;
        if (bps < kOpusMinBitrate || bps > kOpusMaxBitrate)
            throw std::runtime_error("@codec = " + std::string(text) +
                                     ": the Opus bitrate must be " + bitrate_rule +
                                     " (for example opus:16000)");
        return "opus:" + std::to_string(bps);
    }
    throw std::runtime_error("@codec: " + in_quotes(text) +
                             " is not a codec; use ulaw, alaw, gsm or opus:BITRATE");
}

} // namespace

namespace {

std::string where(const std::string& path, int line) {
    std::string out = path;
    if (line > 0) out.append(":").append(std::to_string(line));
    return out.append(": ");
}

} // namespace

PresetError::PresetError(const std::string& path, int line, const std::string& message)
    : std::runtime_error(where(path, line) + message), path_(path), line_(line) {}

const std::vector<std::string>& host_keys() {
    static const std::vector<std::string> keys = {"medium-rate", "codec", "line"};
    return keys;
}

int find_param(const std::vector<ParamInfo>& params, std::string_view name) {
    const std::string wanted = normalize_name(name);
    int index = -1;
    // The loop does not stop at a match, so if two names normalise alike the last one wins.
    for (const ParamInfo& p : params)
        if (normalize_name(p.name) == wanted) index = p.index;
    return index;
}

std::string unknown_param_message(const std::vector<ParamInfo>& params, std::string_view name) {
    std::vector<std::string> names;
    for (const ParamInfo& p : params) names.push_back(p.name);
    const std::string close = closest_suffix(names, name);
    return "unknown parameter " + in_quotes(name) +
           (close.empty() ? std::string(" (see `quindle params`)") : close);
}

std::string clamped_message(const ParamInfo& param, std::string_view text, float used) {
    return param.name + " = " + std::string(text) + " is outside its range [" +
           format_number(param.min) + ", " + format_number(param.max) + "]; " +
           format_number(used) + " is used";
}

std::string medium_rate_rule() {
    return "a whole number of Hz above 1000 and at most " + std::to_string(kMaxSampleRate);
}

RateCheck check_medium_rate(std::string_view text, int64_t* hz) {
    const int64_t v = whole_number(text);
    if (v < 0) return RateCheck::NotANumber;
    // 1000 is refused and 1001 accepted; 1536000 is the highest rate accepted. *hz is written only
    // on success.
    if (v <= 1000 || v > kMaxSampleRate) return RateCheck::OutOfRange;
    *hz = v;
    return RateCheck::Ok;
}

// NOLINTNEXTLINE(readability-function-size): a known debt, see HACKING.md
Preset parse_preset(std::string_view text, const std::string& path,
                    const std::vector<ParamInfo>& params) {
    Preset preset;
    preset.path = path;
    preset.name = stem_of(path);
    preset.description = description_of(text);
    // description_of dropped the mark from its own copy of the view. Left in here, it would become
    // part of the first line and hide a leading # or @.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::map<int, int> param_line;        // index -> line where it is set
    std::map<std::string, int> host_line; // key -> line
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        // A last line without \n gives npos; the rest of the text is then consumed and the loop
        // ends.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        // fail throws and does not return. The code below relies on that: after a failed check it
        // would go on to use eq, index or value as if they were valid.
        auto fail = [&](const std::string& message) { throw PresetError(path, number, message); };

        const bool host = line.front() == '@';
        std::size_t eq = line.find('=');
        std::size_t value_at = eq + 1;
        if (eq == std::string_view::npos && host) {
            // "@key value" reads as well as "@key = value": host settings read like options.
            const std::string_view rest = trim(line.substr(1));
            const std::size_t blank = rest.find_first_of(" \t");
            if (blank != std::string_view::npos) {
                // blank counts from the start of rest, so the offset of rest within line is added.
                // In "@codec gsm" rest starts at 1 and blank is 5, so eq is 6: the name is
                // "codec", and the text from 6 on trims to "gsm".
                eq = static_cast<std::size_t>(rest.data() - line.data()) + blank;
                value_at = eq;
            }
        }
        if (eq == std::string_view::npos)
            fail(std::string("expected ") +
                 (host ? "\"@key value\" or \"@key = value\"" : "\"Name = value\"") + ", found " +
                 in_quotes(line));
        const std::string_view name = trim(line.substr(host ? 1 : 0, eq - (host ? 1 : 0)));
        const std::string_view value_text = trim(line.substr(value_at));

        if (host) {
            std::string key;
            for (const std::string& k : host_keys())
                if (normalize_name(k) == normalize_name(name)) key = k;
            if (key.empty()) {
                std::string msg = "unknown host setting \"@" + std::string(name) + "\"";
                const std::string close = closest_suffix(host_keys(), name, "@");
                if (!close.empty()) {
                    msg += close;
                } else {
                    msg += "; known:";
                    for (const std::string& k : host_keys()) msg += " @" + k;
                }
                fail(msg);
            }
            // emplace keeps the first entry, so it->second is the line of the earlier setting. A
            // repeated key is reported before its value is looked at.
            if (auto [it, fresh] = host_line.emplace(key, number); !fresh)
                fail("@" + key + " is already set on line " + std::to_string(it->second));
            // host_value knows neither path nor line, so its error is caught and thrown again
            // through fail, which adds both.
            try {
                preset.host.push_back({key, host_value(key, value_text), number});
            } catch (const std::runtime_error& e) {
                fail(e.what());
            }
            continue;
        }

        if (name.empty()) fail("expected a parameter name before \"=\"");
        // Presets are shared and read by people: an index says nothing and breaks silently if
        // the table ever changes, so only names are taken.
        const std::string norm = normalize_name(name);
        if (all_digits(norm)) {
            const int64_t index = whole_number(norm);
            std::string msg = "name the parameter: " + in_quotes(name) + " is an index";
            // The corrected line is offered only when the name as written is all digits and falls
            // within the list. An oversized number arrives as INT64_MAX and stops at the upper
            // bound before the subscript.
            if (index >= 0 && index < static_cast<int64_t>(params.size()) && all_digits(name))
                msg += "; write \"" + params[static_cast<std::size_t>(index)].name + " = " +
                       std::string(value_text) + "\"";
            fail(msg);
        }
        const int index = find_param(params, name);
        if (index < 0) fail(unknown_param_message(params, name));
        const ParamInfo& p = params[static_cast<std::size_t>(index)];
        if (auto [it, fresh] = param_line.emplace(index, number); !fresh)
            fail(p.name + " is already set on line " + std::to_string(it->second));
        const std::optional<double> value = parse_decimal(value_text);
        if (!value) fail(p.name + ": " + in_quotes(value_text) + " is not a decimal number");
        const Clamped c = clamp_to_range(*value, p.min, p.max);
        if (c.clamped)
            preset.warnings.push_back(path + ":" + std::to_string(number) + ": " +
                                      clamped_message(p, value_text, c.value));
        preset.values.push_back({index, c.value, number});
    }
    return preset;
}

Preset read_preset(const std::string& path, const std::vector<ParamInfo>& params) {
    return parse_preset(read_small_file(path), path, params);
}

std::string read_preset_description(const std::string& path) {
    // The parser is not run, so a preset with bad lines still gives its description.
    return description_of(read_small_file(path));
}

} // namespace quindle
