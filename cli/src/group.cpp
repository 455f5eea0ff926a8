#include "group.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>

#include "batch.h"
#include "engine.h"
#include "error.h"
#include "quindle.h"

namespace quindle {

namespace {

// Files of more samples than this stream as a lone render does: memory stays bounded (8 MiB of
// floats a file), and such a file is long enough that an instance of its own loses little.
constexpr int64_t kHeldSamples = int64_t{1} << 21;
// Samples held at once before the engine runs on them (64 MiB of floats).
constexpr int64_t kRoundSamples = int64_t{1} << 24;

struct Held {
    size_t k;
    std::unique_ptr<HeldRender> render;
};

using Params = std::array<float, QUINDLE_PARAM_COUNT>;

// What the module holds after its fresh start and the settings in their order: NaN stands for
// the default, and a NaN setting leaves the value before it, as tesk_mod_set_param does.
Params params_of(const RenderOptions& o) {
    Params p;
    p.fill(__builtin_nanf(""));
    for (const Setting& s : o.settings)
        if (s.index >= 0 && s.index < QUINDLE_PARAM_COUNT && s.value == s.value)
            p[static_cast<size_t>(s.index)] = s.value;
    return p;
}

// The lanes for `clips` clips at one rate, or 0 for one instance after another. A lane costs
// about a third of an instance's frame at 16 lanes (AVX-512F) and a half at 8, and an engine
// pays for all its lanes while any clip runs: so a few clips are cheaper alone, and a narrower
// engine serves a handful.
int32_t lanes_for(size_t clips) {
    if (clips < 4) return 0;
    return clips == 4 ? 4 : clips <= 8 ? 8 : 16;
}

// The test build says how each held file was rendered, so that a test can tell.
void note_held([[maybe_unused]] const HeldRender& h, [[maybe_unused]] int32_t lanes) {
#ifdef QUINDLE_TEST_SWITCHES
    if (const char* v = std::getenv("QUINDLE_TEST_ENGINE_NOTE"); !v || !*v) return;
    if (lanes > 0)
        std::fprintf(stderr, "quindle: %s: held, through the engine (%d lanes)\n",
                     h.options().in.c_str(), lanes);
    else
        std::fprintf(stderr, "quindle: %s: held, through one instance\n", h.options().in.c_str());
#endif
}

// The test build can kill its worker as it takes a file in hand, as a crash in a decoder would.
void test_kill_at([[maybe_unused]] const std::string& in) {
#ifdef QUINDLE_TEST_SWITCHES
    const char* v = std::getenv("QUINDLE_TEST_KILL_AT");
    if (v && *v && in.ends_with(v)) raise(SIGKILL);
#endif
}

void say_error(const std::string& what) {
    std::fprintf(stderr, "quindle: %s\n", what.c_str());
}

class Group {
  public:
    Group(const Module& module, const BatchEngine* engine, const FileReport& report)
        : module_(module), engine_(engine), report_(report) {}

    // The effect on every held file, an engine per rate, then each written.
    void run_round() {
        std::map<int, std::vector<Held*>> by_rate;
        for (Held& h : held_) by_rate[h.render->effect_rate()].push_back(&h);
        for (auto& [rate, files] : by_rate) {
            std::vector<Params> params;
            std::vector<quindle_batch_clip> clips;
            params.reserve(files.size());
            for (Held* h : files) {
                HeldRender& r = *h->render;
                params.push_back(params_of(r.options()));
                clips.push_back({r.samples(), r.samples(), r.frames(), r.channels(),
                                 r.options().seed.value_or(0), params.back().data()});
            }
            const int32_t want = lanes_for(files.size());
            const int32_t lanes = want > 0 ? engine_->run(rate, want, clips.data(),
                                                          static_cast<int64_t>(clips.size()))
                                           : 0;
            for (Held* h : files) {
                note_held(*h->render, lanes);
                // Too few for the engine, or no engine at this rate: one instance, as alone.
                if (lanes == 0 && !attempt(h->k, [&] { run_effect_alone(module_, *h->render); })) {
                    h->render.reset();
                    continue;
                }
                attempt(h->k, [&] {
                    const RenderResult result = h->render->finish();
                    report_(h->render->options(), result);
                    say_file_status(h->k, FileStatus::Done);
                });
                h->render.reset();
            }
        }
        held_.clear();
        samples_ = 0;
    }

    void hold(size_t k, std::unique_ptr<HeldRender> r) {
        samples_ += r->frames() * r->channels();
        held_.push_back({k, std::move(r)});
        if (samples_ >= kRoundSamples) run_round();
    }

    // Runs `f` for file `k`; a failure is said as a lone render says it, and the file is
    // marked failed.
    template <typename F> bool attempt(size_t k, F&& f) {
        try {
            f();
            return true;
        } catch (const Error& e) {
            say_error(e.what());
        } catch (const std::exception& e) {
            say_error(e.what());
        }
        failed_ = true;
        say_file_status(k, FileStatus::Failed);
        return false;
    }

    bool failed() const { return failed_; }

  private:
    const Module& module_;
    const BatchEngine* engine_;
    const FileReport& report_;
    std::vector<Held> held_;
    int64_t samples_ = 0;
    bool failed_ = false;
};

} // namespace

int render_group(const Module& module, const std::string& engine_path,
                 const std::vector<RenderOptions>& files, const FileReport& report) {
    std::unique_ptr<BatchEngine> engine;
    if (!engine_path.empty() && module.params().size() == QUINDLE_PARAM_COUNT) {
        try {
            engine = std::make_unique<BatchEngine>(engine_path);
        } catch (const Error&) {
            // Without the engine every file renders alone: the same bytes, only slower.
        }
    }
    Group group(module, engine.get(), report);
    std::vector<size_t> alone;
    for (size_t k = 0; k < files.size(); ++k) {
        say_file_status(k, FileStatus::Taken);
        test_kill_at(files[k].in);
        std::unique_ptr<HeldRender> held;
        if (engine && !group.attempt(k, [&] { held = hold_render(files[k], kHeldSamples); }))
            continue;
        if (held)
            group.hold(k, std::move(held));
        else
            alone.push_back(k);
    }
    group.run_round();
    for (const size_t k : alone)
        group.attempt(k, [&] {
            const RenderResult result = render_file(module, files[k]);
            report(files[k], result);
            say_file_status(k, FileStatus::Done);
        });
    return group.failed() ? 1 : 0;
}

} // namespace quindle
