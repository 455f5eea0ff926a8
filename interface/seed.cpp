// The one entry point libquindle-seeded.so adds: another sequence of random events on request.
#include "../chain/chain.h"
#include "quindle.h"

extern "C" QUINDLE_API void tesk_mod_set_seed(uint64_t seed) {
    gRngState = noise_state_from_seed(seed);
}
