// quindle-loader-cost [COUNT] LIBRARY: what one instance costs. Loads COUNT instances (default
// 200), then initialises them all at 48 kHz, and prints per instance the descriptors, memory
// maps and memory taken at each step. Memory is the process's anonymous pages plus the memory
// files, which hold exactly the library's bytes whether mapped or not.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quindle_loader.h"

namespace {

struct Usage {
    long anonKb = 0, maps = 0, fds = 0;
};

Usage usage() {
    Usage u;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) u.anonKb = std::atol(line.c_str() + 8);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) ++u.maps;
    for (int fd = 0; fd < 65536; ++fd) {
        struct stat st {};
        u.fds += fstat(fd, &st) == 0;
    }
    return u;
}

void print(const char* step, const Usage& a, const Usage& b, double count, double fileKb) {
    std::printf("%-34s %8.1f KB  %5.2f maps  %5.2f descriptors\n", step,
                static_cast<double>(b.anonKb - a.anonKb) / count + fileKb,
                static_cast<double>(b.maps - a.maps) / count,
                static_cast<double>(b.fds - a.fds) / count);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: quindle-loader-cost [COUNT] LIBRARY\n");
        return 2;
    }
    const int count = argc == 3 ? std::atoi(argv[1]) : 200;
    const char* path = argv[argc - 1];
    struct stat st {};
    if (count < 1 || stat(path, &st) != 0) {
        std::fprintf(stderr, "quindle-loader-cost: bad count or no such library %s\n", path);
        return 2;
    }
    const double fileKb = static_cast<double>(st.st_size) / 1024.0;

    // One instance first, so the loader's own first-use allocations are not counted.
    char error[512];
    quindle_instance* first = quindle_instance_load(path, error, sizeof error);
    if (first == nullptr) {
        std::fprintf(stderr, "quindle-loader-cost: %s\n", error);
        return 1;
    }
    std::vector<quindle_instance*> made;
    const Usage before = usage();
    for (int k = 0; k < count; ++k) {
        quindle_instance* i = quindle_instance_load(path, error, sizeof error);
        if (i == nullptr) {
            std::fprintf(stderr, "quindle-loader-cost: instance %d: %s\n", k + 1, error);
            return 1;
        }
        made.push_back(i);
    }
    const Usage loaded = usage();
    for (quindle_instance* i : made)
        if (quindle_instance_api(i)->init(48000.0, QUINDLE_REFERENCE_MAX_BLOCK) != 1) return 1;
    const Usage ready = usage();

    std::printf("%s (%.1f KB), per instance over %d instances:\n", path, fileKb, count);
    print("loaded", before, loaded, count, fileKb);
    print("loaded and initialised at 48 kHz", before, ready, count, fileKb);
    for (quindle_instance* i : made) quindle_instance_free(i);
    quindle_instance_free(first);
    return 0;
}
