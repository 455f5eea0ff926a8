// Where presets are found. Their contents are read only by the shared reader (common/preset.h).
#pragma once

#include <string>
#include <vector>

namespace quindle {

// Folders searched for <name>.preset, in order: $QUINDLE_PRESETS, the user's
// $XDG_DATA_HOME/quindle/presets (~/.local/share/quindle/presets), then the installed
// <exe dir>/../share/quindle/presets.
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
