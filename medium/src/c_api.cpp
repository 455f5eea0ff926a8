// The C ABI over the C++ classes: every exception stops here and becomes a return value and
// an error text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "quindle_medium.h"
#include "common.h"

using namespace quindle::medium;

// Statuses cross between C and C++ as bare casts in to_record, qm_loudness_gain_db and
// qm_loudness_status_text, so renumbering either side has to stop the build here.
static_assert(QM_LOUDNESS_OK == static_cast<int>(Loudness::Status::Ok) &&
              QM_LOUDNESS_SILENT == static_cast<int>(Loudness::Status::Silent) &&
              QM_LOUDNESS_TOO_SHORT == static_cast<int>(Loudness::Status::TooShort) &&
              QM_LOUDNESS_NOT_FINITE == static_cast<int>(Loudness::Status::NotFinite));
// Checks the total size only: swapping two fields of equal size passes, and has to be matched by
// hand on the Python side.
static_assert(sizeof(qm_loudness) == 40, "the record Python mirrors");

// One handle type for resamplers, codecs and normalizers. make_stream sets s before handing the
// handle out, so the calls below check the handle for null but not s.
struct qm_stream {
    std::unique_ptr<Stream> s;
    // Text of the last failed on_stream call, emptied by the next one that succeeds.
    std::string error;
};

struct qm_after {
    std::unique_ptr<AfterEffect> a;
    std::string error;
};

struct qm_meter {
    std::unique_ptr<LoudnessMeter> m;
    std::string error;
};

namespace {

// Cuts the text to fit and ends it with a zero: "silent" into 4 bytes gives "sil". The early
// return also keeps size - 1 from wrapping around when size is 0.
void write_text(const std::string& text, char* out, size_t size) {
    if (!out || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Rethrows to find the type. bad_alloc must come before std::exception, its base, to get the fixed
// text. The pointer may belong to the exception, so callers copy the text at once, inside their
// own catch block.
const char* what(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// Makes the handle around the stream that f builds. If f throws, the inner catch frees the raw
// handle and rethrows, and the outer one turns the exception into text in err and a null return.
// On success err is set to an empty string, so no old text stays in it.
template <typename F> qm_stream* make_stream(char* err, size_t err_size, F&& f) {
    try {
        auto* h = new qm_stream;
        try {
            h->s = f();
        } catch (...) {
            delete h;
            throw;
        }
        write_text("", err, err_size);
        return h;
    } catch (...) {
        write_text(what(std::current_exception()), err, err_size);
        return nullptr;
    }
}

qm_loudness to_record(const Loudness& r) {
    qm_loudness out{};
    out.integrated_lufs = r.integrated_lufs;
    out.true_peak_dbtp = r.true_peak_dbtp;
    out.sample_peak_dbfs = r.sample_peak_dbfs;
    out.frames = r.frames;
    out.status = static_cast<int32_t>(r.status);
    return out;
}

// Runs f on the stream, 1 on success; 0 with the reason kept on the handle.
template <typename F> int32_t on_stream(qm_stream* h, F&& f) {
    // A null handle has nowhere to keep a reason; qm_stream_error has a fixed text for it.
    if (!h) return 0;
    try {
        f(*h->s);
        h->error.clear();
        return 1;
    } catch (...) {
        h->error = what(std::current_exception());
        return 0;
    }
}

// Same contract as on_stream, for the after-effect handle.
template <typename F> int32_t on_after(qm_after* h, F&& f) {
    if (!h) return 0;
    try {
        f(*h->a);
        h->error.clear();
        return 1;
    } catch (...) {
        h->error = what(std::current_exception());
        return 0;
    }
}

} // namespace

extern "C" {

qm_stream* qm_resampler_new(int32_t in_rate, int32_t out_rate, int32_t channels, char* err,
                            size_t err_size) {
    return make_stream(err, err_size,
                       [&] { return std::make_unique<Resampler>(in_rate, out_rate, channels); });
}

qm_stream* qm_codec_new(const char* codec, int32_t rate, int32_t channels, char* err,
                        size_t err_size) {
    return make_stream(err, err_size, [&] {
        // Thrown inside the lambda so that make_stream reports it like any other failure.
        if (!codec) throw Error("no codec given (null pointer)");
        return make_codec(parse_codec(codec), rate, channels);
    });
}

qm_stream* qm_normalizer_new(int32_t rate, int32_t channels, double gain_db, double ceiling_dbtp,
                             char* err, size_t err_size) {
    return make_stream(err, err_size, [&] {
        return std::make_unique<Normalizer>(rate, channels, gain_db, ceiling_dbtp);
    });
}

void qm_stream_free(qm_stream* s) {
    delete s;
}

int32_t qm_stream_push(qm_stream* s, const float* frames, size_t count) {
    return on_stream(s, [&](Stream& x) { x.push(frames, count); });
}

int32_t qm_stream_finish(qm_stream* s) {
    return on_stream(s, [](Stream& x) { x.finish(); });
}

int32_t qm_stream_finish_at(qm_stream* s, int64_t total_frames) {
    return on_stream(s, [&](Stream& x) {
        // The handle doesn't record which kind of stream it holds, so the cast finds out; a codec
        // or normalizer gives null and the error below.
        auto* r = dynamic_cast<Resampler*>(&x);
        if (!r) throw Error("finish_at: only a resampler can end at a given length");
        r->finish_at(total_frames);
    });
}

size_t qm_stream_available(const qm_stream* s) {
    return s ? s->s->available() : 0;
}

size_t qm_stream_pull(qm_stream* s, float* out, size_t max_frames) {
    return s ? s->s->pull(out, max_frames) : 0;
}

int32_t qm_stream_channels(const qm_stream* s) {
    return s ? s->s->channels() : 0;
}

// Points into the handle's own string: copy it before the next push or finish, or before freeing
// the handle.
const char* qm_stream_error(const qm_stream* s) {
    return s ? s->error.c_str() : "no stream (null handle)";
}

// Gives 0.0 for a null handle or another kind of stream too, so a zero doesn't prove that the
// handle is a normalizer.
double qm_normalizer_max_reduction_db(const qm_stream* s) {
    const auto* n = s ? dynamic_cast<const Normalizer*>(s->s.get()) : nullptr;
    return n ? n->max_reduction_db() : 0.0;
}

int64_t qm_normalizer_limited_frames(const qm_stream* s) {
    const auto* n = s ? dynamic_cast<const Normalizer*>(s->s.get()) : nullptr;
    return n ? n->limited_frames() : 0;
}

// Returns -1 for a negative length or a rate of zero or less; a length of 0 is accepted.
int64_t qm_resampled_length(int64_t frames, int32_t in_rate, int32_t out_rate) {
    if (frames < 0 || in_rate <= 0 || out_rate <= 0) return -1;
    return Resampler::output_length(frames, in_rate, out_rate);
}

// Only parses the text and drops the result. No coder is made, so a 1 says nothing about whether a
// given rate or channel count will work.
int32_t qm_codec_check(const char* codec, char* err, size_t err_size) {
    try {
        if (!codec) throw Error("no codec given (null pointer)");
        parse_codec(codec);
        write_text("", err, err_size);
        return 1;
    } catch (...) {
        write_text(what(std::current_exception()), err, err_size);
        return 0;
    }
}

// out receives either the description or the error text, so the return value must be checked
// before the text is used.
int32_t qm_codec_describe(const char* codec, int32_t rate, int32_t channels, char* out,
                          size_t out_size) {
    try {
        if (!codec) throw Error("no codec given (null pointer)");
        detail::check_channels(channels);
        write_text(describe_codec(parse_codec(codec), rate, channels), out, out_size);
        return 1;
    } catch (...) {
        write_text(what(std::current_exception()), out, out_size);
        return 0;
    }
}

qm_meter* qm_meter_new(int32_t rate, int32_t channels, char* err, size_t err_size) {
    try {
        // Owned here until release, so a throwing meter constructor doesn't leak the handle.
        auto h = std::make_unique<qm_meter>();
        h->m = std::make_unique<LoudnessMeter>(rate, channels);
        write_text("", err, err_size);
        return h.release();
    } catch (...) {
        write_text(what(std::current_exception()), err, err_size);
        return nullptr;
    }
}

int32_t qm_meter_push(qm_meter* m, const float* frames, size_t count) {
    if (!m) return 0;
    try {
        m->m->push(frames, count);
        m->error.clear();
        return 1;
    } catch (...) {
        m->error = what(std::current_exception());
        return 0;
    }
}

int32_t qm_meter_result(qm_meter* m, qm_loudness* out) {
    if (!m) return 0;
    try {
        // The record is written only once result() has returned; after a failure it keeps its old
        // contents.
        if (!out) throw Error("loudness: no result record (null pointer)");
        *out = to_record(m->m->result());
        m->error.clear();
        return 1;
    } catch (...) {
        m->error = what(std::current_exception());
        return 0;
    }
}

const char* qm_meter_error(const qm_meter* m) {
    return m ? m->error.c_str() : "no meter (null handle)";
}

void qm_meter_free(qm_meter* m) {
    delete m;
}

int32_t qm_loudness_gain_db(const qm_loudness* measured, double target_lufs, double* gain_db,
                            char* err, size_t err_size) {
    try {
        if (!measured || !gain_db) throw Error("loudness: null pointer");
        // The status comes from the caller as a plain number, so its range is checked before the
        // cast to the enum.
        if (measured->status < QM_LOUDNESS_OK || measured->status > QM_LOUDNESS_NOT_FINITE)
            throw Error("loudness: unknown status " + std::to_string(measured->status));
        // Only the integrated loudness and the status are carried over; the record's peaks and
        // frame count play no part in the call.
        Loudness l;
        l.integrated_lufs = measured->integrated_lufs;
        l.status = static_cast<Loudness::Status>(measured->status);
        *gain_db = gain_for_target(l, target_lufs);
        write_text("", err, err_size);
        return 1;
    } catch (...) {
        write_text(what(std::current_exception()), err, err_size);
        return 0;
    }
}

int32_t qm_normalize_loudness(float* frames, size_t count, int32_t rate, int32_t channels,
                              double target_lufs, double ceiling_dbtp, qm_loudness* before,
                              qm_loudness* after, char* err, size_t err_size) {
    try {
        if (!frames && count > 0) throw Error("loudness: no frames (null pointer)");
        // Must come before the multiplication below: a negative count cast to size_t would give a
        // huge span.
        detail::check_channels(channels);
        // Covers the caller's own buffer without a copy. count is in frames: 480 frames of 2
        // channels make 960 samples.
        const std::span<float> audio(frames, count * static_cast<size_t>(channels));
        const LoudnessReport r = normalize_whole(audio, channels, rate, target_lufs, ceiling_dbtp);
        if (before) *before = to_record(r.before);
        if (after) *after = to_record(r.after);
        write_text("", err, err_size);
        return 1;
    } catch (...) {
        write_text(what(std::current_exception()), err, err_size);
        return 0;
    }
}

// Filled by position, so the values must stay in the order of the fields of qm_bounds.
void qm_get_bounds(qm_bounds* out) {
    if (!out) return;
    *out = qm_bounds{
        QM_MIN_RATE,        QM_MAX_RATE,        QM_OPUS_MIN_BITRATE,     QM_OPUS_MAX_BITRATE,
        QM_MIN_TARGET_LUFS, QM_MAX_TARGET_LUFS, QM_LOUDNESS_CEILING_DBTP};
}

// Null codec, line and temp_dir leave the defaults of AfterEffectConfig in place. Bad settings
// show up here, through err, because parsing and building the stages happen before a handle
// exists.
qm_after* qm_after_new(const qm_after_config* config, char* err, size_t err_size) {
    try {
        if (!config) throw Error("no configuration (null pointer)");
        AfterEffectConfig c;
        c.rate = config->rate;
        c.file_rate = config->file_rate;
        c.channels = config->channels;
        c.keep_rate = config->keep_rate != 0;
        if (config->codec) c.codec = parse_codec(config->codec);
        // NaN stands for "no loudness step". Any other number, 0.0 included, is taken as a target.
        if (!std::isnan(config->loudness_lufs)) c.loudness_lufs = config->loudness_lufs;
        // An empty path means TMPDIR, or /tmp when that is unset or empty. The directory is used
        // only when a loudness target is set.
        if (config->temp_dir) c.temp_dir = config->temp_dir;
        if (config->line) c.line = parse_line(config->line);
        auto h = std::make_unique<qm_after>();
        h->a = std::make_unique<AfterEffect>(c);
        write_text("", err, err_size);
        return h.release();
    } catch (...) {
        write_text(what(std::current_exception()), err, err_size);
        return nullptr;
    }
}

int32_t qm_after_push(qm_after* a, const float* frames, size_t count) {
    return on_after(a, [&](AfterEffect& x) { x.push(frames, count); });
}

// source_frames counts only when the result is resampled back to the file's rate, where it fixes
// the end; otherwise it is ignored.
int32_t qm_after_finish(qm_after* a, int64_t source_frames) {
    return on_after(a, [&](AfterEffect& x) { x.finish(source_frames); });
}

// Returns -1 on failure, while 0 means nothing to hand over. With a loudness target that is the
// answer until finish, since the gain needs the whole measurement first; after finish, with room
// in out, 0 means the end.
int64_t qm_after_pull(qm_after* a, float* out, size_t max_frames) {
    int64_t n = -1;
    if (!on_after(a, [&](AfterEffect& x) { n = static_cast<int64_t>(x.pull(out, max_frames)); }))
        return -1;
    return n;
}

// The rate of the pulled audio. With an effect at 48000 and a file at 44100 it is 44100, or 48000
// when keep_rate is set.
int32_t qm_after_rate(const qm_after* a) {
    return a ? a->a->out_rate() : 0;
}

size_t qm_after_note_count(const qm_after* a) {
    return a ? a->a->notes().size() : 0;
}

// Notes are added during finish, so ask after it. An index past the end gives an empty string, not
// null.
const char* qm_after_note(const qm_after* a, size_t index) {
    if (!a || index >= a->a->notes().size()) return "";
    return a->a->notes()[index].c_str();
}

// The report is filled during finish, and only with a loudness target. Without one the call still
// returns 1, with the report's initial values.
int32_t qm_after_loudness(const qm_after* a, qm_loudness* before, qm_loudness* after) {
    if (!a) return 0;
    const LoudnessReport& r = a->a->loudness();
    if (before) *before = to_record(r.before);
    if (after) *after = to_record(r.after);
    return 1;
}

// Covers calls on an existing handle; when qm_after_new fails, the reason is in its err buffer.
const char* qm_after_error(const qm_after* a) {
    return a ? a->error.c_str() : "no handle (null pointer)";
}

// Also closes the temporary file, if there is one; as it has no name, nothing is left to delete.
void qm_after_free(qm_after* a) {
    delete a;
}

const char* qm_loudness_status_text(int32_t status) {
    if (status < QM_LOUDNESS_OK || status > QM_LOUDNESS_NOT_FINITE) return "unknown status";
    return status_text(static_cast<Loudness::Status>(status));
}

} // extern "C"
