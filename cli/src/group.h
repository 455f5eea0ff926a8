// A batch worker's share of the files: the short ones held in memory and run through the
// multi-clip engine together, the rest rendered one by one as a lone render would.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "module.h"
#include "render.h"

namespace quindle {

// Says what one file has come to (a line the parent takes for itself, never shown).
using FileReport = std::function<void(const RenderOptions&, const RenderResult&)>;

// Renders every file, each exactly as render_file would (same bytes, same messages), the short
// ones through the engine at `engine` ("" or one that cannot be loaded: none). Tells the parent
// when each file is taken in hand and when it is finished or has failed (batch.h); `report`
// says what was written. Returns 0 when every file was rendered, else 1.
int render_group(const Module& module, const std::string& engine,
                 const std::vector<RenderOptions>& files, const FileReport& report);

} // namespace quindle
