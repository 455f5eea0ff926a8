#include "module.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "error.h"

namespace fs = std::filesystem;

namespace quindle {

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
        params_ = read_param_table(fn_);
        // Object to function pointer by its bytes, as the header's binder does.
        if (void* sym = dlsym(handle_, "tesk_mod_set_seed"))
            std::memcpy(&set_seed_, &sym, sizeof sym);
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
    std::vector<fs::path> dirs = {dir / ".." / "lib"};
#ifdef QUINDLE_INSTALL_LIBDIR
    dirs.push_back(dir / ".." / QUINDLE_INSTALL_LIBDIR);
#endif
    dirs.push_back(dir);
    std::error_code ec;
    // The development link first, then the soname, which is all a system without the -dev
    // package has (Debian's libquindle1).
    for (const char* name : {"libquindle-seeded.so", "libquindle-seeded.so." QUINDLE_SOVERSION,
                             "libquindle.so", "libquindle.so." QUINDLE_SOVERSION})
        for (const fs::path& d : dirs)
            if (fs::is_regular_file(d / name, ec))
                return fs::weakly_canonical(d / name, ec).string();
    return (dirs[0] / "libquindle-seeded.so").lexically_normal().string();
}

} // namespace quindle
