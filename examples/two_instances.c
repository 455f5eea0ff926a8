/*
 * quindle-example [--only A|B] [MODULE]: two independent instances of the effect in one
 * process, through the instance loader (quindle_loader.h). Instance A runs a telephone band,
 * instance B a bad connection; they process the same signal block by block in turn. Prints one
 * line per instance: its name and a checksum of its output. With --only, runs that instance
 * alone, so a run per process gives the reference that the shared process must equal.
 * MODULE defaults to the library this example was built against.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_signal.h"
#include "quindle_loader.h"

#ifndef QUINDLE_EXAMPLE_MODULE
#error "QUINDLE_EXAMPLE_MODULE: the path of libquindle.so, given by the build"
#endif

static float input[2 * EXAMPLE_FRAMES];
static float output[2][2 * EXAMPLE_FRAMES];

int main(int argc, char** argv) {
    const char* module = QUINDLE_EXAMPLE_MODULE;
    const char* names = "AB";
    quindle_instance* instance[2] = {NULL, NULL};
    char error[512];
    int count = 2, k, at, arg;
    for (arg = 1; arg < argc; ++arg) {
        if (strcmp(argv[arg], "--only") == 0 && arg + 1 < argc &&
            (strcmp(argv[arg + 1], "A") == 0 || strcmp(argv[arg + 1], "B") == 0)) {
            names = strcmp(argv[++arg], "A") == 0 ? "A" : "B";
            count = 1;
        } else if (argv[arg][0] == '-') {
            fprintf(stderr, "usage: quindle-example [--only A|B] [MODULE]\n");
            return 2;
        } else {
            module = argv[arg];
        }
    }

    for (k = 0; k < count; ++k) {
        const tesk_mod_api* m;
        instance[k] = quindle_instance_load(module, error, sizeof error);
        if (instance[k] == NULL) {
            fprintf(stderr, "quindle-example: %s\n", error);
            return 1;
        }
        m = quindle_instance_api(instance[k]);
        if (m->init(EXAMPLE_RATE, QUINDLE_REFERENCE_MAX_BLOCK) != 1) {
            fprintf(stderr, "quindle-example: %s: init failed\n", module);
            return 1;
        }
        example_settings(m, names[k]); /* after init, which restores the defaults */
    }

    example_signal(input);
    for (k = 0; k < count; ++k) memcpy(output[k], input, sizeof input);
    /* In turn, as a host runs two tracks: neither instance may see the other's state. */
    for (at = 0; at < EXAMPLE_FRAMES; at += EXAMPLE_BLOCK)
        for (k = 0; k < count; ++k)
            quindle_instance_api(instance[k])->process(output[k] + 2 * at, EXAMPLE_BLOCK);

    for (k = 0; k < count; ++k) {
        printf("%c %016llx\n", names[k],
               (unsigned long long)example_checksum(output[k], 2 * EXAMPLE_FRAMES));
        quindle_instance_free(instance[k]); /* calls the module's shutdown */
    }
    return 0;
}
