// Parameter table and the four parameter entry points.
#include "params.h"

#include <cstring>

#include "quindle.h"

// Hosts see QUINDLE_PARAM_COUNT while the table and index checks use ParamCount, so a parameter
// added to one alone stops the build.
static_assert(ParamCount == QUINDLE_PARAM_COUNT);

// A row's position is its parameter index: row 0 is Input Drive, row 27 is Mix. Moving a row
// renumbers parameters for hosts. Fields are name, min, max, default.
const ParamRange kParamRanges[ParamCount] = {
    {"Input Drive", 0.0f, 4.0f, 1.6f},
    {"Clip Hardness", 0.0f, 1.0f, 0.45f},
    {"Honk Frequency", 200.0f, 5000.0f, 1300.0f},
    {"Honk Amount", 0.0f, 1.0f, 0.5f},
    {"Honk Resonance", 0.0f, 1.0f, 0.6f},
    {"High Cutoff", 1000.0f, 16000.0f, 5500.0f},
    {"Low Cutoff", 20.0f, 800.0f, 180.0f},
    {"Self Noise", 0.0f, 1.0f, 0.15f},
    {"Hum Frequency", 45.0f, 65.0f, 60.0f},
    {"Hum Amount", 0.0f, 1.0f, 0.2f},
    {"AGC Amount", 0.0f, 1.0f, 0.45f},
    {"AGC Speed", 0.2f, 10.0f, 2.5f},
    {"Static Density", 0.0f, 40.0f, 2.0f},
    {"Static Intensity", 0.0f, 1.0f, 0.5f},
    {"Static Length", 10.0f, 400.0f, 90.0f},
    {"Connection Amount", 0.0f, 1.0f, 0.04f},
    {"Connection Rate", 0.5f, 20.0f, 3.0f},
    {"Connection Length", 5.0f, 300.0f, 70.0f},
    {"Pop Amount", 0.0f, 1.0f, 0.08f},
    {"Pop Rate", 0.2f, 10.0f, 0.8f},
    {"Pop Boom Freq", 40.0f, 150.0f, 65.0f},
    {"Clock Jitter", 0.0f, 1.0f, 0.25f},
    {"Bitcrush Bits", 1.0f, 16.0f, 9.0f},
    {"Sample Hold", 1.0f, 8.0f, 1.0f},
    {"Gate Threshold", 0.0f, 1.0f, 0.12f},
    {"Gate Chatter", 0.0f, 1.0f, 0.3f},
    {"Mono Collapse", 0.0f, 1.0f, 0.55f},
    {"Mix", 0.0f, 1.0f, 1.0f},
    {"Output Gain", 0.0f, 2.0f, 1.0f},
};

// All zero until params_reset runs, so a read before tesk_mod_init gives 0, not the default.
alignas(16) std::atomic<float> gParams[kParamSlots] = {};

// tesk_mod_init calls this, so values set before it are lost. The padding slots past the last
// parameter stay zero.
void params_reset() {
    for (int32_t i = 0; i < ParamCount; ++i)
        gParams[i].store(kParamRanges[i].def, std::memory_order_relaxed);
}

// Negative indices wrap to huge unsigned values, so one comparison rejects both ends.
static bool valid_index(int32_t index) {
    return static_cast<uint32_t>(index) < static_cast<uint32_t>(ParamCount);
}

float param_accepted(int32_t index, float stored, float value) {
    // A NaN would poison every stage it reaches; the stored value stays instead.
    if (value != value) return stored;
    const ParamRange& r = kParamRanges[index];
    float v = value;
    // Infinities clamp like other values: for High Cutoff, 20000 or +infinity gives 16000, and 500
    // gives 1000. Both tests are strict, so -0.0 against a minimum of 0 keeps its sign.
    if (r.min > v)
        v = r.min;
    else if (r.max < v)
        v = r.max;
    return v;
}

extern "C" {

QUINDLE_API void tesk_mod_set_param(int32_t index, float value) {
    // NaN must stop here: param_accepted would return the 0.0f passed as stored, which for Honk
    // Frequency lies below its minimum of 200.
    if (!valid_index(index) || value != value) return;
    gParams[index].store(param_accepted(index, 0.0f, value), std::memory_order_relaxed);
}

QUINDLE_API float tesk_mod_get_param(int32_t index) {
    // A valid parameter can also hold 0, so this result does not by itself signal a bad index.
    if (!valid_index(index)) return 0.0f;
    return gParams[index].load(std::memory_order_relaxed);
}

QUINDLE_API int32_t tesk_mod_get_param_count(void) {
    return ParamCount;
}

QUINDLE_API void tesk_mod_get_param_info(int32_t index, tesk_param_info* info) {
    // The caller's record is left untouched on a bad index.
    if (!valid_index(index) || info == nullptr) return;
    const ParamRange& r = kParamRanges[index];
    // Names are at most 17 characters; the rest of the field is zero.
    std::memset(info->name, 0, sizeof info->name);
    // strlen leaves out the terminator; the zeros written above end the string.
    std::memcpy(info->name, r.name, std::strlen(r.name));
    info->min = r.min;
    info->max = r.max;
    info->def = r.def;
}

} // extern "C"
