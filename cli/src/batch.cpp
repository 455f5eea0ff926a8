#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>

#include "module.h"
#include "progress.h"

extern char** environ;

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

} // namespace

int available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int run_batch(const std::vector<BatchJob>& jobs, const std::vector<std::string>& worker_args,
              int parallel, bool quiet) {
    const std::string exe = self_exe();
    std::deque<BatchJob> todo(jobs.begin(), jobs.end());
    std::vector<Worker> running;
    std::vector<std::string> failed;
    Progress bar("rendering", static_cast<int64_t>(jobs.size()), 1.0, "files", !quiet);
    size_t finished = 0;

    auto start = [&](const BatchJob& job) {
        std::vector<std::string> args = {exe, "render", job.in, job.out};
        args.insert(args.end(), worker_args.begin(), worker_args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
        pid_t pid = -1;
        const int err = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
        if (err != 0) {
            close(pipe_fds[0]);
            errno = err;
            return false;
        }
        running.push_back({job, pid, pipe_fds[0], {}});
        return true;
    };

    auto reap = [&](Worker& w) {
        if (!w.pending.empty()) say(bar, w.pending + "\n");
        close(w.fd);
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        ++finished;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
        failed.push_back(w.job.in);
        if (WIFSIGNALED(status))
            say(bar, "quindle: " + w.job.in + ": the worker process was killed by signal " +
                         std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                         ")\n");
    };

    while (!todo.empty() || !running.empty()) {
        while (!todo.empty() && static_cast<int>(running.size()) < parallel) {
            const BatchJob job = todo.front();
            todo.pop_front();
            if (!start(job)) {
                say(bar, "quindle: " + job.in +
                             ": cannot start a worker process: " + std::strerror(errno) + "\n");
                failed.push_back(job.in);
                ++finished;
            }
        }
        if (running.empty()) continue;
        std::vector<pollfd> fds;
        for (const Worker& w : running) fds.push_back({w.fd, POLLIN, 0});
        // A timeout keeps the bar moving while the workers are silent.
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
            std::perror("quindle: poll");
            return 1;
        }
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
    bar.clear();
    if (failed.empty()) return 0;
    std::string list;
    for (const std::string& f : failed) list += (list.empty() ? "" : ", ") + f;
    std::fprintf(stderr, "quindle: %zu of %zu files failed: %s\n", failed.size(), jobs.size(),
                 list.c_str());
    return 1;
}

} // namespace quindle
