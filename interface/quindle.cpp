// Module entry points and lifecycle: the information record, tesk_mod_init and
// tesk_mod_shutdown, and every static of the module with its value at load.
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "../chain/chain.h"
#include "quindle.h"

double gSampleRate = 48000.0;
int32_t gMaxBlock = 0;
float* gJitterBuf = nullptr;
int32_t gJitterCap = 0;

uint32_t gRngState = 0xC001C0DEu;
float gHonkY1L = 0.0f, gHonkY2L = 0.0f, gHonkY1R = 0.0f, gHonkY2R = 0.0f;
float gLpStateL = 0.0f, gLpStateR = 0.0f, gHpStateL = 0.0f, gHpStateR = 0.0f;
float gHpPrevInL = 0.0f, gHpPrevInR = 0.0f;
float gHumPhase = 0.0f;
float gAgcEnv = 0.0f;
bool gStaticActive = false;
int32_t gStaticFramesLeft = 0, gStaticCheckCounter = 0;
float gStaticBpStateL = 0.0f;
bool gConnActive = false;
int32_t gConnFramesLeft = 0, gConnCheckCounter = 0;
float gConnEnv = 1.0f;
bool gPopArmed = false;
int32_t gPopCheckCounter = 0;
float gPopY1L = 0.0f, gPopY2L = 0.0f, gPopY1R = 0.0f, gPopY2R = 0.0f;
int32_t gJitterWrite = 0;
float gJitterCurrentDelay = 1.0f;
int32_t gJitterHoldCounter = 0;
float gHoldL = 0.0f, gHoldR = 0.0f;
int32_t gHoldCounter = 0;
float gGateEnv = 0.0f;
float gGateGain = 1.0f;

// Delay-line capacity in frames: 0.12 s plus one block plus 32, or 0 when it does not fit a
// signed 32-bit count (rates beyond about 1.79e10 Hz, or blocks near 2^31).
static int32_t jitter_capacity(double sampleRate, int32_t maxBlock) {
    const double c = std::ceil(0.12 * sampleRate);
    if (!(c <= static_cast<double>(INT32_MAX))) return 0;
    const int64_t cap = static_cast<int64_t>(c) + maxBlock + 32;
    return cap <= INT32_MAX ? static_cast<int32_t>(cap) : 0;
}

static void reset_stage_state() {
    gHonkY1L = gHonkY2L = gHonkY1R = gHonkY2R = 0.0f;
    gLpStateL = gLpStateR = gHpStateL = gHpStateR = gHpPrevInL = gHpPrevInR = 0.0f;
    gHumPhase = 0.0f;
    gAgcEnv = 0.0f;
    gStaticActive = false;
    gStaticFramesLeft = gStaticCheckCounter = 0;
    gStaticBpStateL = 0.0f;
    gConnActive = false;
    gConnFramesLeft = gConnCheckCounter = 0;
    gConnEnv = 1.0f;
    gPopArmed = false;
    gPopCheckCounter = 0;
    gPopY1L = gPopY2L = gPopY1R = gPopY2R = 0.0f;
}

// The state that belongs with a fresh delay line; set only once the line exists.
static void reset_line_state() {
    gJitterCurrentDelay = 1.0f;
    gJitterWrite = 0;
    gJitterHoldCounter = 0;
    gHoldL = gHoldR = 0.0f;
    gHoldCounter = 0;
    gGateEnv = 0.0f;
    gGateGain = 1.0f;
    gRngState = kNoiseSeed;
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
    reset_stage_state();
    gJitterCap = jitter_capacity(gSampleRate, gMaxBlock);

    delete[] gJitterBuf;
    gJitterBuf = nullptr;
    if (gJitterCap == 0) return 0; // cannot be sized: refused like a failed allocation
    const size_t floats = 2 * static_cast<size_t>(gJitterCap);
    gJitterBuf = new (std::nothrow) float[floats];
    if (gJitterBuf == nullptr) return 0;
    std::memset(gJitterBuf, 0, floats * sizeof(float));

    reset_line_state();
    return 1;
}

QUINDLE_API void tesk_mod_shutdown(void) {
    delete[] gJitterBuf;
    gJitterBuf = nullptr;
}

} // extern "C"
