// libquindle-batch.so, the multi-clip engine, loaded at run time as the module is: a batch
// worker runs the short files of its share through it together.
#pragma once

#include <cstdint>
#include <string>

#include "module.h"
#include "quindle_batch.h"

namespace quindle {

class BatchEngine {
  public:
    // Loads the library at `path`. Throws Error when it cannot be loaded or lacks an entry point.
    explicit BatchEngine(const std::string& path);
    ~BatchEngine();
    BatchEngine(const BatchEngine&) = delete;
    BatchEngine& operator=(const BatchEngine&) = delete;

    // Renders the clips through an engine at `rate` with `lanes` (4, 8, 16), else the widest this
    // processor runs. Returns the lanes, or 0 when there was no engine for it (nothing was
    // rendered then).
    int32_t run(double rate, int32_t lanes, const quindle_batch_clip* clips, int64_t count) const;

  private:
    void* handle_ = nullptr;
    quindle_batch* (*create_)(double, int32_t) = nullptr;
    int32_t (*lanes_)(const quindle_batch*) = nullptr;
    int32_t (*run_)(quindle_batch*, const quindle_batch_clip*, int64_t) = nullptr;
    void (*destroy_)(quindle_batch*) = nullptr;
};

// The engine a batch uses beside `module`, or "" for none. $QUINDLE_BATCH_LIBRARY names one, or
// "none" for none (every file then goes through a worker of its own). Otherwise the engine
// renders as libquindle-seeded.so does, so it stands in only for the default module (not for
// one given with --module), and it is taken from beside that module, of the same build.
std::string batch_engine_path(const Module& module);

} // namespace quindle
