/*
 * Reads preset files into parameter settings checked against the module's table, and finds those
 * files by name. Reading opens the file through one shared helper, then takes it line by line; the
 * first bad line ends the read with an Error giving its path and line number. Lookup runs from
 * resolve_preset through list_presets to preset_dirs, so the order of the folders decides which
 * file a name means. No result is kept: each lookup scans the folders again.
 */
#include "preset.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "error.h"
#include "names.h"

namespace fs = std::filesystem;

namespace quindle {

namespace {

// "\r" counts as a blank, so a file with CRLF line ends reads the same as one with plain "\n".
std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::ifstream open_preset(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw Error(path + ": no such preset file");
    // On Linux a directory can be opened for reading and fails only at the first read, so it is
    // refused before the open.
    if (fs::is_directory(path, ec)) throw Error(path + ": is a directory, not a preset file");
    std::ifstream in(path);
    if (!in) throw Error(path + ": cannot read the preset file");
    return in;
}

// "# text" -> "text".
std::string comment_text(const std::string& line) {
    // The inner trim brings '#' to index 0 for substr(1) to drop. Callers must have seen the '#'
    // first: on a blank line substr(1) would throw std::out_of_range.
    return trim(trim(line).substr(1));
}

} // namespace

std::string read_preset_description(const std::string& path) {
    std::ifstream in = open_preset(path);
    std::string line;
    // Looks at the first line only, as read_preset does with `number == 1`; a '#' line further
    // down is a plain comment.
    if (std::getline(in, line) && trim(line).starts_with("#")) return comment_text(line);
    return "";
}

Preset read_preset(const std::string& path, const std::vector<ParamInfo>& params) {
    std::ifstream in = open_preset(path);
    Preset preset;
    preset.path = path;
    preset.name = fs::path(path).stem().string();
    std::map<int, int> seen; // parameter index -> line
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = trim(line);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (text.starts_with("#")) {
            if (number == 1) preset.description = comment_text(text);
            continue;
        }
        if (text.empty()) continue;
        // Splits at the first '=': "A = b = 1" gives the name "A" and the value text "b = 1".
        const size_t eq = text.find('=');
        if (eq == std::string::npos)
            throw Error(where + "expected `Display Name = value`, found \"" + text + "\"");
        const std::string name = trim(text.substr(0, eq));
        const std::string value_text = trim(text.substr(eq + 1));
        int index = -1;
        // The entry stores the parameter's own `index` field, not its position in `params`; -1
        // stays when no name matches.
        for (const ParamInfo& p : params)
            if (p.name == name) index = p.index;
        // The looser comparison below only picks a more helpful message; both ways out of this
        // branch throw.
        if (index < 0) {
            // The files are shared with other hosts, so only the exact display name is valid.
            for (const ParamInfo& p : params)
                if (normalize_name(p.name) == normalize_name(name))
                    throw Error(where + "write the parameter name exactly as \"" + p.name +
                                "\", not \"" + name + "\"");
            throw Error(where + unknown_param_message(params, name));
        }
        const auto value = parse_number(value_text);
        if (!value)
            throw Error(where + "value of " + name + " is not a number: \"" + value_text + "\"");
        if (auto [it, fresh] = seen.emplace(index, number); !fresh)
            throw Error(where + name + " is already set on line " + std::to_string(it->second));
        preset.entries.push_back({index, *value, number});
    }
    // getline ends the loop at the end of the file and on a read error alike; without this test a
    // half-read preset would pass for a whole one.
    if (in.bad()) throw Error(path + ": read error");
    return preset;
}

std::vector<std::string> preset_dirs() {
    std::vector<std::string> dirs;
    std::error_code ec;
    // A program at /opt/q/bin/quindle gives /opt/q/share/quindle/presets. The ".." is resolved on
    // the text alone, so the folder need not exist.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        dirs.push_back((exe.parent_path() / ".." / "share" / "quindle" / "presets")
                           .lexically_normal()
                           .string());
#ifdef QUINDLE_SOURCE_PRESETS_DIR
    dirs.push_back(QUINDLE_SOURCE_PRESETS_DIR);
#endif
    return dirs;
}

std::vector<PresetRef> list_presets() {
    // The map sorts the presets by name, and emplace keeps the path found first, which is what
    // lets an earlier folder win.
    std::map<std::string, std::string> found;
    for (const std::string& dir : preset_dirs()) {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
            if (e.path().extension() != ".preset" || !e.is_regular_file(ec)) continue;
            found.emplace(e.path().stem().string(), e.path().string());
        }
    }
    std::vector<PresetRef> out;
    for (const auto& [name, path] : found) out.push_back({name, path});
    return out;
}

std::string resolve_preset(const std::string& name) {
    std::error_code ec;
    // A bare "warm.preset" that is no file here goes on to the search as "warm"; a name with '/'
    // never does.
    const bool looks_like_path = name.find('/') != std::string::npos || name.ends_with(".preset");
    if (looks_like_path && fs::exists(name, ec)) return name;
    if (name.find('/') != std::string::npos) throw Error(name + ": no such preset file");
    const std::string stem = name.ends_with(".preset") ? name.substr(0, name.size() - 7) : name;
    const std::vector<PresetRef> all = list_presets();
    for (const PresetRef& p : all)
        if (p.name == stem) return p.path;
    std::vector<std::string> names;
    for (const PresetRef& p : all) names.push_back(p.name);
    std::string msg = "unknown preset \"" + name + "\"";
    std::vector<std::string> close = closest_names(names, stem);
    if (close.empty()) close = names;
    if (!close.empty()) {
        msg += close.size() < names.size() ? "; closest:" : "; available:";
        for (size_t k = 0; k < close.size(); ++k) msg += (k ? ", " : " ") + close[k];
    }
    throw UsageError(msg);
}

} // namespace quindle
