#include "outfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "error.h"

namespace fs = std::filesystem;

namespace quindle {

namespace {

// The one pending temporary file of this process, for the signal handler.
char g_pending[4096];
volatile sig_atomic_t g_has_pending = 0;
mode_t g_umask = 022;

void on_signal(int sig) {
    if (g_has_pending) unlink(g_pending);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string errno_text(int err) {
    return std::strerror(err);
}

} // namespace

void install_cleanup_handlers() {
    g_umask = umask(0);
    umask(g_umask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
}

OutputTarget check_output(const std::string& in, const std::string& out, bool force) {
    struct stat in_st {};
    if (stat(in.c_str(), &in_st) != 0) throw Error(in + ": " + errno_text(errno));
    if (S_ISDIR(in_st.st_mode)) throw Error(in + ": is a directory, not an audio file");

    OutputTarget target{out, static_cast<mode_t>(0666 & ~g_umask)};
    struct stat link_st {};
    if (lstat(out.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
        // Replace what the link points to and keep the link, as writing through it would.
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(out, ec);
        if (!ec) target.path = resolved.string();
    }
    struct stat out_st {};
    if (stat(target.path.c_str(), &out_st) == 0) {
        if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino)
            throw Error(out + ": is the input file " + in + " itself; refusing to overwrite it");
        if (S_ISDIR(out_st.st_mode)) throw Error(out + ": is a directory");
        if (!force) throw Error(out + ": already exists (use -f to overwrite it)");
        target.mode = out_st.st_mode & 07777;
    }
    return target;
}

TempFile::TempFile(const OutputTarget& target) : target_(target.path) {
    const fs::path t(target.path);
    fs::path dir = t.parent_path();
    if (dir.empty()) dir = ".";
    // A hidden name beside the target, so that rename() never crosses a file system.
    std::string name = ".";
    name += t.filename().string();
    name += ".quindle-XXXXXX";
    std::string tmpl = (dir / name).string();
    if (tmpl.size() >= sizeof g_pending) throw Error(target.path + ": path too long");
    // No stop signal between the file's creation and its registration for removal.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
    const int err = errno;
    if (fd_ >= 0) {
        path_ = tmpl;
        std::memcpy(g_pending, path_.c_str(), path_.size() + 1);
        g_has_pending = 1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd_ < 0)
        throw Error(target.path + ": cannot create a file in " + dir.string() + ": " +
                    errno_text(err));
    if (fchmod(fd_, target.mode) != 0) {
        const int err = errno;
        close(fd_);
        unlink(path_.c_str());
        g_has_pending = 0;
        throw Error(target.path + ": " + errno_text(err));
    }
}

TempFile::~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(path_.c_str());
    g_has_pending = 0;
}

void TempFile::commit(bool force) {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw Error(target_ + ": cannot write: " + errno_text(errno));
    if (force) {
        if (rename(path_.c_str(), target_.c_str()) != 0)
            throw Error(target_ + ": cannot replace: " + errno_text(errno));
    } else if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
               0) {
        if (errno == EEXIST)
            throw Error(target_ + ": appeared while rendering; not replaced (use -f)");
        if (errno != EINVAL && errno != ENOSYS)
            throw Error(target_ + ": cannot create: " + errno_text(errno));
        // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
        if (link(path_.c_str(), target_.c_str()) != 0)
            throw Error(target_ + ": cannot create: " + errno_text(errno));
        unlink(path_.c_str());
    }
    committed_ = true;
    g_has_pending = 0;
}

} // namespace quindle
