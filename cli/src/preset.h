// Preset files, the format shared with the LV2 plugin and the Python binding:
//
//   presets/<name>.preset
//   # <one-line description>          (first line)
//   # any further comment             (lines starting with '#')
//                                     (blank lines are ignored)
//   Display Name = value              (display name exactly as in the module's table)
//
// Parameters that a preset does not list keep the module's defaults.
#pragma once

#include <string>
#include <vector>

#include "module.h"

namespace quindle {

struct PresetEntry {
    int index; // parameter index
    float value;
    int line; // 1-based line in the file
};

struct Preset {
    std::string name;        // file name without ".preset"
    std::string description; // first line without "# ", or "" when the file has none
    std::string path;
    std::vector<PresetEntry> entries;
};

// Reads and checks a preset against the module's parameter table. Throws Error naming
// "path:line" for a line that is not `Name = value`, an unknown or misspelt name, a value that
// is not a number, or a parameter listed twice.
Preset read_preset(const std::string& path, const std::vector<ParamInfo>& params);

// The description line of a preset file ("" when it has none); throws Error when unreadable.
std::string read_preset_description(const std::string& path);

// Folders searched for <name>.preset, in order: <exe dir>/../share/quindle/presets, then (in
// the build tree) the source presets/ folder.
std::vector<std::string> preset_dirs();

struct PresetRef {
    std::string name, path;
};

// Every preset found in preset_dirs(), by name; an earlier folder hides a later one.
std::vector<PresetRef> list_presets();

// A file path when `name` contains '/' or ends in ".preset" and exists, otherwise the file of
// the preset of that name. Throws UsageError listing the closest names when there is none.
std::string resolve_preset(const std::string& name);

} // namespace quindle
