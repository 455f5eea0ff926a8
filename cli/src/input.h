// The input file: opened by libsndfile from a path, from standard input or as headerless
// samples, and read with every sign of damage caught instead of taken for the end of the file.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quindle {

class FlacSalvage;
class Mp3Salvage;

// Headerless input (--input-type raw): little-endian samples of this encoding.
struct RawSpec {
    int rate = 0;
    int channels = 0;
    int subtype = SF_FORMAT_PCM_16;
};

struct Damage {
    int64_t at_frame = 0;  // frames decoded when the damage showed
    int64_t declared = -1; // frames the header declares, or -1 when it does not say
    std::string reason;    // what libsndfile or the decoder said, or the mismatch
};

class Input {
  public:
    // Opens `path` ("-": standard input, read from a temporary copy when it is not a regular
    // file, since most decoders seek). With `salvage`, damage is recorded instead of thrown.
    // Throws Error naming the file.
    Input(const std::string& path, const std::optional<RawSpec>& raw, bool salvage);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    const SF_INFO& info() const { return info_; }
    const std::string& name() const { return name_; } // for messages ("stdin" for "-")
    // The frame count to expect, or 0 when unknown (for the progress bar).
    int64_t expected_frames() const;

    // Reads up to `count` frames (interleaved, info().channels per frame); fewer means the end.
    // Throws Error for a non-finite sample (frame and channel named), and for damage unless
    // salvaging.
    int64_t read(float* dst, int64_t count);
    // After the last read: compares the frames read with what the header declares.
    void finish();

    const std::optional<Damage>& damage() const { return damage_; }
    // "decoding failed at frame F of D (reason)".
    std::string damage_text() const;
    // After finish(), for a salvaged file: damage_text() and how much of the audio was kept and
    // lost ("; kept K of D frames, L frames (S s) lost").
    std::string loss_text() const;

  private:
    // Looks at what libsndfile has logged since the last look; `at` is the frame to name.
    void scan_log(int64_t at);
    void found(const std::string& reason, int64_t lost_frames, int64_t at);
    // Throws Error for a NaN or infinity among `frames` frames read at frame read_.
    void check_finite(const float* p, int64_t frames) const;

    std::string name_;
    SF_INFO info_{};
    SNDFILE* sf_ = nullptr;
    int temp_fd_ = -1;
    bool salvage_;
    int64_t read_ = 0;
    int64_t declared_ = -1;
    std::optional<Damage> damage_;
    size_t log_seen_ = 0;
    // Salvaging FLAC: libFLAC's decoder, which resynchronises past bad frames.
    std::unique_ptr<FlacSalvage> flac_;
    // Salvaging MPEG: mpg123 searching past damage as far as it takes.
    std::unique_ptr<Mp3Salvage> mp3_;
};

// A lossy codec (Vorbis, Opus, MPEG): no sample format a PCM container could keep.
bool is_lossy(int subtype);

} // namespace quindle
