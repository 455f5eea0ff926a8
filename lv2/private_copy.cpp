#include "private_copy.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

namespace quindle {
namespace {

// Images handed out and not yet released; guarded so that load and release never interleave.
std::mutex gLiveMutex;
std::set<void*> gLive;

// GNU strerror_r: thread-safe, and it needs no descriptor or allocation of its own.
std::string errno_text() {
    char buf[128];
    return ::strerror_r(errno, buf, sizeof buf);
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The bytes of `path` in a new anonymous memory file; -1 and a reason on failure.
int copy_to_memfd(const std::string& path, std::string& error) {
    const int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        error = "cannot open " + path + ": " + errno_text();
        return -1;
    }
    const int mem = ::memfd_create("libquindle-copy", MFD_CLOEXEC);
    if (mem < 0) {
        error = "cannot create a memory file for a copy of " + path + ": " + errno_text();
        ::close(src);
        return -1;
    }
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0 || !write_all(mem, buf, static_cast<size_t>(n))) {
            error = "cannot copy " + path + ": " + errno_text();
            ::close(src);
            ::close(mem);
            return -1;
        }
    }
    ::close(src);
    return mem;
}

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The loader matches objects by name before it opens anything, so a resident image loaded
// earlier under the same descriptor number (a number since reused) would be returned instead
// of the new file. Moves the file to a number that no loaded image carries; false if none.
bool pick_unused_name(int& fd) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        void* resident = ::dlopen(fd_path(fd).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (resident == nullptr) return true;
        ::dlclose(resident);
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
        if (moved < 0) return false;
        ::close(fd);
        fd = moved;
    }
    return false;
}

} // namespace

std::unique_ptr<PrivateCopy> PrivateCopy::load(const std::string& path, std::string& error) {
    int fd = copy_to_memfd(path, error);
    if (fd < 0) return nullptr;

    std::lock_guard lock(gLiveMutex);
    if (!pick_unused_name(fd)) {
        error = "cannot load a private copy of " + path + ": no free descriptor name";
        ::close(fd);
        return nullptr;
    }
    void* handle = ::dlopen(fd_path(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = "cannot load a private copy of " + path + ": " + (why ? why : "unknown error");
        ::close(fd);
        return nullptr;
    }
    auto fail = [&](const std::string& why) {
        ::dlclose(handle);
        ::close(fd);
        error = "cannot load a private copy of " + path + ": " + why;
        return nullptr;
    };
    if (gLive.count(handle) != 0) return fail("the loader returned an image already in use");

    ModuleFunctions f{};
    if (!tesk_mod_api_bind(&f, handle, ::dlsym))
        return fail("it does not export tesk_mod_ entry points (all eight are needed)");

    // The destructor takes the lock, so nothing below may destroy a PrivateCopy.
    std::unique_ptr<PrivateCopy> copy(new (std::nothrow) PrivateCopy(handle, fd, f));
    if (copy == nullptr) return fail("out of memory");
    try {
        gLive.insert(handle);
    } catch (const std::bad_alloc&) {
        copy->handle_ = nullptr; // released by fail() below, not by the destructor
        copy.reset();
        return fail("out of memory");
    }
    return copy;
}

PrivateCopy::~PrivateCopy() {
    if (handle_ == nullptr) return;
    std::lock_guard lock(gLiveMutex);
    gLive.erase(handle_);
    ::dlclose(handle_);
    ::close(fd_);
}

} // namespace quindle
