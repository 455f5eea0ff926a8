// An MPEG audio decoder for --salvage that searches past damage for the next good frame as far
// as it takes. libsndfile's gives up when mpg123 finds no frame within its default window
// (a few kilobytes of zeros end the file there).
#pragma once

#include <cstdint>
#include <string>

struct mpg123_handle_struct;

namespace quindle {

class Mp3Salvage {
  public:
    // Decodes the MPEG file open on `fd` (read through a description of its own, from the
    // start), with libsndfile's settings, so an undamaged file gives libsndfile's samples;
    // `name` for messages, `rate` and `channels` as libsndfile found them. Throws Error.
    Mp3Salvage(int fd, const std::string& name, int rate, int channels);
    ~Mp3Salvage();
    Mp3Salvage(const Mp3Salvage&) = delete;
    Mp3Salvage& operator=(const Mp3Salvage&) = delete;

    // Up to `count` frames, interleaved; fewer means the end.
    int64_t read(float* dst, int64_t count);

    // The first damage seen ("" when none) and the frame where it showed.
    const std::string& first_error() const { return first_error_; }
    int64_t first_error_at() const { return first_error_at_; }

  private:
    // After a read: a frame that does not start where the one before it ended means bytes
    // were skipped to find it.
    void check_continuity();
    void note(const std::string& what);

    std::string name_;
    int rate_, channels_;
    int fd_ = -1;
    mpg123_handle_struct* mh_ = nullptr;
    int64_t given_ = 0;
    int64_t last_frame_ = -1; // the number and end of the last frame seen
    int64_t last_end_ = -1;
    bool ended_ = false;
    bool foreign_ = false; // the frames now decoded are of another format (false syncs)
    std::string first_error_;
    int64_t first_error_at_ = 0;
};

} // namespace quindle
