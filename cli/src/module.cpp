#include "module.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "error.h"

namespace fs = std::filesystem;

namespace quindle {

namespace {} // namespace

Module::Module(const std::string& path) : path_(path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw Error(path + ": cannot load the module: no such file");
    // dlopen searches the library path for a bare name; a path with a slash is taken as is.
    const std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw Error(path + ": cannot load the module: " + (why ? why : "unknown error"));
    }
    try {
        if (!tesk_mod_api_bind(&fn_, handle_, dlsym))
            throw Error(path + ": not a Quindle module (the tesk_mod_ entry points are missing)");
        const tesk_mod_info i = info();
        if (i.abi_word != 1)
            throw Error(path + ": unsupported module ABI " + std::to_string(i.abi_word) +
                        " (this quindle speaks ABI 1)");
        const int32_t count = fn_.get_param_count();
        if (count < 1 || count > 1024)
            throw Error(path + ": implausible parameter count " + std::to_string(count));
        for (int32_t k = 0; k < count; ++k) {
            tesk_param_info p{};
            fn_.get_param_info(k, &p);
            params_.push_back(
                {k, std::string(p.name, strnlen(p.name, sizeof p.name)), p.min, p.max, p.def});
        }
    } catch (...) {
        dlclose(handle_);
        throw;
    }
    char resolved[4096];
    if (realpath(path.c_str(), resolved)) path_ = resolved;
}

Module::~Module() {
    fn_.shutdown();
    dlclose(handle_);
}

tesk_mod_info Module::info() const {
    tesk_mod_info i{};
    fn_.get_info(&i);
    // The fields are zero-terminated by contract; make sure of it before anyone prints them.
    i.name[sizeof i.name - 1] = i.author[sizeof i.author - 1] = i.version[sizeof i.version - 1] =
        '\0';
    return i;
}

std::string self_exe() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error("cannot find the running executable: " + ec.message());
    return p.string();
}

std::string default_module_path() {
    const fs::path dir = fs::path(self_exe()).parent_path();
    const fs::path candidates[] = {
        dir / ".." / "lib" / "libquindle.so",
#ifdef QUINDLE_INSTALL_LIBDIR
        dir / ".." / QUINDLE_INSTALL_LIBDIR / "libquindle.so",
#endif
        dir / "libquindle.so",
    };
    std::error_code ec;
    for (const fs::path& c : candidates)
        if (fs::is_regular_file(c, ec)) return fs::weakly_canonical(c, ec).string();
    return candidates[0].lexically_normal().string();
}

} // namespace quindle
