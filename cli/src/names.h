// Parameter names as people type them, numbers as people write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module.h"

namespace quindle {

// Lower case without the separators space, '-' and '_': "Input Drive" -> "inputdrive".
std::string normalize_name(std::string_view name);

// The parameter that `name` means: a display name in any case and with any of the separators
// space, '-', '_' (or none), or an index. nullopt when nothing matches.
std::optional<int> find_param(const std::vector<ParamInfo>& params, std::string_view name);

// Up to `limit` candidates that `wanted` may have meant, closest first.
std::vector<std::string> closest_names(const std::vector<std::string>& names,
                                       std::string_view wanted, size_t limit = 3);

// `unknown parameter "x"; closest: "A", "B"` (the text of the error for an unknown name).
std::string unknown_param_message(const std::vector<ParamInfo>& params, std::string_view name);

// A finite decimal number (surrounding blanks allowed, leading '+' allowed), or nullopt.
std::optional<float> parse_number(std::string_view text);

// The unit shown in the parameter table, derived from the display name ("" when it has none).
std::string param_unit(std::string_view display_name);

// Shortest text that reads back as the same float ("0.45", "1300", "1e-05").
std::string format_number(float value);

} // namespace quindle
