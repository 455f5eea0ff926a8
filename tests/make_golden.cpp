// quindle-make-golden > tests/golden.txt: one checksum line per fixed run.
#include <cstdio>

#include "golden_cases.h"
#include "quindle.h"

int main() {
    for (const GoldenCase& c : kGoldenCases) {
        const uint64_t h = golden_run(c, tesk_mod_init, tesk_mod_set_param, tesk_mod_process);
        std::printf("%s %s\n", c.name, golden_hex(h).c_str());
    }
    tesk_mod_shutdown();
    return 0;
}
