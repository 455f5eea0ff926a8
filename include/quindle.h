/*
 * quindle.h: the public interface of libquindle.so, a voice degradation effect.
 *
 * One loaded copy of the library is one instance of the effect: all state lives
 * inside the library, there is no handle. A host that wants several independent
 * instances loads several private copies of the file.
 *
 * Calling order: get_info, get_param_count and get_param_info at any time;
 * tesk_mod_init before the first block (and again to restart); set parameters
 * after init (init restores every default); tesk_mod_process once per block;
 * tesk_mod_shutdown at the end.
 *
 * Threads: tesk_mod_init, tesk_mod_process and tesk_mod_shutdown share the
 * running state and must never overlap. The four parameter functions and
 * tesk_mod_get_info may be called from any thread at any time, also while a
 * block is being processed; a value set during a block takes effect with the
 * next block.
 *
 * Nothing is logged or thrown. Bad input is handled silently as documented on
 * each function; only tesk_mod_init reports a failure.
 */
#ifndef QUINDLE_H
#define QUINDLE_H

/* The version of this header and of the library it ships with (libquindle.so.MAJOR, the
 * soname, changes only with an incompatible change of the functions or records below). The
 * module's own info record keeps its version string ("1.0"). */
#define QUINDLE_VERSION_MAJOR 1
#define QUINDLE_VERSION_MINOR 0
#define QUINDLE_VERSION_PATCH 0

#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
#define QUINDLE_API __declspec(dllexport)
#else
#define QUINDLE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Module description, 148 bytes. Text fields are zero-terminated and zero-padded. */
typedef struct tesk_mod_info {
    char name[64];    /* "Quindle" */
    char author[64];  /* "Tavrin" */
    char version[16]; /* "1.0" */
    int32_t abi_word; /* always 1 */
} tesk_mod_info;

/* One parameter's description, 44 bytes. */
typedef struct tesk_param_info {
    char name[32]; /* display name, zero-padded */
    float min;
    float max;
    float def;
} tesk_param_info;

/* Number of parameters; indices run from 0 to QUINDLE_PARAM_COUNT - 1. */
#define QUINDLE_PARAM_COUNT 29

/* Writes exactly 148 bytes into *info (which must be writable). Any thread, any time. */
QUINDLE_API void tesk_mod_get_info(tesk_mod_info* info);

/*
 * Prepares the instance: stores the sample rate (values <= 1000 Hz or NaN are
 * replaced by 48000) and the largest block (<= 0 is replaced by 512), sets every
 * parameter to its default, resets all running state and the noise seed, and
 * allocates the delay buffer. Returns 1 on success, 0 when the buffer cannot be
 * allocated or sized; after 0, tesk_mod_process does nothing until a later init
 * succeeds. Never concurrent with process or shutdown.
 *
 * max_block only sizes the delay line: blocks of any length may follow. The
 * line's length enters the rounding of its read position, though, so two hosts
 * reproduce each other's output only with the same max_block; Quindle's own
 * tools all pass QUINDLE_REFERENCE_MAX_BLOCK.
 */
#define QUINDLE_REFERENCE_MAX_BLOCK 512
QUINDLE_API int32_t tesk_mod_init(double sample_rate, int32_t max_block);

/* Releases the delay buffer; parameters keep their values. Safe to call twice or before init. */
QUINDLE_API void tesk_mod_shutdown(void);

/*
 * Processes frame_count interleaved stereo frames (left, right) in place.
 * Returns at once, touching nothing, when frames is null, frame_count < 1, or
 * no successful init is in force. Blocks longer than max_block are fine. The
 * output does not depend on how a run of frames is cut into blocks. Each output
 * sample lies in [-4, 4] unless it is NaN (a NaN or infinite input, or one so
 * large (about 1e38) that the filters overflow, poisons the state until the next
 * init). Runs with round-to-nearest and without
 * flush-to-zero whatever the caller's floating-point mode, which is restored on
 * return. Not re-entrant; no allocation, no lock, no system call.
 */
QUINDLE_API void tesk_mod_process(float* frames, int32_t frame_count);

/* Clamps value to the parameter's range and stores it; bad index or NaN: ignored. Any thread. */
QUINDLE_API void tesk_mod_set_param(int32_t index, float value);

/* The current value; 0.0 for a bad index, and for every index before the first init. Any thread. */
QUINDLE_API float tesk_mod_get_param(int32_t index);

/* Always 29. Any thread, any time. */
QUINDLE_API int32_t tesk_mod_get_param_count(void);

/* Writes exactly 44 bytes describing parameter index; bad index or null info: nothing written. */
QUINDLE_API void tesk_mod_get_param_info(int32_t index, tesk_param_info* info);

/*
 * Only in libquindle-seeded.so, the sibling library built from the same code: another take.
 * Sets the noise source's state from a 64-bit seed, so the random events (self noise, static
 * bursts, dropouts, pops, jitter draws, gate chatter) follow another sequence, the same one
 * for the same seed every time. Call it after every successful tesk_mod_init (which restores
 * the fixed sequence) and before the first block; never concurrently with process.
 * Everything else stays as it is: without a call the library is bit-identical to libquindle.so.
 *
 * The mapping, for hosts that reproduce it: seed 0 keeps the fixed seed 0xC001C0DE; any other
 * seed s gives z = splitmix64(s), that is
 *     z = s + 0x9E3779B97F4A7C15
 *     z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
 *     z = (z ^ (z >> 27)) * 0x94D049BB133111EB
 *     z = z ^ (z >> 31)
 * (unsigned 64-bit arithmetic), and the state (uint32_t)(z ^ (z >> 32)), or 0xC001C0DE where
 * that fold is 0 (the generator must never hold 0).
 */
QUINDLE_API void tesk_mod_set_seed(uint64_t seed);

/* The eight entry points as one table, for hosts that look them up at run time. */
typedef struct tesk_mod_api {
    void (*get_info)(tesk_mod_info* info);
    int32_t (*init)(double sample_rate, int32_t max_block);
    void (*shutdown)(void);
    void (*process)(float* frames, int32_t frame_count);
    void (*set_param)(int32_t index, float value);
    float (*get_param)(int32_t index);
    int32_t (*get_param_count)(void);
    void (*get_param_info)(int32_t index, tesk_param_info* info);
} tesk_mod_api;

/*
 * Fills *api through lookup (for example dlsym with the handle of a loaded copy) and returns 1
 * when all eight entry points were found, 0 otherwise.
 */
static inline int tesk_mod_api_bind(tesk_mod_api* api, void* handle,
                                    void* (*lookup)(void* handle, const char* name)) {
    static const char* const names[8] = {"tesk_mod_get_info",        "tesk_mod_init",
                                         "tesk_mod_shutdown",        "tesk_mod_process",
                                         "tesk_mod_set_param",       "tesk_mod_get_param",
                                         "tesk_mod_get_param_count", "tesk_mod_get_param_info"};
    void* found[8];
    int i;
    for (i = 0; i < 8; ++i)
        if ((found[i] = lookup(handle, names[i])) == 0) return 0;
    /* Object to function pointers by their bytes: ISO C has no cast between the two. */
    memcpy(&api->get_info, &found[0], sizeof found[0]);
    memcpy(&api->init, &found[1], sizeof found[1]);
    memcpy(&api->shutdown, &found[2], sizeof found[2]);
    memcpy(&api->process, &found[3], sizeof found[3]);
    memcpy(&api->set_param, &found[4], sizeof found[4]);
    memcpy(&api->get_param, &found[5], sizeof found[5]);
    memcpy(&api->get_param_count, &found[6], sizeof found[6]);
    memcpy(&api->get_param_info, &found[7], sizeof found[7]);
    return 1;
}

#ifdef __cplusplus
}
#endif

/* The records are a binary boundary: pin every size and offset. */
#ifdef __cplusplus
#define QUINDLE_STATIC_ASSERT static_assert
#else
#define QUINDLE_STATIC_ASSERT _Static_assert
#endif
#include <stddef.h>
QUINDLE_STATIC_ASSERT(sizeof(tesk_mod_info) == 148, "tesk_mod_info is 148 bytes");
QUINDLE_STATIC_ASSERT(offsetof(tesk_mod_info, name) == 0, "name at 0");
QUINDLE_STATIC_ASSERT(offsetof(tesk_mod_info, author) == 64, "author at 64");
QUINDLE_STATIC_ASSERT(offsetof(tesk_mod_info, version) == 128, "version at 128");
QUINDLE_STATIC_ASSERT(offsetof(tesk_mod_info, abi_word) == 144, "abi_word at 144");
QUINDLE_STATIC_ASSERT(sizeof(tesk_param_info) == 44, "tesk_param_info is 44 bytes");
QUINDLE_STATIC_ASSERT(offsetof(tesk_param_info, name) == 0, "name at 0");
QUINDLE_STATIC_ASSERT(offsetof(tesk_param_info, min) == 32, "min at 32");
QUINDLE_STATIC_ASSERT(offsetof(tesk_param_info, max) == 36, "max at 36");
QUINDLE_STATIC_ASSERT(offsetof(tesk_param_info, def) == 40, "def at 40");
QUINDLE_STATIC_ASSERT(sizeof(float) == 4, "IEEE single precision floats");

#endif /* QUINDLE_H */
