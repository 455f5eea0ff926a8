// quindle: renders audio files through libquindle.so, and describes the module and presets.
#include <CLI/CLI.hpp>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "batch.h"
#include "engine.h"
#include "group.h"
#include "error.h"
#include "module.h"
#include "common/names.h"
#include "common/preset.h"
#include "medium_hook.h"
#include "outfile.h"
#include "preset_files.h"
#include "render.h"
#include "settings.h"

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
    std::string type;       // -t: the output's container
    std::string input_type; // "raw" for headerless input
    int rate = 0, channels = 0;
    std::string input_encoding = "pcm16";
    std::string seed;        // as typed
    bool seed_given = false; // else the fixed sequence
    int64_t max_rate = kDefaultMaxRate;
    bool salvage = false;
    int block = 512;
    bool force = false;
    int jobs = 0;
    bool worker = false; // started by a batch: the parent has already said the warnings
    int64_t share = -1;  // a batch worker's share of -o DIR: the position of its first file
    MediumSettings medium;
};

std::string module_path(const GlobalOptions& g) {
    return g.module.empty() ? default_module_path() : g.module;
}

void warn(const GlobalOptions& g, const std::string& text) {
    if (!g.quiet) std::fprintf(stderr, "quindle: %s\n", text.c_str());
}

std::vector<Setting> collect_settings(const GlobalOptions& g, RenderArgs& a, const Module& module,
                                      std::string* preset_path) {
    const std::vector<ParamInfo>& params = module.params();
    std::vector<Setting> settings;
    // A batch worker is given the same command line: its parent has already said the warnings.
    const bool say = !a.worker;
    std::vector<HostSetting> host;
    if (!a.preset.empty()) {
        *preset_path = resolve_preset(a.preset);
        const Preset preset = read_preset(*preset_path, params);
        if (say)
            for (const std::string& w : preset.warnings) warn(g, w);
        for (const PresetValue& v : preset.values) settings.push_back({v.index, v.value});
        host = preset.host;
    }
    apply_host_settings(a.medium, host);
    for (const std::string& text : a.params) {
        std::string warning;
        settings.push_back(parse_param_arg(params, text, &warning));
        if (say && !warning.empty()) warn(g, warning);
    }
    return settings;
}

SampleFormat to_format(const std::string& s) {
    if (s == "pcm16") return SampleFormat::Pcm16;
    if (s == "pcm24") return SampleFormat::Pcm24;
    if (s == "float") return SampleFormat::Float;
    return SampleFormat::Same;
}

std::optional<RawSpec> raw_spec(const RenderArgs& a) {
    if (a.input_type.empty()) {
        if (a.rate || a.channels)
            throw UsageError("--rate and --channels describe headerless input: add --input-type "
                             "raw");
        return std::nullopt;
    }
    if (a.rate <= 0 || a.channels <= 0)
        throw UsageError("--input-type raw needs --rate HZ and --channels N (the samples carry "
                         "no header)");
    RawSpec r;
    r.rate = a.rate;
    r.channels = a.channels;
    r.subtype = a.input_encoding == "pcm24"   ? SF_FORMAT_PCM_24
                : a.input_encoding == "pcm32" ? SF_FORMAT_PCM_32
                : a.input_encoding == "float" ? SF_FORMAT_FLOAT
                                              : SF_FORMAT_PCM_16;
    return r;
}

void report(const GlobalOptions& g, const std::string& out, const RenderResult& r,
            const std::optional<uint64_t>& seed) {
    if (g.quiet) return;
    const std::string name = out == "-" ? "stdout" : out;
    char line[512];
    std::snprintf(line, sizeof line, "wrote %s (%.2f s, %d Hz %s, %s%s)", name.c_str(),
                  static_cast<double>(r.frames) / r.sample_rate, r.sample_rate,
                  r.channels == 1 ? "mono" : "stereo", r.format.c_str(),
                  seed ? (", seed " + std::to_string(*seed)).c_str() : "");
    warn(g, line);
    if (!r.salvaged.empty())
        warn(g, name + ": warning: the input is damaged and only what decoded was kept: " +
                    r.salvaged);
    if (r.clipped > 0)
        warn(g, name + ": " + std::to_string(r.clipped) +
                    " samples were beyond +-1 and clipped; lower Output Gain or use --format "
                    "float");
}

// The command line: CLI11's table of options, which both parses it and, for a batch, writes the
// workers' (worker_args), so that no second list of the options has to mirror the first.
struct CommandLine {
    CLI::App app{"quindle: renders audio files through the Quindle voice degradation effect"};
    GlobalOptions g;
    RenderArgs a;
    int64_t worker_parent = 0;
    CLI::App* render = nullptr;
    CLI::App* params = nullptr;
    CLI::App* presets = nullptr;
    CLI::App* info = nullptr;
    CLI::Option* module_option = nullptr;
    CLI::Option* preset_option = nullptr;
    CLI::Option* seed_option = nullptr;
    // The options a batch decides itself (the files, each file's seed, that a process is its
    // worker) or that mean nothing to one worker (-o, --jobs): never handed on.
    std::set<const CLI::Option*> batch_own;
};

// The words that give option `o` the value `value` again, as the command line gave it.
void say_again(const CLI::Option& o, const std::string& value, std::vector<std::string>& args) {
    const bool long_name = !o.get_lnames().empty();
    const std::string name = long_name ? "--" + o.get_lnames()[0] : "-" + o.get_snames()[0];
    if (o.get_expected_min() == 0 && value == "true")
        args.push_back(name); // a flag, as it is usually given
    else if (long_name && !value.empty())
        args.push_back(name + "=" + value); // NAME=VALUE: a value such as -23 stays a value
    else
        args.insert(args.end(), {name, value}); // "NAME=" would take the next word for its value
}

// A batch worker's options: every one the command line gave, global or render's, each value as
// typed and in its order; but not the batch's own, and the module and the preset as this
// process resolved them, so that every worker loads the very files this one has checked.
std::vector<std::string> worker_args(const CommandLine& c, const std::string& module,
                                     const std::string& preset) {
    std::vector<std::string> args = {"--worker"};
    for (const CLI::App* from : {&c.app, static_cast<const CLI::App*>(c.render)})
        for (const CLI::Option* o : from->get_options()) {
            if (c.batch_own.count(o) || o == c.module_option || o == c.preset_option) continue;
            for (const std::string& value : o->results()) say_again(*o, value, args);
        }
    say_again(*c.module_option, module, args);
    if (!preset.empty()) say_again(*c.preset_option, preset, args);
    return args;
}

// IN OUT: one file.
BatchJob single_job(const RenderArgs& a, const std::optional<uint64_t>& seed) {
    if (a.files.size() != 2)
        throw UsageError("render takes IN OUT, or any number of inputs with -o DIR");
    std::error_code ec;
    if (a.files[1] != "-" && fs::is_directory(a.files[1], ec))
        throw UsageError(a.files[1] + ": is a directory (use -o DIR to render into it)");
    return {a.files[0], a.files[1], seed};
}

// Every input into -o DIR, under its own name; each file's seed derived from --seed and its
// position in the batch (a worker's share starts at `first`).
std::vector<BatchJob> jobs_into_dir(const RenderArgs& a, const std::optional<uint64_t>& base_seed,
                                    uint64_t first = 0) {
    std::error_code ec;
    if (fs::exists(a.out_dir, ec) && !fs::is_directory(a.out_dir, ec))
        throw Error(a.out_dir + ": is not a directory");
    std::vector<BatchJob> jobs;
    std::map<std::string, std::string> by_out;
    for (const std::string& in : a.files) {
        if (in == "-")
            throw UsageError("-: standard input can be rendered only alone (render - OUT)");
        fs::path out_path = fs::path(a.out_dir) / fs::path(in).filename();
        // -t names the container: the file's name says it too.
        if (!a.type.empty()) {
            out_path.replace_extension("." + to_lower(a.type));
        }
        const std::string out = out_path.string();
        if (auto [it, fresh] = by_out.emplace(out, in); !fresh)
            throw UsageError(in + " and " + it->second + " would both be written to " + out);
        std::optional<uint64_t> seed;
        if (base_seed) seed = batch_seed(*base_seed, first + jobs.size());
        jobs.push_back({in, out, seed});
    }
    return jobs;
}

RenderOptions render_options(const GlobalOptions& g, const RenderArgs& a, const BatchJob& job,
                             const std::optional<RawSpec>& raw,
                             const std::vector<Setting>& settings) {
    RenderOptions o;
    o.in = job.in;
    o.out = job.out;
    o.type = a.type;
    o.raw = raw;
    o.format = to_format(a.format);
    o.block = a.block;
    o.force = a.force;
    o.quiet = g.quiet;
    o.progress = !a.worker;
    o.salvage = a.salvage;
    o.max_rate = a.max_rate;
    o.seed = job.seed;
    o.settings = settings;
    o.medium = a.medium;
    return o;
}

int cmd_render(CommandLine& c) {
    const GlobalOptions& g = c.g;
    RenderArgs& a = c.a;
    const std::optional<uint64_t> base_seed =
        a.seed_given ? std::optional<uint64_t>(parse_seed(a.seed)) : std::nullopt;
    std::vector<BatchJob> jobs;
    if (a.out_dir.empty()) {
        jobs.push_back(single_job(a, base_seed));
        // A device, FIFO or directory as OUT is refused for what it is, whatever its name says.
        check_output(a.files[0], a.files[1], a.force);
    } else {
        jobs = jobs_into_dir(a, base_seed, a.share > 0 ? static_cast<uint64_t>(a.share) : 0);
    }
    for (const BatchJob& j : jobs) check_output_type(j.out, a.type);
    const std::optional<RawSpec> raw = raw_spec(a);

    const Module module(module_path(g));
    if (base_seed && !module.seedable())
        throw Error(module.path() + ": this library cannot take a seed (--seed needs "
                                    "libquindle-seeded.so)");
    std::string preset_path;
    const std::vector<Setting> settings = collect_settings(g, a, module, &preset_path);
    // Only once the command line has proved sound, so that a mistake leaves nothing behind.
    if (std::error_code ec;
        !a.out_dir.empty() && !fs::exists(a.out_dir, ec) && !fs::create_directories(a.out_dir, ec))
        throw Error(a.out_dir + ": cannot create the directory: " + ec.message());

    if (a.worker && a.share >= 0) {
        std::vector<RenderOptions> files;
        for (const BatchJob& job : jobs) files.push_back(render_options(g, a, job, raw, settings));
        return render_group(
            module, batch_engine_path(module), files,
            [&g](const RenderOptions& o, const RenderResult& r) { report(g, o.out, r, o.seed); });
    }
    if (jobs.size() == 1) {
        const RenderOptions o = render_options(g, a, jobs[0], raw, settings);
        report(g, o.out, render_file(module, o), o.seed);
        return 0;
    }
    // Each worker loads its own copy of the module and initialises it afresh, so every file
    // comes out exactly as it would alone. With the multi-clip engine a worker takes a share of
    // the files and runs the short ones through it together: each comes out the same.
    std::error_code ec;
    const std::string preset = preset_path.empty() ? "" : fs::absolute(preset_path, ec).string();
    const std::vector<std::string> common = worker_args(c, module.path(), preset);
    const std::string parent = std::to_string(getpid());
    const bool shares = !batch_engine_path(module).empty();
    auto command = [&](size_t first, size_t count) {
        std::vector<std::string> args;
        if (!shares) {
            const BatchJob& job = jobs[first];
            args = {job.in, job.out};
            args.insert(args.end(), common.begin(), common.end());
            args.insert(args.end(), {"--worker-of", parent});
            if (job.seed) args.insert(args.end(), {"--seed", std::to_string(*job.seed)});
            return args;
        }
        for (size_t k = first; k < first + count; ++k) args.push_back(jobs[k].in);
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), {"--worker-of", parent, "--worker-share", std::to_string(first),
                                 "--output-dir=" + a.out_dir});
        if (base_seed) args.push_back("--seed=" + std::to_string(*base_seed));
        return args;
    };
    const int parallel = a.jobs > 0 ? a.jobs : available_cores();
    return run_batch(jobs, command, shares, parallel, g.quiet);
}

int cmd_params(const GlobalOptions& g) {
    const Module module(module_path(g));
    std::printf("%5s  %-18s %8s %8s %8s  %-6s  %-7s  %s\n", "index", "name", "min", "max",
                "default", "unit", "scale", "description");
    for (const ParamInfo& p : module.params()) {
        // A module of another build may have parameters the table does not know: show them bare.
        const ParamMeta* m = find_metadata(p.name);
        std::printf("%5d  %-18s %8s %8s %8s  %-6s  %-7s  %s\n", p.index, p.name.c_str(),
                    format_number(p.min).c_str(), format_number(p.max).c_str(),
                    format_number(p.def).c_str(), m ? m->unit.c_str() : "",
                    m ? std::string(scale_name(m->scale)).c_str() : "",
                    m ? m->description.c_str() : "");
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

// The names an option of `app` answers to ("--block", "-f").
std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_group().empty()) continue; // hidden
        for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
        for (const std::string& s : o->get_snames()) names.push_back("-" + s);
    }
    return names;
}

std::string suggestion(const std::vector<std::string>& names, const std::string& wanted) {
    const std::vector<std::string> close = closest_names(names, wanted, 2);
    std::string s;
    for (size_t k = 0; k < close.size(); ++k) s += (k ? " or " : "; did you mean ") + close[k];
    return close.empty() ? s : s + "?";
}

// Unknown words left on the command line (they fall through to `app`), named with the closest
// option of the subcommand or the global ones: CLI11 2.1 names neither.
void check_leftovers(const CLI::App& app, const CLI::App* sub) {
    std::vector<std::string> names = option_names(app);
    if (sub)
        for (const std::string& n : option_names(*sub)) names.push_back(n);
    const std::string prefix = sub ? sub->get_name() + ": " : "";
    std::vector<std::string> extras = app.remaining();
    if (sub)
        for (const std::string& e : sub->remaining()) extras.push_back(e);
    for (const std::string& extra : extras) {
        const std::string word = extra.substr(0, extra.find('='));
        if (word.starts_with("-"))
            throw UsageError(prefix + "unknown option " + in_quotes(word) +
                             suggestion(names, word));
        throw UsageError(prefix + "unexpected argument " + in_quotes(extra));
    }
}

// The first word that is not an option (or the value of --module): the subcommand.
void check_subcommand(const CLI::App& app, int argc, char** argv) {
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
    // A known command anywhere: CLI11 takes it from there, and check_leftovers names the rest.
    for (int k = 1; k < argc; ++k)
        if (std::find(commands.begin(), commands.end(), argv[k]) != commands.end()) return;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--module") {
            ++k;
            continue;
        }
        if (arg.starts_with("-")) continue;
        if (std::find(commands.begin(), commands.end(), arg) != commands.end()) return;
        std::string list;
        for (const std::string& c : commands) list += (list.empty() ? "" : ", ") + c;
        const std::string close = suggestion(commands, arg);
        throw UsageError("unknown command " + in_quotes(arg) +
                         (close.empty() ? " (commands: " + list + ")" : close));
    }
}

// A batch worker ends with its parent, even a parent killed with SIGKILL.
void follow_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the line above: then this process has been adopted.
    if (getppid() != parent) raise(SIGTERM);
}

// The render subcommand's options. `own` marks those a batch keeps to itself (worker_args hands
// every other one on to its workers as typed).
void add_render_options(CommandLine& c) {
    CLI::App* render = c.render;
    RenderArgs& a = c.a;
    auto own = [&c](CLI::Option* o) {
        c.batch_own.insert(o);
        return o;
    };
    own(render->add_option("files", a.files,
                           "IN OUT, or several inputs with -o DIR; - is stdin/stdout"))
        ->required()
        ->type_name("FILE");
    own(render->add_option("-o,--output-dir", a.out_dir, "Write each input to DIR/<its name>"))
        ->type_name("DIR");
    render->add_option("-p,--param", a.params, "Set a parameter by name or index, repeatable")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    c.preset_option =
        render
            ->add_option("--preset", a.preset, "Apply a preset (name or file) before the -p values")
            ->type_name("NAME");
    c.seed_option = own(render->add_option("--seed", a.seed,
                                           "Noise seed, 0 to 2^64-1 (0 or none: the fixed "
                                           "sequence); in a batch, each file gets its own seed "
                                           "derived from N"))
                        ->type_name("N");
    render->add_option("--format", a.format, "Output sample format")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"same", "pcm16", "pcm24", "float"}))
        ->capture_default_str();
    render->add_option("-t,--type", a.type, "Output container where OUT's extension does not say")
        ->type_name("TYPE");
    render
        ->add_option("--input-type", a.input_type,
                     "raw: headerless input (needs --rate, "
                     "--channels)")
        ->type_name("TYPE")
        ->check(CLI::IsMember({"raw"}));
    render->add_option("--rate", a.rate, "Sample rate of raw input")
        ->type_name("HZ")
        ->check(CLI::Range(1, INT32_MAX));
    render->add_option("--channels", a.channels, "Channels of raw input")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    render->add_option("--input-encoding", a.input_encoding, "Sample encoding of raw input")
        ->type_name("ENC")
        ->check(CLI::IsMember({"pcm16", "pcm24", "pcm32", "float"}))
        ->capture_default_str();
    render->add_flag("--salvage", a.salvage,
                     "Keep what decodes of a damaged input (with a warning) instead of failing");
    render->add_option("--max-rate", a.max_rate, "Refuse inputs above this sample rate")
        ->type_name("HZ")
        ->check(CLI::Range(int64_t{1001}, int64_t{INT32_MAX}))
        ->capture_default_str();
    render->add_option("--block", a.block, "Frames per call of the module")
        ->check(CLI::Range(1, 1 << 20))
        ->capture_default_str();
    render->add_flag("-f,--force", a.force, "Overwrite an existing output file");
    own(render->add_option("--jobs", a.jobs, "Worker processes for several files (default: cores)"))
        ->check(CLI::Range(1, 1024))
        ->type_name("N");
    own(render->add_flag("--worker", a.worker))->group("");
    own(render->add_option("--worker-of", c.worker_parent))->group("");
    own(render->add_option("--worker-share", a.share))->group("");
    add_medium_options(*render, a.medium);
    own(render->get_help_ptr());
}

void add_commands(CommandLine& c) {
    CLI::App& app = c.app;
    app.name("quindle");
    app.set_version_flag("--version", "quindle 1.0");
    app.require_subcommand(1);
    app.fallthrough();
    app.allow_extras();
    c.module_option =
        app.add_option("--module", c.g.module, "Load this build of libquindle-seeded.so")
            ->type_name("PATH");
    app.add_flag("-q,--quiet", c.g.quiet, "Print nothing but errors");
    c.batch_own.insert(app.get_help_ptr());
    c.batch_own.insert(app.get_version_ptr());

    c.render = app.add_subcommand("render", "Render audio files through the effect");
    c.render->allow_extras();
    add_render_options(c);
    c.params = app.add_subcommand("params", "List the module's parameters");
    c.presets = app.add_subcommand("presets", "List the presets and what they sound like");
    c.info = app.add_subcommand("info", "Show the module's info record and library path");
    for (CLI::App* sub : {c.params, c.presets, c.info}) sub->allow_extras();
}

// Parses the command line; an exit status when that is all there is to do (help, version, a
// mistake).
std::optional<int> parse_command_line(CommandLine& c, int argc, char** argv) {
    CLI::App& app = c.app;
    try {
        check_subcommand(app, argc, argv);
        app.parse(argc, argv);
        const CLI::App* used = nullptr;
        for (CLI::App* sub : {c.render, c.params, c.presets, c.info})
            if (sub->parsed()) used = sub;
        check_leftovers(app, used);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "quindle: %s (see quindle --help)\n", e.what());
        return kExitUsage;
    } catch (const Error& e) {
        std::fprintf(stderr, "quindle: %s (see quindle --help)\n", e.what());
        return e.status;
    }
    return std::nullopt;
}

int run_command(CommandLine& c) {
    try {
        if (c.render->parsed()) return cmd_render(c);
        if (c.params->parsed()) return cmd_params(c.g);
        if (c.presets->parsed()) return cmd_presets();
        if (c.info->parsed()) return cmd_info(c.g);
    } catch (const Error& e) {
        std::fprintf(stderr, "quindle: %s\n", e.what());
        return e.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quindle: %s\n", e.what());
        return kExitFailure;
    }
    return kExitUsage;
}

} // namespace

// Only setting up the options can throw past the try blocks of parse_command_line and
// run_command, for a programming error (CLI11's ConstructionError) or bad_alloc: terminating is
// right.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    install_cleanup_handlers(true);
    CommandLine c;
    add_commands(c);
    if (const std::optional<int> status = parse_command_line(c, argc, argv)) return *status;
    // "--seed ''" is a seed typed wrong, not a seed left out.
    c.a.seed_given = c.seed_option->count() > 0;
    if (c.a.worker) {
        // The parent says how the batch ended; a worker only goes quietly.
        install_cleanup_handlers(false);
        if (c.worker_parent > 0) follow_parent(static_cast<pid_t>(c.worker_parent));
    }
    return run_command(c);
}
