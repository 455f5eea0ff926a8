// The LV2 plugin: a thin host of the module's eight entry points. Every instance runs its own
// private copy of the bundle's libquindle.so, since one loaded copy is one instance.
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "private_copy.h"
#include "quindle.h"

#ifndef QUINDLE_LV2_URI
#error "QUINDLE_LV2_URI must be defined by the build"
#endif

namespace {

// Port layout shared with the generated quindle.ttl: four audio ports, then the parameters in
// the module's index order.
enum AudioPort : uint32_t { InLeft, InRight, OutLeft, OutRight, FirstControl };
constexpr int32_t kParams = QUINDLE_PARAM_COUNT;

// The largest block announced to tesk_mod_init, and the chunk every run is cut into. It is
// fixed, not the host's maxBlockLength: the module sizes its jitter delay line from it, and the
// line's capacity enters the rounding of the wrapped read position, so a different value gives
// (slightly) different output. With a fixed value a render does not depend on the host's buffer
// size and equals `quindle render` at its default --block of 512.
constexpr int32_t kModuleBlock = QUINDLE_REFERENCE_MAX_BLOCK;

struct Instance {
    std::unique_ptr<quindle::PrivateCopy> copy;
    quindle::ModuleFunctions fn{};
    double sampleRate = 48000.0;

    const float* in[2] = {nullptr, nullptr};
    float* out[2] = {nullptr, nullptr};
    const float* control[kParams] = {};

    // Raw bits of the port value last handed to tesk_mod_set_param, so NaN compares as seen.
    uint32_t applied[kParams] = {};
    float frames[2 * kModuleBlock] = {}; // one interleaved chunk
    bool ready = false;                  // the last activate initialised the module
};

uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundlePath,
                       const LV2_Feature* const*) {
    std::string path = bundlePath != nullptr ? bundlePath : "";
    if (!path.empty() && path.back() != '/') path += '/';
    path += "libquindle.so";

    std::string error;
    auto copy = quindle::PrivateCopy::load(path, error);
    if (copy == nullptr) {
        std::fprintf(stderr, "quindle.lv2: %s\n", error.c_str());
        return nullptr;
    }
    if (copy->functions().get_param_count() != kParams) {
        std::fprintf(stderr, "quindle.lv2: %s has %d parameters, this plugin was built for %d\n",
                     path.c_str(), copy->functions().get_param_count(), kParams);
        return nullptr;
    }
    auto* self = new (std::nothrow) Instance;
    if (self == nullptr) {
        std::fprintf(stderr, "quindle.lv2: out of memory\n");
        return nullptr;
    }
    self->fn = copy->functions();
    self->copy = std::move(copy);
    self->sampleRate = rate;
    return self;
}

void connect_port(LV2_Handle h, uint32_t port, void* data) {
    auto* self = static_cast<Instance*>(h);
    switch (port) {
    case InLeft:
        self->in[0] = static_cast<const float*>(data);
        break;
    case InRight:
        self->in[1] = static_cast<const float*>(data);
        break;
    case OutLeft:
        self->out[0] = static_cast<float*>(data);
        break;
    case OutRight:
        self->out[1] = static_cast<float*>(data);
        break;
    default:
        if (port - FirstControl < static_cast<uint32_t>(kParams))
            self->control[port - FirstControl] = static_cast<const float*>(data);
    }
}

void apply_controls(Instance* self, bool all) {
    for (int32_t i = 0; i < kParams; ++i) {
        if (self->control[i] == nullptr) continue;
        const float v = *self->control[i];
        if (!all && bits_of(v) == self->applied[i]) continue;
        self->fn.set_param(i, v);
        self->applied[i] = bits_of(v);
    }
}

void activate(LV2_Handle h) {
    auto* self = static_cast<Instance*>(h);
    self->ready = false;
    if (self->fn.init(self->sampleRate, kModuleBlock) == 0) {
        std::fprintf(stderr, "quindle.lv2: the module could not be initialised at %g Hz\n",
                     self->sampleRate);
        return;
    }
    // init restored every default; ports not connected yet are applied by the first run.
    for (int32_t i = 0; i < kParams; ++i) self->applied[i] = bits_of(self->fn.get_param(i));
    apply_controls(self, true);
    self->ready = true;
}

void run(LV2_Handle h, uint32_t sampleCount) {
    auto* self = static_cast<Instance*>(h);
    float* outL = self->out[0];
    float* outR = self->out[1];
    const float* inL = self->in[0];
    const float* inR = self->in[1];
    if (inL == nullptr || inR == nullptr || outL == nullptr || outR == nullptr) return;
    if (!self->ready) {
        // Silence rather than the dry input: a failed activation must not pass for the effect.
        std::fill(outL, outL + sampleCount, 0.0f);
        std::fill(outR, outR + sampleCount, 0.0f);
        return;
    }
    apply_controls(self, false);

    float* frames = self->frames;
    for (uint32_t done = 0; done < sampleCount;) {
        const uint32_t n = std::min<uint32_t>(sampleCount - done, kModuleBlock);
        // Every input of the chunk is read before any output is written, so ports may alias.
        for (uint32_t i = 0; i < n; ++i) {
            frames[2 * i] = inL[done + i];
            frames[2 * i + 1] = inR[done + i];
        }
        self->fn.process(frames, static_cast<int32_t>(n));
        for (uint32_t i = 0; i < n; ++i) {
            outL[done + i] = frames[2 * i];
            outR[done + i] = frames[2 * i + 1];
        }
        done += n;
    }
}

void deactivate(LV2_Handle h) {
    auto* self = static_cast<Instance*>(h);
    self->fn.shutdown(); // frees the delay line; the next activate initialises afresh
    self->ready = false;
}

void cleanup(LV2_Handle h) {
    auto* self = static_cast<Instance*>(h);
    self->fn.shutdown();
    quindle::release(self->copy);
    delete self;
}

const void* extension_data(const char*) {
    return nullptr;
}

const LV2_Descriptor kDescriptor = {
    QUINDLE_LV2_URI, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data,
};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}
