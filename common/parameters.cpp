/*
 * Joins two views of the parameters: the rows a module reports through its entry points, and the
 * unit, scale and description parsed from tab-separated text compiled into the build. The parser
 * checks that text line by line and throws at the first fault, so a caller gets a whole table or
 * none. The built-in table is parsed on first use and then shared by the lookups, which scan it by
 * exact name.
 */
#include "common/parameters.h"

#include <cstring>
#include <stdexcept>

namespace quindle {

namespace {

#include "parameters_tsv.inc"

// An empty line gives one empty field, and a separator at the end gives a last empty one. The
// pieces are views into line, so its text must outlive them.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = line.find(sep);
        out.push_back(line.substr(0, at));
        if (at == std::string_view::npos) return out;
        line.remove_prefix(at + 1);
    }
}

bool valid_lv2_unit(std::string_view u, std::string_view symbol) {
    if (u.empty()) return true;
    // The prefix is 7 characters, so a bare "custom:" has no label and is refused. This test comes
    // before the loop because the colon, and any blank in a label, would fail there.
    if (u.starts_with("custom:")) return u.size() > 7 && !symbol.empty();
    for (char c : u)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

} // namespace

std::vector<ParamInfo> read_param_table(const tesk_mod_api& api) {
    std::vector<ParamInfo> out;
    const int32_t count = api.get_param_count();
    for (int32_t k = 0; k < count; ++k) {
        tesk_param_info p{};
        api.get_param_info(k, &p);
        // strnlen stops at the end of the array, so a name that fills it without a terminator is
        // not read past.
        out.push_back(
            {k, std::string(p.name, strnlen(p.name, sizeof p.name)), p.min, p.max, p.def});
    }
    return out;
}

std::vector<ParamMeta> parse_parameter_table(std::string_view text, const std::string& origin) {
    static constexpr std::string_view kHeader = "index\tname\tunit\tlv2_unit\tscale\tdescription";
    std::vector<ParamMeta> rows;
    bool header = false;
    int number = 0;
    for (std::string_view line : split(text, '\n')) {
        ++number;
        const std::string where = origin + ":" + std::to_string(number) + ": ";
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (!header) {
            if (line != kHeader)
                throw std::runtime_error(where + "expected the header line \"index, name, unit, "
                                                 "lv2_unit, scale, description\" (tab-separated)");
            header = true;
            continue;
        }
        const std::vector<std::string_view> f = split(line, '\t');
        if (f.size() != 6)
            throw std::runtime_error(where + "expected 6 tab-separated fields, found " +
                                     std::to_string(f.size()));
        ParamMeta m;
        // The next index is the number of rows kept so far. It is compared as text, so gaps,
        // repeats and forms such as "00" are refused.
        m.index = static_cast<int>(rows.size());
        if (f[0] != std::to_string(m.index))
            throw std::runtime_error(where + "expected index " + std::to_string(m.index));
        m.name = f[1];
        m.unit = f[2];
        m.lv2_unit = f[3];
        if (f[4] == "linear")
            m.scale = Scale::Linear;
        else if (f[4] == "log")
            m.scale = Scale::Log;
        else if (f[4] == "integer")
            m.scale = Scale::Integer;
        else
            throw std::runtime_error(where + "scale must be linear, log or integer");
        if (!valid_lv2_unit(m.lv2_unit, m.unit))
            throw std::runtime_error(where + "lv2_unit must be a units: name, custom:LABEL (with "
                                             "a unit symbol) or empty");
        m.description = f[5];
        if (m.name.empty() || m.description.empty())
            throw std::runtime_error(where + "name and description must not be empty");
        rows.push_back(std::move(m));
    }
    if (rows.empty()) throw std::runtime_error(origin + ": no parameter rows");
    return rows;
}

const std::vector<ParamMeta>& parameter_metadata() {
    // If parsing throws, the static stays uninitialised and the next call tries again.
    static const std::vector<ParamMeta> table =
        parse_parameter_table(kParametersTsv, "common/parameters.tsv");
    return table;
}

const ParamMeta* find_metadata(std::string_view display_name) {
    for (const ParamMeta& m : parameter_metadata())
        if (m.name == display_name) return &m;
    return nullptr;
}

std::string_view scale_name(Scale scale) {
    switch (scale) {
    case Scale::Log:
        return "log";
    case Scale::Integer:
        return "integer";
    default:
        return "linear";
    }
}

} // namespace quindle
