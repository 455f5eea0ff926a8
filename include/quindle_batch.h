/*
 * Quindle's multi-clip engine, libquindle-batch.so: many clips through the effect at once, one
 * clip per lane of the processor's vectors, each clip's output bit for bit what
 * libquindle-seeded.so gives for it alone (a fresh tesk_mod_init at the clip's rate with
 * QUINDLE_REFERENCE_MAX_BLOCK, tesk_mod_set_seed, tesk_mod_set_param for every value, then its
 * frames in blocks of any length), whatever the lane count, the clip order or the processor.
 *
 * A batch engine, not a real-time one: a run may take long, and an engine is used by one thread
 * at a time (engines share nothing, so threads may each run their own).
 */
#ifndef QUINDLE_BATCH_H
#define QUINDLE_BATCH_H

#include <stdint.h>

#include "quindle.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quindle_batch quindle_batch;

/* One clip. A mono clip (channels 1) runs as the Quindle hosts run one: the sample in both
 * channels, the output 0.5f * (left + right). output may be input itself. */
typedef struct quindle_batch_clip {
    const float* input; /* frames samples (mono) or frames interleaved left, right pairs */
    float* output;      /* the same layout and size as input */
    int64_t frames;     /* 0 or more */
    int32_t channels;   /* 1 or 2 */
    uint64_t seed;      /* as tesk_mod_set_seed; 0 keeps the fixed sequence */
    /* QUINDLE_PARAM_COUNT values, each taken as tesk_mod_set_param takes it (clamped to its
     * range, a NaN leaves the default), or NULL for the defaults. */
    const float* params;
} quindle_batch_clip;

/* An engine for one sample rate (1000 Hz or less, or NaN, gives 48000 Hz, as tesk_mod_init) and a
 * lane count: 0 for the widest this processor runs, or 4 (SSE2), 8 (AVX2), 16 (AVX-512F). NULL
 * when the processor lacks the lanes asked for or the delay lines cannot be allocated. */
QUINDLE_API quindle_batch* quindle_batch_create(double sample_rate, int32_t lanes);

/* The lanes of an engine. */
QUINDLE_API int32_t quindle_batch_lanes(const quindle_batch* engine);

/* Renders every clip, each lane taking the next clip as soon as its own ends. Returns 1, or 0
 * without rendering anything when an argument is invalid (a NULL engine or clip array with
 * count > 0, a clip with frames < 0, channels other than 1 or 2, or frames > 0 without both
 * buffers). */
QUINDLE_API int32_t quindle_batch_run(quindle_batch* engine, const quindle_batch_clip* clips,
                                      int64_t count);

/* Frees the engine; NULL is allowed. */
QUINDLE_API void quindle_batch_destroy(quindle_batch* engine);

#ifdef __cplusplus
}
#endif

#endif
