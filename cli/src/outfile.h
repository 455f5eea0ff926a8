// Output files that appear whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>

namespace quindle {

struct OutputTarget {
    std::string path; // the file that will be replaced: OUT, or what OUT links to
    mode_t mode;      // permission bits for the new file
};

// Refuses (throws Error) an OUT that is the input itself (same device and inode, also through
// symbolic or hard links), a directory, or an existing file without `force`.
OutputTarget check_output(const std::string& in, const std::string& out, bool force);

// A temporary file beside the target, removed again unless commit() renames it over the
// target; also removed when the process is stopped by SIGINT, SIGTERM or SIGHUP.
class TempFile {
  public:
    explicit TempFile(const OutputTarget& target);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    // Closes the finished file and renames it over the target. Without `force`, a target that
    // appeared meanwhile is not replaced (throws Error).
    void commit(bool force);

  private:
    std::string target_, path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Installs the signal handlers that remove a pending temporary file; call once, early.
void install_cleanup_handlers();

} // namespace quindle
