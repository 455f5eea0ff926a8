// quindle-lv2-ttl LIBRARY OUTDIR [--pipewire DIR] [PRESET...]: writes the Turtle files of the
// LV2 bundle (manifest.ttl, quindle.ttl, presets.ttl) from the parameter table of the built
// library, the shared parameter metadata (common/parameters.tsv) and the preset files, read by
// the shared preset reader, so the plugin's ports and presets cannot disagree with the module or
// the CLI. With --pipewire, also DIR/<preset>.conf: a PipeWire filter-chain (a virtual
// microphone through the mono plugin) with each preset's values.
#include <dlfcn.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.h"
#include "common/parameters.h"
#include "common/preset.h"
#include "lv2_ports.h"
#include "quindle.h"
#include "quindle_medium.h"

#ifndef QUINDLE_LICENCE_URI
#error "QUINDLE_LICENCE_URI must be defined by the build (packaging/licence.cmake)"
#endif

namespace {

const char* const kPluginComment =
    "Voice degradation: makes a clean voice sound as if it came through a poor microphone "
    "and a poor connection.";
const char* const kMonoComment =
    "Voice degradation for mono tracks: the input feeds both channels of the effect and the "
    "output is their average, as `quindle render` does for a mono file.";
const char* const kLineComment =
    "Voice degradation with the channel after it, for mono tracks: the effect at the Medium Rate, "
    "then the Codec and the Line's band, as `quindle render` runs a preset's @medium-rate, @codec "
    "and @line (not --loudness, which needs the whole file). It adds a fixed latency, reported to "
    "the host. The medium ports take effect when the plugin is activated.";
// One per seed port, in the order of quindle::lv2::kSeed.
const char* const kSeedComments[quindle::lv2::kSeedParts] = {
    "Another take of the random events (static, dropouts, pops, jitter, gate chatter): 0 is "
    "the fixed sequence; any other whole number a different one, the same every time, as "
    "quindle render --seed gives. Applied at activation and, when it changes, from the next "
    "block. Seeds above 16777215 also use Seed Middle and Seed High.",
    "Bits 24 to 47 of a seed above 16777215: the seed is Seed + Seed Middle x 16777216 + "
    "Seed High x 281474976710656. 0 for smaller seeds.",
    "Bits 48 to 63 of a seed above 2^48 - 1 (the seed is Seed + Seed Middle x 16777216 + "
    "Seed High x 281474976710656). 0 for smaller seeds.",
};

struct Param {
    const quindle::ParamInfo& info; // a row of the table main() read
    std::string symbol;
    const quindle::ParamMeta* meta;
};

// Ends the comment of a preset with host settings; the tests build the same sentence.
const char* const kHostNote =
    "In quindle render this preset also sets the channel after the effect";

struct PresetOut {
    std::string id, label, comment;
    std::vector<float> values; // every parameter, defaults filled in
    // The line variant's preset: its comment and the medium ports' values.
    std::string line_comment;
    float medium[quindle::lv2::kLineMediumPorts] = {0.0f, 0.0f,
                                                    quindle::lv2::kLineDefaultOpusBitrate, 0.0f};
};

// The line variant's medium ports: symbol, name, comment.
struct MediumPort {
    const char* symbol;
    const char* name;
    const char* comment;
};
const MediumPort kMediumPorts[quindle::lv2::kLineMediumPorts] = {
    {"medium_rate", "Medium Rate",
     "The channel's rate: the input is resampled there (soxr, high quality), the effect, codec "
     "and line run there, and the result comes back to the host's rate, as --medium-rate does. "
     "0 (or the host's rate): the host's rate."},
    {"codec", "Codec", "A coding and back after the effect, as --codec does."},
    {"opus_bitrate", "Opus Bitrate", "The bit rate of the Opus codec, in bit/s."},
    {"line", "Line",
     "The line's own band after the codec: telephone (300-3400 Hz), dc (a DC blocker), as "
     "--line does."},
};

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// A Turtle number that reads back as exactly v, whether parsed straight to float or through
// double: the shortest form when it survives both, else nine significant digits.
std::string number(float v) {
    if (!std::isfinite(v)) fail("non-finite value in the parameter table");
    std::string s = quindle::format_number(v);
    if (std::strtof(s.c_str(), nullptr) != v ||
        static_cast<float>(std::strtod(s.c_str(), nullptr)) != v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
        s = buf;
    }
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// "Pop Boom Freq" -> "pop_boom_freq": a valid, stable LV2 symbol.
std::string symbol_of(const std::string& name) {
    std::string s;
    for (unsigned char c : name) {
        if (std::isalnum(c))
            s += static_cast<char>(std::tolower(c));
        else if (!s.empty() && s.back() != '_')
            s += '_';
    }
    while (!s.empty() && s.back() == '_') s.pop_back();
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "p_" + s;
    return s;
}

struct AudioPort {
    const char* symbol;
    const char* name;
    const char* designation; // a term of the port-groups vocabulary: its place in the group
};

// The audio ports of one direction as one pg:Group, so that hosts which map ports to channels
// (GStreamer's lv2 element, PipeWire) see one stereo or mono stream, not separate ports.
struct AudioGroup {
    const char* type;   // pg:StereoGroup or pg:MonoGroup
    const char* symbol; // the group's symbol, unique among the plugin's groups
    const char* name;
};

std::string group_uri(const char* symbol) {
    return std::string("<urn:quindle:group:") + symbol + ">";
}

// Both plugins of the bundle, each with its layout and the symbols and names of its audio
// ports by channel (which no parameter may take).
struct Variant {
    const char* uri;
    const quindle::lv2::Layout& layout;
    const char* name_suffix;
    const char* comment;
    AudioPort in[2], out[2];
    AudioGroup in_group, out_group;
    bool line; // the medium ports and the latency port follow the seed
};
const Variant kVariants[] = {
    {QUINDLE_LV2_URI,
     quindle::lv2::kStereo,
     "",
     kPluginComment,
     {{"in_l", "Left In", "left"}, {"in_r", "Right In", "right"}},
     {{"out_l", "Left Out", "left"}, {"out_r", "Right Out", "right"}},
     {"StereoGroup", "stereo_in", "Stereo In"},
     {"StereoGroup", "stereo_out", "Stereo Out"},
     false},
    {QUINDLE_LV2_MONO_URI,
     quindle::lv2::kMono,
     " Mono",
     kMonoComment,
     {{"in", "In", "center"}},
     {{"out", "Out", "center"}},
     {"MonoGroup", "mono_in", "Mono In"},
     {"MonoGroup", "mono_out", "Mono Out"},
     false},
    {QUINDLE_LV2_LINE_URI,
     quindle::lv2::kLine,
     " Line",
     kLineComment,
     {{"in", "In", "center"}},
     {{"out", "Out", "center"}},
     {"MonoGroup", "line_in", "Line In"},
     {"MonoGroup", "line_out", "Line Out"},
     true},
};

std::vector<quindle::ParamInfo> read_table(const char* library, tesk_mod_info& info) {
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) fail(std::string("cannot load ") + library + ": " + dlerror());
    tesk_mod_api api{};
    if (!tesk_mod_api_bind(&api, lib, dlsym))
        fail(std::string(library) + " lacks the tesk_mod_ entry points");
    api.get_info(&info);
    if (api.get_param_count() != QUINDLE_PARAM_COUNT)
        fail(std::string(library) + " has " + std::to_string(api.get_param_count()) +
             " parameters, quindle.h declares " + std::to_string(QUINDLE_PARAM_COUNT));
    // The library stays loaded: the process ends soon after.
    return quindle::read_param_table(api);
}

// The ports of the parameters; each refers to its row of infos, which must outlive them.
std::vector<Param> make_params(const std::vector<quindle::ParamInfo>& infos) {
    std::vector<Param> params;
    std::set<std::string> symbols;
    for (const quindle::lv2::SeedPart& part : quindle::lv2::kSeed) symbols.insert(part.symbol);
    for (const MediumPort& m : kMediumPorts) symbols.insert(m.symbol);
    symbols.insert("latency");
    for (const Variant& v : kVariants)
        for (uint32_t c = 0; c < v.layout.channels; ++c) {
            symbols.insert(v.in[c].symbol);
            symbols.insert(v.out[c].symbol);
        }
    for (const quindle::ParamInfo& p : infos) {
        Param q{p, symbol_of(p.name), quindle::find_metadata(p.name)};
        if (!(p.min <= p.def && p.def <= p.max))
            fail("parameter '" + p.name + "' has its default outside its range");
        if (!symbols.insert(q.symbol).second)
            fail("parameter '" + p.name + "' gives the symbol '" + q.symbol + "' twice");
        if (q.meta == nullptr || q.meta->index != p.index)
            fail("parameter " + std::to_string(p.index) + " '" + p.name +
                 "' has no row in common/parameters.tsv");
        params.push_back(q);
    }
    return params;
}

// The label is the file's stem, the name `quindle render --preset` and `quindle presets` use;
// the URI keeps only characters that need no escaping.
PresetOut make_preset(const quindle::Preset& in, const std::vector<Param>& params) {
    PresetOut p;
    p.label = in.name;
    for (unsigned char c : in.name) p.id += std::isalnum(c) || c == '-' || c == '_' ? c : '-';
    p.comment = in.description;
    for (const Param& q : params) p.values.push_back(q.info.def);
    for (const quindle::PresetValue& v : in.values)
        p.values[static_cast<size_t>(v.index)] = v.value;
    for (const std::string& w : in.warnings)
        std::fprintf(stderr, "quindle-lv2-ttl: %s\n", w.c_str());
    // The line variant runs the channel: the host settings become its medium ports.
    std::string list;
    for (const quindle::HostSetting& h : in.host) {
        list += (list.empty() ? "@" : ", @") + h.key + " " + h.value;
        if (h.key == "medium-rate") p.medium[0] = std::stof(h.value);
        if (h.key == "line")
            for (uint32_t k = 0; k < std::size(quindle::lv2::kLineBands); ++k)
                if (h.value == quindle::lv2::kLineBands[k]) p.medium[3] = static_cast<float>(k);
        if (h.key == "codec") {
            const std::string name = h.value.substr(0, h.value.find(':'));
            for (uint32_t k = 0; k < std::size(quindle::lv2::kLineCodecs); ++k)
                if (name == quindle::lv2::kLineCodecs[k]) p.medium[1] = static_cast<float>(k);
            if (name == "opus") p.medium[2] = std::stof(h.value.substr(5));
        }
    }
    p.line_comment = in.description;
    if (!p.line_comment.empty() &&
        std::string_view(".!?").find(p.line_comment.back()) == std::string_view::npos)
        p.line_comment += '.';
    p.line_comment +=
        (p.line_comment.empty() ? "" : " ") +
        (list.empty() ? std::string("No channel after the effect: the same as Quindle Mono, with "
                                    "no latency.")

                      : "The channel after the effect runs as in quindle render (" + list +
                            "), with the latency it adds reported to the host.");
    // The plugin runs the module alone: the channel after it (@medium-rate, @codec) is the
    // CLI's. Said in the preset's comment, where a DAW user sees it, not on every build.
    if (!in.host.empty()) {
        std::string list;
        for (const quindle::HostSetting& h : in.host)
            list += (list.empty() ? "@" : ", @") + h.key + " " + h.value;
        if (!p.comment.empty() &&
            std::string_view(".!?").find(p.comment.back()) == std::string_view::npos)
            p.comment += '.';
        p.comment += (p.comment.empty() ? "" : " ") + std::string(kHostNote) + " (" + list +
                     "), which the plugin does not apply.";
    }
    return p;
}

void write_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) fail("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename " + tmp);
}

const char* const kSmallPrefixes = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                   "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                   "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
const char* const kPrefixes = "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                              "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
                              "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                              "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
                              "@prefix pp: <http://lv2plug.in/ns/ext/port-props#> .\n"
                              "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                              "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                              "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

std::string preset_uri(const PresetOut& p) {
    return "<urn:quindle:preset:" + p.id + ">";
}

std::string applies_to() {
    std::string s;
    for (const Variant& v : kVariants)
        if (!v.line) s += std::string(s.empty() ? "" : ", ") + "<" + v.uri + ">";
    return s;
}

// The line variant's presets are its own: they set the medium ports too.
std::string line_preset_uri(const PresetOut& p) {
    return "<urn:quindle:preset:line:" + p.id + ">";
}

std::string manifest_ttl(const std::vector<PresetOut>& presets) {
    std::ostringstream o;
    // Kept small: hosts read every manifest at start-up; the rest is in the seeAlso files.
    o << "# Generated by quindle-lv2-ttl; do not edit.\n" << kSmallPrefixes;
    for (const Variant& v : kVariants)
        o << "<" << v.uri << ">\n\ta lv2:Plugin ;\n\tlv2:binary <" QUINDLE_LV2_BINARY
          << "> ;\n\trdfs:seeAlso <quindle.ttl> .\n\n";
    for (const PresetOut& p : presets)
        o << preset_uri(p) << "\n\ta pset:Preset ;\n\tlv2:appliesTo " << applies_to()
          << " ;\n\trdfs:seeAlso <presets.ttl> .\n\n";
    for (const PresetOut& p : presets)
        o << line_preset_uri(p) << "\n\ta pset:Preset ;\n\tlv2:appliesTo <" << QUINDLE_LV2_LINE_URI
          << "> ;\n\trdfs:seeAlso <presets.ttl> .\n\n";
    return o.str();
}

void audio_port(std::ostringstream& o, uint32_t index, const char* dir, const AudioPort& port,
                const AudioGroup& group) {
    o << (index ? " , [\n" : " [\n") << "\t\ta lv2:AudioPort, lv2:" << dir
      << "Port ;\n\t\tlv2:index " << index << " ;\n\t\tlv2:symbol \"" << port.symbol
      << "\" ;\n\t\tlv2:name \"" << port.name << "\" ;\n\t\tpg:group " << group_uri(group.symbol)
      << " ;\n\t\tlv2:designation pg:" << port.designation << "\n\t]";
}

// The module's version "1.0" read as LV2's minor.micro: an LV2 plugin has no major version (its
// URI is the major), and its minor must grow when ports are added, which the module's does.
void version(std::ostringstream& o, const std::string& text) {
    int minor = -1, micro = 0;
    if (std::sscanf(text.c_str(), "%d.%d", &minor, &micro) < 1 || minor < 0 || micro < 0)
        fail("the module reports the version '" + text + "', not MAJOR.MINOR");
    o << "\tlv2:minorVersion " << minor << " ;\n\tlv2:microVersion " << micro << " ;\n";
}

// units:unit for a metadata row: a term of the LV2 units vocabulary, or a custom unit whose
// symbol is what the CLI shows.
std::string unit_of(const quindle::ParamMeta& m) {
    if (m.lv2_unit.empty()) return "";
    if (m.lv2_unit.starts_with("custom:"))
        return "[\n\t\t\ta units:Unit ;\n\t\t\trdfs:label " + literal(m.lv2_unit.substr(7)) +
               " ;\n\t\t\tunits:symbol " + literal(m.unit) + " ;\n\t\t\tunits:render " +
               literal("%f " + m.unit) + "\n\t\t]";
    return "units:" + m.lv2_unit;
}

template <size_t N> std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

// Marks on a linear slider whose useful values sit at its left end (a range from 0 with the
// default in its lowest tenth: Static Density, Connection Amount). Logarithmic would spread them
// but needs a positive minimum, and 0 ("off") is a value presets use, so the range stays the
// module's and the slider gets marks instead: off, the default and each preset's value, labelled
// with the presets' names. Hosts show them on the slider (jalv) or in a menu of values.
void scale_points(std::ostringstream& o, size_t index, const Param& q,
                  const std::vector<PresetOut>& presets) {
    const quindle::ParamInfo& p = q.info;
    if (q.meta->scale != quindle::Scale::Linear || p.min != 0.0f ||
        !(p.def - p.min < (p.max - p.min) / 10.0f))
        return;
    std::vector<std::pair<float, std::string>> marks = {{0.0f, "off"}, {p.def, "default"}};
    for (const PresetOut& preset : presets) marks.emplace_back(preset.values[index], preset.label);
    std::stable_sort(marks.begin(), marks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const char* sep = "\t\tlv2:scalePoint ";
    for (size_t i = 0; i < marks.size();) {
        std::string label = marks[i].second;
        size_t j = i + 1;
        for (; j < marks.size() && marks[j].first == marks[i].first; ++j)
            if (label.find(marks[j].second) == std::string::npos) label += ", " + marks[j].second;
        o << sep << "[\n\t\t\trdfs:label " << literal(label) << " ;\n\t\t\trdf:value "
          << number(marks[i].first) << "\n\t\t]";
        sep = " , ";
        i = j;
    }
    o << " ;\n";
}

void plugin_block(std::ostringstream& o, const Variant& v, const tesk_mod_info& info,
                  const std::vector<Param>& params, const std::vector<PresetOut>& presets) {
    const quindle::lv2::Layout& l = v.layout;
    o << "<" << v.uri << ">\n\ta lv2:Plugin, lv2:SimulatorPlugin ;\n";
    o << "\tdoap:name " << literal(field(info.name) + v.name_suffix) << " ;\n";
    o << "\tdoap:license <" QUINDLE_LICENCE_URI "> ;\n";
    o << "\tlv2:project <" QUINDLE_LV2_PROJECT "> ;\n";
    version(o, field(info.version));
    o << "\trdfs:comment " << literal(v.comment) << " ;\n";
    // Not the line variant: soxr grows its queues during the first seconds of a chain. A
    // change of its medium ports is built by the host's worker where it has one.
    if (!v.line) o << "\tlv2:optionalFeature lv2:hardRTCapable ;\n";
    if (v.line)
        o << "\tlv2:optionalFeature <" LV2_WORKER__schedule
             "> ;\n\tlv2:extensionData <" LV2_WORKER__interface "> ;\n";
    o << "\tpg:mainInput " << group_uri(v.in_group.symbol) << " ;\n";
    o << "\tpg:mainOutput " << group_uri(v.out_group.symbol) << " ;\n";
    o << "\tlv2:port";
    for (uint32_t c = 0; c < l.channels; ++c) audio_port(o, l.in[c], "Input", v.in[c], v.in_group);
    for (uint32_t c = 0; c < l.channels; ++c)
        audio_port(o, l.out[c], "Output", v.out[c], v.out_group);
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& q = params[i];
        o << " , [\n\t\ta lv2:InputPort, lv2:ControlPort ;\n";
        o << "\t\tlv2:index " << l.first_control + i << " ;\n";
        o << "\t\tlv2:symbol \"" << q.symbol << "\" ;\n";
        o << "\t\tlv2:name " << literal(q.info.name) << " ;\n";
        o << "\t\trdfs:comment " << literal(q.meta->description) << " ;\n";
        const std::string unit = unit_of(*q.meta);
        if (!unit.empty()) o << "\t\tunits:unit " << unit << " ;\n";
        if (q.meta->scale == quindle::Scale::Log) o << "\t\tlv2:portProperty pp:logarithmic ;\n";
        if (q.meta->scale == quindle::Scale::Integer) o << "\t\tlv2:portProperty lv2:integer ;\n";
        scale_points(o, i, q, presets);
        o << "\t\tlv2:default " << number(q.info.def) << " ;\n";
        o << "\t\tlv2:minimum " << number(q.info.min) << " ;\n";
        o << "\t\tlv2:maximum " << number(q.info.max) << "\n\t]";
    }
    // Optional, as LV2 asks of a port added to an existing plugin.
    for (uint32_t k = 0; k < quindle::lv2::kSeedParts; ++k) {
        const quindle::lv2::SeedPart& part = quindle::lv2::kSeed[k];
        o << " , [\n\t\ta lv2:InputPort, lv2:ControlPort ;\n";
        o << "\t\tlv2:index " << l.seed + k << " ;\n";
        o << "\t\tlv2:symbol \"" << part.symbol << "\" ;\n";
        o << "\t\tlv2:name \"" << part.name << "\" ;\n";
        o << "\t\trdfs:comment " << literal(kSeedComments[k]) << " ;\n";
        o << "\t\tlv2:portProperty lv2:integer, lv2:connectionOptional ;\n";
        o << "\t\tlv2:default 0 ;\n\t\tlv2:minimum 0 ;\n";
        o << "\t\tlv2:maximum " << part.max << "\n\t]";
    }
    if (v.line) {
        using namespace quindle::lv2;
        for (uint32_t k = 0; k < kLineMediumPorts; ++k) {
            const MediumPort& m = kMediumPorts[k];
            o << " , [\n\t\ta lv2:InputPort, lv2:ControlPort ;\n";
            o << "\t\tlv2:index " << kLineMediumRate + k << " ;\n";
            o << "\t\tlv2:symbol \"" << m.symbol << "\" ;\n";
            o << "\t\tlv2:name \"" << m.name << "\" ;\n";
            o << "\t\trdfs:comment " << literal(m.comment) << " ;\n";
            o << "\t\tlv2:portProperty lv2:integer";
            const char* const* names = k == 1 ? kLineCodecs : k == 3 ? kLineBands : nullptr;
            const size_t count = k == 1 ? std::size(kLineCodecs) : std::size(kLineBands);
            if (names) {
                o << ", lv2:enumeration ;\n\t\tlv2:scalePoint";
                for (size_t i = 0; i < count; ++i)
                    o << (i ? " , [" : " [") << "\n\t\t\trdfs:label " << literal(names[i])
                      << " ;\n\t\t\trdf:value " << i << "\n\t\t]";
            }
            o << " ;\n";
            if (k == 0) o << "\t\tunits:unit units:hz ;\n";
            if (k == 2)
                o << "\t\tunits:unit [\n\t\t\ta units:Unit ;\n\t\t\trdfs:label \"bits per "
                     "second\" ;\n\t\t\tunits:symbol \"bit/s\" ;\n\t\t\tunits:render \"%f "
                     "bit/s\"\n\t\t] ;\n";
            const uint32_t def = k == 2 ? kLineDefaultOpusBitrate : 0;
            const uint32_t lo = k == 2 ? QM_OPUS_MIN_BITRATE : 0;
            const uint32_t hi = k == 0   ? kLineMaxMediumRate
                                : k == 2 ? QM_OPUS_MAX_BITRATE
                                         : static_cast<uint32_t>(count - 1);
            o << "\t\tlv2:default " << def << " ;\n\t\tlv2:minimum " << lo << " ;\n\t\tlv2:maximum "
              << hi << "\n\t]";
        }
        o << " , [\n\t\ta lv2:OutputPort, lv2:ControlPort ;\n";
        o << "\t\tlv2:index " << kLineLatency << " ;\n";
        o << "\t\tlv2:symbol \"latency\" ;\n\t\tlv2:name \"Latency\" ;\n";
        o << "\t\tlv2:designation lv2:latency ;\n";
        o << "\t\tlv2:portProperty lv2:reportsLatency, lv2:integer ;\n";
        o << "\t\tunits:unit units:frame\n\t]";
    }
    o << " .\n\n";
}

// A group's statement; `extra` adds properties (each line ending in " ;\n").
void group(std::ostringstream& o, const std::string& types, const char* symbol, const char* name,
           const std::string& extra = "") {
    o << group_uri(symbol) << "\n\ta " << types << " ;\n"
      << extra << "\tlv2:symbol \"" << symbol << "\" ;\n\tlv2:name " << literal(name) << " .\n\n";
}

// The groups the plugins' audio ports refer to (the output group names the input it is made
// from). Control ports stay out of groups: GStreamer's lv2 element (1.22) takes every port with a
// pg:group for a channel of its audio pad, whatever the port's class, and would give the stereo
// plugin a 32-channel input.
void groups_block(std::ostringstream& o) {
    for (const Variant& v : kVariants) {
        group(o, std::string("pg:InputGroup, pg:") + v.in_group.type, v.in_group.symbol,
              v.in_group.name);
        group(o, std::string("pg:OutputGroup, pg:") + v.out_group.type, v.out_group.symbol,
              v.out_group.name, "\tpg:source " + group_uri(v.in_group.symbol) + " ;\n");
    }
}

std::string plugin_ttl(const tesk_mod_info& info, const std::vector<Param>& params,
                       const std::vector<PresetOut>& presets) {
    std::ostringstream o;
    o << "# Generated by quindle-lv2-ttl from the module's parameter table and\n"
         "# common/parameters.tsv; do not edit.\n"
      << kPrefixes;
    for (const Variant& v : kVariants) plugin_block(o, v, info, params, presets);
    groups_block(o);
    // doap:maintainer belongs to a doap:Project; hosts find the author through lv2:project.
    o << "<" QUINDLE_LV2_PROJECT ">\n\ta doap:Project ;\n\tdoap:name " << literal(field(info.name))
      << " ;\n\tdoap:license <" QUINDLE_LICENCE_URI "> ;\n\tdoap:maintainer [\n\t\ta "
      << "foaf:Person ;\n\t\tfoaf:name " << literal(field(info.author)) << "\n\t] .\n";
    return o.str();
}

std::string presets_ttl(const std::vector<Param>& params, const std::vector<PresetOut>& presets) {
    std::ostringstream o;
    o << "# Generated by quindle-lv2-ttl from presets/*.preset; do not edit.\n" << kSmallPrefixes;
    for (const PresetOut& p : presets) {
        o << preset_uri(p) << "\n\ta pset:Preset ;\n\tlv2:appliesTo " << applies_to() << " ;\n";
        o << "\trdfs:label " << literal(p.label) << " ;\n";
        if (!p.comment.empty()) o << "\trdfs:comment " << literal(p.comment) << " ;\n";
        o << "\tlv2:port";
        for (size_t i = 0; i < params.size(); ++i)
            o << (i ? " , [\n" : " [\n") << "\t\tlv2:symbol \"" << params[i].symbol
              << "\" ;\n\t\tpset:value " << number(p.values[i]) << "\n\t]";
        o << " .\n\n";
    }
    for (const PresetOut& p : presets) {
        o << line_preset_uri(p) << "\n\ta pset:Preset ;\n\tlv2:appliesTo <" << QUINDLE_LV2_LINE_URI
          << "> ;\n";
        o << "\trdfs:label " << literal(p.label) << " ;\n";
        o << "\trdfs:comment " << literal(p.line_comment) << " ;\n";
        o << "\tlv2:port";
        for (size_t i = 0; i < params.size(); ++i)
            o << (i ? " , [\n" : " [\n") << "\t\tlv2:symbol \"" << params[i].symbol
              << "\" ;\n\t\tpset:value " << number(p.values[i]) << "\n\t]";
        for (uint32_t k = 0; k < quindle::lv2::kLineMediumPorts; ++k)
            o << " , [\n\t\tlv2:symbol \"" << kMediumPorts[k].symbol << "\" ;\n\t\tpset:value "
              << number(p.medium[k]) << "\n\t]";
        o << " .\n\n";
    }
    return o.str();
}

// A complete PipeWire configuration for `pipewire -c`: the filter-chain module hosting the mono
// plugin with every port of the preset, between a sink (quindle_in: what is played into it) and
// a source (quindle_out: the microphone applications record from).
std::string pipewire_conf(const std::vector<Param>& params, const PresetOut& p) {
    std::ostringstream o;
    const std::string desc = "Quindle (" + p.label + ")";
    o << "# Generated by quindle-lv2-ttl from the preset \"" << p.label << "\"; do not edit.\n";
    if (!p.comment.empty()) o << "# " << p.comment << "\n";
    o << "#\n# A virtual microphone through the Quindle Mono LV2 plugin: audio played into the "
         "sink\n"
         "# quindle_in comes out of the source quindle_out. Run beside a running PipeWire (the "
         "path\n"
         "# of the Debian package; <prefix>/share/quindle/pipewire elsewhere):\n"
         "#     pipewire -c /usr/share/quindle/pipewire/"
      << p.id
      << ".conf\n"
         "#     pw-play --target quindle_in voice.wav      # then record quindle_out\n\n"
         "context.properties = {\n    log.level = 0\n}\n\n"
         "context.spa-libs = {\n    audio.convert.* = audioconvert/libspa-audioconvert\n"
         "    support.*       = support/libspa-support\n}\n\n"
         "context.modules = [\n"
         "    { name = libpipewire-module-rt flags = [ ifexists nofail ] }\n"
         "    { name = libpipewire-module-protocol-native }\n"
         "    { name = libpipewire-module-client-node }\n"
         "    { name = libpipewire-module-adapter }\n"
         "    { name = libpipewire-module-filter-chain\n        args = {\n"
         "            node.description = "
      << literal(desc) << "\n            media.name       = " << literal(desc)
      << "\n            filter.graph = {\n                nodes = [\n                    {\n"
         "                        type    = lv2\n                        name    = quindle\n"
         "                        plugin  = \"" QUINDLE_LV2_MONO_URI "\"\n"
         "                        control = {\n";
    for (size_t i = 0; i < params.size(); ++i)
        o << "                            \"" << params[i].symbol << "\" = " << number(p.values[i])
          << "\n";
    o << "                        }\n                    }\n                ]\n            }\n"
         "            audio.channels = 1\n            audio.position = [ MONO ]\n"
         "            capture.props = {\n                node.name        = \"quindle_in\"\n"
         "                node.description = "
      << literal(desc + " input")
      << "\n                media.class      = Audio/Sink\n            }\n"
         "            playback.props = {\n                node.name        = \"quindle_out\"\n"
         "                node.description = "
      << literal(desc + " microphone")
      << "\n                media.class      = Audio/Source\n            }\n        }\n    }\n]\n";
    return o.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: quindle-lv2-ttl LIBRARY OUTDIR [--pipewire DIR] [PRESET...]\n");
        return 2;
    }
    int first = 3;
    std::string pipewire_dir;
    if (argc >= 5 && std::strcmp(argv[3], "--pipewire") == 0) {
        pipewire_dir = argv[4];
        first = 5;
    }
    try {
        tesk_mod_info info{};
        const std::vector<quindle::ParamInfo> infos = read_table(argv[1], info);
        const std::vector<Param> params = make_params(infos);
        std::vector<std::string> files(argv + first, argv + argc);
        std::sort(files.begin(), files.end()); // the same bundle whatever order the build lists
        std::vector<PresetOut> presets;
        std::set<std::string> ids;
        for (const std::string& file : files) {
            presets.push_back(make_preset(quindle::read_preset(file, infos), params));
            if (!ids.insert(presets.back().id).second)
                fail(file + ": another preset has the URI " + preset_uri(presets.back()));
        }
        const std::string dir = std::string(argv[2]) + "/";
        write_file(dir + "quindle.ttl", plugin_ttl(info, params, presets));
        write_file(dir + "presets.ttl", presets_ttl(params, presets));
        write_file(dir + "manifest.ttl", manifest_ttl(presets));
        for (const PresetOut& p : presets)
            if (!pipewire_dir.empty())
                write_file(pipewire_dir + "/" + p.id + ".conf", pipewire_conf(params, p));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quindle-lv2-ttl: %s\n", e.what());
        return 1;
    }
    return 0;
}
