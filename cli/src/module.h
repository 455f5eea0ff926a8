// A loaded copy of libquindle.so, reached only through its eight exported functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quindle.h"

namespace quindle {

struct ParamInfo {
    int index;
    std::string name;
    float min, max, def;
};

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
        return init_(sample_rate, max_block) == 1;
    }
    void process(float* frames, int32_t frame_count) const { process_(frames, frame_count); }
    void set_param(int index, float value) const { set_param_(index, value); }
    float get_param(int index) const { return get_param_(index); }
    void shutdown() const { shutdown_(); }

  private:
    std::string path_;
    void* handle_ = nullptr;
    void (*get_info_)(tesk_mod_info*) = nullptr;
    int32_t (*init_)(double, int32_t) = nullptr;
    void (*shutdown_)() = nullptr;
    void (*process_)(float*, int32_t) = nullptr;
    void (*set_param_)(int32_t, float) = nullptr;
    float (*get_param_)(int32_t) = nullptr;
    int32_t (*get_param_count_)() = nullptr;
    void (*get_param_info_)(int32_t, tesk_param_info*) = nullptr;
    std::vector<ParamInfo> params_;
};

// The library a plain `quindle` uses: <exe dir>/../lib, then the install libdir, then the
// executable's own folder. Returns the first that exists, or the first candidate.
std::string default_module_path();

// Absolute path of the running executable.
std::string self_exe();

} // namespace quindle
