// Rendering many files, each in a worker process of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quindle {

struct BatchJob {
    std::string in, out;
    std::optional<uint64_t> seed; // --seed of this file, if any
};

// The arguments after `<self> render` of a worker for the jobs [first, first + count): several
// only when the batch hands out shares (see run_batch).
using WorkerCommand = std::function<std::vector<std::string>(size_t first, size_t count)>;

// Runs a worker for every job, at most `parallel` at a time, each a fresh process with its own
// copy of the module. With `shares` false each worker renders one job, and its exit status is
// that job's. With `shares` true a worker takes a share of the jobs in their order (about an
// even part of what is left, from kMinShare to kMaxShare) and tells which it has taken in hand and
// which are finished or have failed in status lines (say_file_status); the jobs a worker killed by
// a signal had not taken in hand go to other workers. The workers share a process group of their
// own and end with this process. Worker messages are passed on line by line. Returns the exit
// status: 0 when every file was rendered, 1 when any failed (each is named). SIGINT, SIGTERM
// and SIGHUP stop the workers and end this process by the same signal, after saying how many
// files were finished.
int run_batch(const std::vector<BatchJob>& jobs, const WorkerCommand& command, bool shares,
              int parallel, bool quiet);

// The most jobs one worker takes at once: enough to fill the engine's lanes at a rate or two,
// few enough that the workers share a batch out evenly.
inline constexpr size_t kMaxShare = 64;
// The fewest, unless fewer are left: a worker's start costs as much for one file as for a few.
inline constexpr size_t kMinShare = 8;

enum class FileStatus { Taken, Done, Failed };

// A worker's status line for the `k`-th job of its share, on stderr: the parent takes it for
// itself.
void say_file_status(size_t k, FileStatus status);

// The cores this process may run on.
int available_cores();

} // namespace quindle
