// The engine at each width, one translation unit each (engine_4.cpp, engine_8.cpp,
// engine_16.cpp); batch.cpp picks one by what the processor runs.
#pragma once

#include <cstdint>

#include "quindle_batch.h"

#define QUINDLE_BATCH_WIDTH(W)                                                                     \
    void* batch_create_##W(double sample_rate);                                                    \
    void batch_run_##W(void* engine, const quindle_batch_clip* clips, int64_t count);              \
    void batch_destroy_##W(void* engine);
QUINDLE_BATCH_WIDTH(4)
#if defined(QUINDLE_BATCH_X86)
QUINDLE_BATCH_WIDTH(8)
QUINDLE_BATCH_WIDTH(16)
#endif
#undef QUINDLE_BATCH_WIDTH
