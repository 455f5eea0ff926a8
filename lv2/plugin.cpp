// The LV2 plugins: thin hosts of the module's entry points, a stereo one and a mono one. Every
// instance runs its own private copy of the bundle's libquindle-seeded.so (through the instance
// loader), since one loaded copy is one instance.
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/preset.h"
#include "line_chain.h"
#include "lv2_ports.h"
#include "quindle.h"
#include "quindle_loader.h"

#if !defined(QUINDLE_LV2_URI) || !defined(QUINDLE_LV2_MONO_URI) || !defined(QUINDLE_LV2_LINE_URI)
#error "QUINDLE_LV2_URI, QUINDLE_LV2_MONO_URI and QUINDLE_LV2_LINE_URI must be defined by the build"
#endif

namespace {

using quindle::lv2::Layout;
constexpr int32_t kParams = QUINDLE_PARAM_COUNT;

// The largest block announced to tesk_mod_init, and the chunk every run is cut into. It is
// fixed, not the host's maxBlockLength: the module sizes its jitter delay line from it, and the
// line's capacity enters the rounding of the wrapped read position, so a different value gives
// (slightly) different output. With a fixed value a render does not depend on the host's buffer
// size and equals `quindle render` at its default --block of 512.
constexpr int32_t kModuleBlock = QUINDLE_REFERENCE_MAX_BLOCK;

struct Instance {
    quindle_instance* copy = nullptr;
    tesk_mod_api fn{};
    quindle_set_seed_fn set_seed = nullptr;
    const Layout* layout = nullptr;
    double sampleRate = 48000.0;

    const float* in[2] = {nullptr, nullptr};
    float* out[2] = {nullptr, nullptr};
    const float* control[kParams] = {};
    const float* seedPort[quindle::lv2::kSeedParts] = {}; // optional: unconnected means 0

    // Raw bits of the port value last handed to the module, so NaN compares as seen.
    uint32_t applied[kParams] = {};
    uint32_t appliedSeed[quindle::lv2::kSeedParts] = {};
    float frames[2 * kModuleBlock] = {}; // one interleaved chunk
    bool ready = false;                  // the last activate initialised the module

    // The line variant: the channel after the effect, built at activation from these ports.
    bool line = false;
    const float* mediumPort[quindle::lv2::kLineMediumPorts] = {};
    float* latencyPort = nullptr;
    uint32_t appliedMedium[quindle::lv2::kLineMediumPorts] =
        {}; // the ports the chain was built from
    std::unique_ptr<quindle::lv2::LineChain> chain;

    // The host's worker, if it has one: a medium change is built there, off the audio thread.
    const LV2_Worker_Schedule* schedule = nullptr;
    bool rebuilding = false; // a build is with the worker: run() keeps off the module and chain
    bool reapply = false;    // the module was initialised afresh: every control goes in again
    uint32_t generation = 0; // counts activations: a build asked before one is stale
    quindle::lv2::LineChain* retired[4] = {}; // swapped out, for the worker to free
};

// What run() asks of the worker, copied by the host: build a chain from these medium port
// values, or free a chain that run() no longer uses.
struct WorkRequest {
    enum Kind : uint32_t { Build, Free } kind;
    uint32_t generation;
    uint32_t connected; // bit k: medium port k is connected, medium[k] its value
    float medium[quindle::lv2::kLineMediumPorts];
    quindle::lv2::LineChain* chain;
};

// The worker's answer to a build: the new chain (null if it failed) and whether the module is
// initialised at its rate.
struct WorkResponse {
    uint32_t generation;
    bool ok;
    quindle::lv2::LineChain* chain;
};

uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A seed port's value as its part of the module's seed: the nearest whole number in
// [0, max]; NaN 0.
uint64_t seed_part(float v, const quindle::lv2::SeedPart& part) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(part.max)) return static_cast<uint64_t>(part.max) << part.shift;
    return static_cast<uint64_t>(std::nearbyint(v)) << part.shift;
}

// Instantiation thread. Refuses a rate the module would replace with 48 kHz (at most 1000 Hz,
// NaN) and one no audio format has (above the hosts' common bound), as the CLI and Python do:
// silently running at another rate would put every frequency in the wrong place.
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundlePath,
                       const LV2_Feature* const* features) {
    if (!(rate > 1000.0 && rate <= static_cast<double>(quindle::kMaxSampleRate))) {
        std::fprintf(stderr,
                     "quindle.lv2: cannot run at a sample rate of %g Hz (above 1000 and at most "
                     "%lld Hz)\n",
                     rate, static_cast<long long>(quindle::kMaxSampleRate));
        return nullptr;
    }
    // The module is loaded from the bundle's folder only: a missing or relative path would
    // load whatever libquindle-seeded.so lies in the host's current folder.
    if (bundlePath == nullptr || bundlePath[0] != '/') {
        std::fprintf(stderr,
                     "quindle.lv2: the host gave %s bundle path%s%s%s; an absolute one is needed "
                     "to find the bundle's libquindle-seeded.so\n",
                     bundlePath == nullptr ? "no" : "a relative", bundlePath ? " \"" : "",
                     bundlePath ? bundlePath : "", bundlePath ? "\"" : "");
        return nullptr;
    }
    std::string path = bundlePath;
    if (path.back() != '/') path += '/';
    path += "libquindle-seeded.so";

    char error[512] = "";
    quindle_instance* copy = quindle_instance_load(path.c_str(), error, sizeof error);
    if (copy == nullptr) {
        std::fprintf(stderr, "quindle.lv2: %s\n", error);
        return nullptr;
    }
    const tesk_mod_api& fn = *quindle_instance_api(copy);
    const quindle_set_seed_fn set_seed = quindle_instance_set_seed(copy);
    if (fn.get_param_count() != kParams || set_seed == nullptr) {
        std::fprintf(stderr,
                     "quindle.lv2: %s has %d parameters%s; this plugin was built for %d and "
                     "tesk_mod_set_seed\n",
                     path.c_str(), fn.get_param_count(),
                     set_seed ? "" : " and no tesk_mod_set_seed", kParams);
        quindle_instance_free(copy);
        return nullptr;
    }
    auto* self = new (std::nothrow) Instance;
    if (self == nullptr) {
        std::fprintf(stderr, "quindle.lv2: out of memory\n");
        quindle_instance_free(copy);
        return nullptr;
    }
    self->copy = copy;
    self->fn = fn;
    self->set_seed = set_seed;
    self->line = std::strcmp(descriptor->URI, QUINDLE_LV2_LINE_URI) == 0;
    self->layout = self->line ? &quindle::lv2::kLine
                   : std::strcmp(descriptor->URI, QUINDLE_LV2_MONO_URI) == 0
                       ? &quindle::lv2::kMono
                       : &quindle::lv2::kStereo;
    self->sampleRate = rate;
    // lv2file hands an entry without a URI (a worker it has not set up): skipped.
    for (const LV2_Feature* const* f = features; f != nullptr && *f != nullptr; ++f)
        if ((*f)->URI != nullptr && (*f)->data != nullptr &&
            std::strcmp((*f)->URI, LV2_WORKER__schedule) == 0)
            self->schedule = static_cast<const LV2_Worker_Schedule*>((*f)->data);
    return self;
}

void connect_port(LV2_Handle h, uint32_t port, void* data) {
    auto* self = static_cast<Instance*>(h);
    const Layout& l = *self->layout;
    for (uint32_t c = 0; c < l.channels; ++c) {
        if (port == l.in[c]) self->in[c] = static_cast<const float*>(data);
        if (port == l.out[c]) self->out[c] = static_cast<float*>(data);
    }
    if (self->line && port >= quindle::lv2::kLineMediumRate &&
        port - quindle::lv2::kLineMediumRate < quindle::lv2::kLineMediumPorts)
        self->mediumPort[port - quindle::lv2::kLineMediumRate] = static_cast<const float*>(data);
    else if (self->line && port == quindle::lv2::kLineLatency)
        self->latencyPort = static_cast<float*>(data);
    else if (port >= l.seed && port - l.seed < quindle::lv2::kSeedParts)
        self->seedPort[port - l.seed] = static_cast<const float*>(data);
    else if (port >= l.first_control && port - l.first_control < static_cast<uint32_t>(kParams))
        self->control[port - l.first_control] = static_cast<const float*>(data);
}

void apply_controls(Instance* self, bool all) {
    for (int32_t i = 0; i < kParams; ++i) {
        if (self->control[i] == nullptr) continue;
        const float v = *self->control[i];
        if (!all && bits_of(v) == self->applied[i]) continue;
        self->fn.set_param(i, v);
        self->applied[i] = bits_of(v);
    }
    // The seed restarts the random sequence, so it is applied only when one of its ports
    // changes.
    bool changed = all;
    uint64_t seed = 0;
    for (uint32_t k = 0; k < quindle::lv2::kSeedParts; ++k) {
        const float v = self->seedPort[k] != nullptr ? *self->seedPort[k] : 0.0f;
        changed = changed || bits_of(v) != self->appliedSeed[k];
        self->appliedSeed[k] = bits_of(v);
        seed |= seed_part(v, quindle::lv2::kSeed[k]);
    }
    if (changed) self->set_seed(seed);
}

// A medium port's value: the nearest whole number in [lo, hi]; NaN lo.
int32_t whole(const float* port, float fallback, int32_t lo, int32_t hi) {
    const float v = port != nullptr ? *port : fallback;
    if (!(v > static_cast<float>(lo))) return lo;
    if (v >= static_cast<float>(hi)) return hi;
    return static_cast<int32_t>(std::nearbyint(v));
}

// The effect at the medium rate on mono frames, in place: both channels of the module, then
// their average, as the CLI runs a mono file.
void effect_mono(void* context, float* f, size_t count) {
    auto* self = static_cast<Instance*>(context);
    float* frames = self->frames;
    for (size_t done = 0; done < count;) {
        const size_t n = std::min<size_t>(count - done, kModuleBlock);
        for (size_t i = 0; i < n; ++i) frames[2 * i] = frames[2 * i + 1] = f[done + i];
        self->fn.process(frames, static_cast<int32_t>(n));
        for (size_t i = 0; i < n; ++i) f[done + i] = 0.5f * (frames[2 * i] + frames[2 * i + 1]);
        done += n;
    }
}

uint32_t medium_bits(const Instance* self, uint32_t k) {
    return self->mediumPort[k] != nullptr ? bits_of(*self->mediumPort[k]) : ~0u;
}

// The line variant's channel from the medium ports' values (nullptr for one not connected):
// at activation, or in the worker. A medium rate below 1000 Hz or equal to the host's is none.
std::unique_ptr<quindle::lv2::LineChain> make_chain(Instance* self, const float* const* port) {
    namespace qm = quindle::medium;
    using namespace quindle::lv2;
    quindle::lv2::LineSettings s;
    const int32_t host = static_cast<int32_t>(self->sampleRate);
    const int32_t rate = whole(port[0], 0.0f, 0, static_cast<int32_t>(kLineMaxMediumRate));
    s.medium_rate = rate >= qm::kMinRate && rate != host ? rate : 0;
    const int32_t codec = whole(port[1], 0.0f, 0, 4);
    const int32_t bitrate = whole(port[2], static_cast<float>(kLineDefaultOpusBitrate),
                                  qm::kOpusMinBitrate, qm::kOpusMaxBitrate);
    if (self->sampleRate != static_cast<double>(host)) {
        std::fprintf(stderr, "quindle.lv2: the line variant runs at whole rates only, not %g Hz\n",
                     self->sampleRate);
        return nullptr;
    }
    try {
        if (codec == 4)
            s.codec = qm::parse_codec("opus:" + std::to_string(bitrate));
        else if (codec > 0)
            s.codec = qm::parse_codec(kLineCodecs[codec]);
        s.line = qm::parse_line(kLineBands[whole(port[3], 0.0f, 0, 2)]);
        return std::make_unique<quindle::lv2::LineChain>(host, s, effect_mono, self);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quindle.lv2: the line's channel: %s\n", e.what());
        return nullptr;
    }
}

// The module initialised afresh at `rate`: every default and the fixed sequence, the ports
// applied by the next run.
bool init_module(Instance* self, double rate) {
    if (self->fn.init(rate, kModuleBlock) == 0) {
        std::fprintf(stderr, "quindle.lv2: the module could not be initialised at %g Hz\n", rate);
        return false;
    }
    for (int32_t i = 0; i < kParams; ++i) self->applied[i] = bits_of(self->fn.get_param(i));
    self->reapply = true;
    return true;
}

// Instantiation thread (and run(), for a medium change without a worker).
void activate(LV2_Handle h) {
    auto* self = static_cast<Instance*>(h);
    self->ready = false;
    self->rebuilding = false;
    ++self->generation;
    double effectRate = self->sampleRate;
    if (self->line) {
        self->chain.reset();
        for (uint32_t k = 0; k < quindle::lv2::kLineMediumPorts; ++k)
            self->appliedMedium[k] = medium_bits(self, k);
        self->chain = make_chain(self, self->mediumPort);
        if (!self->chain) return;
        if (self->latencyPort != nullptr)
            *self->latencyPort = static_cast<float>(self->chain->latency());
        effectRate = self->chain->effect_rate();
    }
    if (!init_module(self, effectRate)) return;
    // ports not connected yet are applied by the first run.
    apply_controls(self, true);
    self->reapply = false;
    self->ready = true;
}

// Audio thread: chains swapped out go to the worker to be freed, those it could not take now
// at the next run.
void retire(Instance* self, quindle::lv2::LineChain* chain) {
    if (chain == nullptr) return;
    for (auto*& slot : self->retired)
        if (slot == nullptr) {
            slot = chain;
            return;
        }
    delete chain; // more swaps than runs between them: not seen from a host that runs
}

void send_retired(Instance* self) {
    for (auto*& slot : self->retired) {
        if (slot == nullptr) continue;
        const WorkRequest r{WorkRequest::Free, self->generation, 0, {}, slot};
        if (self->schedule->schedule_work(self->schedule->handle, sizeof r, &r) !=
            LV2_WORKER_SUCCESS)
            return;
        slot = nullptr;
    }
}

// Audio thread: no allocation, no lock, no system call.
void run(LV2_Handle h, uint32_t sampleCount) {
    auto* self = static_cast<Instance*>(h);
    const bool mono = self->layout->channels == 1;
    const float* inL = self->in[0];
    const float* inR = mono ? self->in[0] : self->in[1];
    float* outL = self->out[0];
    float* outR = mono ? self->out[0] : self->out[1];
    if (inL == nullptr || inR == nullptr || outL == nullptr || outR == nullptr) return;
    if (self->line) {
        if (self->schedule != nullptr) send_retired(self);
        // A new channel is a new chain and the effect at another rate: built afresh, as at
        // activation (also after a channel that could not be built). With the host's worker the
        // build runs there and this run and those until its answer give silence, touching
        // neither the module nor the chain. Without one it runs here, as at activation: this run
        // allocates. Runs with the same medium ports never do.
        bool changed = false;
        for (uint32_t k = 0; k < quindle::lv2::kLineMediumPorts; ++k)
            changed = changed || medium_bits(self, k) != self->appliedMedium[k];
        if (changed && self->schedule != nullptr && !self->rebuilding) {
            WorkRequest r{WorkRequest::Build, self->generation, 0, {}, nullptr};
            for (uint32_t k = 0; k < quindle::lv2::kLineMediumPorts; ++k) {
                if (self->mediumPort[k] == nullptr) continue;
                r.connected |= 1u << k;
                r.medium[k] = *self->mediumPort[k];
            }
            // Asked again by the next run if the host cannot take it now.
            if (self->schedule->schedule_work(self->schedule->handle, sizeof r, &r) ==
                LV2_WORKER_SUCCESS) {
                self->rebuilding = true;
                for (uint32_t k = 0; k < quindle::lv2::kLineMediumPorts; ++k)
                    self->appliedMedium[k] = medium_bits(self, k);
            }
        } else if (changed && self->schedule == nullptr) {
            self->fn.shutdown();
            activate(self);
        }
    }
    if (!self->ready || self->rebuilding) {
        if (self->latencyPort != nullptr) *self->latencyPort = 0.0f;
        // Silence rather than the dry input: a failed activation must not pass for the effect.
        std::fill(outL, outL + sampleCount, 0.0f);
        std::fill(outR, outR + sampleCount, 0.0f);
        return;
    }
    apply_controls(self, self->reapply);
    self->reapply = false;
    if (self->line) {
        if (self->latencyPort != nullptr)
            *self->latencyPort = static_cast<float>(self->chain->latency());
        self->chain->process(inL, outL, sampleCount);
        return;
    }

    float* frames = self->frames;
    for (uint32_t done = 0; done < sampleCount;) {
        const uint32_t n = std::min<uint32_t>(sampleCount - done, kModuleBlock);
        // Every input of the chunk is read before any output is written, so ports may alias.
        for (uint32_t i = 0; i < n; ++i) {
            frames[2 * i] = inL[done + i];
            frames[2 * i + 1] = inR[done + i];
        }
        self->fn.process(frames, static_cast<int32_t>(n));
        if (mono) {
            // The CLI's mono file: both channels of the effect, averaged (in float, unfused).
            for (uint32_t i = 0; i < n; ++i)
                outL[done + i] = 0.5f * (frames[2 * i] + frames[2 * i + 1]);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                outL[done + i] = frames[2 * i];
                outR[done + i] = frames[2 * i + 1];
            }
        }
        done += n;
    }
}

void deactivate(LV2_Handle h) {
    auto* self = static_cast<Instance*>(h);
    self->fn.shutdown(); // frees the delay line; the next activate initialises afresh
    self->ready = false;
    self->rebuilding = false;
    self->chain.reset();
    for (auto*& slot : self->retired) {
        delete slot;
        slot = nullptr;
    }
}

void cleanup(LV2_Handle h) {
    auto* self = static_cast<Instance*>(h);
    quindle_instance_free(self->copy); // calls the module's shutdown
    for (auto* slot : self->retired) delete slot;
    delete self;
}

// The worker thread: a build shuts the module down, builds the chain and initialises the
// module at its rate; run() leaves both alone until the answer. A free frees.
LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* self = static_cast<Instance*>(h);
    WorkRequest r;
    if (size != sizeof r) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&r, data, sizeof r);
    if (r.kind == WorkRequest::Free) {
        delete r.chain;
        return LV2_WORKER_SUCCESS;
    }
    const float* port[quindle::lv2::kLineMediumPorts];
    for (uint32_t k = 0; k < quindle::lv2::kLineMediumPorts; ++k)
        port[k] = (r.connected >> k & 1u) != 0 ? &r.medium[k] : nullptr;
    self->fn.shutdown();
    WorkResponse a{r.generation, false, make_chain(self, port).release()};
    a.ok = a.chain != nullptr && init_module(self, a.chain->effect_rate());
    if (respond(handle, sizeof a, &a) != LV2_WORKER_SUCCESS) {
        delete a.chain; // run() stays silent: the host lost the answer
        return LV2_WORKER_ERR_NO_SPACE;
    }
    return LV2_WORKER_SUCCESS;
}

// Audio thread: the new chain in, the old one retired for the worker to free.
LV2_Worker_Status work_response(LV2_Handle h, uint32_t size, const void* data) {
    auto* self = static_cast<Instance*>(h);
    WorkResponse a;
    if (size != sizeof a) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&a, data, sizeof a);
    if (a.generation != self->generation || !self->rebuilding) {
        retire(self, a.chain); // asked before the last activation
        return LV2_WORKER_SUCCESS;
    }
    retire(self, self->chain.release());
    self->chain.reset(a.chain);
    self->ready = a.ok;
    self->rebuilding = false;
    return LV2_WORKER_SUCCESS;
}

const LV2_Worker_Interface kWorker = {work, work_response, nullptr};

const void* extension_data(const char* uri) {
    return std::strcmp(uri, LV2_WORKER__interface) == 0 ? &kWorker : nullptr;
}

const LV2_Descriptor kDescriptors[] = {
    {QUINDLE_LV2_URI, instantiate, connect_port, activate, run, deactivate, cleanup,
     extension_data},
    {QUINDLE_LV2_MONO_URI, instantiate, connect_port, activate, run, deactivate, cleanup,
     extension_data},
    {QUINDLE_LV2_LINE_URI, instantiate, connect_port, activate, run, deactivate, cleanup,
     extension_data},
};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
