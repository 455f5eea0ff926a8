// The line variant's run() against the allocator: this program's own malloc, calloc and realloc
// count the calls made inside run(). After the first two seconds of a stream none may come, for
// every kind of channel; before them only soxr's queues (it grows them during the first second
// of a stream) and GSM's decoder (it opens at the first decode, since it reads a block as it
// opens) may allocate, a handful of times. The medium's own buffers are all reserved at
// activation.
#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lv2_ports.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
bool g_counting = false;
long g_calls = 0;
} // namespace

extern "C" void* malloc(size_t n) {
    g_calls += g_counting;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    g_calls += g_counting;
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    g_calls += g_counting;
    return __libc_realloc(p, n);
}

namespace {

struct Case {
    const char* name;
    float medium[quindle::lv2::kLineMediumPorts]; // rate, codec, opus bit rate, line
    uint32_t block;
};

// Allocations in run() before and after the first two seconds of 60 s of noise.
bool check(const LV2_Descriptor* d, const std::string& bundle, const Case& c) {
    LV2_Handle h = d->instantiate(d, 48000, bundle.c_str(), nullptr);
    if (h == nullptr) return std::printf("FAIL %s: no instance\n", c.name), false;
    std::vector<float> in(c.block), out(c.block);
    float medium[quindle::lv2::kLineMediumPorts];
    std::memcpy(medium, c.medium, sizeof medium);
    float latency = 0;
    d->connect_port(h, quindle::lv2::kLine.in[0], in.data());
    d->connect_port(h, quindle::lv2::kLine.out[0], out.data());
    for (uint32_t k = 0; k < quindle::lv2::kLineMediumPorts; ++k)
        d->connect_port(h, quindle::lv2::kLineMediumRate + k, &medium[k]);
    d->connect_port(h, quindle::lv2::kLineLatency, &latency);
    d->activate(h);
    uint32_t x = 1;
    long early = 0, late = 0;
    for (uint64_t done = 0; done < 60 * 48000; done += c.block) {
        for (float& v : in) {
            x = x * 1664525u + 1013904223u;
            v = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.5f;
        }
        const long before = g_calls;
        g_counting = true;
        d->run(h, c.block);
        g_counting = false;
        (done < 2 * 48000 ? early : late) += g_calls - before;
    }
    d->deactivate(h);
    d->cleanup(h);
    const bool ok = late == 0 && early <= 40;
    std::printf("%s %s: %ld allocation(s) in the first 2 s, %ld after (latency %g)\n",
                ok ? "ok  " : "FAIL", c.name, early, late, latency);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: alloc_check BUNDLE\n"), 2;
    const std::string bundle = std::string(argv[1]) + "/";
    void* lib = dlopen((bundle + "quindle_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 1;
    auto* entry =
        reinterpret_cast<const LV2_Descriptor* (*)(uint32_t)>(dlsym(lib, "lv2_descriptor"));
    const LV2_Descriptor* d = nullptr;
    for (uint32_t i = 0; entry && entry(i); ++i)
        if (std::strcmp(entry(i)->URI, "urn:quindle:quindle-line") == 0) d = entry(i);
    if (d == nullptr) return std::fprintf(stderr, "no line variant\n"), 1;
    const Case cases[] = {
        {"telephone (8000 Hz, ulaw, telephone)", {8000, 1, 16000, 2}, 512},
        {"walkie-talkie (6000 Hz, telephone), blocks of 37", {6000, 0, 16000, 2}, 37},
        {"gsm at 48000 Hz", {0, 3, 16000, 0}, 512},
        {"opus 12000 bit/s at 16000 Hz, blocks of 4096", {16000, 4, 12000, 0}, 4096},
        {"alaw, dc", {0, 2, 16000, 1}, 256},
    };
    bool ok = true;
    for (const Case& c : cases) ok = check(d, bundle, c) && ok;
    return ok ? 0 : 1;
}
