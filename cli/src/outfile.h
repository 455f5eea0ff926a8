// Output files that appear whole or not at all, whatever ends the process.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <system_error>

namespace quindle {

struct OutputTarget {
    bool to_stdout = false; // OUT is "-"
    std::string path;       // the file that will be replaced: OUT, or what OUT links to
    mode_t mode = 0644;     // permission bits for the new file
};

// The signals that ask quindle to stop: a render removes what it was writing, a batch stops its
// workers.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What a render to OUT, a symbolic link, replaces: the file it resolves to (beside which the
// render's temporary file lives). Sets `ec` when it cannot be resolved.
std::string resolve_link(const std::string& out, std::error_code& ec);

// Refuses (throws Error) an OUT that is the input itself (same device and inode, also through
// symbolic or hard links), a directory, a device, FIFO or socket (also through a link, with or
// without `force`), or an existing file without `force`. "-" is standard output (refused when it
// is a terminal). `in` may be "-" (standard input).
OutputTarget check_output(const std::string& in, const std::string& out, bool force);

// The file being written. It has no name until commit(): an unnamed file (O_TMPFILE) in the
// target's folder, so that no kill of any kind can leave it behind; on a file system without
// O_TMPFILE, a hidden named file beside the target that the destructor and the stop signals
// remove. For standard output it is an unnamed file in $TMPDIR, copied out by commit().
class TempFile {
  public:
    explicit TempFile(const OutputTarget& target);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    bool named() const { return !path_.empty(); } // the fallback without O_TMPFILE

    // Gives the finished file its name (links it over the target, or copies it to standard
    // output). Without `force`, a target that appeared meanwhile is not replaced (throws Error).
    void commit(bool force);

  private:
    OutputTarget target_;
    std::string path_; // the named fallback's name, else empty
    int fd_ = -1;
    bool committed_ = false;
};

// "DIR/.NAME.quindle-" for the target DIR/NAME: the start of the name of a hidden temporary file
// beside it, which six random characters complete.
std::string hidden_prefix(const std::string& target);

// An unnamed temporary file in $TMPDIR (else /tmp) for data that needs a seekable home (standard
// input); returns its descriptor, throws Error.
int unnamed_temp_file(const std::string& what);

// Copies the rest of `from` to `to`, retrying interrupted calls. Throws Error: `on_read` or
// `on_write` followed by the system's reason.
void copy_fd(int from, int to, const std::string& on_read, const std::string& on_write);

// The signal handlers that remove a pending named file and end the process as the signal would
// (SIGINT, SIGTERM, SIGHUP); call once, early. `say` prints one line saying nothing was written.
void install_cleanup_handlers(bool say);

} // namespace quindle
