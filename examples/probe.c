/*
 * quindle-probe [LIBRARY]: the smallest host. Loads the module the way any host does (dlopen,
 * then the header's table of entry points) and prints its information record and parameter
 * table. LIBRARY defaults to the libquindle.so built beside this program (bin/../lib).
 */
#define _DEFAULT_SOURCE /* readlink */
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "quindle.h"

int main(int argc, char** argv) {
    char path[PATH_MAX];
    tesk_mod_api m;
    tesk_mod_info info;
    void* lib;
    int32_t i;
    if (argc > 1) {
        snprintf(path, sizeof path, "%s", argv[1]);
    } else {
        /* The running program's own folder, not argv[0], which a shell may give without one. */
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        char* slash;
        path[n > 0 ? n : 0] = '\0';
        slash = strrchr(path, '/');
        if (slash == NULL || (size_t)(slash - path) + sizeof "/../lib/libquindle.so" > sizeof path)
            snprintf(path, sizeof path, "libquindle.so");
        else
            strcpy(slash, "/../lib/libquindle.so");
    }
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "quindle-probe: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    if (!tesk_mod_api_bind(&m, lib, dlsym)) {
        fprintf(stderr, "quindle-probe: %s lacks the tesk_mod_ entry points\n", path);
        return 1;
    }
    memset(&info, 0, sizeof info);
    m.get_info(&info);
    printf("%s %s by %s (abi %d), from %s\n\n", info.name, info.version, info.author,
           (int)info.abi_word, path);
    printf("%5s  %-18s %10s %10s %10s\n", "index", "name", "min", "max", "default");
    for (i = 0; i < m.get_param_count(); ++i) {
        tesk_param_info p;
        memset(&p, 0, sizeof p);
        m.get_param_info(i, &p);
        printf("%5d  %-18s %10g %10g %10g\n", (int)i, p.name, p.min, p.max, p.def);
    }
    dlclose(lib);
    return 0;
}
