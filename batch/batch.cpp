// The multi-clip engine's entry points: the lane count the processor runs, and the checks of a
// run's clips before any is rendered.
#include <cstdlib>

#include "quindle_batch.h"
#include "widths.h"

// Ties an untyped engine to the lane count it was built for, the only record of which width's
// functions may touch it. Creation settles the width, builds the engine and then the handle;
// running and destroying switch on the stored count to reach the matching functions. Nothing here
// locks, so runs on one handle must not overlap, and destroy comes last.
struct quindle_batch {
    int32_t lanes;
    void* engine;
};

// The widest lane count this processor runs: AVX-512F 16, AVX2 8, else 4.
static int32_t widest_lanes() {
#if defined(QUINDLE_BATCH_X86)
    __builtin_cpu_init();
    // Widest first: a processor with AVX-512F also reports AVX2, so the other order would answer 8
    // there.
    if (__builtin_cpu_supports("avx512f")) return 16;
    if (__builtin_cpu_supports("avx2")) return 8;
#endif
    return 4;
}

static void* create_at(int32_t lanes, double sample_rate) {
    switch (lanes) {
    case 4:
        return batch_create_4(sample_rate);
#if defined(QUINDLE_BATCH_X86)
    case 8:
        return batch_create_8(sample_rate);
    case 16:
        return batch_create_16(sample_rate);
#endif
    default:
        return nullptr;
    }
}

static bool clip_valid(const quindle_batch_clip& c) {
    // An empty clip may have null buffers, but its channel count must still be 1 or 2.
    if (c.frames < 0 || (c.channels != 1 && c.channels != 2)) return false;
    return c.frames == 0 || (c.input != nullptr && c.output != nullptr);
}

extern "C" {

QUINDLE_API quindle_batch* quindle_batch_create(double sample_rate, int32_t lanes) {
    const int32_t widest = widest_lanes();
    if (lanes == 0) lanes = widest;
    if (lanes != 4 && lanes != 8 && lanes != 16) return nullptr;
    // Wider code would hit instructions the processor lacks: 16 on an AVX2 machine gives null,
    // while 4 is accepted.
    if (lanes > widest) return nullptr;
    void* engine = create_at(lanes, sample_rate);
    if (engine == nullptr) return nullptr;
    auto* b = static_cast<quindle_batch*>(std::malloc(sizeof(quindle_batch)));
    // No handle exists to own the engine yet, so it is released here or leaked.
    if (b == nullptr) {
        if (lanes == 4) batch_destroy_4(engine);
#if defined(QUINDLE_BATCH_X86)
        if (lanes == 8) batch_destroy_8(engine);
        if (lanes == 16) batch_destroy_16(engine);
#endif
        return nullptr;
    }
    b->lanes = lanes;
    b->engine = engine;
    return b;
}

QUINDLE_API int32_t quindle_batch_lanes(const quindle_batch* engine) {
    return engine != nullptr ? engine->lanes : 0;
}

QUINDLE_API int32_t quindle_batch_run(quindle_batch* engine, const quindle_batch_clip* clips,
                                      int64_t count) {
    if (engine == nullptr || count < 0 || (count > 0 && clips == nullptr)) return 0;
    // A separate pass, so a bad clip at index 2 returns 0 before clip 0 is rendered.
    for (int64_t i = 0; i < count; ++i)
        if (!clip_valid(clips[i])) return 0;
    switch (engine->lanes) {
    case 4:
        batch_run_4(engine->engine, clips, count);
        break;
#if defined(QUINDLE_BATCH_X86)
    case 8:
        batch_run_8(engine->engine, clips, count);
        break;
    case 16:
        batch_run_16(engine->engine, clips, count);
        break;
#endif
    default:
        return 0;
    }
    return 1;
}

QUINDLE_API void quindle_batch_destroy(quindle_batch* engine) {
    if (engine == nullptr) return;
    switch (engine->lanes) {
    case 4:
        batch_destroy_4(engine->engine);
        break;
#if defined(QUINDLE_BATCH_X86)
    case 8:
        batch_destroy_8(engine->engine);
        break;
    case 16:
        batch_destroy_16(engine->engine);
        break;
#endif
    default:
        break;
    }
    // Freed last, since the switch reads the width and engine from it.
    std::free(engine);
}

} // extern "C"
