/*
 * quindle-readme-host: the README's loading snippet, compiled with the project (and run by a
 * test on a block of silence) so that it cannot go stale. The lines between the markers are
 * the README's, word for word.
 */
#include <stdio.h>

/* README: from here */
#include <dlfcn.h>
#include "quindle.h"

static int render(float* frames) { /* 512 interleaved stereo frames */
    tesk_mod_api m;
    void* lib = dlopen("libquindle.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL || !tesk_mod_api_bind(&m, lib, dlsym) || m.init(48000.0, 512) != 1) return 0;
    m.set_param(5, 3400.0f); /* "High Cutoff" */
    m.process(frames, 512);  /* rewritten in place */
    m.shutdown();
    dlclose(lib);
    return 1;
}
/* README: to here */

int main(void) {
    static float frames[2 * 512];
    if (!render(frames)) {
        fprintf(stderr, "quindle-readme-host: cannot load libquindle.so.1: %s\n", dlerror());
        return 1;
    }
    printf("rendered 512 frames\n");
    return 0;
}
