// Test host: loads a private copy of the built library, as an independent fresh instance.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "quindle.h"

struct Module {
    void* handle = nullptr;
    int fd = -1;
    void (*get_info)(tesk_mod_info*) = nullptr;
    int32_t (*init)(double, int32_t) = nullptr;
    void (*shutdown)() = nullptr;
    void (*process)(float*, int32_t) = nullptr;
    void (*set_param)(int32_t, float) = nullptr;
    float (*get_param)(int32_t) = nullptr;
    int32_t (*get_param_count)() = nullptr;
    void (*get_param_info)(int32_t, tesk_param_info*) = nullptr;

    // glibc hands back an already loaded object for the same file, so each copy is a memfd.
    explicit Module(const char* path = QUINDLE_LIBRARY_PATH) {
        const int src = ::open(path, O_RDONLY | O_CLOEXEC);
        if (src < 0) throw std::runtime_error(std::string("cannot open ") + path);
        struct stat st {};
        ::fstat(src, &st);
        fd = ::memfd_create("quindle-test", MFD_CLOEXEC);
        off_t off = 0;
        while (off < st.st_size)
            if (::sendfile(fd, src, &off, static_cast<size_t>(st.st_size - off)) <= 0) break;
        ::close(src);
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        handle = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(::dlerror());
        bind(get_info, "tesk_mod_get_info");
        bind(init, "tesk_mod_init");
        bind(shutdown, "tesk_mod_shutdown");
        bind(process, "tesk_mod_process");
        bind(set_param, "tesk_mod_set_param");
        bind(get_param, "tesk_mod_get_param");
        bind(get_param_count, "tesk_mod_get_param_count");
        bind(get_param_info, "tesk_mod_get_param_info");
    }
    ~Module() {
        if (handle) {
            shutdown();
            ::dlclose(handle);
        }
        if (fd >= 0) ::close(fd);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

  private:
    template <class F> void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(::dlsym(handle, name));
        if (!f) throw std::runtime_error(std::string("missing ") + name);
    }
};
