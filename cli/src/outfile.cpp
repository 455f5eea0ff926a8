#include "outfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "error.h"

namespace fs = std::filesystem;

namespace quindle {

namespace {

// The one pending named file of this process (the fallback without O_TMPFILE, or the hidden
// name an unnamed file gets for a moment before it is renamed over an existing OUT), for the
// signal handler.
char g_pending[4096];
volatile sig_atomic_t g_has_pending = 0;
volatile sig_atomic_t g_say_stop = 0;
mode_t g_umask = 022;

// Signals that end the process by default without being a request to stop: the pending named
// file goes with them too, silently (SIGPIPE: standard output closed; SIGXFSZ: ulimit -f).
const int kFatalSignals[] = {SIGPIPE, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};

void say_stop(int sig) {
    const char* text = sig == SIGINT    ? "quindle: stopped by SIGINT; nothing was written\n"
                       : sig == SIGTERM ? "quindle: stopped by SIGTERM; nothing was written\n"
                                        : "quindle: stopped by SIGHUP; nothing was written\n";
    // Nothing to do if stderr is gone.
    if (write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

void on_signal(int sig) {
    if (g_has_pending) unlink(g_pending);
    if (g_say_stop && (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)) say_stop(sig);
    // End as the signal would, so that the caller (a shell, a batch parent) sees it.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Stop signals held off between creating a named file and registering it (and between giving an
// unnamed file a name and renaming it), so that only SIGKILL can leave a name behind.
class BlockStops {
  public:
    BlockStops() {
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : kStopSignals) sigaddset(&stops, sig);
        for (int sig : kFatalSignals) sigaddset(&stops, sig);
        pthread_sigmask(SIG_BLOCK, &stops, &old_);
    }
    ~BlockStops() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

  private:
    sigset_t old_;
};

void set_pending(const std::string& path) {
    std::memcpy(g_pending, path.c_str(), path.size() + 1);
    g_has_pending = 1;
}

std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// hidden_prefix plus six random characters.
std::string hidden_name(const std::string& target) {
    static std::mt19937 rng(std::random_device{}());
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = hidden_prefix(target);
    for (int k = 0; k < 6; ++k) name += chars[rng() % (sizeof chars - 1)];
    return name;
}

// The test build (QUINDLE_TEST_SWITCHES, never installed) forces the fallback without O_TMPFILE
// with this variable, to exercise the named path; the shipped binary reads no such switch.
bool tmpfile_disabled() {
#ifdef QUINDLE_TEST_SWITCHES
    const char* v = std::getenv("QUINDLE_TEST_NO_TMPFILE");
    return v && *v && std::strcmp(v, "0") != 0;
#else
    return false;
#endif
}

void copy_to_stdout(int fd) {
    if (lseek(fd, 0, SEEK_SET) != 0) throw Error("standard output: " + errno_text(errno));
    for (;;) {
        // sendfile reaches any output descriptor; read/write serves where it does not.
        const ssize_t n = sendfile(STDOUT_FILENO, fd, nullptr, 1 << 20);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS)
            throw Error("standard output: " + errno_text(errno));
        copy_fd(fd, STDOUT_FILENO, "standard output: ", "standard output: ");
        return;
    }
}

} // namespace

std::string hidden_prefix(const std::string& target) {
    const fs::path t(target);
    fs::path dir = t.parent_path();
    if (dir.empty()) dir = ".";
    // Appended piecewise: "." + string + "..." trips a false -Wrestrict in GCC 12.
    std::string name = ".";
    name += t.filename().string();
    name += ".quindle-";
    return (dir / name).string();
}

void copy_fd(int from, int to, const std::string& on_read, const std::string& on_write) {
    char buf[65536];
    for (;;) {
        const ssize_t got = read(from, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(on_read + errno_text(errno));
        if (got == 0) return;
        for (ssize_t done = 0; done < got;) {
            const ssize_t w = write(to, buf + done, static_cast<size_t>(got - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw Error(on_write + errno_text(errno));
            done += w;
        }
    }
}

std::string resolve_link(const std::string& out, std::error_code& ec) {
    return fs::weakly_canonical(out, ec).string();
}

void install_cleanup_handlers(bool say) {
    g_umask = umask(0);
    umask(g_umask);
    g_say_stop = say;
    for (int sig : kStopSignals) std::signal(sig, on_signal);
    for (int sig : kFatalSignals) std::signal(sig, on_signal);
}

OutputTarget check_output(const std::string& in, const std::string& out, bool force) {
    OutputTarget target;
    target.mode = static_cast<mode_t>(0666 & ~g_umask);
    struct stat in_st {};
    const bool from_stdin = in == "-";
    if (!from_stdin) {
        if (stat(in.c_str(), &in_st) != 0) throw Error(in + ": " + errno_text(errno));
        if (S_ISDIR(in_st.st_mode)) throw Error(in + ": is a directory, not an audio file");
    }
    if (out == "-") {
        if (isatty(STDOUT_FILENO))
            throw Error("-: standard output is a terminal; redirect it to a file or a pipe");
        target.to_stdout = true;
        return target;
    }

    target.path = out;
    struct stat st {};
    if (lstat(out.c_str(), &st) != 0) {
        if (errno != ENOENT) throw Error(out + ": " + errno_text(errno));
        return target; // a new file
    }
    std::string through;
    if (S_ISLNK(st.st_mode)) {
        // Replace what the link points to and keep the link, as writing through it would.
        through = " (through a symbolic link)";
        std::error_code ec;
        target.path = resolve_link(out, ec);
        if (ec) throw Error(out + ": " + ec.message());
        if (stat(target.path.c_str(), &st) != 0) {
            if (errno != ENOENT) throw Error(out + ": " + errno_text(errno));
            // A dangling link: its target is a new file, but OUT exists as a name.
            if (!force) throw Error(out + ": already exists (use -f to overwrite it)");
            return target;
        }
    }
    if (S_ISDIR(st.st_mode))
        throw Error(out + ": is a directory" + through + " (use -o DIR to render into it)");
    // Never replace a special file, not even with -f: a link to /dev/null must not become a
    // regular file.
    if (!S_ISREG(st.st_mode))
        throw Error(out + ": is " + kind_of(st.st_mode) + through +
                    "; quindle writes only regular files (or - for standard output)");
    if (!from_stdin && st.st_dev == in_st.st_dev && st.st_ino == in_st.st_ino)
        throw Error(out + ": is the input file " + in + " itself; refusing to overwrite it");
    if (!force) throw Error(out + ": already exists (use -f to overwrite it)");
    target.mode = st.st_mode & 07777;
    return target;
}

int unnamed_temp_file(const std::string& what) {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    int fd = tmpfile_disabled() ? -1 : open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // No O_TMPFILE here: a named file, unlinked at once, is as unnamed from then on.
    std::string tmpl = dir + "/.quindle-XXXXXX";
    BlockStops hold;
    fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        throw Error(what + ": cannot create a temporary file in " + dir + ": " + errno_text(errno));
    unlink(tmpl.c_str());
    return fd;
}

TempFile::TempFile(const OutputTarget& target) : target_(target) {
    if (target.to_stdout) {
        fd_ = unnamed_temp_file("-");
        return;
    }
    const fs::path t(target.path);
    fs::path dir = t.parent_path();
    if (dir.empty()) dir = ".";
    if (!tmpfile_disabled()) {
        fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, target.mode);
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw Error(target.path + ": cannot create a file in " + dir.string() + ": " +
                        errno_text(errno));
    }
    if (fd_ < 0) {
        // A file system without O_TMPFILE: a hidden name beside the target, so that the rename
        // never crosses a file system, removed by the destructor and the stop signals.
        std::string tmpl = hidden_prefix(target.path) + "XXXXXX";
        if (tmpl.size() >= sizeof g_pending) throw Error(target.path + ": path too long");
        BlockStops hold;
        fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ < 0)
            throw Error(target.path + ": cannot create a file in " + dir.string() + ": " +
                        errno_text(errno));
        path_ = tmpl;
        set_pending(path_);
    }
    // The umask has already been applied to target.mode; O_TMPFILE and mkostemp apply it again.
    if (fchmod(fd_, target.mode) != 0) {
        const int err = errno;
        close(fd_);
        fd_ = -1;
        if (named()) unlink(path_.c_str());
        g_has_pending = 0;
        throw Error(target.path + ": " + errno_text(err));
    }
}

TempFile::~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (named() && !committed_) unlink(path_.c_str());
    if (named()) g_has_pending = 0;
}

void TempFile::commit(bool force) {
    if (target_.to_stdout) {
        copy_to_stdout(fd_);
        committed_ = true;
        return;
    }
    const std::string& target = target_.path;
    // A special file that took the name meanwhile is not replaced either.
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw Error(target + ": is " + kind_of(st.st_mode) + " now; not replaced");

    if (!named()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (!force) {
            // linkat never replaces an existing name.
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST)
                    throw Error(target + ": appeared while rendering; not replaced (use -f)");
                throw Error(target + ": cannot create: " + errno_text(errno));
            }
        } else {
            // No system call links over an existing name: link to a hidden name, then rename.
            BlockStops hold;
            std::string hidden;
            for (int attempt = 0;; ++attempt) {
                hidden = hidden_name(target);
                if (hidden.size() >= sizeof g_pending) throw Error(target + ": path too long");
                if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) ==
                    0)
                    break;
                if (errno != EEXIST || attempt == 100)
                    throw Error(target + ": cannot create: " + errno_text(errno));
            }
            set_pending(hidden);
            if (rename(hidden.c_str(), target.c_str()) != 0) {
                const int err = errno;
                unlink(hidden.c_str());
                g_has_pending = 0;
                throw Error(target + ": cannot replace: " + errno_text(err));
            }
            g_has_pending = 0;
        }
        committed_ = true;
        return;
    }

    if (force) {
        if (rename(path_.c_str(), target.c_str()) != 0)
            throw Error(target + ": cannot replace: " + errno_text(errno));
    } else if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
               0) {
        if (errno == EEXIST)
            throw Error(target + ": appeared while rendering; not replaced (use -f)");
        if (errno != EINVAL && errno != ENOSYS)
            throw Error(target + ": cannot create: " + errno_text(errno));
        // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
        if (link(path_.c_str(), target.c_str()) != 0)
            throw Error(target + ": cannot create: " + errno_text(errno));
        unlink(path_.c_str());
    }
    committed_ = true;
    g_has_pending = 0;
}

} // namespace quindle
