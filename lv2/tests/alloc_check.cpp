// The line variant's run() against the allocator: this program's own malloc, calloc, realloc and
// free note who calls them inside run() and the worker's answer (both on the audio thread). Nothing
// of the plugin or the medium may allocate there, ever, for every kind of channel and across a
// medium change built by the worker this host provides (it runs the work between two runs, as
// a host does when freewheeling). soxr alone still grows its queues in the first seconds of a
// chain (it has no way to size them beforehand, and feeding it a warm-up changes its bits): a
// handful of times, the last after 16 s (48000 to 10000 Hz; none from there to 20 minutes),
// never after 20 s. A medium change through the worker must then give what a fresh instance
// with the new ports gives.
#include <dlfcn.h>
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lv2_ports.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
bool g_counting = false;
// The callers of the allocations while counting, sorted out once counting stops.
void* g_callers[256];
long g_calls = 0;

void note(void* caller) {
    if (!g_counting) return;
    if (g_calls < static_cast<long>(std::size(g_callers))) g_callers[g_calls] = caller;
    ++g_calls;
}
} // namespace

extern "C" void* malloc(size_t n) {
    note(__builtin_return_address(0));
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    note(__builtin_return_address(0));
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    note(__builtin_return_address(0));
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    if (p != nullptr) note(__builtin_return_address(0));
    __libc_free(p);
}

namespace {

using quindle::lv2::kLineMediumPorts;

struct Counts {
    long soxr = 0, other = 0;
    std::string first_other; // the library of the first other caller
};

// The calls since the last take(): soxr's own (called from libsoxr) and everyone else's.
Counts take() {
    Counts c;
    const long n = std::min<long>(g_calls, static_cast<long>(std::size(g_callers)));
    for (long i = 0; i < n; ++i) {
        Dl_info info{};
        const bool known = dladdr(g_callers[i], &info) != 0 && info.dli_fname != nullptr;
        if (known && std::strstr(info.dli_fname, "libsoxr") != nullptr) {
            ++c.soxr;
        } else {
            if (c.other == 0) c.first_other = known ? info.dli_fname : "an unknown caller";
            ++c.other;
        }
    }
    c.other += g_calls - n; // beyond the record: counted as the plugin's
    g_calls = 0;
    return c;
}

// A worker as a freewheeling host runs it: requests queue in fixed slots during run(), the
// work runs after it, the answers go back on the audio thread.
struct Worker {
    struct Slot {
        uint32_t size;
        unsigned char data[256];
    };
    Slot requests[16], responses[16];
    uint32_t nrequests = 0, nresponses = 0;
    LV2_Worker_Schedule schedule{this, &Worker::schedule_work};
    LV2_Feature feature{LV2_WORKER__schedule, &schedule};

    static LV2_Worker_Status push(Slot* slots, uint32_t& n, uint32_t size, const void* data) {
        if (n == 16 || size > sizeof slots[0].data) return LV2_WORKER_ERR_NO_SPACE;
        slots[n].size = size;
        std::memcpy(slots[n].data, data, size);
        ++n;
        return LV2_WORKER_SUCCESS;
    }
    static LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle h, uint32_t size,
                                           const void* data) {
        auto* w = static_cast<Worker*>(h);
        return push(w->requests, w->nrequests, size, data);
    }
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
        auto* w = static_cast<Worker*>(h);
        return push(w->responses, w->nresponses, size, data);
    }
    // After a run: the work, not counted; then the answers, counted as run() is. Returns
    // whether an answer came.
    bool after_run(const LV2_Worker_Interface* iface, LV2_Handle h) {
        for (uint32_t i = 0; i < nrequests; ++i)
            iface->work(h, &Worker::respond, this, requests[i].size, requests[i].data);
        nrequests = 0;
        const bool answered = nresponses > 0;
        g_counting = true;
        for (uint32_t i = 0; i < nresponses; ++i)
            iface->work_response(h, responses[i].size, responses[i].data);
        if (iface->end_run) iface->end_run(h);
        g_counting = false;
        nresponses = 0;
        return answered;
    }
};

// One line instance with its ports; every control at 0.5 (clamped by the module), so that a
// module initialised afresh without its controls applied again shows.
struct Plugin {
    const LV2_Descriptor* d;
    LV2_Handle h = nullptr;
    Worker* worker;
    const LV2_Worker_Interface* iface = nullptr;
    std::vector<float> in, out;
    float medium[kLineMediumPorts];
    float controls[QUINDLE_PARAM_COUNT];
    float seed = 4711;
    float latency = 0;

    Plugin(const LV2_Descriptor* desc, const std::string& bundle, const float* m, uint32_t block,
           Worker* w)
        : d(desc), worker(w), in(block), out(block) {
        std::memcpy(medium, m, sizeof medium);
        const LV2_Feature* features[] = {w ? &w->feature : nullptr, nullptr};
        h = d->instantiate(d, 48000, bundle.c_str(), features);
        if (h == nullptr) return;
        if (w)
            iface =
                static_cast<const LV2_Worker_Interface*>(d->extension_data(LV2_WORKER__interface));
        const quindle::lv2::Layout& l = quindle::lv2::kLine;
        d->connect_port(h, l.in[0], in.data());
        d->connect_port(h, l.out[0], out.data());
        for (uint32_t i = 0; i < QUINDLE_PARAM_COUNT; ++i) {
            controls[i] = 0.5f;
            d->connect_port(h, l.first_control + i, &controls[i]);
        }
        d->connect_port(h, l.seed, &seed);
        for (uint32_t k = 0; k < kLineMediumPorts; ++k)
            d->connect_port(h, quindle::lv2::kLineMediumRate + k, &medium[k]);
        d->connect_port(h, quindle::lv2::kLineLatency, &latency);
        d->activate(h);
    }
    ~Plugin() {
        if (h == nullptr) return;
        d->deactivate(h);
        d->cleanup(h);
    }
    // One run, counted; the worker's part after it. Returns whether the worker answered.
    bool run() {
        g_counting = true;
        d->run(h, static_cast<uint32_t>(in.size()));
        g_counting = false;
        return worker && iface && worker->after_run(iface, h);
    }
};

// Noise, the same sequence for every instance.
struct Noise {
    uint32_t x = 1;
    void fill(std::vector<float>& v) {
        for (float& s : v) {
            x = x * 1664525u + 1013904223u;
            s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.5f;
        }
    }
};

// Seconds into a chain after which soxr allocates no more.
constexpr int kSoxrSettles = 20;

struct Case {
    const char* name;
    float medium[kLineMediumPorts]; // rate, codec, opus bit rate, line
    uint32_t block;
    float next[kLineMediumPorts]; // the medium ports after 3 s; rate -1: no change
};

// 60 s of noise: allocations in every run and answer, by caller. Other than soxr's: none, ever.
// soxr's: a handful in the first 20 s of a chain, none after.
bool check(const LV2_Descriptor* d, const std::string& bundle, const Case& c) {
    Worker worker;
    Plugin p(d, bundle, c.medium, c.block, &worker);
    if (p.h == nullptr) return std::printf("FAIL %s: no instance\n", c.name), false;
    if (p.iface == nullptr) return std::printf("FAIL %s: no worker interface\n", c.name), false;
    Noise noise;
    long early = 0, late = 0, other = 0;
    std::string who;
    uint64_t chain_start = 0; // the frame the chain in use started at
    bool building = false, changed = c.next[0] < 0;
    bool silent_while_building = true;
    for (uint64_t done = 0; done < 60 * 48000; done += c.block) {
        if (!changed && done >= 3 * 48000) {
            std::memcpy(p.medium, c.next, sizeof p.medium);
            changed = building = true;
        }
        noise.fill(p.in);
        const bool answered = p.run();
        if (building)
            for (float v : p.out) silent_while_building = silent_while_building && v == 0.0f;
        if (answered) {
            building = false;
            chain_start = done + c.block;
        }
        const Counts n = take();
        if (n.other > 0 && other == 0) who = n.first_other;
        other += n.other;
        (building || done < chain_start + kSoxrSettles * 48000 ? early : late) += n.soxr;
    }
    const bool ok = other == 0 && late == 0 && early <= 40 && !building && silent_while_building;
    std::printf("%s %s: %ld allocation(s) by the plugin%s%s, by soxr %ld in the first %d s of a "
                "chain and %ld after%s%s (latency %g)\n",
                ok ? "ok  " : "FAIL", c.name, other, who.empty() ? "" : " (first from ",
                who.empty() ? "" : (who + ")").c_str(), early, kSoxrSettles, late,
                building ? ", the worker never answered" : "",
                silent_while_building ? "" : ", sound while the chain was built", p.latency);
    return ok;
}

// After a medium change through the worker, the output from the first run past the answer is
// that of a fresh instance with the new ports fed the same input from there: the new chain and
// the module initialised afresh, its controls applied again. Without a worker the change is
// built in the run that sees it, which is then the fresh instance's first.
bool check_change(const LV2_Descriptor* d, const std::string& bundle, const Case& c,
                  bool with_worker) {
    Worker worker;
    Plugin p(d, bundle, c.medium, c.block, with_worker ? &worker : nullptr);
    if (p.h == nullptr) return std::printf("FAIL %s: no instance\n", c.name), false;
    Noise noise;
    uint64_t done = 0;
    for (; done < 48000; done += c.block) {
        noise.fill(p.in);
        p.run();
    }
    std::memcpy(p.medium, c.next, sizeof p.medium);
    if (with_worker) {
        uint32_t runs = 0;
        for (bool answered = false; !answered && runs < 10; ++runs, done += c.block) {
            noise.fill(p.in);
            answered = p.run();
        }
        if (runs != 1)
            return std::printf("FAIL %s: the worker answered after %u run(s), not 1\n", c.name,
                               runs),
                   false;
    }
    Plugin fresh(d, bundle, c.next, c.block, nullptr);
    if (fresh.h == nullptr) return std::printf("FAIL %s: no fresh instance\n", c.name), false;
    size_t differ = 0, frames = 0;
    double energy = 0;
    for (; frames < 6 * 48000; frames += c.block) {
        noise.fill(p.in);
        fresh.in = p.in;
        p.run();
        fresh.run();
        for (uint32_t i = 0; i < c.block; ++i) {
            differ += std::memcmp(&p.out[i], &fresh.out[i], sizeof(float)) != 0;
            energy += static_cast<double>(fresh.out[i]) * fresh.out[i];
        }
    }
    take();
    const bool ok = differ == 0 && energy > 0 && p.latency == fresh.latency;
    std::printf("%s %s, %s: %zu of %zu frames differ from a fresh instance (latency %g, its %g)"
                "%s\n",
                ok ? "ok  " : "FAIL", c.name, with_worker ? "through the worker" : "no worker",
                differ, frames, p.latency, fresh.latency, energy > 0 ? "" : ", silence");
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
    // Every preset with a medium, every codec, odd and large blocks.
    const Case cases[] = {
        {"telephone (8000 Hz, ulaw, telephone)", {8000, 1, 16000, 2}, 512, {-1}},
        {"walkie-talkie (6000 Hz, telephone), blocks of 37", {6000, 0, 16000, 2}, 37, {-1}},
        {"am-radio (10000 Hz)", {10000, 0, 16000, 0}, 512, {-1}},
        {"cheap-headset (16000 Hz)", {16000, 0, 16000, 0}, 256, {-1}},
        {"am-radio, blocks of 37", {10000, 0, 16000, 0}, 37, {-1}},
        {"bad-video-call (16000 Hz, opus 12000 bit/s), blocks of 4096",
         {16000, 4, 12000, 0},
         4096,
         {-1}},
        {"gsm at 48000 Hz", {0, 3, 16000, 0}, 512, {-1}},
        {"alaw, dc", {0, 2, 16000, 1}, 256, {-1}},
        {"none, then telephone", {0, 0, 16000, 0}, 512, {8000, 1, 16000, 2}},
        {"telephone, then gsm at 16000 Hz, blocks of 37",
         {8000, 1, 16000, 2},
         37,
         {16000, 3, 16000, 0}},
    };
    bool ok = true;
    for (const Case& c : cases) ok = check(d, bundle, c) && ok;
    const Case changes[] = {
        {"telephone to gsm at 16000 Hz", {8000, 1, 16000, 2}, 512, {16000, 3, 16000, 0}},
        {"none to opus at 48000 Hz, blocks of 37", {0, 0, 16000, 0}, 37, {0, 4, 24000, 1}},
    };
    for (const Case& c : changes)
        for (bool w : {true, false}) ok = check_change(d, bundle, c, w) && ok;
    return ok ? 0 : 1;
}
