// What the WebAssembly module adds to the eight entry points: the block buffer's allocator for
// a JavaScript host, which can only hand the module memory inside the module's own, and the
// one hook the C library would otherwise import.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#define QUINDLE_WASM_EXPORT extern "C" __attribute__((visibility("default"), used))

// Room for `frames` interleaved stereo frames, zeroed; null for a count below 1 or when the
// memory cannot grow.
QUINDLE_WASM_EXPORT float* quindle_alloc(int32_t frames) {
    if (frames < 1) return nullptr;
    return static_cast<float*>(std::calloc(2 * static_cast<size_t>(frames), sizeof(float)));
}

QUINDLE_WASM_EXPORT void quindle_free(float* block) {
    std::free(block);
}

// The C library's allocator reports every growth of the memory here for its JavaScript glue;
// this module has no glue (a host sees the growth as memory.buffer being replaced), so nothing
// is imported.
extern "C" void emscripten_notify_memory_growth(size_t) {}
