/*
 * quindle_loader.h: independent instances of the Quindle module for C and C++ hosts.
 *
 * One loaded copy of libquindle.so is one instance of the effect: all its state lives in the
 * library's statics. quindle_instance_load gives every caller a private copy of the file it
 * names (libquindle.so, libquindle-seeded.so, any path), with the copy's own entry points.
 * Instances never share state, so they may run on different threads at once.
 *
 * How: the library's bytes are copied into an anonymous memory file (memfd) and loaded from
 * /proc/self/fd/N, which the dynamic loader treats as a new object. The library is linked
 * with -Bsymbolic, so a copy's code always binds to its own statics. The descriptor stays
 * open while the instance lives, and a number whose name still belongs to a resident image
 * (one that dlclose left loaded) is never used for a new one.
 *
 * Cost per instance: one open descriptor and five memory maps; in memory the library's bytes
 * (the 26 KB file), its data pages and the dynamic loader's bookkeeping, about 36 KB in all,
 * and about 81 KB once initialised at 48 kHz, most of it the delay line, which grows with the
 * sample rate (measured with quindle-loader-cost over 200 instances). Loading takes a few
 * hundred microseconds: do it outside the audio thread.
 *
 * Limit: the process's descriptor limit (RLIMIT_NOFILE) and the kernel's map count
 * (vm.max_map_count, five maps per instance) bound the number of instances. At the limit
 * quindle_instance_load returns null with the reason; instances already made are unaffected.
 *
 * Needs Linux (memfd_create, /proc mounted) and glibc's dynamic loader.
 */
#ifndef QUINDLE_LOADER_H
#define QUINDLE_LOADER_H

#include <stddef.h>
#include <stdint.h>

#include "quindle.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quindle_instance quindle_instance;

/* tesk_mod_set_seed of libquindle-seeded.so. */
typedef void (*quindle_set_seed_fn)(uint64_t seed);

/*
 * Loads a private copy of the module at path and returns it, or null with a one-line reason
 * (naming path) in error when error_size > 0. Refuses files that are not the module: all
 * eight entry points must be there and the ABI word must be 1. Any thread; not real-time
 * safe (file I/O and dlopen).
 */
quindle_instance* quindle_instance_load(const char* path, char* error, size_t error_size);

/* The instance's eight entry points; valid until quindle_instance_free. */
const tesk_mod_api* quindle_instance_api(const quindle_instance* instance);

/* The instance's tesk_mod_set_seed, or null when the library has none (libquindle.so). */
quindle_set_seed_fn quindle_instance_set_seed(const quindle_instance* instance);

/* The copy's dlopen handle, for dlsym of further symbols; owned by the instance (never dlclose). */
void* quindle_instance_handle(const quindle_instance* instance);

/*
 * Calls the module's shutdown (safe whether or not it was initialised), unloads the copy and
 * frees the instance. Null is ignored. Never concurrently with a call into the instance.
 */
void quindle_instance_free(quindle_instance* instance);

#ifdef __cplusplus
}
#endif

#endif /* QUINDLE_LOADER_H */
