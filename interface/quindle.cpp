// Module entry points and lifecycle: the information record, tesk_mod_init and
// tesk_mod_shutdown, and the module-wide values; each stage keeps its own running statics.
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdlib>

#include "../chain/chain.h"
#include "params.h"
#include "quindle.h"

double gSampleRate = 48000.0;
int32_t gMaxBlock = 0;
float* gJitterBuf = nullptr;
int32_t gJitterCap = 0;

// Delay-line capacity in frames: 0.12 s plus one block plus 32, or 0 when it does not fit a
// signed 32-bit count (rates beyond about 1.79e10 Hz, or blocks near 2^31).
static int32_t jitter_capacity(double sampleRate, int32_t maxBlock) {
    const double c = std::ceil(0.12 * sampleRate);
    if (!(c <= static_cast<double>(INT32_MAX))) return 0;
    const int64_t cap = static_cast<int64_t>(c) + maxBlock + 32;
    return cap <= INT32_MAX ? static_cast<int32_t>(cap) : 0;
}

static void line_free() {
    std::free(gJitterBuf);
    gJitterBuf = nullptr;
}

static void copy_field(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::strlen(text));
}

extern "C" {

QUINDLE_API void tesk_mod_get_info(tesk_mod_info* info) {
    copy_field(info->name, sizeof info->name, "Quindle");
    copy_field(info->author, sizeof info->author, "Tavrin");
    copy_field(info->version, sizeof info->version, "1.0");
    info->abi_word = 1;
}

QUINDLE_API int32_t tesk_mod_init(double sample_rate, int32_t max_block) {
    gSampleRate = sample_rate > 1000.0 ? sample_rate : 48000.0; // NaN fails the test too
    gMaxBlock = max_block <= 0 ? 512 : max_block;
    params_reset();
    chain_reset_first();
    gJitterCap = jitter_capacity(gSampleRate, gMaxBlock);

    line_free();
    if (gJitterCap == 0) return 0; // cannot be sized: refused like a failed allocation
    // Zeroed by calloc, which takes a line of any real size straight from the kernel as zero
    // pages without writing it: an absurd but accepted rate costs address space, and memory
    // only as far as the line is written.
    gJitterBuf =
        static_cast<float*>(std::calloc(2 * static_cast<size_t>(gJitterCap), sizeof(float)));
    if (gJitterBuf == nullptr) return 0;

    chain_reset_with_line();
    return 1;
}

QUINDLE_API void tesk_mod_shutdown(void) {
    line_free();
}

} // extern "C"
