/* quindle-medium: the channel a voice travels through, after the effect: a band-limiting
 * resampler, a codec round trip and loudness normalisation. A plain C ABI for hosts that
 * load libquindle-medium.so (the Python binding through ctypes); the CLI links the same code
 * statically through quindle_medium.hpp, so both give the same bits for the same input.
 *
 * Audio is interleaved float, 1 or 2 channels. Every processor is a stream: push frames in
 * chunks of any size, pull what is ready, finish, pull the rest. The output never depends on
 * how the input was cut into chunks, and its length is fixed by the input's length alone.
 *
 * Errors: constructors return NULL and write the reason into err (NUL-terminated, cut to
 * err_size; err may be NULL). Other calls return 1 for success and 0 for failure, with the
 * reason in qm_stream_error / qm_meter_error. No call throws or aborts; a NULL handle fails.
 * Handles are independent: use different handles from different threads freely, one handle
 * from one thread at a time. */
#ifndef QUINDLE_MEDIUM_H
#define QUINDLE_MEDIUM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QM_API __attribute__((visibility("default")))
#else
#define QM_API
#endif

typedef struct qm_stream qm_stream;
typedef struct qm_meter qm_meter;
typedef struct qm_after qm_after;

/* Bounds and constants the hosts share (the CLI and Python check their arguments against
 * these, so they are defined here once). */
#define QM_MIN_RATE 1000
#define QM_MAX_RATE 1536000
#define QM_OPUS_MIN_BITRATE 500
#define QM_OPUS_MAX_BITRATE 512000
#define QM_MIN_TARGET_LUFS (-70.0)
#define QM_MAX_TARGET_LUFS 0.0
#define QM_LOUDNESS_CEILING_DBTP (-1.0)

/* ---- Streams ---- */

/* Resampler from in_rate to out_rate (whole Hz, 1000 to 1536000), soxr's high quality,
 * linear phase. Output length round(frames * out_rate / in_rate), with no delay: output frame
 * k is the signal at time k / out_rate. */
QM_API qm_stream* qm_resampler_new(int32_t in_rate, int32_t out_rate, int32_t channels, char* err,
                                   size_t err_size);

/* Codec round trip: "ulaw", "alaw", "gsm" or "opus:BITRATE" (bit/s, 500 to 512000, or with a
 * k suffix in kbit/s). Same rate, same length and aligned with the input; see README.md for
 * what each codec does at other rates and with stereo. */
QM_API qm_stream* qm_codec_new(const char* codec, int32_t rate, int32_t channels, char* err,
                               size_t err_size);

/* Applies gain_db with a true-peak limiter whose ceiling is ceiling_dbtp (-20 to 0; -1 is
 * the usual choice). Use the gain from qm_loudness_gain_db after a measuring pass. */
QM_API qm_stream* qm_normalizer_new(int32_t rate, int32_t channels, double gain_db,
                                    double ceiling_dbtp, char* err, size_t err_size);

QM_API void qm_stream_free(qm_stream* s);

/* count frames of channels() floats each. Fails after finish. */
QM_API int32_t qm_stream_push(qm_stream* s, const float* frames, size_t count);
/* No more input: what is still inside comes out. A second finish does nothing. */
QM_API int32_t qm_stream_finish(qm_stream* s);
/* Resamplers only: finish with exactly total_frames of output in all (cut, or continued with
 * the filter's own decay). Gives a round trip its input's length back. It fails when more
 * frames than that have been pulled already. */
QM_API int32_t qm_stream_finish_at(qm_stream* s, int64_t total_frames);
/* Frames ready to pull. */
QM_API size_t qm_stream_available(const qm_stream* s);
/* Copies up to max_frames frames into out and returns how many. */
QM_API size_t qm_stream_pull(qm_stream* s, float* out, size_t max_frames);
QM_API int32_t qm_stream_channels(const qm_stream* s);
/* The last error on this handle, or "" if none. Valid until the next call on the handle. */
QM_API const char* qm_stream_error(const qm_stream* s);

/* Normalizers only: how far the limiter pulled the gain down at most (dB, >= 0), and on how
 * many frames it pulled at all. */
QM_API double qm_normalizer_max_reduction_db(const qm_stream* s);
QM_API int64_t qm_normalizer_limited_frames(const qm_stream* s);

/* round(frames * out_rate / in_rate), exactly, or -1 for bad arguments. */
QM_API int64_t qm_resampled_length(int64_t frames, int32_t in_rate, int32_t out_rate);
/* 1 if codec parses, else 0 with the reason in err. */
QM_API int32_t qm_codec_check(const char* codec, char* err, size_t err_size);
/* One line saying how codec runs at rate with channels (which rate it codes at, frames);
 * 1, or 0 with the reason in out. */
QM_API int32_t qm_codec_describe(const char* codec, int32_t rate, int32_t channels, char* out,
                                 size_t out_size);

/* ---- Loudness ---- */

enum {
    QM_LOUDNESS_OK = 0,
    QM_LOUDNESS_SILENT = 1,    /* every 400 ms block is below the -70 LUFS gate */
    QM_LOUDNESS_TOO_SHORT = 2, /* shorter than one 400 ms block */
    QM_LOUDNESS_NOT_FINITE = 3 /* the signal holds NaN or infinity */
};

typedef struct qm_loudness {
    double integrated_lufs;  /* -INFINITY unless status is QM_LOUDNESS_OK */
    double true_peak_dbtp;   /* over every channel; -INFINITY for digital silence */
    double sample_peak_dbfs; /* the same from the samples alone */
    int64_t frames;
    int32_t status; /* QM_LOUDNESS_* */
    int32_t reserved;
} qm_loudness;

QM_API qm_meter* qm_meter_new(int32_t rate, int32_t channels, char* err, size_t err_size);
QM_API int32_t qm_meter_push(qm_meter* m, const float* frames, size_t count);
/* Ends the measurement (pushing afterwards fails) and fills out; it may be called again. */
QM_API int32_t qm_meter_result(qm_meter* m, qm_loudness* out);
QM_API const char* qm_meter_error(const qm_meter* m);
QM_API void qm_meter_free(qm_meter* m);

/* The gain that brings a measured signal to target_lufs (-70 to 0): target minus measured,
 * or 0 when the status is not QM_LOUDNESS_OK (print qm_loudness_status_text then). */
QM_API int32_t qm_loudness_gain_db(const qm_loudness* measured, double target_lufs, double* gain_db,
                                   char* err, size_t err_size);
/* Loudness for a host that holds the whole signal, in one call, in place: measures, applies the
 * gain to target_lufs and limits the true peak to ceiling_dbtp (--loudness uses
 * QM_LOUDNESS_CEILING_DBTP), running the limiter again lower where the meter still finds the
 * ceiling passed (qm_after_* does the same without holding the signal). A signal that cannot be
 * measured is left as it is (before->status says why). before and after may be NULL. 1, or 0 with
 * the reason in err. */
QM_API int32_t qm_normalize_loudness(float* frames, size_t count, int32_t rate, int32_t channels,
                                     double target_lufs, double ceiling_dbtp, qm_loudness* before,
                                     qm_loudness* after, char* err, size_t err_size);

/* The bounds above as this build of the library has them, for a host that keeps its own copy
 * of some for checks made before it loads the library. */
typedef struct qm_bounds {
    int32_t min_rate, max_rate;
    int32_t opus_min_bitrate, opus_max_bitrate;
    double min_target_lufs, max_target_lufs;
    double ceiling_dbtp;
} qm_bounds;
QM_API void qm_get_bounds(qm_bounds* out);

/* ---- Everything after the effect ---- */

/* The medium after the effect, in its fixed order, as the CLI runs it: the codec round trip at
 * rate, the line's own band there, back to exactly the input's length at file_rate unless
 * keep_rate, then loudness to loudness_lufs with the true peak under QM_LOUDNESS_CEILING_DBTP.
 * Memory stays bounded at any length: loudness keeps the audio between its measuring pass and its
 * gain pass in an unnamed temporary file in temp_dir (NULL or "": $TMPDIR, else /tmp). */
typedef struct qm_after_config {
    int32_t rate;         /* the rate the effect ran at */
    int32_t file_rate;    /* the input's rate */
    int32_t channels;     /* 1 or 2 */
    int32_t keep_rate;    /* 1: stay at rate */
    const char* codec;    /* as for qm_codec_new; NULL: no coding */
    double loudness_lufs; /* -70 to 0; NAN: no normalisation */
    const char* temp_dir;
    /* The line's band after the codec: "telephone" (300-3400 Hz), "dc" (a DC blocker alone),
     * "none" or NULL: none. */
    const char* line;
} qm_after_config;

QM_API qm_after* qm_after_new(const qm_after_config* config, char* err, size_t err_size);
QM_API int32_t qm_after_push(qm_after* a, const float* frames, size_t count);
/* No more input; source_frames is the input's length at file_rate, which the way back gives
 * the result. Loudness measures here, so this call can take a while. */
QM_API int32_t qm_after_finish(qm_after* a, int64_t source_frames);
/* Copies up to max_frames frames into out: how many, or -1 on failure. Before finish 0 means
 * nothing is ready yet; after it, the end. */
QM_API int64_t qm_after_pull(qm_after* a, float* out, size_t max_frames);
/* The rate of the output. */
QM_API int32_t qm_after_rate(const qm_after* a);
/* Warnings for the user (loudness left as it is, a target missed because of the limiter,
 * clipped samples), complete once finish has run: how many, and each by index ("" past the
 * end). */
QM_API size_t qm_after_note_count(const qm_after* a);
QM_API const char* qm_after_note(const qm_after* a, size_t index);
/* The loudness before and after (either may be NULL); status QM_LOUDNESS_TOO_SHORT and
 * -INFINITY without loudness. */
QM_API int32_t qm_after_loudness(const qm_after* a, qm_loudness* before, qm_loudness* after);
QM_API const char* qm_after_error(const qm_after* a);
QM_API void qm_after_free(qm_after* a);

/* "ok", "silent (below the -70 LUFS gate)", ... */
QM_API const char* qm_loudness_status_text(int32_t status);

#ifdef __cplusplus
}
#endif

#endif
