// Everything after the effect as one stream: codec, the line's band, the way back, loudness.
// Loudness needs the whole output's measurement before its gain, so the audio waits in an unnamed
// temporary file between the measuring pass and the gain pass instead of in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common.h"

namespace quindle::medium {

namespace {

// Frames read back from the temporary file at a time.
constexpr size_t kReadFrames = 16384;
// Bytes gathered before a write to the temporary file.
constexpr size_t kWriteBytes = size_t{1} << 18;

std::string fixed(double v, int digits = 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Runs f; whatever fails inside is said to have failed at `step`.
template <typename F> auto at_step(const std::string& step, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        throw Error(step + ": out of memory");
    } catch (const Error& e) {
        // The stages name themselves mostly ("loudness: ..."): said once.
        const std::string what = e.what();
        if (what.compare(0, step.size() + 1, step + ":") == 0) throw;
        throw Error(step + ": " + what);
    }
}

// An unnamed file of raw interleaved floats: O_TMPFILE where the file system has it, else a
// named file unlinked at once.
class Scratch {
  public:
    explicit Scratch(const std::string& wanted) {
        std::string dir = wanted;
        if (dir.empty()) {
            const char* t = std::getenv("TMPDIR");
            dir = t && *t ? t : "/tmp";
        }
        dir_ = dir;
#ifdef O_TMPFILE
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
        if (fd_ < 0) {
            std::string name = dir + "/.quindle-loudness-XXXXXX";
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0) ::unlink(name.c_str());
        }
        if (fd_ < 0) fail("cannot make a temporary file");
    }
    ~Scratch() {
        if (fd_ >= 0) ::close(fd_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    void append(const float* samples, size_t n) {
        const auto* b = reinterpret_cast<const unsigned char*>(samples);
        buf_.insert(buf_.end(), b, b + n * sizeof(float));
        if (buf_.size() >= kWriteBytes) flush();
    }
    void flush() {
        size_t at = 0;
        while (at < buf_.size()) {
            const ssize_t w =
                ::pwrite(fd_, buf_.data() + at, buf_.size() - at, static_cast<off_t>(size_ + at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail("cannot write the temporary file");
            at += static_cast<size_t>(w);
        }
        size_ += buf_.size();
        buf_.clear();
    }
    // Reads n samples at sample offset `at`.
    void read(float* dst, size_t n, uint64_t at) {
        auto* b = reinterpret_cast<unsigned char*>(dst);
        const size_t want = n * sizeof(float);
        size_t got = 0;
        while (got < want) {
            const ssize_t r =
                ::pread(fd_, b + got, want - got, static_cast<off_t>(at * sizeof(float) + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0)
                fail(r == 0 ? "the temporary file came back short"
                            : "cannot read the temporary file");
            got += static_cast<size_t>(r);
        }
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        const int e = errno;
        throw Error(what + " in " + dir_ + ": " + std::strerror(e));
    }
    std::string dir_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<unsigned char> buf_;
};

} // namespace

struct AfterEffect::Impl {
    AfterEffectConfig cfg;
    int32_t out_rate = 0;
    size_t ch = 1;
    // The stages before loudness, in order (codec, line, the way back), each with its step's
    // name for messages; back is the last one's resampler when the result goes back.
    struct Stage {
        std::unique_ptr<Stream> stream;
        std::string step;
    };
    std::vector<Stage> stages;
    Resampler* back = nullptr;
    bool coding = false;
    int64_t clipped = 0;
    std::vector<float> moved; // between two stages

    // Output ready to pull.
    std::vector<float> ready;
    size_t ready_pos = 0;

    // Loudness.
    std::unique_ptr<LoudnessMeter> meter;
    std::unique_ptr<Scratch> scratch;
    int64_t stored = 0; // frames in the scratch file
    int64_t read_at = 0;
    std::unique_ptr<Normalizer> norm; // the gain pass, while pulling; none: passed as stored
    std::vector<float> readbuf;

    bool finished = false, drained = false;
    LoudnessReport report;
    std::vector<std::string> notes;

    size_t ready_frames() const { return (ready.size() - ready_pos) / ch; }

    // The end of the chain before loudness.
    void deliver(const float* f, size_t n) {
        if (n == 0) return;
        if (scratch) {
            at_step("loudness", [&] {
                meter->push(f, n);
                scratch->append(f, n * ch);
                return 0;
            });
            stored += static_cast<int64_t>(n);
        } else {
            ready.insert(ready.end(), f, f + n * ch);
        }
    }

    // Frames into stage i (past the last one: delivered).
    void feed(size_t i, const float* f, size_t n) {
        if (i == stages.size()) return deliver(f, n);
        at_step(stages[i].step, [&] {
            stages[i].stream->push(f, n);
            return 0;
        });
    }

    // Moves what each stage has ready on to the next, from stage `from` on.
    void pump(size_t from = 0) {
        for (size_t i = from; i < stages.size(); ++i) {
            Stream& s = *stages[i].stream;
            const size_t n = s.available();
            if (n == 0) continue;
            moved.resize(n * ch);
            at_step(stages[i].step, [&] { return s.pull(moved.data(), n); });
            feed(i + 1, moved.data(), n);
        }
    }

    void compact() {
        if (ready_pos == ready.size()) {
            ready.clear();
            ready_pos = 0;
        } else if (ready_pos > ready.size() / 2) {
            ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(ready_pos));
            ready_pos = 0;
        }
    }

    // One pass over the stored audio through a normalizer, handing its output to sink.
    template <typename Sink> void normalize_pass(Normalizer& n, Sink&& sink) {
        readbuf.resize(kReadFrames * ch);
        for (int64_t at = 0; at < stored;) {
            const size_t k = static_cast<size_t>(std::min<int64_t>(kReadFrames, stored - at));
            scratch->read(readbuf.data(), k * ch, static_cast<uint64_t>(at) * ch);
            n.push(readbuf.data(), k);
            at += static_cast<int64_t>(k);
            take(n, sink);
        }
        n.finish();
        take(n, sink);
    }
    template <typename Sink> void take(Normalizer& n, Sink&& sink) {
        const size_t k = n.available();
        if (k == 0) return;
        moved.resize(k * ch);
        n.pull(moved.data(), k);
        sink(moved.data(), k);
    }

    // After the measuring pass: the gain, and the ceiling the limiter needs so that the meter
    // finds the true peak within -1 dBTP (as normalize_whole does it, without holding the
    // signal).
    void plan_loudness() {
        const double target = *cfg.loudness_lufs;
        scratch->flush();
        report.before = meter->result();
        report.gain_db = gain_for_target(report.before, target);
        if (report.before.status != Loudness::Status::Ok) {
            report.after = report.before;
            notes.push_back(std::string("loudness: left as it is: ") +
                            status_text(report.before.status));
            return;
        }
        double ceiling = kLoudnessCeilingDbtp;
        for (int attempt = 0;; ++attempt) {
            Normalizer n(out_rate, static_cast<int>(ch), report.gain_db, ceiling);
            LoudnessMeter after(out_rate, static_cast<int>(ch));
            normalize_pass(n, [&](const float* f, size_t k) { after.push(f, k); });
            report.max_reduction_db = n.max_reduction_db();
            report.limited_frames = n.limited_frames();
            report.after = after.result();
            const double over = report.after.true_peak_dbtp - kLoudnessCeilingDbtp;
            if (over <= 0.0 || attempt == 3 || ceiling - over - 0.01 < -20.0) break;
            ceiling -= over + 0.01;
        }
        norm =
            std::make_unique<Normalizer>(out_rate, static_cast<int>(ch), report.gain_db, ceiling);
        const double reached = report.after.integrated_lufs;
        if (report.after.status == Loudness::Status::Ok &&
            std::fabs(reached - target) > kLoudnessMissLu)
            notes.push_back("loudness: reached " + fixed(reached) + " LUFS, not the target " +
                            fixed(target) + ": the limiter held the true peak under " +
                            fixed(kLoudnessCeilingDbtp) + " dBTP (it cut up to " +
                            fixed(report.max_reduction_db) + " dB)");
    }

    // Fills `ready` from the stored audio, a block at a time.
    void refill() {
        if (read_at >= stored) {
            if (norm && !norm->finished()) {
                norm->finish();
                take(*norm,
                     [&](const float* f, size_t k) { ready.insert(ready.end(), f, f + k * ch); });
            }
            drained = true;
            return;
        }
        const size_t k = static_cast<size_t>(std::min<int64_t>(kReadFrames, stored - read_at));
        readbuf.resize(kReadFrames * ch);
        scratch->read(readbuf.data(), k * ch, static_cast<uint64_t>(read_at) * ch);
        read_at += static_cast<int64_t>(k);
        if (norm) {
            norm->push(readbuf.data(), k);
            take(*norm,
                 [&](const float* f, size_t n) { ready.insert(ready.end(), f, f + n * ch); });
        } else {
            ready.insert(ready.end(), readbuf.data(), readbuf.data() + k * ch);
        }
    }
};

AfterEffect::AfterEffect(const AfterEffectConfig& config) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.cfg = config;
    detail::check_channels(config.channels);
    detail::check_rate(config.rate, "the effect's rate");
    detail::check_rate(config.file_rate, "the file's rate");
    m.ch = static_cast<size_t>(config.channels);
    const bool going_back = config.rate != config.file_rate && !config.keep_rate;
    m.out_rate = going_back ? config.file_rate : config.rate;
    if (config.codec) {
        const std::string step = "codec " + config.codec->text();
        m.stages.push_back(
            {at_step(step, [&] { return make_codec(*config.codec, config.rate, config.channels); }),
             step});
        m.coding = true;
    }
    if (config.line != Line::None) {
        const std::string step = std::string("line ") + line_text(config.line);
        m.stages.push_back({at_step(step,
                                    [&] {
                                        return std::make_unique<LineFilter>(
                                            config.line, config.rate, config.channels);
                                    }),
                            step});
    }
    if (going_back) {
        const std::string step = "resampling back to " + std::to_string(config.file_rate) + " Hz";
        auto back = at_step(step, [&] {
            return std::make_unique<Resampler>(config.rate, config.file_rate, config.channels);
        });
        m.back = back.get();
        m.stages.push_back({std::move(back), step});
    }
    if (config.loudness_lufs) {
        at_step("loudness", [&] {
            gain_for_target(Loudness{}, *config.loudness_lufs); // checks the target
            m.meter = std::make_unique<LoudnessMeter>(m.out_rate, config.channels);
            m.scratch = std::make_unique<Scratch>(config.temp_dir);
            return 0;
        });
    }
}

AfterEffect::~AfterEffect() = default;

int32_t AfterEffect::out_rate() const {
    return impl_->out_rate;
}

int AfterEffect::channels() const {
    return impl_->cfg.channels;
}

void AfterEffect::push(const float* frames, size_t count) {
    Impl& m = *impl_;
    if (m.finished) throw Error("after the effect: push after finish");
    if (count == 0) return;
    if (!frames) throw Error("after the effect: push: no frames (null pointer)");
    if (m.coding)
        // A coder takes full scale at most: what is beyond is clipped on the way in.
        for (size_t k = 0; k < count * m.ch; ++k) m.clipped += !(std::fabs(frames[k]) <= 1.0f);
    m.feed(0, frames, count);
    m.pump();
}

void AfterEffect::finish(int64_t source_frames) {
    Impl& m = *impl_;
    if (m.finished) return;
    m.finished = true;
    for (size_t i = 0; i < m.stages.size(); ++i) {
        Impl::Stage& st = m.stages[i];
        at_step(st.step, [&] {
            // The way back ends at exactly the input's length, aligned with it.
            if (st.stream.get() == m.back)
                m.back->finish_at(source_frames);
            else
                st.stream->finish();
            return 0;
        });
        m.pump(i);
    }
    if (m.clipped > 0)
        m.notes.push_back(m.stages.front().step + ": " + std::to_string(m.clipped) +
                          " sample(s) beyond full scale were clipped on the way in");
    if (m.scratch)
        at_step("loudness", [&] {
            m.plan_loudness();
            return 0;
        });
    else
        m.drained = true;
}

size_t AfterEffect::pull(float* dst, size_t max_frames) {
    Impl& m = *impl_;
    if (m.scratch && m.finished)
        at_step("loudness", [&] {
            while (m.ready_frames() < max_frames && !m.drained) m.refill();
            return 0;
        });
    const size_t n = std::min(max_frames, m.ready_frames());
    if (n == 0 || !dst) return 0;
    std::memcpy(dst, m.ready.data() + m.ready_pos, n * m.ch * sizeof(float));
    m.ready_pos += n * m.ch;
    m.compact();
    return n;
}

bool AfterEffect::done() const {
    return impl_->finished && impl_->drained && impl_->ready_frames() == 0;
}

void AfterEffect::reserve(size_t frames) {
    Impl& m = *impl_;
    size_t most = frames, widest = frames;
    for (Impl::Stage& st : m.stages) {
        most = st.stream->reserve(most);
        widest = std::max(widest, most);
    }
    m.moved.reserve(widest * m.ch);
    m.ready.reserve(most * m.ch);
}

const std::vector<std::string>& AfterEffect::notes() const {
    return impl_->notes;
}

const LoudnessReport& AfterEffect::loudness() const {
    return impl_->report;
}

} // namespace quindle::medium
