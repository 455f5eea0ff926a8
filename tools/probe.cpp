// quindle-probe [LIBRARY]: the smallest host. Loads the module the way any host does and prints
// its information record and parameter table.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "quindle.h"

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "libquindle.so";
    if (argc <= 1) {
        // Default: the library built beside this executable (bin/../lib).
        std::string self = argv[0];
        const auto slash = self.rfind('/');
        if (slash != std::string::npos) path = self.substr(0, slash) + "/../lib/libquindle.so";
    }
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "quindle-probe: cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    tesk_mod_api m{};
    if (!tesk_mod_api_bind(&m, lib, dlsym)) {
        std::fprintf(stderr, "quindle-probe: %s lacks the tesk_mod_ entry points\n", path.c_str());
        return 1;
    }
    tesk_mod_info info{};
    m.get_info(&info);
    std::printf("%s %s by %s (abi %d), from %s\n\n", info.name, info.version, info.author,
                info.abi_word, path.c_str());
    std::printf("%5s  %-18s %10s %10s %10s\n", "index", "name", "min", "max", "default");
    for (int32_t i = 0; i < m.get_param_count(); ++i) {
        tesk_param_info p{};
        m.get_param_info(i, &p);
        std::printf("%5d  %-18s %10g %10g %10g\n", i, p.name, p.min, p.max, p.def);
    }
    dlclose(lib);
    return 0;
}
