// quindle: renders audio files through libquindle.so, and describes the module and presets.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "batch.h"
#include "error.h"
#include "module.h"
#include "names.h"
#include "outfile.h"
#include "preset.h"
#include "render.h"

namespace fs = std::filesystem;
using namespace quindle;

namespace {

struct GlobalOptions {
    std::string module;
    bool quiet = false;
};

struct RenderArgs {
    std::vector<std::string> files;
    std::string out_dir;
    std::vector<std::string> params;
    std::string preset;
    std::string format = "same";
    int block = 512;
    bool force = false;
    int jobs = 0;
    bool worker = false; // started by a batch: the parent has already said the warnings
};

std::string module_path(const GlobalOptions& g) {
    return g.module.empty() ? default_module_path() : g.module;
}

void warn(const GlobalOptions& g, const std::string& text) {
    if (!g.quiet) std::fprintf(stderr, "quindle: %s\n", text.c_str());
}

// Warns about a value that the module will clamp, naming where it came from.
void check_range(const GlobalOptions& g, const ParamInfo& p, float value, const std::string& text,
                 const std::string& from) {
    if (value >= p.min && value <= p.max) return;
    const float used = value < p.min ? p.min : p.max;
    warn(g, from + ": " + p.name + " = " + text + " is outside its range [" + format_number(p.min) +
                ", " + format_number(p.max) + "]; the module uses " + format_number(used));
}

std::vector<Setting> collect_settings(const GlobalOptions& g, const RenderArgs& a,
                                      const Module& module, std::string* preset_path) {
    const std::vector<ParamInfo>& params = module.params();
    std::vector<Setting> settings;
    const bool say = !a.worker;
    if (!a.preset.empty()) {
        *preset_path = resolve_preset(a.preset);
        const Preset preset = read_preset(*preset_path, params);
        for (const PresetEntry& e : preset.entries) {
            if (say)
                check_range(g, params[static_cast<size_t>(e.index)], e.value,
                            format_number(e.value), *preset_path + ":" + std::to_string(e.line));
            settings.push_back({e.index, e.value});
        }
    }
    for (const std::string& text : a.params) {
        const size_t eq = text.find('=');
        if (eq == std::string::npos)
            throw UsageError("-p \"" + text + "\": expected NAME=VALUE, e.g. -p \"Input Drive=2\"");
        const std::string name = text.substr(0, eq);
        std::string value_text = text.substr(eq + 1);
        value_text.erase(0, value_text.find_first_not_of(" \t"));
        value_text.erase(value_text.find_last_not_of(" \t") + 1);
        const std::optional<int> index = find_param(params, name);
        if (!index) throw UsageError("-p " + text + ": " + unknown_param_message(params, name));
        const std::optional<float> value = parse_number(value_text);
        if (!value) throw UsageError("-p " + text + ": \"" + value_text + "\" is not a number");
        if (say)
            check_range(g, params[static_cast<size_t>(*index)], *value, value_text, "-p " + text);
        settings.push_back({*index, *value});
    }
    return settings;
}

SampleFormat to_format(const std::string& s) {
    if (s == "pcm16") return SampleFormat::Pcm16;
    if (s == "pcm24") return SampleFormat::Pcm24;
    if (s == "float") return SampleFormat::Float;
    return SampleFormat::Same;
}

void report(const GlobalOptions& g, const std::string& out, const RenderResult& r) {
    if (g.quiet) return;
    char line[512];
    std::snprintf(line, sizeof line, "wrote %s (%.2f s, %d Hz %s, %s)", out.c_str(),
                  static_cast<double>(r.frames) / r.sample_rate, r.sample_rate,
                  r.channels == 1 ? "mono" : "stereo", r.format.c_str());
    warn(g, line);
    if (r.clipped > 0)
        warn(g, out + ": " + std::to_string(r.clipped) +
                    " samples were beyond +-1 and clipped; lower Output Gain or use --format "
                    "float");
}

int cmd_render(const GlobalOptions& g, const RenderArgs& a) {
    std::vector<BatchJob> jobs;
    if (a.out_dir.empty()) {
        if (a.files.size() != 2)
            throw UsageError("render takes IN OUT, or any number of inputs with -o DIR");
        std::error_code ec;
        if (fs::is_directory(a.files[1], ec))
            throw UsageError(a.files[1] + ": is a directory (use -o DIR to render into it)");
        jobs.push_back({a.files[0], a.files[1]});
    } else {
        std::error_code ec;
        if (fs::exists(a.out_dir, ec) && !fs::is_directory(a.out_dir, ec))
            throw Error(a.out_dir + ": is not a directory");
        std::map<std::string, std::string> by_out;
        for (const std::string& in : a.files) {
            const std::string out = (fs::path(a.out_dir) / fs::path(in).filename()).string();
            if (auto [it, fresh] = by_out.emplace(out, in); !fresh)
                throw UsageError(in + " and " + it->second + " would both be written to " + out);
            jobs.push_back({in, out});
        }
    }
    for (const BatchJob& j : jobs) check_output_extension(j.out);

    const Module module(module_path(g));
    std::string preset_path;
    const std::vector<Setting> settings = collect_settings(g, a, module, &preset_path);
    // Only once the command line has proved sound, so that a mistake leaves nothing behind.
    if (std::error_code ec;
        !a.out_dir.empty() && !fs::exists(a.out_dir, ec) && !fs::create_directories(a.out_dir, ec))
        throw Error(a.out_dir + ": cannot create the directory: " + ec.message());

    if (jobs.size() == 1) {
        RenderOptions o;
        o.in = jobs[0].in;
        o.out = jobs[0].out;
        o.format = to_format(a.format);
        o.block = a.block;
        o.force = a.force;
        o.quiet = g.quiet;
        o.progress = !a.worker;
        o.settings = settings;
        report(g, o.out, render_file(module, o));
        return 0;
    }

    // Each worker loads its own copy of the module and initialises it afresh, so every file
    // comes out exactly as it would alone.
    std::vector<std::string> args = {
        "--worker", "--module", module.path(), "--block", std::to_string(a.block),
        "--format", a.format};
    if (!preset_path.empty()) {
        std::error_code ec;
        args.insert(args.end(), {"--preset", fs::absolute(preset_path, ec).string()});
    }
    for (const std::string& p : a.params) args.insert(args.end(), {"-p", p});
    if (a.force) args.push_back("-f");
    if (g.quiet) args.push_back("-q");
    const int parallel = a.jobs > 0 ? a.jobs : available_cores();
    return run_batch(jobs, args, parallel, g.quiet);
}

int cmd_params(const GlobalOptions& g) {
    const Module module(module_path(g));
    std::printf("%5s  %-18s %8s %8s %8s  %s\n", "index", "name", "min", "max", "default", "unit");
    for (const ParamInfo& p : module.params()) {
        const std::string unit = param_unit(p.name);
        std::printf("%5d  %-18s %8s %8s %8s%s%s\n", p.index, p.name.c_str(),
                    format_number(p.min).c_str(), format_number(p.max).c_str(),
                    format_number(p.def).c_str(), unit.empty() ? "" : "  ", unit.c_str());
    }
    return 0;
}

int cmd_presets() {
    const std::vector<PresetRef> presets = list_presets();
    if (presets.empty()) {
        std::string dirs;
        for (const std::string& d : preset_dirs()) dirs += (dirs.empty() ? "" : ", ") + d;
        throw Error("no presets found (looked in " + dirs + ")");
    }
    size_t width = 0;
    for (const PresetRef& p : presets) width = std::max(width, p.name.size());
    for (const PresetRef& p : presets)
        std::printf("%-*s  %s\n", static_cast<int>(width), p.name.c_str(),
                    read_preset_description(p.path).c_str());
    return 0;
}

int cmd_info(const GlobalOptions& g) {
    const Module module(module_path(g));
    const tesk_mod_info i = module.info();
    std::printf("name:       %s\n", i.name);
    std::printf("author:     %s\n", i.author);
    std::printf("version:    %s\n", i.version);
    std::printf("abi:        %d\n", i.abi_word);
    std::printf("parameters: %zu\n", module.params().size());
    std::printf("library:    %s\n", module.path().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    install_cleanup_handlers();
    CLI::App app{"quindle: renders audio files through the Quindle voice degradation effect"};
    app.name("quindle");
    app.set_version_flag("--version", "quindle 1.0");
    app.require_subcommand(1);
    app.fallthrough();
    GlobalOptions g;
    app.add_option("--module", g.module, "Load this build of libquindle.so")->type_name("PATH");
    app.add_flag("-q,--quiet", g.quiet, "Print nothing but errors");

    RenderArgs a;
    CLI::App* render = app.add_subcommand("render", "Render audio files through the effect");
    render->add_option("files", a.files, "IN OUT, or several inputs with -o DIR")
        ->required()
        ->type_name("FILE");
    render->add_option("-o,--output-dir", a.out_dir, "Write each input to DIR/<its name>")
        ->type_name("DIR");
    render->add_option("-p,--param", a.params, "Set a parameter by name or index, repeatable")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    render->add_option("--preset", a.preset, "Apply a preset (name or file) before the -p values")
        ->type_name("NAME");
    render->add_option("--format", a.format, "Output sample format")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"same", "pcm16", "pcm24", "float"}))
        ->capture_default_str();
    render->add_option("--block", a.block, "Frames per call of the module")
        ->check(CLI::Range(1, 1 << 20))
        ->capture_default_str();
    render->add_flag("-f,--force", a.force, "Overwrite an existing output file");
    render->add_option("--jobs", a.jobs, "Worker processes for several files (default: cores)")
        ->check(CLI::Range(1, 1024))
        ->type_name("N");
    render->add_flag("--worker", a.worker)->group("");

    CLI::App* params = app.add_subcommand("params", "List the module's parameters");
    CLI::App* presets = app.add_subcommand("presets", "List the presets and what they sound like");
    CLI::App* info = app.add_subcommand("info", "Show the module's info record and library path");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "quindle: %s (see quindle --help)\n", e.what());
        return kExitUsage;
    }

    try {
        if (render->parsed()) return cmd_render(g, a);
        if (params->parsed()) return cmd_params(g);
        if (presets->parsed()) return cmd_presets();
        if (info->parsed()) return cmd_info(g);
    } catch (const Error& e) {
        std::fprintf(stderr, "quindle: %s\n", e.what());
        return e.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quindle: %s\n", e.what());
        return kExitFailure;
    }
    return kExitUsage;
}
