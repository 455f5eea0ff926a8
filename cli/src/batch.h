// Rendering many files, each in a worker process of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quindle {

struct BatchJob {
    std::string in, out;
    std::optional<uint64_t> seed; // --seed of this file, if any
};

// Runs `<self> render IN OUT <worker_args> [--seed S]` for every job, at most `parallel` at a
// time, each in a fresh process with its own copy of the module. The workers share a process
// group of their own and end with this process. Worker messages are passed on line by line.
// Returns the exit status: 0 when every file was rendered, 1 when any failed (each is named).
// SIGINT, SIGTERM and SIGHUP stop the workers and end this process by the same signal, after
// saying how many files were finished.
int run_batch(const std::vector<BatchJob>& jobs, const std::vector<std::string>& worker_args,
              int parallel, bool quiet);

// The cores this process may run on.
int available_cores();

} // namespace quindle
