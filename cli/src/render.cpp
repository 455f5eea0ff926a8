#include "render.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "error.h"
#include "quindle.h"
#include "outfile.h"
#include "progress.h"

namespace fs = std::filesystem;

namespace quindle {

namespace {

// Frames per chunk handed between the reading, processing and writing threads: large enough
// that libsndfile and the queues cost nothing per sample, small enough to stay in cache.
constexpr int64_t kChunkFrames = 65536;
constexpr int kChunks = 4;
// The largest block announced to init sizes the delay line and so enters the output; every
// Quindle host announces the same one, whatever blocks it then processes.
constexpr int32_t kInitMaxBlock = QUINDLE_REFERENCE_MAX_BLOCK;

struct Container {
    int major;
    int lossy; // the codec the container implies (Vorbis, Opus, MP3), or 0
};

std::string lower_extension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::optional<Container> container_for(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext.empty()) return std::nullopt;
    struct Alias {
        const char* ext;
        Container c;
    };
    static const Alias aliases[] = {
        {"wav", {SF_FORMAT_WAV, 0}},
        {"wave", {SF_FORMAT_WAV, 0}},
        {"aif", {SF_FORMAT_AIFF, 0}},
        {"aiff", {SF_FORMAT_AIFF, 0}},
        {"aifc", {SF_FORMAT_AIFF, 0}},
        {"au", {SF_FORMAT_AU, 0}},
        {"snd", {SF_FORMAT_AU, 0}},
        {"caf", {SF_FORMAT_CAF, 0}},
        {"flac", {SF_FORMAT_FLAC, 0}},
        {"w64", {SF_FORMAT_W64, 0}},
        {"rf64", {SF_FORMAT_RF64, 0}},
        {"ogg", {SF_FORMAT_OGG, SF_FORMAT_VORBIS}},
        {"oga", {SF_FORMAT_OGG, SF_FORMAT_VORBIS}},
        {"opus", {SF_FORMAT_OGG, SF_FORMAT_OPUS}},
        {"mp3", {SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III}},
    };
    for (const Alias& a : aliases)
        if (ext == a.ext) return a.c;
    // Any other format libsndfile writes, by the extension it gives for it.
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int k = 0; k < count; ++k) {
        SF_FORMAT_INFO fi{};
        fi.format = k;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof fi);
        if (fi.extension && ext == fi.extension && fi.format != SF_FORMAT_RAW)
            return Container{fi.format & SF_FORMAT_TYPEMASK, 0};
    }
    return std::nullopt;
}

std::string subtype_name(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
        return "pcm8";
    case SF_FORMAT_PCM_U8:
        return "pcm8 unsigned";
    case SF_FORMAT_PCM_16:
        return "pcm16";
    case SF_FORMAT_PCM_24:
        return "pcm24";
    case SF_FORMAT_PCM_32:
        return "pcm32";
    case SF_FORMAT_FLOAT:
        return "float";
    case SF_FORMAT_DOUBLE:
        return "double";
    case SF_FORMAT_VORBIS:
        return "vorbis";
    case SF_FORMAT_OPUS:
        return "opus";
    case SF_FORMAT_MPEG_LAYER_III:
        return "mp3";
    default:
        break;
    }
    SF_FORMAT_INFO fi{};
    fi.format = subtype;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return fi.name;
    return "subtype " + std::to_string(subtype);
}

bool is_integer(int subtype) {
    switch (subtype) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return false;
    default:
        return true;
    }
}

int bytes_per_sample(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 2;
    }
}

bool writable(int format, int channels, int rate) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    return sf_format_check(&info) == SF_TRUE;
}

struct OutputFormat {
    int format = 0;
    std::string note; // said when "same" could not keep the input's sample format
};

OutputFormat choose_format(const std::string& out, const Container& c, int in_subtype,
                           SampleFormat wanted, int channels, int rate, int64_t frames) {
    const std::string ext = lower_extension(out);
    int major = c.major;
    auto fits = [&](int subtype) {
        return subtype != 0 && writable(major | subtype, channels, rate);
    };
    OutputFormat f;
    if (wanted != SampleFormat::Same) {
        const int subtype = wanted == SampleFormat::Pcm16   ? SF_FORMAT_PCM_16
                            : wanted == SampleFormat::Pcm24 ? SF_FORMAT_PCM_24
                                                            : SF_FORMAT_FLOAT;
        if (!fits(subtype))
            throw UsageError(out + ": a ." + ext + " file cannot hold " + subtype_name(subtype) +
                             " samples" +
                             (c.lossy ? " (it is always " + subtype_name(c.lossy) + ")" : ""));
        f.format = major | subtype;
    } else {
        const int order[] = {in_subtype, c.lossy, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24,
                             SF_FORMAT_PCM_16};
        for (int subtype : order)
            if (fits(subtype)) {
                f.format = major | subtype;
                break;
            }
        if (!f.format)
            throw Error(out + ": cannot write a ." + ext + " file with " +
                        std::to_string(channels) + " channel(s) at " + std::to_string(rate) +
                        " Hz");
        // A lossy container has only its own codec: nothing to say about that.
        if ((f.format & SF_FORMAT_SUBMASK) != in_subtype && !c.lossy)
            f.note = "a ." + ext + " file cannot hold " + subtype_name(in_subtype) +
                     " samples; writing " + subtype_name(f.format & SF_FORMAT_SUBMASK);
    }
    // WAV stops at 4 GiB; RF64 is its 64-bit form that readers of long recordings expect.
    const int subtype = f.format & SF_FORMAT_SUBMASK;
    if (major == SF_FORMAT_WAV && frames > 0 &&
        frames * channels * bytes_per_sample(subtype) > (int64_t{1} << 32) - (int64_t{1} << 20))
        f.format = SF_FORMAT_RF64 | subtype;
    return f;
}

// A queue between two threads. close(): the consumer gets what is left, then nothing;
// abort(): everyone stops at once.
template <typename T> class Channel {
  public:
    void push(T v) {
        std::lock_guard lock(m_);
        if (aborted_) return;
        q_.push_back(std::move(v));
        cv_.notify_one();
    }
    std::optional<T> pop() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return aborted_ || closed_ || !q_.empty(); });
        if (aborted_ || q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    void abort() {
        std::lock_guard lock(m_);
        aborted_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
    bool closed_ = false, aborted_ = false;
};

struct Chunk {
    std::vector<float> data; // interleaved stereo
    int64_t frames = 0;
};

struct SndFile {
    SNDFILE* f = nullptr;
    ~SndFile() {
        if (f) sf_close(f);
    }
};

// Reads frames until `count` are read or the file ends; a short count means the end.
int64_t read_frames(SNDFILE* in, float* dst, int64_t count, int channels, const std::string& path) {
    int64_t done = 0;
    while (done < count) {
        const sf_count_t n = sf_readf_float(in, dst + done * channels, count - done);
        if (n <= 0) break;
        done += n;
    }
    if (done < count && sf_error(in) != SF_ERR_NO_ERROR)
        throw Error(path + ": read error: " + sf_strerror(in));
    return done;
}

} // namespace

void check_output_extension(const std::string& out) {
    if (!container_for(out))
        throw UsageError(out + ": unknown output format \"" + fs::path(out).extension().string() +
                         "\" (use .wav, .flac, .ogg, .aiff, .caf, ...)");
}

RenderResult render_file(const Module& module, const RenderOptions& opts) {
    const OutputTarget target = check_output(opts.in, opts.out, opts.force);
    const std::optional<Container> container = container_for(opts.out);
    if (!container) check_output_extension(opts.out);

    SF_INFO in_info{};
    SndFile in;
    in.f = sf_open(opts.in.c_str(), SFM_READ, &in_info);
    if (!in.f) throw Error(opts.in + ": cannot read: " + sf_strerror(nullptr));
    const int channels = in_info.channels;
    if (channels != 1 && channels != 2)
        throw Error(opts.in + ": has " + std::to_string(channels) +
                    " channels; quindle renders mono and stereo files only");
    if (in_info.samplerate <= 1000)
        throw Error(opts.in + ": sample rate " + std::to_string(in_info.samplerate) +
                    " Hz is too low; the module needs more than 1000 Hz");
    const int in_subtype = in_info.format & SF_FORMAT_SUBMASK;
    // Some formats (streams, a few codecs) do not know their length in advance.
    const int64_t total = in_info.frames > 0 && in_info.frames < SF_COUNT_MAX ? in_info.frames : 0;
    const OutputFormat of = choose_format(opts.out, *container, in_subtype, opts.format, channels,
                                          in_info.samplerate, total);
    if (!of.note.empty() && !opts.quiet)
        std::fprintf(stderr, "quindle: %s: %s\n", opts.out.c_str(), of.note.c_str());
    const int out_subtype = of.format & SF_FORMAT_SUBMASK;
    const bool integer_out = is_integer(out_subtype);

    TempFile temp(target);
    SF_INFO out_info{};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = channels;
    out_info.format = of.format;
    SndFile out;
    out.f = sf_open_fd(temp.fd(), SFM_WRITE, &out_info, SF_FALSE);
    if (!out.f) throw Error(opts.out + ": cannot write: " + sf_strerror(nullptr));
    // Without this, libsndfile wraps samples beyond +-1 around instead of clipping them.
    if (integer_out) sf_command(out.f, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    // max_block sizes the module's delay line, and the line's length takes part in the rounding
    // of its read position; one fixed value keeps the output the same for every --block.
    if (!module.init(static_cast<double>(in_info.samplerate), kInitMaxBlock))
        throw Error(module.path() + ": tesk_mod_init(" + std::to_string(in_info.samplerate) + ", " +
                    std::to_string(kInitMaxBlock) + ") failed");
    for (const Setting& s : opts.settings) module.set_param(s.index, s.value);

    // Chunks hold whole blocks, so the module sees exactly the blocks asked for.
    const int64_t block = opts.block;
    const int64_t chunk_frames = std::max<int64_t>(1, (kChunkFrames + block - 1) / block) * block;
    std::vector<std::unique_ptr<Chunk>> chunks;
    Channel<Chunk*> free_q, proc_q, write_q;
    for (int k = 0; k < kChunks; ++k) {
        chunks.push_back(std::make_unique<Chunk>());
        chunks.back()->data.resize(static_cast<size_t>(chunk_frames) * 2);
        free_q.push(chunks.back().get());
    }

    std::mutex error_mutex;
    std::exception_ptr error;
    auto fail = [&](std::exception_ptr e) {
        {
            std::lock_guard lock(error_mutex);
            if (!error) error = e;
        }
        free_q.abort();
        proc_q.abort();
        write_q.abort();
    };

    int64_t first_non_finite = -1; // frame index, set by the reader only
    int64_t clipped = 0;           // written by the writer only
    const bool float_in = !is_integer(in_subtype);
    std::thread reader, writer;
    // Whatever leaves this scope early, no thread stays blocked on a queue or unjoined.
    struct Stop {
        std::function<void()> fn;
        ~Stop() { fn(); }
    } stop{[&] {
        free_q.abort();
        proc_q.abort();
        write_q.abort();
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
    }};
    reader = std::thread([&] {
        try {
            std::vector<float> mono(channels == 1 ? static_cast<size_t>(chunk_frames) : 0);
            int64_t pos = 0;
            while (auto c = free_q.pop()) {
                Chunk& ch = **c;
                float* dst = channels == 1 ? mono.data() : ch.data.data();
                ch.frames = read_frames(in.f, dst, chunk_frames, channels, opts.in);
                const size_t n = static_cast<size_t>(ch.frames) * static_cast<size_t>(channels);
                if (float_in && first_non_finite < 0)
                    for (size_t k = 0; k < n; ++k)
                        if (!std::isfinite(dst[k])) {
                            first_non_finite = pos + static_cast<int64_t>(k) / channels;
                            break;
                        }
                if (channels == 1)
                    for (size_t k = 0; k < n; ++k) ch.data[2 * k] = ch.data[2 * k + 1] = mono[k];
                pos += ch.frames;
                if (ch.frames > 0) proc_q.push(&ch);
                if (ch.frames < chunk_frames) break;
            }
            proc_q.close();
        } catch (...) {
            fail(std::current_exception());
        }
    });

    writer = std::thread([&] {
        try {
            while (auto c = write_q.pop()) {
                Chunk& ch = **c;
                float* d = ch.data.data();
                const size_t frames = static_cast<size_t>(ch.frames);
                if (channels == 1)
                    for (size_t k = 0; k < frames; ++k) d[k] = 0.5f * (d[2 * k] + d[2 * k + 1]);
                if (integer_out) {
                    const size_t n = frames * static_cast<size_t>(channels);
                    int64_t over = 0;
                    for (size_t k = 0; k < n; ++k) over += std::fabs(d[k]) > 1.0f;
                    clipped += over;
                }
                if (sf_writef_float(out.f, d, ch.frames) != ch.frames)
                    throw Error(opts.out + ": write error: " + sf_strerror(out.f));
                free_q.push(&ch);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    });

    int64_t done = 0;
    {
        Progress bar(opts.in, total, in_info.samplerate, "s", opts.progress && !opts.quiet);
        while (auto c = proc_q.pop()) {
            Chunk& ch = **c;
            for (int64_t off = 0; off < ch.frames; off += block)
                module.process(ch.data.data() + 2 * off,
                               static_cast<int32_t>(std::min(block, ch.frames - off)));
            done += ch.frames;
            write_q.push(&ch);
            bar.update(done);
        }
        write_q.close();
    }
    reader.join();
    writer.join();
    if (error) std::rethrow_exception(error);

    const int closed = sf_close(out.f);
    out.f = nullptr;
    if (closed != 0) throw Error(opts.out + ": cannot finish the file: " + sf_error_number(closed));
    temp.commit(opts.force);

    if (!opts.quiet && first_non_finite >= 0)
        std::fprintf(stderr,
                     "quindle: %s: warning: non-finite sample at frame %lld; the output is NaN "
                     "from there on\n",
                     opts.in.c_str(), static_cast<long long>(first_non_finite));
    RenderResult r;
    r.frames = done;
    r.sample_rate = in_info.samplerate;
    r.channels = channels;
    r.format = lower_extension(opts.out);
    if (const std::string sub = subtype_name(out_subtype); sub != r.format) {
        r.format += ' ';
        r.format += sub;
    }
    r.clipped = clipped;
    return r;
}

} // namespace quindle
