// The C ABI, loaded from the shared library as the Python binding loads it: the same bits as
// the C++ API for every processor, and errors as return values with their reason.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "helpers.h"
#include "quindle_medium.h"

using namespace quindle::medium;
using namespace qm_test;

// C linkage keeps the name unmangled, so a function compiled as C can satisfy it at link time.
extern "C" int qm_c_caller_check(void);

namespace {

// The library's entry points, looked up by name.
struct Abi {
    // The pointers below lead into this library and may dangle once it is closed, so streams and
    // meters have to be freed while the Abi is still alive.
    void* lib = nullptr;
    // decltype takes the exact type from the header without calling or linking the function, so a
    // changed signature there shows up when these tests are compiled.
    decltype(&qm_resampler_new) resampler_new;
    decltype(&qm_codec_new) codec_new;
    decltype(&qm_normalizer_new) normalizer_new;
    decltype(&qm_stream_free) stream_free;
    decltype(&qm_stream_push) push;
    decltype(&qm_stream_finish) finish;
    decltype(&qm_stream_finish_at) finish_at;
    decltype(&qm_stream_available) available;
    decltype(&qm_stream_pull) pull;
    decltype(&qm_stream_error) error;
    decltype(&qm_meter_new) meter_new;
    decltype(&qm_meter_push) meter_push;
    decltype(&qm_meter_result) meter_result;
    decltype(&qm_meter_free) meter_free;
    decltype(&qm_loudness_gain_db) gain_db;
    decltype(&qm_codec_check) codec_check;
    decltype(&qm_normalize_loudness) normalize;

    Abi() {
        // RTLD_NOW makes an unresolved function fail here and not in the middle of a test;
        // RTLD_LOCAL keeps the library's names from serving objects loaded later.
        lib = dlopen(QUINDLE_MEDIUM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib) throw std::runtime_error(dlerror());
        get(resampler_new, "qm_resampler_new");
        get(codec_new, "qm_codec_new");
        get(normalizer_new, "qm_normalizer_new");
        get(stream_free, "qm_stream_free");
        get(push, "qm_stream_push");
        get(finish, "qm_stream_finish");
        get(finish_at, "qm_stream_finish_at");
        get(available, "qm_stream_available");
        get(pull, "qm_stream_pull");
        get(error, "qm_stream_error");
        get(meter_new, "qm_meter_new");
        get(meter_push, "qm_meter_push");
        get(meter_result, "qm_meter_result");
        get(meter_free, "qm_meter_free");
        get(gain_db, "qm_loudness_gain_db");
        get(codec_check, "qm_codec_check");
        get(normalize, "qm_normalize_loudness");
    }
    ~Abi() { dlclose(lib); }
    // F is deduced from the pointer passed in, so the cast cannot name a different type from the
    // one being filled. A missing symbol throws with its name, so no null pointer is left to be
    // called.
    template <typename F> void get(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(lib, name));
        if (!f) throw std::runtime_error(std::string("missing ") + name);
    }

    // For entry points without a member: the caller names the type, and the result is checked as
    // in the constructor.
    template <typename F> F sym(const char* name) {
        F f = nullptr;
        get(f, name);
        return f;
    }

    // Takes over s and frees it, so a caller must not use the handle again. The default of -1 ends
    // with a plain finish, while zero or more goes to finish_at. A null s is recorded as a failure
    // and gives an empty result, so the test can go on.
    std::vector<float> run(qm_stream* s, const std::vector<float>& in, int channels,
                           int64_t finish_at_frames = -1) {
        EXPECT_NE(s, nullptr);
        if (!s) return {};
        // The C calls count frames while the vector counts samples: 88200 floats of stereo are
        // pushed as 44100 frames.
        EXPECT_EQ(push(s, in.data(), in.size() / static_cast<size_t>(channels)), 1) << error(s);
        if (finish_at_frames >= 0)
            EXPECT_EQ(finish_at(s, finish_at_frames), 1) << error(s);
        else
            EXPECT_EQ(finish(s), 1) << error(s);
        std::vector<float> out(available(s) * static_cast<size_t>(channels));
        pull(s, out.data(), out.size() / static_cast<size_t>(channels));
        stream_free(s);
        return out;
    }
};

} // namespace

TEST(CApi, SameBitsAsTheCppApi) {
    Abi abi;
    char err[256];
    const std::vector<float> mono = voice_like(48000, 48000, 1);
    const std::vector<float> stereo = voice_like(44100, 44100, 2, 0.6f);

    // With a plain finish the resampler ends at its natural length, here 48000 * 8000 / 48000 =
    // 8000 frames.
    EXPECT_TRUE(same_bits(abi.run(abi.resampler_new(48000, 8000, 1, err, sizeof err), mono, 1),
                          resample_whole(mono, 1, 48000, 8000)));
    // The natural end would be 16000 frames, so a target of 44101 asks for 28101 more. This takes
    // drain through its long path: with its margin of 2 it feeds 77459 frames of silence before it
    // cuts or pads to the target.
    EXPECT_TRUE(
        same_bits(abi.run(abi.resampler_new(44100, 16000, 2, err, sizeof err), stereo, 2, 44101),
                  resample_whole(stereo, 2, 44100, 16000, 44101)));
    // The C side gets the codec as text and the C++ side parses the same text, so a difference in
    // how the two read it would show in the bits.
    for (const char* codec : {"ulaw", "alaw", "gsm", "opus:12000"})
        EXPECT_TRUE(same_bits(abi.run(abi.codec_new(codec, 44100, 2, err, sizeof err), stereo, 2),
                              code_whole(parse_codec(codec), stereo, 2, 44100)))
            << codec;

    // Measure, gain, limit: the C steps give what normalize_whole gives.
    qm_meter* m = abi.meter_new(44100, 2, err, sizeof err);
    // ASSERT stops the test here, as the calls below would otherwise be given a null meter.
    ASSERT_NE(m, nullptr) << err;
    ASSERT_EQ(abi.meter_push(m, stereo.data(), stereo.size() / 2), 1);
    qm_loudness measured{};
    ASSERT_EQ(abi.meter_result(m, &measured), 1);
    // The result was written into the caller's own struct, so it is still usable after the meter
    // is gone.
    abi.meter_free(m);
    ASSERT_EQ(measured.status, QM_LOUDNESS_OK);
    double gain = 0.0;
    ASSERT_EQ(abi.gain_db(&measured, -14.0, &gain, err, sizeof err), 1) << err;
    // This path limits once, while normalize_whole may run up to four passes with a lower ceiling
    // each time. The bits can agree only when the first pass already keeps the measured true peak
    // at or under -1.0, so a change to the test signal or the target can break the match.
    const std::vector<float> c_out =
        abi.run(abi.normalizer_new(44100, 2, gain, -1.0, err, sizeof err), stereo, 2);
    // normalize_whole overwrites what it is given, so it works on a copy and stereo stays intact
    // for the one-call check below.
    std::vector<float> cpp_out = stereo;
    const LoudnessReport rep = normalize_whole(cpp_out, 2, 44100, -14.0);
    EXPECT_DOUBLE_EQ(measured.integrated_lufs, rep.before.integrated_lufs);
    EXPECT_TRUE(same_bits(c_out, cpp_out));

    // And in one call, for a host that holds the whole signal.
    std::vector<float> in_place = stereo;
    qm_loudness before{}, after{};
    ASSERT_EQ(abi.normalize(in_place.data(), in_place.size() / 2, 44100, 2, -14.0, -1.0, &before,
                            &after, err, sizeof err),
              1)
        << err;
    EXPECT_TRUE(same_bits(in_place, cpp_out));
    EXPECT_DOUBLE_EQ(after.integrated_lufs, rep.after.integrated_lufs);
    // Where the C++ API throws, the C call returns 0 and puts the message in err.
    EXPECT_EQ(abi.normalize(in_place.data(), 10, 44100, 3, -14.0, -1.0, nullptr, nullptr, err,
                            sizeof err),
              0);
    EXPECT_STREQ(err, "channels must be 1 or 2, not 3");
}

TEST(CApi, ErrorsAreReturnedWithTheirReason) {
    Abi abi;
    // The starting text is there so that a call which fails without writing its reason is noticed.
    char err[256] = "unchanged";
    EXPECT_EQ(abi.resampler_new(48000, 8000, 3, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "channels must be 1 or 2, not 3");
    EXPECT_EQ(abi.codec_new("mp3", 48000, 1, err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("unknown codec \"mp3\""), std::string::npos) << err;
    EXPECT_EQ(abi.codec_new(nullptr, 48000, 1, err, sizeof err), nullptr);
    EXPECT_EQ(abi.codec_check("opus:1", err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("bit rate outside"), std::string::npos) << err;
    // A short buffer gets the start of the message, terminated; none at all is fine.
    char small[8];
    EXPECT_EQ(abi.codec_check("bogus", small, sizeof small), 0);
    // Eight bytes hold seven characters and the terminator, which cuts "unknown codec" after its
    // first word.
    EXPECT_STREQ(small, "unknown");
    EXPECT_EQ(abi.codec_check("bogus", nullptr, 0), 0);

    // Misuse on a handle fails and leaves its reason there; a null handle fails too.
    qm_stream* s = abi.codec_new("ulaw", 8000, 1, err, sizeof err);
    ASSERT_NE(s, nullptr);
    // Success empties the buffer: the reason left by the "opus:1" check is gone.
    EXPECT_STREQ(err, "");
    const float x[2] = {0.1f, 0.2f};
    // A refused finish_at does not spoil the stream, as the plain finish after it still succeeds.
    EXPECT_EQ(abi.finish_at(s, 2), 0);
    EXPECT_NE(std::string(abi.error(s)).find("only a resampler"), std::string::npos);
    ASSERT_EQ(abi.finish(s), 1);
    EXPECT_EQ(abi.push(s, x, 2), 0);
    // The newest failure replaces the text that finish_at left on the handle.
    EXPECT_STREQ(abi.error(s), "push after finish");
    abi.stream_free(s);
    EXPECT_EQ(abi.push(nullptr, x, 2), 0);
    EXPECT_EQ(abi.available(nullptr), 0u);
    abi.stream_free(nullptr);

    qm_loudness bad{};
    // The record comes from the caller, so its status can hold a number that matches no known
    // state; the call has to refuse it and not compute a gain.
    bad.status = 9;
    double gain = 1.0;
    EXPECT_EQ(abi.gain_db(&bad, -23.0, &gain, err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("unknown status 9"), std::string::npos) << err;
}

TEST(CApi, HeaderWorksFromC) {
    EXPECT_EQ(qm_c_caller_check(), 1);
}

// The after-effect sequence through the C ABI, as Python drives it: the bits, the rate, the
// notes and the loudness records of the C++ class, and its errors as return values.
TEST(CApi, AfterEffectAsTheCppClass) {
    Abi abi;
    // Several of these locals share a name with an Abi member but take a qm_after handle, not a
    // qm_stream one.
    auto* after_new = abi.sym<decltype(&qm_after_new)>("qm_after_new");
    auto* push = abi.sym<decltype(&qm_after_push)>("qm_after_push");
    auto* finish = abi.sym<decltype(&qm_after_finish)>("qm_after_finish");
    auto* pull = abi.sym<decltype(&qm_after_pull)>("qm_after_pull");
    auto* rate = abi.sym<decltype(&qm_after_rate)>("qm_after_rate");
    auto* note_count = abi.sym<decltype(&qm_after_note_count)>("qm_after_note_count");
    auto* note = abi.sym<decltype(&qm_after_note)>("qm_after_note");
    auto* loudness = abi.sym<decltype(&qm_after_loudness)>("qm_after_loudness");
    auto* error = abi.sym<decltype(&qm_after_error)>("qm_after_error");
    auto* after_free = abi.sym<decltype(&qm_after_free)>("qm_after_free");
    auto* bounds = abi.sym<decltype(&qm_get_bounds)>("qm_get_bounds");

    const std::vector<float> x = voice_like(16000 * 2, 16000, 2, 0.6f);
    AfterEffectConfig cfg;
    cfg.rate = 16000;
    cfg.file_rate = 44100;
    cfg.channels = 2;
    cfg.codec = parse_codec("opus:12000");
    cfg.loudness_lufs = -9.0;
    cfg.line = Line::Telephone;
    AfterEffect cpp(cfg);
    cpp.push(x.data(), x.size() / 2);
    // The input is 32000 frames at 16000 Hz, two seconds, which is 88200 frames at the file's
    // 44100 Hz.
    cpp.finish(88200);
    std::vector<float> want(88200 * 2);
    ASSERT_EQ(cpp.pull(want.data(), 88200), 88200u);

    char err[256];
    // Filled by position, so the values have to follow the struct's field order; they repeat the
    // settings of cfg above.
    const qm_after_config c{16000, 44100, 2, 0, "opus:12000", -9.0, nullptr, "telephone"};
    qm_after* a = after_new(&c, err, sizeof err);
    ASSERT_NE(a, nullptr) << err;
    EXPECT_EQ(rate(a), 44100);
    ASSERT_EQ(push(a, x.data(), x.size() / 2), 1) << error(a);
    ASSERT_EQ(finish(a, 88200), 1) << error(a);
    // One spare stereo frame, so that asking for 88201 frames below stays inside the buffer
    // whatever the call writes.
    std::vector<float> got(88200 * 2 + 2);
    // Asking for one frame too many shows that the count returned is what was delivered, and the
    // next pull shows that 0 means nothing is left.
    EXPECT_EQ(pull(a, got.data(), 88201), 88200);
    EXPECT_EQ(pull(a, got.data(), 10), 0);
    got.resize(88200 * 2);
    EXPECT_TRUE(same_bits(got, want));
    ASSERT_EQ(note_count(a), cpp.notes().size());
    // The right side is a std::string, so this compares the text and not the pointers.
    for (size_t k = 0; k < cpp.notes().size(); ++k) EXPECT_EQ(note(a, k), cpp.notes()[k]);
    // An index past the last note gives an empty string, not null, so a caller can print it
    // without a check.
    EXPECT_STREQ(note(a, 99), "");
    qm_loudness before{}, after{};
    ASSERT_EQ(loudness(a, &before, &after), 1);
    EXPECT_EQ(before.status, QM_LOUDNESS_OK);
    EXPECT_DOUBLE_EQ(after.integrated_lufs, cpp.loudness().after.integrated_lufs);
    EXPECT_EQ(push(a, x.data(), 1), 0);
    EXPECT_STREQ(error(a), "after the effect: push after finish");
    // A null handle gives -1, which a caller can tell from the 0 of a drained stream.
    EXPECT_EQ(pull(nullptr, got.data(), 1), -1);
    after_free(a);

    // Each bad config has a single wrong setting, so the message can be tied to it.
    const qm_after_config bad{16000, 44100, 2, 0, "mp3", NAN, nullptr, nullptr};
    EXPECT_EQ(after_new(&bad, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "unknown codec \"mp3\" (use ulaw, alaw, gsm or opus:BITRATE)");
    const qm_after_config bad_line{16000, 44100, 2, 0, nullptr, NAN, nullptr, "isdn"};
    EXPECT_EQ(after_new(&bad_line, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "line \"isdn\": use telephone (300-3400 Hz), dc (a DC blocker) or none");
    EXPECT_EQ(after_new(nullptr, err, sizeof err), nullptr);

    qm_bounds b{};
    // A caller that cannot see the C++ constants reads the limits through this call, so the values
    // must stay equal to them.
    bounds(&b);
    EXPECT_EQ(b.max_rate, kMaxRate);
    EXPECT_EQ(b.opus_min_bitrate, kOpusMinBitrate);
    EXPECT_EQ(b.ceiling_dbtp, kLoudnessCeilingDbtp);
}
