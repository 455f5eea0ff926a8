// quindle-lv2-ttl LIBRARY OUTDIR [PRESET...]: writes the Turtle files of the LV2 bundle
// (manifest.ttl, quindle.ttl, presets.ttl) from the parameter table of the built library and
// from the preset files, so the plugin's ports and presets cannot disagree with the module.
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quindle.h"

namespace {

// What the module's table does not carry: a unit (LV2 units vocabulary, where one exists) and
// a short comment per display name. A parameter missing here stops the build.
struct PortNote {
    const char* name;
    const char* unit;
    const char* comment;
};
const PortNote kNotes[] = {
    {"Input Drive", nullptr, "Gain into the drive stage."},
    {"Clip Hardness", nullptr, "Blend from clean gain (0) to a hard clip (1)."},
    {"Honk Frequency", "hz", "Centre of the nasal resonance."},
    {"Honk Amount", nullptr, "Cross-fade from the dry signal to the nasal resonance."},
    {"Honk Resonance", nullptr, "Sharpness of the nasal resonance."},
    {"High Cutoff", "hz", "High cut: the band ends here at the top."},
    {"Low Cutoff", "hz", "Low cut: the band ends here at the bottom."},
    {"Self Noise", nullptr, "Microphone hiss added after the gain control."},
    {"Hum Frequency", "hz", "Mains hum fundamental; a second harmonic comes with it."},
    {"Hum Amount", nullptr, "Level of the mains hum."},
    {"AGC Amount", nullptr, "Strength of the automatic gain control."},
    {"AGC Speed", nullptr, "How fast the gain control follows a rising level."},
    {"Static Density", nullptr, "Checks per second for a burst of static to start."},
    {"Static Intensity", nullptr, "Loudness of the static bursts."},
    {"Static Length", "ms", "Duration of one burst of static."},
    {"Connection Amount", nullptr, "Chance of a dropout at each check."},
    {"Connection Rate", nullptr, "Dropout checks per second."},
    {"Connection Length", "ms", "Duration of one dropout."},
    {"Pop Amount", nullptr, "Chance of a pop at each check."},
    {"Pop Rate", nullptr, "Pop checks per second."},
    {"Pop Boom Freq", "hz", "Pitch of the low boom of a pop."},
    {"Clock Jitter", nullptr, "Blend of the randomly delayed signal (unsteady clock)."},
    {"Bitcrush Bits", nullptr, "Amplitude resolution in bits; 15.9 and above leave it intact."},
    {"Sample Hold", "frame", "Each captured frame is held this many frames (rounded)."},
    {"Gate Threshold", nullptr, "Level below which the noise gate closes."},
    {"Gate Chatter", nullptr, "Random flutter of the gate threshold."},
    {"Mono Collapse", nullptr, "Narrows the processed signal towards mono."},
    {"Mix", nullptr, "Dry/wet mix: 0 is the input, 1 the processed signal."},
    {"Output Gain", nullptr, "Gain of the final mix."},
};

const char* const kPluginComment =
    "Voice degradation: makes a clean voice sound as if it came through a poor microphone "
    "and a poor connection.";

struct Param {
    std::string name, symbol;
    float min, max, def;
    const PortNote* note;
};

struct Preset {
    std::string file, id, label, comment;
    std::vector<float> values;
};

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A Turtle number that reads back as exactly v, whether parsed straight to float or through
// double: the shortest form when it survives both, else nine significant digits.
std::string number(float v) {
    if (!std::isfinite(v)) fail("non-finite value in the parameter table");
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (std::strtof(s.c_str(), nullptr) != v ||
        static_cast<float>(std::strtod(s.c_str(), nullptr)) != v) {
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

std::vector<Param> read_table(const char* library, tesk_mod_info& info) {
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) fail(std::string("cannot load ") + library + ": " + dlerror());
    auto get_info = reinterpret_cast<void (*)(tesk_mod_info*)>(dlsym(lib, "tesk_mod_get_info"));
    auto count = reinterpret_cast<int32_t (*)()>(dlsym(lib, "tesk_mod_get_param_count"));
    auto param_info = reinterpret_cast<void (*)(int32_t, tesk_param_info*)>(
        dlsym(lib, "tesk_mod_get_param_info"));
    if (!get_info || !count || !param_info)
        fail(std::string(library) + " lacks the tesk_mod_ entry points");
    get_info(&info);
    if (count() != QUINDLE_PARAM_COUNT)
        fail(std::string(library) + " has " + std::to_string(count()) +
             " parameters, quindle.h declares " + std::to_string(QUINDLE_PARAM_COUNT));

    std::vector<Param> params;
    std::set<std::string> symbols = {"in_l", "in_r", "out_l", "out_r"};
    for (int32_t i = 0; i < count(); ++i) {
        tesk_param_info p{};
        param_info(i, &p);
        Param q{
            std::string(p.name, strnlen(p.name, sizeof p.name)), "", p.min, p.max, p.def, nullptr};
        q.symbol = symbol_of(q.name);
        if (!(q.min <= q.def && q.def <= q.max))
            fail("parameter '" + q.name + "' has its default outside its range");
        if (!symbols.insert(q.symbol).second)
            fail("parameter '" + q.name + "' gives the symbol '" + q.symbol + "' twice");
        for (const PortNote& n : kNotes)
            if (q.name == n.name) q.note = &n;
        if (q.note == nullptr)
            fail("no comment for parameter '" + q.name + "': add it to kNotes in lv2/ttl_gen.cpp");
        params.push_back(q);
    }
    for (const PortNote& n : kNotes) {
        bool used = false;
        for (const Param& q : params) used = used || q.note == &n;
        if (!used) fail(std::string("kNotes names '") + n.name + "', which the module lacks");
    }
    // The library stays loaded: the process ends soon after.
    return params;
}

// The label is the file's stem, the name `quindle render --preset` and `quindle presets` use;
// the URI keeps only characters that need no escaping.
void name_preset(Preset& p) {
    std::string stem = p.file.substr(p.file.find_last_of('/') + 1);
    stem = stem.substr(0, stem.rfind(".preset"));
    p.label = stem;
    for (unsigned char c : stem) p.id += std::isalnum(c) || c == '-' || c == '_' ? c : '-';
}

Preset read_preset(const std::string& file, const std::vector<Param>& params) {
    std::ifstream in(file);
    if (!in) fail("cannot read preset " + file);
    Preset p;
    p.file = file;
    name_preset(p);
    for (const Param& q : params) p.values.push_back(q.def);

    std::set<std::string> seen;
    std::string line;
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
        const std::string where = file + ":" + std::to_string(lineNo) + ": ";
        const std::string t = trim(line);
        if (lineNo == 1) {
            if (t.empty() || t[0] != '#' || trim(t.substr(1)).empty())
                fail(where + "the first line must be '# <one-line description>'");
            p.comment = trim(t.substr(1));
            continue;
        }
        if (t.empty() || t[0] == '#') continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) fail(where + "expected 'Display Name = value'");
        const std::string name = trim(t.substr(0, eq));
        const std::string text = trim(t.substr(eq + 1));
        size_t index = 0;
        while (index < params.size() && params[index].name != name) ++index;
        if (index == params.size()) fail(where + "unknown parameter '" + name + "'");
        if (!seen.insert(name).second) fail(where + "'" + name + "' is set twice");
        // Read like the CLI reads presets (from_chars, an optional '+'), but finite only.
        const bool plus = text.starts_with("+");
        const char* first = text.c_str() + (plus ? 1 : 0);
        const char* last = text.c_str() + text.size();
        float v = 0.0f;
        const auto [end, ec] = std::from_chars(first, last, v);
        if (first == last || (plus && *first == '-') || ec != std::errc() || end != last ||
            !std::isfinite(v))
            fail(where + "'" + text + "' is not a number");
        const Param& q = params[index];
        if (v < q.min || v > q.max) {
            // The module clamps, and so does the CLI (with a warning): the preset keeps the limit.
            const float clamped = v < q.min ? q.min : q.max;
            std::fprintf(stderr,
                         "quindle-lv2-ttl: %swarning: '%s' = %s lies outside [%s, %s]; "
                         "using %s\n",
                         where.c_str(), name.c_str(), text.c_str(), number(q.min).c_str(),
                         number(q.max).c_str(), number(clamped).c_str());
            v = clamped;
        }
        p.values[index] = v;
    }
    if (p.comment.empty()) fail(file + ": empty file; the first line must be '# <description>'");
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
                              "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                              "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

std::string preset_uri(const Preset& p) {
    return "<urn:quindle:preset:" + p.id + ">";
}

std::string manifest_ttl(const std::vector<Preset>& presets) {
    std::ostringstream o;
    // Kept small: hosts read every manifest at start-up; the rest is in the seeAlso files.
    o << "# Generated by quindle-lv2-ttl; do not edit.\n" << kSmallPrefixes;
    o << "<" QUINDLE_LV2_URI ">\n\ta lv2:Plugin ;\n\tlv2:binary <" QUINDLE_LV2_BINARY
         "> ;\n\trdfs:seeAlso <quindle.ttl> .\n";
    for (const Preset& p : presets)
        o << "\n"
          << preset_uri(p) << "\n\ta pset:Preset ;\n\tlv2:appliesTo <" QUINDLE_LV2_URI
          << "> ;\n\trdfs:seeAlso <presets.ttl> .\n";
    return o.str();
}

void audio_port(std::ostringstream& o, int index, const char* dir, const char* symbol,
                const char* name) {
    o << (index ? " , [\n" : " [\n") << "\t\ta lv2:AudioPort, lv2:" << dir
      << "Port ;\n\t\tlv2:index " << index << " ;\n\t\tlv2:symbol \"" << symbol
      << "\" ;\n\t\tlv2:name \"" << name << "\"\n\t]";
}

// "1.0" -> lv2:minorVersion 0, lv2:microVersion 0 (the major version is part of the URI).
void version(std::ostringstream& o, const char* text) {
    int major = 0, minor = 0, micro = 0;
    if (std::sscanf(text, "%d.%d.%d", &major, &minor, &micro) >= 2 && minor >= 0 && micro >= 0)
        o << "\tlv2:minorVersion " << minor << " ;\n\tlv2:microVersion " << micro << " ;\n";
}

// A zero-padded text field of the information record, safe even without its terminator.
template <size_t N> std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

std::string plugin_ttl(const tesk_mod_info& info, const std::vector<Param>& params) {
    std::ostringstream o;
    o << "# Generated by quindle-lv2-ttl from the module's parameter table; do not edit.\n"
      << kPrefixes;
    o << "<" QUINDLE_LV2_URI ">\n\ta lv2:Plugin, lv2:SimulatorPlugin ;\n";
    o << "\tdoap:name " << literal(field(info.name)) << " ;\n";
    o << "\tlv2:project <" QUINDLE_LV2_PROJECT "> ;\n";
    version(o, field(info.version).c_str());
    o << "\trdfs:comment " << literal(kPluginComment) << " ;\n";
    o << "\tlv2:optionalFeature lv2:hardRTCapable ;\n";
    o << "\tlv2:port";
    audio_port(o, 0, "Input", "in_l", "Left In");
    audio_port(o, 1, "Input", "in_r", "Right In");
    audio_port(o, 2, "Output", "out_l", "Left Out");
    audio_port(o, 3, "Output", "out_r", "Right Out");
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& q = params[i];
        o << " , [\n\t\ta lv2:InputPort, lv2:ControlPort ;\n";
        o << "\t\tlv2:index " << 4 + i << " ;\n";
        o << "\t\tlv2:symbol \"" << q.symbol << "\" ;\n";
        o << "\t\tlv2:name " << literal(q.name) << " ;\n";
        o << "\t\trdfs:comment " << literal(q.note->comment) << " ;\n";
        if (q.note->unit) o << "\t\tunits:unit units:" << q.note->unit << " ;\n";
        o << "\t\tlv2:default " << number(q.def) << " ;\n";
        o << "\t\tlv2:minimum " << number(q.min) << " ;\n";
        o << "\t\tlv2:maximum " << number(q.max) << "\n\t]";
    }
    o << " .\n\n";
    // doap:maintainer belongs to a doap:Project; hosts find the author through lv2:project.
    o << "<" QUINDLE_LV2_PROJECT ">\n\ta doap:Project ;\n\tdoap:name " << literal(field(info.name))
      << " ;\n\tdoap:maintainer [\n\t\ta foaf:Person ;\n\t\tfoaf:name "
      << literal(field(info.author)) << "\n\t] .\n";
    return o.str();
}

std::string presets_ttl(const std::vector<Param>& params, const std::vector<Preset>& presets) {
    std::ostringstream o;
    o << "# Generated by quindle-lv2-ttl from presets/*.preset; do not edit.\n" << kSmallPrefixes;
    for (const Preset& p : presets) {
        o << preset_uri(p) << "\n\ta pset:Preset ;\n\tlv2:appliesTo <" QUINDLE_LV2_URI "> ;\n";
        o << "\trdfs:label " << literal(p.label) << " ;\n";
        o << "\trdfs:comment " << literal(p.comment) << " ;\n\tlv2:port";
        for (size_t i = 0; i < params.size(); ++i)
            o << (i ? " , [\n" : " [\n") << "\t\tlv2:symbol \"" << params[i].symbol
              << "\" ;\n\t\tpset:value " << number(p.values[i]) << "\n\t]";
        o << " .\n\n";
    }
    return o.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: quindle-lv2-ttl LIBRARY OUTDIR [PRESET...]\n");
        return 2;
    }
    try {
        tesk_mod_info info{};
        const std::vector<Param> params = read_table(argv[1], info);
        std::vector<std::string> files(argv + 3, argv + argc);
        std::sort(files.begin(), files.end()); // the same bundle whatever order the build lists
        std::vector<Preset> presets;
        std::set<std::string> ids;
        for (const std::string& file : files) {
            presets.push_back(read_preset(file, params));
            if (!ids.insert(presets.back().id).second)
                fail(file + ": another preset has the URI " + preset_uri(presets.back()));
        }
        const std::string dir = std::string(argv[2]) + "/";
        write_file(dir + "quindle.ttl", plugin_ttl(info, params));
        write_file(dir + "presets.ttl", presets_ttl(params, presets));
        write_file(dir + "manifest.ttl", manifest_ttl(presets));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quindle-lv2-ttl: %s\n", e.what());
        return 1;
    }
    return 0;
}
