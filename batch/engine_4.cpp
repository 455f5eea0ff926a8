// The engine at 4 lanes: SSE2 (every x86-64 processor; elsewhere the compiler's own vectors), built
// with no target flag and run only where the processor has it (batch.cpp). The chain's headers go
// inside an unnamed namespace, so this width's copies of their inline functions are its own; the
// library headers they use come first, outside it.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "../interface/params.h"
#include "quindle_batch.h"
#include "widths.h"

namespace {
#include "engine.h"
} // namespace

void* batch_create_4(double sample_rate) {
    return engine_create<4>(sample_rate);
}
void batch_run_4(void* engine, const quindle_batch_clip* clips, int64_t count) {
    engine_run(*static_cast<Engine<4>*>(engine), clips, count);
}
void batch_destroy_4(void* engine) {
    engine_destroy(static_cast<Engine<4>*>(engine));
}
