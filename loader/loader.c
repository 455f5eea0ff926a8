/* Private copies of the module: see quindle_loader.h for the why and the limits. */
#define _GNU_SOURCE
#include "quindle_loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

struct quindle_instance {
    void* handle;
    int fd; /* kept open: while it is, no other file can take this image's name */
    tesk_mod_api api;
    quindle_set_seed_fn set_seed;
};

static void say(char* error, size_t size, const char* format, ...) {
    va_list args;
    if (error == NULL || size == 0) return;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

/* GNU strerror_r: thread-safe, no allocation. */
static const char* errno_text(int err, char* buf, size_t size) {
    return strerror_r(err, buf, size);
}

static int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        data += n;
        size -= (size_t)n;
    }
    return 1;
}

/* The bytes of path in a new anonymous memory file; -1 and a reason on failure. */
static int copy_to_memfd(const char* path, char* error, size_t size) {
    char buf[16384], why[128];
    int src, mem, err;
    mem = memfd_create("quindle-instance", MFD_CLOEXEC);
    if (mem < 0) {
        say(error, size, "cannot create a memory file for a copy of %s: %s", path,
            errno_text(errno, why, sizeof why));
        return -1;
    }
    src = open(path, O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        err = errno;
        say(error, size, "cannot open %s: %s", path, errno_text(err, why, sizeof why));
        close(mem);
        return -1;
    }
    for (;;) {
        const ssize_t n = read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0 || !write_all(mem, buf, (size_t)n)) {
            err = errno;
            say(error, size, "cannot copy %s: %s", path, errno_text(err, why, sizeof why));
            close(src);
            close(mem);
            return -1;
        }
    }
    close(src);
    return mem;
}

static void fd_name(int fd, char* name, size_t size) {
    snprintf(name, size, "/proc/self/fd/%d", fd);
}

/*
 * glibc matches a new dlopen by name before it opens anything, so an image that dlclose left
 * resident under /proc/self/fd/N (another handle holds it, or it became undeletable) would be
 * handed back for a new file on a reused descriptor N. Moves the file to a number no resident
 * image is named after. Returns 0, or the errno of the failed move (-1: none free nearby).
 */
static int take_unused_name(int* fd) {
    int attempt;
    for (attempt = 0; attempt < 64; ++attempt) {
        char name[40];
        void* resident;
        int moved;
        fd_name(*fd, name, sizeof name);
        /* Without the name match, NOLOAD compares the open file with the loaded objects; a
         * new memory file matches none, so null means the name is free. */
        resident = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
        if (resident == NULL) return 0;
        dlclose(resident);
        moved = fcntl(*fd, F_DUPFD_CLOEXEC, *fd + 1);
        if (moved < 0) return errno;
        close(*fd);
        *fd = moved;
    }
    return -1;
}

quindle_instance* quindle_instance_load(const char* path, char* error, size_t error_size) {
    char name[40], why[128];
    quindle_instance* self;
    tesk_mod_info info;
    void* handle;
    void* seed;
    int fd, err;

    if (path == NULL || *path == '\0') {
        say(error, error_size, "no module path given");
        return NULL;
    }
    fd = copy_to_memfd(path, error, error_size);
    if (fd < 0) return NULL;
    err = take_unused_name(&fd);
    if (err != 0) {
        say(error, error_size, "cannot load a private copy of %s: no free descriptor name%s%s",
            path, err > 0 ? ": " : "", err > 0 ? errno_text(err, why, sizeof why) : "");
        close(fd);
        return NULL;
    }
    fd_name(fd, name, sizeof name);
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        const char* reason = dlerror();
        say(error, error_size, "cannot load a private copy of %s: %s", path,
            reason != NULL ? reason : "unknown error");
        close(fd);
        return NULL;
    }
    self = (quindle_instance*)calloc(1, sizeof *self);
    if (self == NULL) {
        say(error, error_size, "cannot load a private copy of %s: out of memory", path);
        goto fail;
    }
    if (!tesk_mod_api_bind(&self->api, handle, dlsym)) {
        say(error, error_size, "%s is not the Quindle module: it lacks tesk_mod_ entry points",
            path);
        goto fail;
    }
    memset(&info, 0, sizeof info);
    self->api.get_info(&info);
    if (info.abi_word != 1) {
        say(error, error_size, "%s speaks module ABI %d, this loader ABI 1", path,
            (int)info.abi_word);
        goto fail;
    }
    seed = dlsym(handle, "tesk_mod_set_seed");
    if (seed != NULL) memcpy(&self->set_seed, &seed, sizeof seed);
    self->handle = handle;
    self->fd = fd;
    return self;

fail:
    free(self);
    dlclose(handle);
    close(fd);
    return NULL;
}

const tesk_mod_api* quindle_instance_api(const quindle_instance* instance) {
    return &instance->api;
}

quindle_set_seed_fn quindle_instance_set_seed(const quindle_instance* instance) {
    return instance->set_seed;
}

void* quindle_instance_handle(const quindle_instance* instance) {
    return instance->handle;
}

void quindle_instance_free(quindle_instance* instance) {
    if (instance == NULL) return;
    instance->api.shutdown();
    dlclose(instance->handle);
    close(instance->fd);
    free(instance);
}
