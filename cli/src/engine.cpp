/*
 * Finds the multi-clip engine library, loads it and renders clips through it. A non-empty path
 * from batch_engine_path suits the constructor, which resolves every entry point before run can
 * use them. Each run creates and destroys its own engine, so only the library stays loaded between
 * calls.
 */
#include "engine.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "error.h"

namespace fs = std::filesystem;

namespace quindle {

namespace {

template <typename F> void bind(void* handle, const char* name, F*& fn, const std::string& path) {
    void* sym = dlsym(handle, name);
    if (!sym) throw Error(path + ": not the multi-clip engine (" + name + " is missing)");
    // Object to function pointer by its bytes, as the module's binder does.
    std::memcpy(&fn, &sym, sizeof sym);
}

} // namespace

BatchEngine::BatchEngine(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw Error(path + ": cannot load the engine: " + (why ? why : "unknown error"));
    }
    try {
        bind(handle_, "quindle_batch_create", create_, path);
        bind(handle_, "quindle_batch_lanes", lanes_, path);
        bind(handle_, "quindle_batch_run", run_, path);
        bind(handle_, "quindle_batch_destroy", destroy_, path);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        dlclose(handle_);
        throw;
    }
}

BatchEngine::~BatchEngine() {
    dlclose(handle_);
}

int32_t BatchEngine::run(double rate, int32_t lanes, const quindle_batch_clip* clips,
                         int64_t count) const {
    quindle_batch* e = create_(rate, lanes);
    // If 16 lanes are refused, 0 is tried next; a request for 0 is not repeated.
    if (!e && lanes != 0) e = create_(rate, 0);
    if (!e) return 0;
    // The lanes are read before destroy_ ends the engine; a run_ that returns 0 also gives 0.
    const int32_t ran = run_(e, clips, count) ? lanes_(e) : 0;
    destroy_(e);
    return ran;
}

std::string batch_engine_path(const Module& module) {
    std::error_code ec;
    // Compares the files themselves, so a symlink to the default module matches; a failed
    // comparison means no engine.
    if (!fs::equivalent(default_module_path(), module.path(), ec) || ec) return "";
    if (const char* given = std::getenv("QUINDLE_BATCH_LIBRARY"); given && *given)
        return std::strcmp(given, "none") == 0 ? "" : given;
    const fs::path folder = fs::path(module.path()).parent_path();
    for (const char* name : {"libquindle-batch.so", "libquindle-batch.so." QUINDLE_SOVERSION})
        if (fs::is_regular_file(folder / name, ec)) return (folder / name).string();
    return "";
}

} // namespace quindle
