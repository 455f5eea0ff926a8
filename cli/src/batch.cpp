#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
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

// The jobs [first, first + count) in one worker; `state` of each: not yet taken in hand,
// taken, or finished (rendered or failed).
enum class JobState : char { Waiting, Taken, Finished };

struct Worker {
    size_t first = 0, count = 1;
    std::vector<JobState> state;
    pid_t pid = -1;
    int fd = -1;         // read end of the worker's stderr
    std::string pending; // a line not yet complete
};

// A status line: the mark, then "K taken|done|failed".
constexpr char kStatusMark[] = "\x1fquindle-file ";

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

namespace {

// A batch under way.
struct Batch {
    const std::string exe;
    const std::vector<BatchJob>& jobs;
    const WorkerCommand& command;
    const bool shares;
    // The jobs not yet handed out, as runs [first, first + count) in the order to hand them.
    std::deque<std::pair<size_t, size_t>> todo;
    size_t waiting = 0; // jobs in todo
    std::vector<Worker> running;
    std::vector<std::string> failed;
    Progress bar;
    size_t finished = 0;
    // The workers form a process group of their own, led by the first: a stop reaches all of
    // them at once, and a terminal's Ctrl-C reaches only this process, which then stops them.
    pid_t group = 0;
    bool said_waiting = false;
};

// Spawns `argv` with its stderr on `err_fd`, in the workers' group; an errno value or 0.
int spawn_worker(Batch& b, std::vector<char*>& argv, int err_fd, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, b.group);
    // The worker starts with the stop signals at their defaults, not blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    int err = posix_spawn(pid, b.exe.c_str(), &actions, &attr, argv.data(), environ);
    if (err == EPERM && b.group != 0) {
        // The group's leader has ended and its group with it: this worker leads a new one.
        posix_spawnattr_setpgroup(&attr, 0);
        err = posix_spawn(pid, b.exe.c_str(), &actions, &attr, argv.data(), environ);
        if (err == 0) b.group = *pid;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err == 0 && b.group == 0) b.group = *pid;
    return err;
}

// Starts the worker for the jobs [first, first + count); an errno value or 0.
int start_worker(Batch& b, size_t first, size_t count) {
    std::vector<std::string> args = {b.exe, "render"};
    const std::vector<std::string> rest = b.command(first, count);
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    pid_t pid = -1;
    const int err = spawn_worker(b, argv, pipe_fds[1], &pid);
    close(pipe_fds[1]);
    if (err != 0) {
        close(pipe_fds[0]);
        return err;
    }
    b.running.push_back(
        {first, count, std::vector<JobState>(count, JobState::Waiting), pid, pipe_fds[0], {}});
    return 0;
}

// The jobs the next worker takes: one, or with shares an even part of what is left among the
// slots (the shares shrink towards the end, so that the workers finish together), but no fewer
// than kMinShare: a worker's start and an engine's lanes cost the same for one file as for a few.
size_t next_share(const Batch& b, int parallel) {
    if (!b.shares) return 1;
    const size_t slots = static_cast<size_t>(parallel);
    const size_t even = (b.waiting + slots - 1) / slots;
    return std::min(b.todo.front().second, std::clamp(even, kMinShare, kMaxShare));
}

// Starts workers while there are files and free slots.
void start_workers(Batch& b, int parallel) {
    while (!b.todo.empty() && static_cast<int>(b.running.size()) < parallel && !g_stop_signal) {
        const size_t first = b.todo.front().first;
        const size_t count = next_share(b, parallel);
        const int err = start_worker(b, first, count);
        if (err != 0 && lacks_resources(err) && !b.running.empty()) {
            // Wait for a running worker to end and free what it holds.
            if (!b.said_waiting)
                say(b.bar, std::string("quindle: cannot start another worker now (") +
                               std::strerror(err) + "); waiting for a free slot\n");
            b.said_waiting = true;
            break;
        }
        b.todo.front().first += count;
        b.todo.front().second -= count;
        if (b.todo.front().second == 0) b.todo.pop_front();
        b.waiting -= count;
        if (err != 0) {
            for (size_t j = first; j < first + count; ++j) {
                say(b.bar, "quindle: " + b.jobs[j].in +
                               ": cannot start a worker process: " + std::strerror(err) + "\n");
                b.failed.push_back(b.jobs[j].in);
                ++b.finished;
            }
        }
    }
}

// The job `k` of `w` has failed.
void job_failed(Batch& b, Worker& w, size_t k) {
    w.state[k] = JobState::Finished;
    b.failed.push_back(b.jobs[w.first + k].in);
    ++b.finished;
}

// A worker's status line (without its mark).
void take_status(Batch& b, Worker& w, const std::string& line) {
    const size_t space = line.find(' ');
    size_t k = 0;
    for (size_t i = 0; i < space && i < line.size(); ++i) k = k * 10 + (line[i] - '0');
    if (space == std::string::npos || k >= w.count || w.state[k] == JobState::Finished) return;
    const std::string word = line.substr(space + 1);
    if (word == "taken") {
        w.state[k] = JobState::Taken;
    } else if (word == "done") {
        w.state[k] = JobState::Finished;
        ++b.finished;
    } else if (word == "failed") {
        job_failed(b, w, k);
    }
}

// A worker that ended without saying how each of its jobs ended: those it had taken in hand
// have failed with it; those it had not go to other workers when it was killed (unless it was
// killed before taking any, which a new worker might well be too).
void settle_share(Batch& b, Worker& w, int status) {
    const bool killed = WIFSIGNALED(status);
    const bool took_any = std::any_of(w.state.begin(), w.state.end(),
                                      [](JobState s) { return s != JobState::Waiting; });
    std::vector<std::pair<size_t, size_t>> again;
    for (size_t k = 0; k < w.count; ++k) {
        if (w.state[k] == JobState::Finished) continue;
        const BatchJob& job = b.jobs[w.first + k];
        if (killed && w.state[k] == JobState::Waiting && took_any && !g_stop_signal) {
            if (!again.empty() && again.back().first + again.back().second == w.first + k)
                ++again.back().second;
            else
                again.push_back({w.first + k, 1});
            continue;
        }
        job_failed(b, w, k);
        if (!killed) continue;
        remove_leftovers(job.out);
        if (!g_stop_signal)
            say(b.bar, "quindle: " + job.in + ": the worker process was killed by signal " +
                           std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                           ")\n");
    }
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
        b.todo.push_front(*it);
        b.waiting += it->second;
    }
}

// A worker has closed its stderr: its last words, its exit, and what it leaves behind.
void reap(Batch& b, Worker& w) {
    if (!w.pending.empty() && !w.pending.starts_with(kStatusMark)) say(b.bar, w.pending + "\n");
    close(w.fd);
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (b.shares) {
        settle_share(b, w, status);
        return;
    }
    // A lone worker's exit status is its job's.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        w.state[0] = JobState::Finished;
        ++b.finished;
        return;
    }
    w.state[0] = JobState::Taken;
    settle_share(b, w, status);
}

// Passes on a worker's complete lines, keeping the status lines for itself.
void take_lines(Batch& b, Worker& w) {
    std::string text;
    size_t start = 0;
    for (size_t end; (end = w.pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(w.pending.data() + start, end - start);
        if (b.shares && line.starts_with(kStatusMark))
            take_status(b, w, std::string(line.substr(std::size(kStatusMark) - 1)));
        else
            text.append(line).push_back('\n');
    }
    w.pending.erase(0, start);
    if (!text.empty()) say(b.bar, text);
}

// Waits for the workers to say something or end; false when the batch must stop.
bool wait_for_workers(const Batch& b, std::vector<pollfd>& fds) {
    for (const Worker& w : b.running) fds.push_back({w.fd, POLLIN, 0});
    // A timeout keeps the bar moving while the workers are silent.
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
        std::perror("quindle: poll");
        g_stop_signal = SIGTERM;
        return false;
    }
    return !g_stop_signal;
}

// Passes on the workers' complete lines and reaps the workers that have ended.
void pass_on_output(Batch& b, const std::vector<pollfd>& fds) {
    for (size_t k = b.running.size(); k-- > 0;) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Worker& w = b.running[k];
        char buf[4096];
        const ssize_t n = read(w.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            w.pending.append(buf, static_cast<size_t>(n));
            take_lines(b, w);
            continue;
        }
        reap(b, w);
        b.running.erase(b.running.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

using Identity = std::optional<std::pair<dev_t, ino_t>>;

// Stopped by `sig`: stops every worker (each removes what it was writing), waits for all of
// them, so that nothing is still writing once this process has ended, says how many files
// were finished, and ends this process by the same signal.
[[noreturn]] void stop_batch(Batch& b, int sig, const std::vector<BatchJob>& jobs,
                             const std::vector<Identity>& before) {
    if (b.group != 0) kill(-b.group, SIGTERM);
    for (Worker& w : b.running) kill(w.pid, SIGTERM);
    for (Worker& w : b.running) {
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
    b.bar.clear();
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

// The batch's exit status, and the files that failed named.
int batch_status(const Batch& b, size_t files) {
    if (b.failed.empty()) return 0;
    std::string list;
    for (const std::string& f : b.failed) list += (list.empty() ? "" : ", ") + f;
    std::fprintf(stderr, "quindle: %zu of %zu files failed: %s\n", b.failed.size(), files,
                 list.c_str());
    return 1;
}

} // namespace

void say_file_status(size_t k, FileStatus status) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s%zu %s\n", kStatusMark, k,
                                status == FileStatus::Taken  ? "taken"
                                : status == FileStatus::Done ? "done"
                                                             : "failed");
    // One write, so that no other line of this process comes in between.
    if (n > 0 && write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0) {
    }
}

int run_batch(const std::vector<BatchJob>& jobs, const WorkerCommand& command, bool shares,
              int parallel, bool quiet) {
    Batch b{self_exe(),
            jobs,
            command,
            shares,
            {{0, jobs.size()}},
            jobs.size(),
            {},
            {},
            Progress("rendering", static_cast<int64_t>(jobs.size()), 1.0, "files", !quiet)};
    // What each output was before the batch (with -f, an old file): a stop counts the outputs
    // that have been linked into place since, whether or not their worker lived to say so.
    std::vector<Identity> before;
    for (const BatchJob& job : jobs) before.push_back(file_identity(job.out));

    struct sigaction stop {
    }, old_actions[std::size(kStopSignals)];
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    for (size_t k = 0; k < std::size(kStopSignals); ++k)
        sigaction(kStopSignals[k], &stop, &old_actions[k]);

    while ((!b.todo.empty() || !b.running.empty()) && !g_stop_signal) {
        start_workers(b, parallel);
        if (b.running.empty() || g_stop_signal) continue;
        std::vector<pollfd> fds;
        if (!wait_for_workers(b, fds)) break;
        pass_on_output(b, fds);
        b.bar.update(static_cast<int64_t>(b.finished));
    }
    if (const int sig = g_stop_signal) stop_batch(b, sig, jobs, before);
    for (size_t k = 0; k < std::size(kStopSignals); ++k)
        sigaction(kStopSignals[k], &old_actions[k], nullptr);
    b.bar.clear();
    return batch_status(b, jobs.size());
}

} // namespace quindle
