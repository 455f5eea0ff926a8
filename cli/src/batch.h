// Rendering many files, each in a worker process of its own.
#pragma once

#include <string>
#include <vector>

namespace quindle {

struct BatchJob {
    std::string in, out;
};

// Runs `<self> render IN OUT <worker_args>` for every job, at most `jobs` at a time, each in a
// fresh process with its own copy of the module. Worker messages are passed on line by line.
// Returns the exit status: 0 when every file was rendered, 1 when any failed (each is named).
int run_batch(const std::vector<BatchJob>& jobs, const std::vector<std::string>& worker_args,
              int parallel, bool quiet);

// The cores this process may run on.
int available_cores();

} // namespace quindle
