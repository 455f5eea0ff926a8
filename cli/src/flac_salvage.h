// A FLAC decoder for --salvage that resynchronises past damaged frames, which libsndfile's does
// not (it stops at the first bad frame).
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quindle {

class FlacSalvage {
  public:
    // Decodes the FLAC file open on `fd` (read through a description of its own, from the
    // start); `name` for messages, `channels` as libsndfile found them. Throws Error.
    FlacSalvage(int fd, const std::string& name, int channels);
    ~FlacSalvage();
    FlacSalvage(const FlacSalvage&) = delete;
    FlacSalvage& operator=(const FlacSalvage&) = delete;

    // Up to `count` frames, interleaved, as libsndfile gives them (an N-bit sample s is
    // s / 2^(N-1)); fewer means the end. A frame lost inside the stream (a failed checksum, or
    // skipped while resynchronising) comes out as silence of its length, so what follows keeps
    // its time.
    int64_t read(float* dst, int64_t count);

    int64_t silenced() const { return silenced_; } // frames given as silence so far
    // The first damage seen ("" when none) and the frame where it showed.
    const std::string& first_error() const { return first_error_; }
    int64_t first_error_at() const { return first_error_at_; }

    // For the decoder's callbacks.
    void on_frame(uint32_t blocksize, uint32_t channels, uint32_t bits, uint64_t first,
                  const int32_t* const* buffer);
    void on_error(const char* what);
    void on_streaminfo(uint64_t total, uint32_t bits, uint32_t min_blocksize);

  private:
    std::string name_;
    int channels_;
    FLAC__StreamDecoder* decoder_ = nullptr;
    std::vector<float> pending_; // decoded, not yet read (interleaved)
    size_t pending_at_ = 0;      // samples of pending_ already read
    int64_t silence_due_ = 0;    // frames of silence to give before pending_
    int64_t next_ = 0;           // the stream position of the next frame to give
    int64_t silenced_ = 0;
    uint64_t total_ = 0; // STREAMINFO's frame count, 0: unknown
    uint32_t bits_ = 0, min_blocksize_ = 0;
    bool after_error_ = false; // after an error: the next frame may be a lost one, as silence
    bool ended_ = false;
    std::string first_error_;
    int64_t first_error_at_ = 0;
};

} // namespace quindle
