/*
 * quindle-example-linked: the simplest host, linked against libquindle.so (one process, one
 * instance). Prints the module's information record, the header's version, and instance A's
 * checksum, which must equal quindle-example's line A.
 */
#include <stdio.h>

#include "example_signal.h"

static float frames[2 * EXAMPLE_FRAMES];

int main(void) {
    tesk_mod_api m;
    tesk_mod_info info;
    m.get_info = tesk_mod_get_info;
    m.init = tesk_mod_init;
    m.shutdown = tesk_mod_shutdown;
    m.process = tesk_mod_process;
    m.set_param = tesk_mod_set_param;
    m.get_param = tesk_mod_get_param;
    m.get_param_count = tesk_mod_get_param_count;
    m.get_param_info = tesk_mod_get_param_info;

    m.get_info(&info);
    printf("# %s %s by %s (abi %d), header %d.%d.%d\n", info.name, info.version, info.author,
           (int)info.abi_word, QUINDLE_VERSION_MAJOR, QUINDLE_VERSION_MINOR, QUINDLE_VERSION_PATCH);
    if (m.init(EXAMPLE_RATE, QUINDLE_REFERENCE_MAX_BLOCK) != 1) {
        fprintf(stderr, "quindle-example-linked: init failed\n");
        return 1;
    }
    example_settings(&m, 'A');
    example_signal(frames);
    m.process(frames, EXAMPLE_FRAMES); /* one call: the output never depends on the cuts */
    printf("A %016llx\n", (unsigned long long)example_checksum(frames, 2 * EXAMPLE_FRAMES));
    m.shutdown();
    return 0;
}
