// The one error type of the command-line host: a one-line message and the exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace quindle {

// Exit statuses: 1 for a failure with a file or the module, 2 for a wrong command line.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Error : std::runtime_error {
    int status;
    explicit Error(const std::string& message, int exit_status = kExitFailure)
        : std::runtime_error(message), status(exit_status) {}
};

struct UsageError : Error {
    explicit UsageError(const std::string& message) : Error(message, kExitUsage) {}
};

} // namespace quindle
