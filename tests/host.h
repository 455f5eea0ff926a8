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

struct Module : tesk_mod_api {
    void* handle = nullptr;
    int fd = -1;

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
        if (!tesk_mod_api_bind(this, handle, ::dlsym))
            throw std::runtime_error("missing tesk_mod_ entry points");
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
};
