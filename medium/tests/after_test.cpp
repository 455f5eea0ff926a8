// The after-effect stream against the whole-signal steps it replaces: the same bits for every
// shipped preset's medium and for loudness, however the caller cuts its pushes and pulls; its
// notes; and a failing temporary folder named in the error.
#include <gtest/gtest.h>

#include <cmath>

#include "helpers.h"

using namespace quindle::medium;
using namespace qm_test;

namespace {

struct Case {
    const char* name;
    int32_t rate, file_rate;
    int channels;
    const char* codec; // nullptr: none
    bool keep_rate;
    double loudness; // NAN: none
};

// The shipped presets' media (telephone, walkie-talkie, bad-video-call, am-radio,
// cheap-headset), each also with loudness, and the codecs that run at their own rate.
const Case kCases[] = {
    {"telephone", 8000, 48000, 1, "ulaw", false, NAN},
    {"telephone-loud", 8000, 44100, 2, "ulaw", false, -16.0},
    {"walkie", 6000, 48000, 2, nullptr, false, NAN},
    {"video-call", 16000, 48000, 1, "opus:12000", false, -23.0},
    {"am-radio", 10000, 44100, 1, nullptr, false, -16.0},
    {"headset", 16000, 48000, 2, nullptr, false, NAN},
    {"headset-kept", 16000, 48000, 2, nullptr, true, -20.0},
    {"gsm", 48000, 48000, 2, "gsm", false, NAN},
    {"opus-at-48k", 48000, 48000, 1, "opus:16000", false, NAN},
    {"loudness-only", 48000, 48000, 2, nullptr, false, -14.0},
    {"nothing", 44100, 44100, 1, nullptr, false, NAN},
    {"alaw-kept", 8000, 48000, 1, "alaw", true, NAN},
};

// What the hosts did before, whole: code, back to the input's length, normalise in place.
std::vector<float> whole_reference(const Case& c, std::vector<float> x, int64_t source_frames) {
    if (c.codec) x = code_whole(parse_codec(c.codec), x, c.channels, c.rate);
    int32_t rate = c.rate;
    if (c.rate != c.file_rate && !c.keep_rate) {
        x = resample_whole(x, c.channels, c.rate, c.file_rate, source_frames);
        rate = c.file_rate;
    }
    if (!std::isnan(c.loudness)) normalize_whole(x, c.channels, rate, c.loudness);
    return x;
}

AfterEffectConfig config_of(const Case& c) {
    AfterEffectConfig cfg;
    cfg.rate = c.rate;
    cfg.file_rate = c.file_rate;
    cfg.channels = c.channels;
    cfg.keep_rate = c.keep_rate;
    if (c.codec) cfg.codec = parse_codec(c.codec);
    if (!std::isnan(c.loudness)) cfg.loudness_lufs = c.loudness;
    return cfg;
}

std::vector<float> streamed(const Case& c, const std::vector<float>& x, int64_t source_frames,
                            size_t chunk, size_t pull, std::vector<std::string>* notes = nullptr) {
    AfterEffect a(config_of(c));
    const size_t ch = static_cast<size_t>(c.channels);
    const size_t frames = x.size() / ch;
    std::vector<float> out, buf(pull * ch);
    auto take = [&] {
        while (size_t n = a.pull(buf.data(), pull))
            out.insert(out.end(), buf.data(), buf.data() + n * ch);
    };
    for (size_t at = 0; at < frames; at += chunk) {
        a.push(x.data() + at * ch, std::min(chunk, frames - at));
        take();
    }
    a.finish(source_frames);
    take();
    EXPECT_TRUE(a.done());
    if (notes) *notes = a.notes();
    return out;
}

} // namespace

TEST(AfterEffect, StreamsTheSameBitsAsTheWholeSteps) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // 3.1 s of the voice at the file's rate, as the effect gives it at its own rate.
        const int64_t source = 3 * c.file_rate + c.file_rate / 10 + 7;
        const int64_t frames = Resampler::output_length(source, c.file_rate, c.rate);
        const std::vector<float> x = voice_like(frames, c.rate, c.channels, 0.5f, 3);
        const std::vector<float> ref = whole_reference(c, x, source);
        for (size_t chunk : {size_t{1} << 30, size_t{4096}, size_t{333}})
            for (size_t pull : {size_t{65536}, size_t{77}}) {
                SCOPED_TRACE(std::to_string(chunk) + " / " + std::to_string(pull));
                EXPECT_TRUE(same_bits(streamed(c, x, source, chunk, pull), ref));
            }
    }
}

TEST(AfterEffect, NotesWhatTheUserShouldKnow) {
    std::vector<std::string> notes;
    // Too short to measure: left as it is, said so.
    const Case short_clip{"short", 48000, 48000, 1, nullptr, false, -23.0};
    const std::vector<float> blip = voice_like(9000, 48000, 1, 0.3f);
    EXPECT_TRUE(same_bits(streamed(short_clip, blip, 9000, 4096, 512, &notes), blip));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "loudness: left as it is: too short to measure (under 400 ms)");

    // A loud target on a peaky signal: the limiter keeps it from the target, and says so.
    const Case loud{"loud", 48000, 48000, 1, nullptr, false, -3.0};
    std::vector<float> peaky = voice_like(3 * 48000, 48000, 1, 0.05f);
    for (size_t k = 0; k < peaky.size(); k += 4800) peaky[k] = 0.9f;
    streamed(loud, peaky, 3 * 48000, 4096, 4096, &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("loudness: reached "), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("not the target -3.0: the limiter held the true peak under -1.0 dBTP"),
              std::string::npos)
        << notes[0];

    // Beyond full scale into a codec: clipped, and counted.
    const Case coded{"coded", 8000, 8000, 2, "ulaw", false, NAN};
    std::vector<float> hot = voice_like(8000, 8000, 2, 0.3f);
    hot[10] = 1.5f;
    hot[11] = -2.0f;
    hot[99] = NAN;
    streamed(coded, hot, 8000, 1000, 1000, &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "codec ulaw: 3 sample(s) beyond full scale were clipped on the way in");

    // Nothing to say.
    streamed(kCases[0], voice_like(8000, 8000, 1, 0.3f), 48000, 1000, 1000, &notes);
    EXPECT_TRUE(notes.empty());
}

TEST(AfterEffect, ErrorsNameTheStep) {
    AfterEffectConfig cfg = config_of(kCases[1]);
    cfg.temp_dir = "/nonexistent/folder";
    try {
        AfterEffect a(cfg);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "loudness: cannot make a temporary file in /nonexistent/folder: "
                               "No such file or directory");
    }
    cfg = config_of(kCases[0]);
    cfg.loudness_lufs = 3.0;
    EXPECT_THROW(AfterEffect{cfg}, Error);
    cfg = config_of(kCases[0]);
    cfg.file_rate = 10;
    try {
        AfterEffect a(cfg);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the file's rate 10 Hz is outside 1000 to 1536000 Hz");
    }
    AfterEffect a(config_of(kCases[0]));
    a.finish(0);
    EXPECT_THROW(a.push(nullptr, 0), Error);
}
