/*
 * Builds the ordered list of preset folders from the environment and the program's own location,
 * and maps preset names to files in them. Both the listing and the lookup by name go through
 * preset_dirs, so a change of order there changes which file wins for both. The environment and
 * the folders are read afresh on each call.
 */
#include "preset_files.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/names.h"
#include "error.h"

namespace fs = std::filesystem;

namespace quindle {

std::vector<std::string> preset_dirs() {
    std::vector<std::string> dirs;
    // An empty variable counts as unset. The value is taken whole as one folder and is not split
    // at ':'.
    if (const char* env = std::getenv("QUINDLE_PRESETS"); env && *env) dirs.push_back(env);
    // The user's own, as the XDG base directories place them.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        dirs.push_back((fs::path(data) / "quindle" / "presets").string());
    else if (const char* home = std::getenv("HOME"); home && *home)
        dirs.push_back((fs::path(home) / ".local" / "share" / "quindle" / "presets").string());
    // The installed data folder beside the binary's; the build tree has the same layout (the
    // build copies presets/ there), so no path of the checkout is ever compiled in.
    std::error_code ec;
    // When the link cannot be read, the installed folder is left out and the others still serve.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        dirs.push_back((exe.parent_path() / ".." / "share" / "quindle" / "presets")
                           .lexically_normal()
                           .string());
    return dirs;
}

std::vector<PresetRef> list_presets() {
    std::map<std::string, std::string> found;
    for (const std::string& dir : preset_dirs()) {
        std::error_code ec;
        // With `ec` given, a folder that is missing or cannot be opened yields an end iterator, so
        // it adds nothing and the search goes on.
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
    const bool looks_like_path = name.find('/') != std::string::npos || name.ends_with(".preset");
    if (looks_like_path && fs::exists(name, ec)) return name;
    if (name.find('/') != std::string::npos) throw Error(name + ": no such preset file");
    const std::string stem = name.ends_with(".preset") ? name.substr(0, name.size() - 7) : name;
    // Reached with a bare name only. The stem drops the 7 characters of ".preset", to match the
    // names list_presets makes with stem().
    const std::vector<PresetRef> all = list_presets();
    for (const PresetRef& p : all)
        if (p.name == stem) return p.path;
    std::vector<std::string> names;
    for (const PresetRef& p : all) names.push_back(p.name);
    std::string msg = "unknown preset \"" + name + "\"";
    std::vector<std::string> close = closest_names(names, stem);
    // With nothing close, all names are offered. The equal sizes then choose "available:" over
    // "closest:"; with no presets at all the message ends after the name.
    if (close.empty()) close = names;
    if (!close.empty()) {
        msg += close.size() < names.size() ? "; closest:" : "; available:";
        for (size_t k = 0; k < close.size(); ++k) msg += (k ? ", " : " ") + close[k];
    }
    throw UsageError(msg);
}

} // namespace quindle
