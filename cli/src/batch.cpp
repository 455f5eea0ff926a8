#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "module.h"
#include "outfile.h"
#include "progress.h"

extern char** environ;

namespace fs = std::filesystem;

namespace quindle {

namespace {

struct Worker {
    BatchJob job;
    pid_t pid = -1;
    int fd = -1;         // read end of the worker's stderr
    std::string pending; // a line not yet complete
};

void say(Progress& bar, const std::string& text) {
    bar.clear();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

volatile sig_atomic_t g_stop_signal = 0;

void on_stop(int sig) {
    g_stop_signal = sig;
}

// Out of descriptors or processes for now: a worker that ends frees some.
bool lacks_resources(int err) {
    return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM;
}

// A worker killed outright (SIGKILL) on a file system without unnamed files leaves its hidden
// temporary file (.OUT.quindle-XXXXXX) behind: remove it for it. It lies where the worker put
// it: beside OUT, or beside what OUT links to.
void remove_leftovers(const std::string& out) {
    std::error_code ec;
    std::string target = out;
    if (fs::is_symlink(fs::symlink_status(out, ec))) {
        const std::string resolved = resolve_link(out, ec);
        if (!ec) target = resolved;
    }
    const fs::path prefix_path(hidden_prefix(target));
    const std::string prefix = prefix_path.filename().string();
    for (const auto& e : fs::directory_iterator(prefix_path.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) fs::remove(e.path(), ec);
    }
}

// The regular file at `path` (through links) as device and inode, or nullopt: a finished output
// is a new file linked into place, so its identity differs from what was there before.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

} // namespace

int available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// NOLINTNEXTLINE(readability-function-size): a known debt, see HACKING.md
int run_batch(const std::vector<BatchJob>& jobs, const std::vector<std::string>& worker_args,
              int parallel, bool quiet) {
    const std::string exe = self_exe();
    std::deque<BatchJob> todo(jobs.begin(), jobs.end());
    std::vector<Worker> running;
    std::vector<std::string> failed;
    Progress bar("rendering", static_cast<int64_t>(jobs.size()), 1.0, "files", !quiet);
    size_t finished = 0;
    // What each output was before the batch (with -f, an old file): a stop counts the outputs
    // that have been linked into place since, whether or not their worker lived to say so.
    std::vector<std::optional<std::pair<dev_t, ino_t>>> before;
    for (const BatchJob& job : jobs) before.push_back(file_identity(job.out));

    // The workers form a process group of their own, led by the first: a stop reaches all of
    // them at once, and a terminal's Ctrl-C reaches only this process, which then stops them.
    pid_t group = 0;
    const std::string parent = std::to_string(getpid());
    auto start = [&](const BatchJob& job) {
        std::vector<std::string> args = {exe, "render", job.in, job.out};
        args.insert(args.end(), worker_args.begin(), worker_args.end());
        args.insert(args.end(), {"--worker-of", parent});
        if (job.seed) args.insert(args.end(), {"--seed", std::to_string(*job.seed)});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, group);
        // The worker starts with the stop signals at their defaults, not blocked.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        int err = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
        if (err == EPERM && group != 0) {
            // The group's leader has ended and its group with it: this worker leads a new one.
            posix_spawnattr_setpgroup(&attr, 0);
            err = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
            if (err == 0) group = pid;
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (err == 0 && group == 0) group = pid;
        close(pipe_fds[1]);
        if (err != 0) {
            close(pipe_fds[0]);
            return err;
        }
        running.push_back({job, pid, pipe_fds[0], {}});
        return 0;
    };

    struct sigaction stop {
    }, old_actions[std::size(kStopSignals)];
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    for (size_t k = 0; k < std::size(kStopSignals); ++k)
        sigaction(kStopSignals[k], &stop, &old_actions[k]);
    bool said_waiting = false;

    auto reap = [&](Worker& w) {
        if (!w.pending.empty()) say(bar, w.pending + "\n");
        close(w.fd);
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        ++finished;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
        failed.push_back(w.job.in);
        if (WIFSIGNALED(status)) remove_leftovers(w.job.out);
        if (WIFSIGNALED(status) && !g_stop_signal)
            say(bar, "quindle: " + w.job.in + ": the worker process was killed by signal " +
                         std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                         ")\n");
    };

    while ((!todo.empty() || !running.empty()) && !g_stop_signal) {
        while (!todo.empty() && static_cast<int>(running.size()) < parallel && !g_stop_signal) {
            const BatchJob job = todo.front();
            const int err = start(job);
            if (err != 0 && lacks_resources(err) && !running.empty()) {
                // Wait for a running worker to end and free what it holds.
                if (!said_waiting)
                    say(bar, std::string("quindle: cannot start another worker now (") +
                                 std::strerror(err) + "); waiting for a free slot\n");
                said_waiting = true;
                break;
            }
            todo.pop_front();
            if (err != 0) {
                say(bar, "quindle: " + job.in +
                             ": cannot start a worker process: " + std::strerror(err) + "\n");
                failed.push_back(job.in);
                ++finished;
            }
        }
        if (running.empty() || g_stop_signal) continue;
        std::vector<pollfd> fds;
        for (const Worker& w : running) fds.push_back({w.fd, POLLIN, 0});
        // A timeout keeps the bar moving while the workers are silent.
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
            std::perror("quindle: poll");
            g_stop_signal = SIGTERM;
            break;
        }
        if (g_stop_signal) break;
        for (size_t k = running.size(); k-- > 0;) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Worker& w = running[k];
            char buf[4096];
            const ssize_t n = read(w.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.pending.append(buf, static_cast<size_t>(n));
                const size_t end = w.pending.rfind('\n');
                if (end != std::string::npos) {
                    say(bar, w.pending.substr(0, end + 1));
                    w.pending.erase(0, end + 1);
                }
                continue;
            }
            reap(w);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }
        bar.update(static_cast<int64_t>(finished));
    }
    if (const int sig = g_stop_signal) {
        // Stop every worker (each removes what it was writing) and wait for all of them, so
        // that nothing is still writing once this process has ended.
        if (group != 0) kill(-group, SIGTERM);
        for (Worker& w : running) kill(w.pid, SIGTERM);
        for (Worker& w : running) {
            close(w.fd);
            int status = 0;
            while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // A worker may have linked its file and been stopped before it could exit: what
        // counts is what is on disk, now that nothing writes any more.
        size_t on_disk = 0;
        for (size_t k = 0; k < jobs.size(); ++k) {
            const auto now = file_identity(jobs[k].out);
            on_disk += now && now != before[k];
        }
        bar.clear();
        std::fprintf(stderr, "quindle: stopped by %s; %zu of %zu files were finished\n",
                     sig == SIGINT    ? "SIGINT"
                     : sig == SIGTERM ? "SIGTERM"
                                      : "SIGHUP",
                     on_disk, jobs.size());
        std::fflush(stderr);
        // End as the signal would, so that the shell sees 130 or 143.
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    for (size_t k = 0; k < std::size(kStopSignals); ++k)
        sigaction(kStopSignals[k], &old_actions[k], nullptr);
    bar.clear();
    if (failed.empty()) return 0;
    std::string list;
    for (const std::string& f : failed) list += (list.empty() ? "" : ", ") + f;
    std::fprintf(stderr, "quindle: %zu of %zu files failed: %s\n", failed.size(), jobs.size(),
                 list.c_str());
    return 1;
}

} // namespace quindle
