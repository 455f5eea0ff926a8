// A loaded copy of libquindle-seeded.so (or libquindle.so), reached only through its exported
// functions: the eight of every build and, where present, tesk_mod_set_seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/parameters.h"
#include "quindle.h"

namespace quindle {

class Module {
  public:
    // Loads the library at path (RTLD_LOCAL, so every process or copy has its own state).
    // Throws Error when it cannot be loaded or lacks an entry point.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& path() const { return path_; }
    tesk_mod_info info() const;
    const std::vector<ParamInfo>& params() const { return params_; }

    bool init(double sample_rate, int32_t max_block) const {
        return fn_.init(sample_rate, max_block) == 1;
    }
    void process(float* frames, int32_t frame_count) const { fn_.process(frames, frame_count); }
    void set_param(int index, float value) const { fn_.set_param(index, value); }
    float get_param(int index) const { return fn_.get_param(index); }
    void shutdown() const { fn_.shutdown(); }

    // The library exports tesk_mod_set_seed (libquindle-seeded.so does, libquindle.so not).
    bool seedable() const { return set_seed_ != nullptr; }
    // Seeds the noise source after a successful init; 0 is the fixed sequence. Only when
    // seedable().
    void set_seed(uint64_t seed) const { set_seed_(seed); }

  private:
    std::string path_;
    void* handle_ = nullptr;
    tesk_mod_api fn_{};
    std::vector<ParamInfo> params_;
    void (*set_seed_)(uint64_t) = nullptr;
};

// The library a plain `quindle` uses: libquindle-seeded.so, else libquindle.so, looked for in
// <exe dir>/../lib, then the install libdir, then the executable's own folder. Returns the first
// that exists, or the first candidate.
std::string default_module_path();

// Absolute path of the running executable.
std::string self_exe();

} // namespace quindle
