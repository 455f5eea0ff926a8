// Private copies of libquindle.so. The module keeps all its state in the statics of one loaded
// image, so every plugin instance needs an image of its own: the file is copied into an anonymous
// memory file and loaded from /proc/self/fd/N, which the dynamic loader treats as a new object
// (a plain dlopen of the same path would return the image that is already loaded).
#pragma once

#include <memory>
#include <string>

#include "quindle.h"

namespace quindle {

// The eight entry points of one loaded image.
using ModuleFunctions = tesk_mod_api;

class PrivateCopy {
  public:
    // Loads a private image of the library at `path`. Returns null and a one-line reason in
    // `error` when no further image can be loaded; never an image another copy already uses.
    // Not real-time safe (file I/O, dlopen, a lock).
    static std::unique_ptr<PrivateCopy> load(const std::string& path, std::string& error);

    // Unloads the image. Call the module's shutdown first if it was initialised.
    ~PrivateCopy();

    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    const ModuleFunctions& functions() const { return functions_; }

  private:
    PrivateCopy(void* handle, int fd, const ModuleFunctions& functions)
        : handle_(handle), fd_(fd), functions_(functions) {}

    void* handle_;
    int fd_; // kept open while loaded: a reused descriptor number would name this image
    ModuleFunctions functions_;
};

// Releases a copy (the same as destroying it); for callers that hold it in a unique_ptr.
inline void release(std::unique_ptr<PrivateCopy>& copy) {
    copy.reset();
}

} // namespace quindle
