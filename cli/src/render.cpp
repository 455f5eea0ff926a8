#include "render.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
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
#include "ogg_serial.h"
#include "outfile.h"
#include "progress.h"
#include "common/names.h"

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
    return to_lower(ext);
}

struct Alias {
    const char* name;
    Container c;
};

const Alias kAliases[] = {
    {"wav", {SF_FORMAT_WAV, 0}},
    {"wave", {SF_FORMAT_WAV, 0}},
    {"flac", {SF_FORMAT_FLAC, 0}},
    {"ogg", {SF_FORMAT_OGG, SF_FORMAT_VORBIS}},
    {"oga", {SF_FORMAT_OGG, SF_FORMAT_VORBIS}},
    {"opus", {SF_FORMAT_OGG, SF_FORMAT_OPUS}},
    {"mp3", {SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III}},
    {"aif", {SF_FORMAT_AIFF, 0}},
    {"aiff", {SF_FORMAT_AIFF, 0}},
    {"aifc", {SF_FORMAT_AIFF, 0}},
    {"au", {SF_FORMAT_AU, 0}},
    {"snd", {SF_FORMAT_AU, 0}},
    {"caf", {SF_FORMAT_CAF, 0}},
    {"w64", {SF_FORMAT_W64, 0}},
    {"rf64", {SF_FORMAT_RF64, 0}},
    // Headerless little-endian samples, as --input-type raw reads them.
    {"raw", {SF_FORMAT_RAW, 0}},
};

// A container by its name or extension ("wav", "flac", ...), or nullopt.
std::optional<Container> container_named(const std::string& name) {
    if (name.empty()) return std::nullopt;
    for (const Alias& a : kAliases)
        if (name == a.name) return a.c;
    // Any other format libsndfile writes, by the extension it gives for it.
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int k = 0; k < count; ++k) {
        SF_FORMAT_INFO fi{};
        fi.format = k;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof fi);
        if (fi.extension && name == fi.extension)
            return Container{fi.format & SF_FORMAT_TYPEMASK, 0};
    }
    return std::nullopt;
}

// -t TYPE names the container; otherwise OUT's extension does ("-" has none).
std::optional<Container> container_for(const std::string& out, const std::string& type) {
    if (!type.empty()) return container_named(to_lower(type));
    if (out == "-") return std::nullopt;
    return container_named(lower_extension(out));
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

// WAV stops at 4 GiB; RF64 is its 64-bit form that readers of long recordings expect. `frames`
// is what will be written (0: not known, and WAV is kept).
int wide_enough(int format, int channels, int64_t frames) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && frames > 0 &&
        frames * channels * bytes_per_sample(subtype) > (int64_t{1} << 32) - (int64_t{1} << 20))
        return SF_FORMAT_RF64 | subtype;
    return format;
}

// `ext` names the container in messages ("wav", "raw"). `frames` as for wide_enough.
OutputFormat choose_format(const std::string& out, const std::string& ext, const Container& c,
                           int in_subtype, SampleFormat wanted, int channels, int rate,
                           int64_t frames) {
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
        // A lossy input has no sample format of its own to keep: 16-bit PCM holds all that
        // the codec kept, and every PCM container takes it.
        const int own = is_lossy(in_subtype) ? SF_FORMAT_PCM_16 : in_subtype;
        const int order[] = {own, c.lossy, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16};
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
        if ((f.format & SF_FORMAT_SUBMASK) != own && !c.lossy)
            f.note = "a ." + ext + " file cannot hold " + subtype_name(in_subtype) +
                     " samples; writing " + subtype_name(f.format & SF_FORMAT_SUBMASK);
    }
    f.format = wide_enough(f.format, channels, frames);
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

// The PEAK chunk of a float file carries the time of writing. SFC_SET_ADD_PEAK_CHUNK drops it
// for most containers; AIFF and RF64 have written their header by then (AIFF then counts the
// chunk's bytes as audio, RF64 keeps the chunk), so they keep it and its time stamp is set to
// 0 once the file is closed.
bool keeps_peak_chunk(int major) {
    return major == SF_FORMAT_AIFF || major == SF_FORMAT_RF64;
}

void clear_peak_time(int fd, bool big_endian) {
    auto u32 = [&](const unsigned char* b) {
        return big_endian
                   ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]
                   : (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | b[0];
    };
    // "FORM"/"RF64", a size, the form type; then chunks: an id, a size, the data (even length).
    // The PEAK chunk comes before the audio, near the start.
    for (off_t pos = 12; pos < 65536;) {
        unsigned char chunk[8];
        if (pread(fd, chunk, sizeof chunk, pos) != static_cast<ssize_t>(sizeof chunk)) return;
        const uint32_t size = u32(chunk + 4);
        if (std::memcmp(chunk, "SSND", 4) == 0 || std::memcmp(chunk, "data", 4) == 0) return;
        if (std::memcmp(chunk, "PEAK", 4) == 0 && size >= 8) {
            // version (4 bytes), then the time stamp (4 bytes).
            const unsigned char zero[4] = {0, 0, 0, 0};
            if (pwrite(fd, zero, sizeof zero, pos + 12) != static_cast<ssize_t>(sizeof zero))
                throw Error("cannot finish the file: " + std::string(std::strerror(errno)));
            return;
        }
        pos += 8 + static_cast<off_t>(size) + (size & 1);
    }
}

// Bits of a linear PCM subtype; 0 for any other encoding.
int pcm_bits(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return 0;
    }
}

// Linear PCM is quantised here, to the nearest step (ties to even) and clipped, and handed over
// as int with the value in the top bits, which libsndfile stores exactly: its own conversion
// from float keeps the top bits of a 32-bit value, which rounds every sample down. The Python
// binding quantises the same way, so both write the same integer files.
void write_pcm(SNDFILE* out, const float* d, int64_t frames, int channels, int bits,
               const std::string& name) {
    constexpr int64_t kSamples = 8192;
    const double top = std::ldexp(1.0, bits - 1);
    const int64_t step = int64_t{1} << (32 - bits);
    const int64_t per = kSamples / channels;
    int buf[kSamples];
    for (int64_t off = 0; off < frames; off += per) {
        const int64_t n = std::min(per, frames - off);
        const float* src = d + off * channels;
        for (int64_t k = 0; k < n * channels; ++k) {
            double q = std::nearbyint(static_cast<double>(src[k]) * top);
            if (q > top - 1) q = top - 1;
            if (!(q >= -top)) q = -top; // NaN too
            buf[k] = static_cast<int>(static_cast<int64_t>(q) * step);
        }
        if (sf_writef_int(out, buf, n) != n)
            throw Error(name + ": write error: " + sf_strerror(out));
    }
}

// Counts the samples beyond +-1 (an integer format clips them) and writes the frames.
void write_frames(SNDFILE* out, const float* d, int64_t frames, int channels, bool integer_out,
                  int64_t* clipped, const std::string& name) {
    if (integer_out) {
        const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels);
        int64_t over = 0;
        for (size_t k = 0; k < n; ++k) over += std::fabs(d[k]) > 1.0f;
        *clipped += over;
        SF_INFO info{};
        sf_command(out, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
        if (const int bits = pcm_bits(info.format & SF_FORMAT_SUBMASK)) {
            write_pcm(out, d, frames, channels, bits, name);
            return;
        }
    }
    if (sf_writef_float(out, d, frames) != frames)
        throw Error(name + ": write error: " + sf_strerror(out));
}

void fold_to_mono(float* d, int64_t frames) {
    for (int64_t k = 0; k < frames; ++k) d[k] = 0.5f * (d[2 * k] + d[2 * k + 1]);
}

// The module, made ready for one file: a fresh init, the settings, the seed.
void start_module(const Module& module, int rate, const RenderOptions& opts) {
    // max_block sizes the module's delay line, and the line's length takes part in the rounding
    // of its read position; one fixed value keeps the output the same for every --block.
    if (!module.init(static_cast<double>(rate), kInitMaxBlock))
        throw Error(module.path() + ": tesk_mod_init(" + std::to_string(rate) + ", " +
                    std::to_string(kInitMaxBlock) + ") failed");
    for (const Setting& s : opts.settings) module.set_param(s.index, s.value);
    if (opts.seed) module.set_seed(*opts.seed);
}

void process_blocks(const Module& module, float* stereo, int64_t frames, int64_t block) {
    for (int64_t off = 0; off < frames; off += block)
        module.process(stereo + 2 * off, static_cast<int32_t>(std::min(block, frames - off)));
}

// The render with a medium, a chunk at a time: read, to the medium rate, the effect in whole
// blocks (the last one short, as for the whole file at once), what comes after it, written.
// Returns the frames written.
int64_t render_through_medium(const Module& module, const RenderOptions& opts, Input& input,
                              MediumRun& run, SNDFILE* out, bool integer_out, int64_t* clipped,
                              const std::string& out_name) {
    const int channels = input.info().channels;
    const size_t ch = static_cast<size_t>(channels);
    const int64_t block = opts.block;
    start_module(module, run.effect_rate(), opts);
    std::vector<float> in(static_cast<size_t>(kChunkFrames) * ch), effect, stereo, written;
    written.resize(static_cast<size_t>(kChunkFrames) * ch);
    int64_t source = 0, done = 0;
    auto write_ready = [&] {
        while (const size_t n = run.pull(written.data(), static_cast<size_t>(kChunkFrames))) {
            write_frames(out, written.data(), static_cast<int64_t>(n), channels, integer_out,
                         clipped, out_name);
            done += static_cast<int64_t>(n);
        }
    };
    // The effect on the whole blocks in `effect` (all of it when last), then on to the rest.
    auto run_effect = [&](bool last) {
        const int64_t have = static_cast<int64_t>(effect.size() / ch);
        const int64_t frames = last ? have : have / block * block;
        if (frames == 0) return;
        float* d = effect.data();
        if (channels == 1) {
            stereo.resize(static_cast<size_t>(frames) * 2);
            for (int64_t k = 0; k < frames; ++k)
                stereo[static_cast<size_t>(2 * k)] = stereo[static_cast<size_t>(2 * k + 1)] =
                    effect[static_cast<size_t>(k)];
            d = stereo.data();
        }
        process_blocks(module, d, frames, block);
        if (channels == 1) fold_to_mono(d, frames);
        run.after(d, static_cast<size_t>(frames));
        effect.erase(effect.begin(),
                     effect.begin() + static_cast<std::ptrdiff_t>(frames * channels));
        write_ready();
    };
    Progress bar(input.name(), input.expected_frames(), input.info().samplerate, "s",
                 opts.progress && !opts.quiet);
    for (;;) {
        const int64_t n = input.read(in.data(), kChunkFrames);
        source += n;
        run.before(in.data(), static_cast<size_t>(n), effect);
        run_effect(false);
        bar.update(source);
        if (n < kChunkFrames) break;
    }
    input.finish();
    run.before_finish(effect);
    run_effect(true);
    run.after_finish(source);
    write_ready();
    return done;
}

// The container of the output (-t TYPE, else OUT's extension); throws UsageError when there is
// none.
Container output_container(const std::string& out, const std::string& type) {
    if (const std::optional<Container> c = container_for(out, type)) return *c;
    if (!type.empty()) {
        std::string known;
        for (const Alias& a : kAliases) known += std::string(known.empty() ? "" : ", ") + a.name;
        throw UsageError("-t " + in_quotes(type) + ": unknown type (known: " + known + ")");
    }
    if (out == "-")
        throw UsageError("-: standard output has no extension; name the type with -t (wav, flac, "
                         "ogg, raw, ...)");
    throw UsageError(out + ": unknown output format \"" + fs::path(out).extension().string() +
                     "\" (use .wav, .flac, .ogg, .aiff, .caf, ..., or -t TYPE)");
}

// Mono and stereo only, at a rate the module takes and below the bound.
void check_input(const Input& input, int64_t max_rate) {
    const SF_INFO& in_info = input.info();
    const int channels = in_info.channels;
    if (channels != 1 && channels != 2)
        throw Error(input.name() + ": has " + std::to_string(channels) +
                    " channels; quindle renders mono and stereo files only");
    if (in_info.samplerate <= 1000)
        throw Error(input.name() + ": sample rate " + std::to_string(in_info.samplerate) +
                    " Hz is too low; the module needs more than 1000 Hz");
    if (in_info.samplerate > max_rate)
        throw Error(input.name() + ": sample rate " + std::to_string(in_info.samplerate) +
                    " Hz is above " + std::to_string(max_rate) +
                    " Hz, beyond any audio format (--max-rate HZ lifts the bound)");
}

// The file being written. `format` and `rate` are kept apart from `info`, which libsndfile is
// handed when the file opens.
struct Output {
    const std::string& name; // for messages: "stdout" for "-"
    const TempFile& temp;
    int format = 0;
    int rate = 0;
    int channels = 0;
    bool integer_out = false;
    SF_INFO info{};
    SndFile file{};
    int64_t clipped = 0; // samples beyond +-1 written to an integer format
};

void open_output(Output& out) {
    out.info.samplerate = out.rate;
    out.info.channels = out.channels;
    out.info.format = out.format;
    out.file.f = sf_open_fd(out.temp.fd(), SFM_WRITE, &out.info, SF_FALSE);
    if (!out.file.f) throw Error(out.name + ": cannot write: " + sf_strerror(nullptr));
    // Without this, libsndfile wraps samples beyond +-1 around instead of clipping them.
    if (out.integer_out) sf_command(out.file.f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The PEAK chunk carries the time of writing: without it, the same render gives the
    // same bytes (AIFF and RF64: see clear_peak_time).
    if (!keeps_peak_chunk(out.format & SF_FORMAT_TYPEMASK))
        sf_command(out.file.f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

// Where --loudness keeps its rendered audio: beside the output (standard output: "", $TMPDIR).
std::string loudness_folder(const OutputTarget& target) {
    if (target.to_stdout) return "";
    const std::string folder = fs::path(target.path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// The render with a medium: the rate and the length written are known only now, and the
// format is checked again for them. Returns the frames written; `notes` gets the medium's.
int64_t render_with_medium(const Module& module, const RenderOptions& opts, Input& input,
                           Output& out, const OutputTarget& target, const std::string& type_name,
                           std::vector<std::string>& notes) {
    try {
        MediumRun run(opts.medium, out.channels, input.info().samplerate, loudness_folder(target));
        out.rate = run.out_rate();
        out.format = wide_enough(out.format, out.channels, run.out_frames(input.expected_frames()));
        if (!writable(out.format, out.channels, out.rate))
            throw Error(out.name + ": cannot write a ." + type_name + " file at " +
                        std::to_string(out.rate) + " Hz");
        open_output(out);
        const int64_t done = render_through_medium(module, opts, input, run, out.file.f,
                                                   out.integer_out, &out.clipped, out.name);
        notes = run.notes();
        return done;
    } catch (const medium::Error& e) {
        throw Error(input.name() + ": medium: " + e.what());
    } catch (const std::bad_alloc&) {
        throw Error(input.name() + ": medium: out of memory");
    }
}

void say_notes(const RenderOptions& opts, const std::string& in_name,
               const std::vector<std::string>& notes) {
    if (!opts.quiet)
        for (const std::string& n : notes)
            std::fprintf(stderr, "quindle: %s: %s\n", in_name.c_str(), n.c_str());
}

RenderResult result_of(const Output& out, const std::string& type_name, int out_subtype,
                       int64_t done) {
    RenderResult r;
    r.frames = done;
    r.sample_rate = out.rate;
    r.channels = out.channels;
    r.format = type_name;
    if (const std::string sub = subtype_name(out_subtype); sub != r.format) {
        r.format += ' ';
        r.format += sub;
    }
    r.clipped = out.clipped;
    return r;
}

// Frames per chunk of the streaming render: whole blocks, so the module sees exactly the blocks
// asked for. A held file is read and written in the same chunks.
int64_t chunk_frames_for(int64_t block) {
    return std::max<int64_t>(1, (kChunkFrames + block - 1) / block) * block;
}

// The chunks and queues of the streaming render: the reader fills free chunks, the module
// processes them, the writer writes them and frees them again. The first failure stops all.
struct Pipeline {
    std::vector<std::unique_ptr<Chunk>> chunks;
    Channel<Chunk*> free_q, proc_q, write_q;
    std::mutex error_mutex;
    std::exception_ptr error;
};

void abort_all(Pipeline& p) {
    p.free_q.abort();
    p.proc_q.abort();
    p.write_q.abort();
}

void fail(Pipeline& p, std::exception_ptr e) {
    {
        std::lock_guard lock(p.error_mutex);
        if (!p.error) p.error = e;
    }
    abort_all(p);
}

// The reading thread: the input into stereo chunks of `chunk_frames`.
void read_chunks(Pipeline& p, Input& input, int channels, int64_t chunk_frames) {
    try {
        std::vector<float> mono(channels == 1 ? static_cast<size_t>(chunk_frames) : 0);
        while (auto c = p.free_q.pop()) {
            Chunk& ch = **c;
            float* dst = channels == 1 ? mono.data() : ch.data.data();
            ch.frames = input.read(dst, chunk_frames);
            if (channels == 1)
                for (int64_t k = 0; k < ch.frames; ++k)
                    ch.data[static_cast<size_t>(2 * k)] = ch.data[static_cast<size_t>(2 * k + 1)] =
                        mono[static_cast<size_t>(k)];
            if (ch.frames > 0) p.proc_q.push(&ch);
            if (ch.frames < chunk_frames) break;
        }
        // Damage shows at the end too: fewer frames than the stream declares.
        input.finish();
        p.proc_q.close();
    } catch (...) {
        fail(p, std::current_exception());
    }
}

// The writing thread: processed chunks into the output, in their order.
void write_chunks(Pipeline& p, Output& out) {
    try {
        while (auto c = p.write_q.pop()) {
            Chunk& ch = **c;
            if (out.channels == 1) fold_to_mono(ch.data.data(), ch.frames);
            write_frames(out.file.f, ch.data.data(), ch.frames, out.channels, out.integer_out,
                         &out.clipped, out.name);
            p.free_q.push(&ch);
        }
    } catch (...) {
        fail(p, std::current_exception());
    }
}

// The render without a medium: reading, the module and writing on three threads, a chunk at a
// time. Returns the frames written.
int64_t render_streaming(const Module& module, const RenderOptions& opts, Input& input,
                         Output& out) {
    open_output(out);
    start_module(module, input.info().samplerate, opts);

    const int64_t block = opts.block;
    const int64_t chunk_frames = chunk_frames_for(block);
    Pipeline p;
    for (int k = 0; k < kChunks; ++k) {
        p.chunks.push_back(std::make_unique<Chunk>());
        p.chunks.back()->data.resize(static_cast<size_t>(chunk_frames) * 2);
        p.free_q.push(p.chunks.back().get());
    }

    std::thread reader, writer;
    // Whatever leaves this scope early, no thread stays blocked on a queue or unjoined.
    struct Stop {
        std::function<void()> fn;
        ~Stop() { fn(); }
    } stop{[&] {
        abort_all(p);
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
    }};
    reader = std::thread([&] { read_chunks(p, input, out.channels, chunk_frames); });
    writer = std::thread([&] { write_chunks(p, out); });

    int64_t done = 0;
    {
        Progress bar(input.name(), input.expected_frames(), input.info().samplerate, "s",
                     opts.progress && !opts.quiet);
        while (auto c = p.proc_q.pop()) {
            Chunk& ch = **c;
            process_blocks(module, ch.data.data(), ch.frames, block);
            done += ch.frames;
            p.write_q.push(&ch);
            bar.update(done);
        }
        p.write_q.close();
    }
    reader.join();
    writer.join();
    if (p.error) std::rethrow_exception(p.error);
    return done;
}

// Closes the output, makes its bytes the same for the same render, and gives it its name.
void finish_output(Output& out, TempFile& temp, bool force) {
    const int closed = sf_close(out.file.f);
    out.file.f = nullptr;
    if (closed != 0) throw Error(out.name + ": cannot finish the file: " + sf_error_number(closed));
    try {
        if (keeps_peak_chunk(out.format & SF_FORMAT_TYPEMASK))
            clear_peak_time(temp.fd(), (out.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF);
        // libsndfile's random stream serial: one from the content instead, for the same bytes.
        if ((out.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG)
            set_ogg_serial_from_content(temp.fd());
    } catch (const Error& e) {
        throw Error(out.name + ": " + e.what());
    }
    temp.commit(force);
}

} // namespace

void check_output_type(const std::string& out, const std::string& type) {
    output_container(out, type);
}

RenderResult render_file(const Module& module, const RenderOptions& opts) {
    const Container container = output_container(opts.out, opts.type);
    const OutputTarget target = check_output(opts.in, opts.out, opts.force);
    const std::string type_name =
        !opts.type.empty() ? to_lower(opts.type) : lower_extension(opts.out);
    const std::string out_name = opts.out == "-" ? "stdout" : opts.out;

    Input input(opts.in, opts.raw, opts.salvage);
    check_input(input, opts.max_rate);
    const SF_INFO& in_info = input.info();
    const bool medium = medium_active(opts.medium);
    // With a medium the rate and length written are known only at the end; the format is
    // checked again then.
    const OutputFormat of = choose_format(
        out_name, type_name, container, in_info.format & SF_FORMAT_SUBMASK, opts.format,
        in_info.channels, in_info.samplerate, medium ? 0 : input.expected_frames());
    if (!of.note.empty() && !opts.quiet)
        std::fprintf(stderr, "quindle: %s: %s\n", out_name.c_str(), of.note.c_str());
    const int out_subtype = of.format & SF_FORMAT_SUBMASK;

    // Declared after the temporary file, so that libsndfile lets go of it first.
    TempFile temp(target);
    Output out{.name = out_name, .temp = temp};
    out.format = of.format;
    out.rate = in_info.samplerate;
    out.channels = in_info.channels;
    out.integer_out = is_integer(out_subtype);
    std::vector<std::string> notes;
    const int64_t done =
        medium ? render_with_medium(module, opts, input, out, target, type_name, notes)
               : render_streaming(module, opts, input, out);
    // A salvage that kept nothing is no render: an empty file must not pass for one.
    if (input.damage() && done == 0)
        throw Error(input.name() + ": damaged audio: nothing decodes (" + input.damage_text() +
                    "); nothing was written");
    finish_output(out, temp, opts.force);
    say_notes(opts, input.name(), notes);
    RenderResult r = result_of(out, type_name, out_subtype, done);
    if (input.damage()) r.salvaged = input.loss_text();
    return r;
}

struct HeldRender::State {
    RenderOptions opts;
    OutputTarget target;
    std::string type_name, out_name, in_name;
    int out_subtype = 0;
    // The output as render_file sets it up before opening it.
    int format = 0, rate = 0, channels = 0;
    bool integer_out = false;
    // With a medium: its half before the effect while the file is read, then, only when the
    // file is written, a fresh one for its half after: a share's held files must not each keep
    // the loudness pass's temporary file open.
    std::unique_ptr<MediumRun> medium;
    int file_rate = 0;
    std::string temp_dir;
    int effect_rate = 0;
    std::vector<float> samples; // at the effect's rate, interleaved
    int64_t source = 0;         // frames read
    // With a medium: the frames of each piece the streaming render hands from the effect to
    // what comes after it, in order, so that the medium sees the same pieces.
    std::vector<int64_t> pieces;
};

HeldRender::HeldRender(std::unique_ptr<State> state) : s_(std::move(state)) {}
HeldRender::~HeldRender() = default;

const RenderOptions& HeldRender::options() const {
    return s_->opts;
}
int HeldRender::effect_rate() const {
    return s_->effect_rate;
}
int HeldRender::channels() const {
    return s_->channels;
}
int64_t HeldRender::frames() const {
    return static_cast<int64_t>(s_->samples.size()) / s_->channels;
}
float* HeldRender::samples() {
    return s_->samples.data();
}

namespace {

// Reads what remains of `input` in reads of `chunk` frames, stopping at the first short one, as
// the streaming render reads; `each` sees every read's frames where they were put in `to`.
template <typename Each>
void read_whole(Input& input, int64_t chunk, std::vector<float>& to, Each&& each) {
    const size_t ch = static_cast<size_t>(input.info().channels);
    for (;;) {
        const size_t at = to.size();
        to.resize(at + static_cast<size_t>(chunk) * ch);
        const int64_t n = input.read(to.data() + at, chunk);
        to.resize(at + static_cast<size_t>(n) * ch);
        each(at, n);
        if (n < chunk) break;
    }
    input.finish();
}

// The medium's half before the effect over a whole file, in the streaming render's pieces.
void hold_through_medium(HeldRender::State& s, Input& input) {
    const size_t ch = static_cast<size_t>(s.channels);
    const int64_t block = s.opts.block;
    MediumRun& run = *s.medium;
    std::vector<float> in;
    in.reserve(static_cast<size_t>(kChunkFrames) * ch);
    int64_t handed = 0; // frames already in a piece
    read_whole(input, kChunkFrames, in, [&](size_t, int64_t n) {
        s.source += n;
        run.before(in.data(), static_cast<size_t>(n), s.samples);
        in.clear();
        const int64_t have = static_cast<int64_t>(s.samples.size() / ch) - handed;
        if (const int64_t frames = have / block * block; frames > 0) {
            s.pieces.push_back(frames);
            handed += frames;
        }
    });
    run.before_finish(s.samples);
    if (const int64_t rest = static_cast<int64_t>(s.samples.size() / ch) - handed; rest > 0)
        s.pieces.push_back(rest);
}

} // namespace

std::unique_ptr<HeldRender> hold_render(const RenderOptions& opts, int64_t max_samples) {
    std::error_code ec;
    // A pipe or device would be gone once read: only a file can be looked at and left.
    if (opts.in == "-" || opts.out == "-" || opts.salvage || !fs::is_regular_file(opts.in, ec))
        return nullptr;
    const Container container = output_container(opts.out, opts.type);
    auto s = std::make_unique<HeldRender::State>();
    s->opts = opts;
    s->target = check_output(opts.in, opts.out, opts.force);
    s->type_name = !opts.type.empty() ? to_lower(opts.type) : lower_extension(opts.out);
    s->out_name = opts.out;

    Input input(opts.in, opts.raw, opts.salvage);
    check_input(input, opts.max_rate);
    const SF_INFO& in_info = input.info();
    s->in_name = input.name();
    const bool medium = medium_active(opts.medium);
    const int64_t frames = input.expected_frames();
    const int64_t rate = in_info.samplerate;
    const int64_t medium_rate = medium ? std::max(rate, opts.medium.medium_rate) : rate;
    if (frames <= 0 || frames > max_samples / in_info.channels * rate / medium_rate) return nullptr;

    const OutputFormat of =
        choose_format(s->out_name, s->type_name, container, in_info.format & SF_FORMAT_SUBMASK,
                      opts.format, in_info.channels, in_info.samplerate, medium ? 0 : frames);
    if (!of.note.empty() && !opts.quiet)
        std::fprintf(stderr, "quindle: %s: %s\n", s->out_name.c_str(), of.note.c_str());
    s->out_subtype = of.format & SF_FORMAT_SUBMASK;
    s->format = of.format;
    s->rate = in_info.samplerate;
    s->channels = in_info.channels;
    s->integer_out = is_integer(s->out_subtype);
    s->effect_rate = in_info.samplerate;
    if (!medium) {
        const int64_t chunk = chunk_frames_for(opts.block);
        s->samples.reserve(static_cast<size_t>(frames + chunk) * static_cast<size_t>(s->channels));
        read_whole(input, chunk, s->samples, [&](size_t, int64_t n) { s->source += n; });
        return std::make_unique<HeldRender>(std::move(s));
    }
    try {
        s->file_rate = in_info.samplerate;
        s->temp_dir = loudness_folder(s->target);
        s->medium =
            std::make_unique<MediumRun>(opts.medium, s->channels, s->file_rate, s->temp_dir);
        s->effect_rate = s->medium->effect_rate();
        s->rate = s->medium->out_rate();
        s->format = wide_enough(s->format, s->channels, s->medium->out_frames(frames));
        if (!writable(s->format, s->channels, s->rate))
            throw Error(s->out_name + ": cannot write a ." + s->type_name + " file at " +
                        std::to_string(s->rate) + " Hz");
        hold_through_medium(*s, input);
        s->medium.reset();
    } catch (const medium::Error& e) {
        throw Error(s->in_name + ": medium: " + e.what());
    } catch (const std::bad_alloc&) {
        throw Error(s->in_name + ": medium: out of memory");
    }
    return std::make_unique<HeldRender>(std::move(s));
}

void run_effect_alone(const Module& module, HeldRender& held) {
    start_module(module, held.effect_rate(), held.options());
    const int64_t frames = held.frames();
    float* d = held.samples();
    if (held.channels() == 2) {
        process_blocks(module, d, frames, held.options().block);
        return;
    }
    std::vector<float> stereo(static_cast<size_t>(frames) * 2);
    for (int64_t k = 0; k < frames; ++k)
        stereo[static_cast<size_t>(2 * k)] = stereo[static_cast<size_t>(2 * k + 1)] = d[k];
    process_blocks(module, stereo.data(), frames, held.options().block);
    fold_to_mono(stereo.data(), frames);
    std::copy_n(stereo.data(), frames, d);
}

RenderResult HeldRender::finish() {
    State& s = *s_;
    const size_t ch = static_cast<size_t>(s.channels);
    TempFile temp(s.target);
    Output out{.name = s.out_name, .temp = temp};
    out.format = s.format;
    out.rate = s.rate;
    out.channels = s.channels;
    out.integer_out = s.integer_out;
    int64_t done = 0;
    std::vector<std::string> notes;
    if (!medium_active(s.opts.medium)) {
        open_output(out);
        const int64_t chunk = chunk_frames_for(s.opts.block);
        const int64_t frames = this->frames();
        for (int64_t off = 0; off < frames; off += chunk) {
            const int64_t n = std::min(chunk, frames - off);
            write_frames(out.file.f, s.samples.data() + static_cast<size_t>(off) * ch, n,
                         s.channels, out.integer_out, &out.clipped, out.name);
        }
        done = frames;
    } else {
        try {
            s.medium =
                std::make_unique<MediumRun>(s.opts.medium, s.channels, s.file_rate, s.temp_dir);
            MediumRun& run = *s.medium;
            open_output(out);
            std::vector<float> written(static_cast<size_t>(kChunkFrames) * ch);
            auto write_ready = [&] {
                while (const size_t n =
                           run.pull(written.data(), static_cast<size_t>(kChunkFrames))) {
                    write_frames(out.file.f, written.data(), static_cast<int64_t>(n), s.channels,
                                 out.integer_out, &out.clipped, out.name);
                    done += static_cast<int64_t>(n);
                }
            };
            size_t at = 0;
            for (const int64_t piece : s.pieces) {
                run.after(s.samples.data() + at * ch, static_cast<size_t>(piece));
                at += static_cast<size_t>(piece);
                write_ready();
            }
            run.after_finish(s.source);
            write_ready();
            notes = run.notes();
            s.medium.reset(); // its temporary file closed before the next file is written
        } catch (const medium::Error& e) {
            throw Error(s.in_name + ": medium: " + e.what());
        } catch (const std::bad_alloc&) {
            throw Error(s.in_name + ": medium: out of memory");
        }
    }
    finish_output(out, temp, s.opts.force);
    say_notes(s.opts, s.in_name, notes);
    return result_of(out, s.type_name, s.out_subtype, done);
}

} // namespace quindle
