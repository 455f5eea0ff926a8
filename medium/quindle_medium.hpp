// The medium library's C++ API (the CLI links it statically; quindle_medium.h is the same
// code behind a C ABI). Every processor is a Stream: push interleaved float frames in chunks
// of any size, pull what is ready, finish, pull the rest. The output depends on the input
// alone, never on how it was cut, and its length is fixed by the input's length.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quindle_medium.h"

namespace quindle::medium {

// Every failure: bad arguments, misuse (push after finish), a library that refuses.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Rates every processor takes, in whole Hz.
constexpr int32_t kMinRate = QM_MIN_RATE;
constexpr int32_t kMaxRate = QM_MAX_RATE;

class Stream {
  public:
    explicit Stream(int channels);
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int channels() const { return channels_; }
    // count frames of channels() floats each.
    void push(const float* frames, size_t count);
    // No more input; what is still inside comes out. A second call does nothing.
    void finish();
    bool finished() const { return finished_; }
    size_t available() const { return (out_.size() - out_pos_) / static_cast<size_t>(channels_); }
    // Copies up to max_frames frames and returns how many.
    size_t pull(float* dst, size_t max_frames);
    int64_t frames_pushed() const { return pushed_; }
    int64_t frames_pulled() const { return pulled_; }
    // Makes room for pushes of up to `frames` frames each, when everything ready is pulled after
    // each push: from then on push and pull allocate nothing (a real-time host calls it once,
    // before it streams). Returns the most frames one such push can make ready.
    size_t reserve(size_t frames);

  protected:
    virtual void consume(const float* frames, size_t count) = 0;
    virtual void drain() = 0;
    // What reserve() needs of the stream's own buffers; returns its most output per push.
    virtual size_t reserve_inner(size_t frames) { return frames; }
    void emit(const float* frames, size_t count);

  private:
    // Runs f; an exception leaves the stream broken, and later calls repeat its message.
    template <typename F> void guarded(F&& f);
    int channels_;
    bool finished_ = false;
    std::string broken_;
    int64_t pushed_ = 0, pulled_ = 0;
    std::vector<float> out_;
    size_t out_pos_ = 0;
};

// Pushes everything, finishes and returns the whole output.
std::vector<float> run_whole(Stream& s, const float* frames, size_t count);

// soxr's high quality (20-bit, linear phase, pass band to 91.3% of the lower Nyquist, stop
// band from 100%), one thread. Output frame k is the input signal at time k / out_rate.
class Resampler final : public Stream {
  public:
    Resampler(int32_t in_rate, int32_t out_rate, int channels);
    ~Resampler() override;
    // round(frames * out_rate / in_rate), exactly: the output length of a plain finish().
    static int64_t output_length(int64_t frames, int32_t in_rate, int32_t out_rate);
    // finish() with exactly total frames of output: cut, or continued with the filter's
    // decay. A round trip A -> B -> A ends with finish_at(input frames).
    void finish_at(int64_t total);
    int32_t in_rate() const { return in_rate_; }
    int32_t out_rate() const { return out_rate_; }

  private:
    void consume(const float* frames, size_t count) override;
    void drain() override;
    size_t reserve_inner(size_t frames) override;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int32_t in_rate_, out_rate_;
    int64_t target_ = -1;
};

struct CodecSpec {
    enum class Kind { Ulaw, Alaw, Gsm, Opus };
    Kind kind = Kind::Ulaw;
    int32_t bitrate = 0; // opus only, bit/s
    std::string text() const;
};

constexpr int32_t kOpusMinBitrate = QM_OPUS_MIN_BITRATE;
constexpr int32_t kOpusMaxBitrate = QM_OPUS_MAX_BITRATE;

// "ulaw" | "alaw" | "gsm" | "opus:BITRATE" (bit/s, or kbit/s with a k suffix).
CodecSpec parse_codec(std::string_view text);
// The rate the codec itself runs at for a stream at rate (the stream is resampled there and
// back when it differs).
int32_t codec_rate(const CodecSpec& spec, int32_t rate);
// One line: what runs, at which rate, with which frames.
std::string describe_codec(const CodecSpec& spec, int32_t rate, int channels);
// The round trip through the codec: same rate, same length, aligned with the input.
std::unique_ptr<Stream> make_codec(const CodecSpec& spec, int32_t rate, int channels);

// The line's own band, after the codec at the channel's rate. telephone: what a telephone
// channel passes, 300 to 3400 Hz (fourth-order Butterworth high- and low-pass, -3 dB at both
// edges), which keeps the handset's low pops off the line and any DC a coder leaves; the
// low-pass only where 3400 Hz lies below 45% of the rate, since above that the resampler's band
// edge ends the band sooner. dc: a DC blocker alone (second-order high-pass at 20 Hz).
enum class Line { None, Dc, Telephone };
constexpr double kLineLowHz = 300.0;
constexpr double kLineHighHz = 3400.0;
constexpr double kLineDcHz = 20.0;
// "telephone" | "dc" | "none", in any case.
Line parse_line(std::string_view text);
const char* line_text(Line line);

class LineFilter final : public Stream {
  public:
    LineFilter(Line line, int32_t rate, int channels);
    ~LineFilter() override;

  private:
    void consume(const float* frames, size_t count) override;
    void drain() override;
    size_t reserve_inner(size_t frames) override;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct Loudness {
    enum class Status { Ok, Silent, TooShort, NotFinite };
    double integrated_lufs = -INFINITY; // -inf unless Ok
    double true_peak_dbtp = -INFINITY;
    double sample_peak_dbfs = -INFINITY;
    int64_t frames = 0;
    Status status = Status::TooShort;
};
const char* status_text(Loudness::Status s);

constexpr double kMinTargetLufs = QM_MIN_TARGET_LUFS;
constexpr double kMaxTargetLufs = QM_MAX_TARGET_LUFS;
// The true-peak ceiling of loudness normalisation: a decibel of room under full scale, so that
// a later coder or converter has no over to make either.
constexpr double kLoudnessCeilingDbtp = QM_LOUDNESS_CEILING_DBTP;
// A loudness target missed by more than this (the limiter held the peaks) is worth a note.
constexpr double kLoudnessMissLu = 0.5;

// Target minus measured, or 0 dB when nothing could be measured (check the status).
double gain_for_target(const Loudness& measured, double target_lufs);

// Integrated loudness (EBU R 128 gating) and true peak of a whole signal, by libebur128.
// Mono counts as one channel, as meters do by default.
class LoudnessMeter {
  public:
    LoudnessMeter(int32_t rate, int channels);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    void push(const float* frames, size_t count);
    // Ends the measurement; may be called again.
    Loudness result();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A gain, then a look-ahead limiter on a 4x oversampled peak estimate (2x from 96 kHz, none
// from 192 kHz) that keeps the true peak within the ceiling: 5 ms attack with as much look-ahead,
// 100 ms release. The gain moves only where a peak would pass the ceiling.
class Normalizer final : public Stream {
  public:
    Normalizer(int32_t rate, int channels, double gain_db, double ceiling_dbtp = -1.0);
    ~Normalizer() override;
    double max_reduction_db() const;
    int64_t limited_frames() const;

  private:
    void consume(const float* frames, size_t count) override;
    void drain() override;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Everything after the effect, as one stream ----

struct LoudnessReport {
    Loudness before, after;
    double gain_db = 0.0;          // what was applied before the limiter
    double max_reduction_db = 0.0; // the limiter's deepest cut
    int64_t limited_frames = 0;
};

struct AfterEffectConfig {
    int32_t rate = 0;      // the rate the effect ran at
    int32_t file_rate = 0; // the input's rate, where the result goes back to unless keep_rate
    int channels = 0;
    bool keep_rate = false;
    std::optional<CodecSpec> codec;
    Line line = Line::None;
    std::optional<double> loudness_lufs;
    // Where loudness keeps the rendered audio between its measuring pass and its gain pass, in
    // an unnamed file; empty: $TMPDIR, else /tmp.
    std::string temp_dir;
};

// The medium after the effect, in its fixed order: the codec round trip at the effect's rate,
// the line's band there, back to exactly the input's length at file_rate (unless keep_rate),
// then loudness with the -1 dBTP limiter. Memory stays bounded at any length: loudness measures
// while it writes the audio to a temporary file, and applies gain and limiter while it reads it
// back in pull(). Push and pull in any chunks; the output is the same bits as the whole-signal
// functions give.
class AfterEffect {
  public:
    explicit AfterEffect(const AfterEffectConfig& config);
    ~AfterEffect();
    AfterEffect(const AfterEffect&) = delete;
    AfterEffect& operator=(const AfterEffect&) = delete;

    int32_t out_rate() const;
    int channels() const;
    void push(const float* frames, size_t count);
    // No more input; source_frames is the input file's length, which the way back restores.
    void finish(int64_t source_frames);
    // Copies up to max_frames frames of output. Before finish, 0 means none is ready yet;
    // after it, 0 means the end.
    size_t pull(float* dst, size_t max_frames);
    bool done() const;
    // As Stream::reserve for pushes of up to `frames` frames with everything pulled after each
    // one, without loudness (whose passes read a file): push and pull then allocate nothing.
    void reserve(size_t frames);
    // Warnings for the user (loudness left as it is, a target missed, clipped samples), all
    // known once finish has run.
    const std::vector<std::string>& notes() const;
    const LoudnessReport& loudness() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Whole signals, as a host that holds the file in memory uses them ----

// in_rate to out_rate; total frames of output (-1: the rounded ratio). A round trip A -> B -> A
// given the input's length comes back aligned and of that length.
std::vector<float> resample_whole(const std::vector<float>& in, int channels, int32_t in_rate,
                                  int32_t out_rate, int64_t total = -1);

// The codec's round trip: same rate, same length.
std::vector<float> code_whole(const CodecSpec& spec, const std::vector<float>& in, int channels,
                              int32_t rate);

// Measures, applies the gain that reaches target_lufs and limits the true peak to ceiling_dbtp,
// in place. A signal that cannot be measured (silent, too short) is left as it is: check
// report.before.status.
LoudnessReport normalize_whole(std::span<float> audio, int channels, int32_t rate,
                               double target_lufs, double ceiling_dbtp = -1.0);

// Measures a whole signal.
Loudness measure_whole(std::span<const float> audio, int channels, int32_t rate);

} // namespace quindle::medium
