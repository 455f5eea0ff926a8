#include <gtest/gtest.h>

#include <cstdio>

#include "helpers.h"

using namespace quindle::medium;
using namespace qm_test;

namespace {

std::vector<float> code(const std::string& codec, const std::vector<float>& in, int32_t rate,
                        int channels, size_t chunk = 0) {
    auto s = make_codec(parse_codec(codec), rate, channels);
    return run_chunked(*s, in, chunk);
}

const char* const kCodecs[] = {"ulaw", "alaw", "gsm", "opus:16000"};

struct Format {
    int32_t rate;
    int channels;
};
const Format kFormats[] = {{8000, 1}, {48000, 2}, {44100, 1}};

} // namespace

TEST(CodecParse, AcceptsTheFourCodecs) {
    struct Case {
        const char* text;
        CodecSpec::Kind kind;
        int32_t bitrate;
    };
    const Case cases[] = {
        {"ulaw", CodecSpec::Kind::Ulaw, 0},
        {"alaw", CodecSpec::Kind::Alaw, 0},
        {"gsm", CodecSpec::Kind::Gsm, 0},
        {"opus:16000", CodecSpec::Kind::Opus, 16000},
        {"opus:16k", CodecSpec::Kind::Opus, 16000},
        {"opus:500", CodecSpec::Kind::Opus, 500},
        {"opus:512000", CodecSpec::Kind::Opus, 512000},
        {"opus:512K", CodecSpec::Kind::Opus, 512000},
    };
    for (const Case& c : cases) {
        const CodecSpec s = parse_codec(c.text);
        EXPECT_EQ(s.kind, c.kind) << c.text;
        EXPECT_EQ(s.bitrate, c.bitrate) << c.text;
        EXPECT_EQ(parse_codec(s.text()).bitrate, c.bitrate) << c.text; // text() reads back
    }
}

TEST(CodecParse, RejectsWithAReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "no codec given (use ulaw, alaw, gsm or opus:BITRATE)"},
        {"mp3", "unknown codec \"mp3\" (use ulaw, alaw, gsm or opus:BITRATE)"},
        {"ULAW", "unknown codec \"ULAW\""},
        {"ulaw:8", "ulaw takes no option"},
        {"gsm:13k", "gsm takes no option"},
        {"opus", "opus needs a bit rate, opus:BITRATE with BITRATE in 500 to 512000 bit/s"},
        {"opus:", "opus needs a bit rate"},
        {"opus:abc", "the bit rate must be a whole number of bit/s"},
        {"opus:16.5k", "the bit rate must be a whole number"},
        {"opus:+16000", "the bit rate must be a whole number"},
        {"opus:k", "the bit rate must be a whole number"},
        {"opus:16000 ", "the bit rate must be a whole number"},
        {"opus:499", "bit rate outside 500 to 512000 bit/s"},
        {"opus:512001", "bit rate outside"},
        {"opus:513k", "bit rate outside"},
        {"opus:-16000", "bit rate outside"},
        {"opus:99999999999999999999", "bit rate outside"},
    };
    for (auto [text, says] : cases) {
        try {
            parse_codec(text);
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos)
                << "\"" << text << "\": " << e.what();
        }
    }
}

TEST(Codec, RunsAtItsOwnRate) {
    struct Case {
        const char* codec;
        int32_t rate, expected;
    };
    const Case cases[] = {
        {"ulaw", 44100, 44100},     {"alaw", 8000, 8000},       {"gsm", 48000, 8000},
        {"gsm", 8000, 8000},        {"opus:16k", 8000, 8000},   {"opus:16k", 11025, 12000},
        {"opus:16k", 16000, 16000}, {"opus:16k", 22050, 24000}, {"opus:16k", 32000, 48000},
        {"opus:16k", 44100, 48000}, {"opus:16k", 96000, 48000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codec_rate(parse_codec(c.codec), c.rate), c.expected)
            << c.codec << " at " << c.rate;
    EXPECT_EQ(describe_codec(parse_codec("gsm"), 48000, 2),
              "GSM 6.10, 13 kbit/s, 20 ms frames, each channel on its own, at 8000 Hz "
              "(resampled from and back to 48000 Hz)");
    EXPECT_EQ(describe_codec(parse_codec("opus:24k"), 48000, 1),
              "Opus 24000 bit/s constant, 20 ms frames, mono, at 48000 Hz");
    EXPECT_THROW(make_codec(parse_codec("gsm"), 999, 1), Error);
    EXPECT_THROW(make_codec(parse_codec("gsm"), 8000, 3), Error);
}

TEST(Codec, ChunkingNeverChangesTheBits) {
    for (const char* codec : kCodecs)
        for (const Format& f : kFormats) {
            const std::vector<float> in = voice_like(f.rate / 2 + 5, f.rate, f.channels);
            const std::vector<float> whole = code(codec, in, f.rate, f.channels);
            ASSERT_EQ(whole.size(), in.size()) << codec << " at " << f.rate;
            for (size_t chunk : {1, 7, 4096})
                EXPECT_TRUE(same_bits(code(codec, in, f.rate, f.channels, chunk), whole))
                    << codec << " at " << f.rate << " Hz, " << f.channels << " ch, chunks of "
                    << chunk;
        }
}

TEST(Codec, ShortAndEmptyStreamsKeepTheirLength) {
    for (const char* codec : kCodecs)
        for (int64_t frames : {0, 1, 159, 161, 961}) {
            const std::vector<float> in = voice_like(frames, 48000, 2);
            EXPECT_EQ(code(codec, in, 48000, 2).size(), in.size()) << codec << ", " << frames;
        }
}

// Same length, lined up with the input (the best match at lag 0) and as close to it as the
// codec can be, on the demo's real voice at its 48 kHz and at 8 kHz.
TEST(Codec, RoundTripIsAlignedWithPlausibleQuality) {
    struct Case {
        const char* codec;
        double min_snr; // dB, the waveform's SNR: low for the codecs that model the voice
        int max_lag_48k;
    };
    // Opus codes speech in its SILK layer at 16 kHz at most and resamples that to 24 or 48 kHz
    // with filters whose phase leads the nominal delay by 1 (24 kHz) to 3 (48 kHz) samples in
    // the voice's low band; at its own rates and for broadband sound it lands at 0 (below).
    const Case cases[] = {{"ulaw", 30.0, 0},
                          {"alaw", 30.0, 0},
                          {"gsm", 6.0, 0},
                          {"opus:16000", 3.0, 3},
                          {"opus:64000", 5.0, 3}};
    const Audio voice = demo_voice();
    ASSERT_EQ(voice.rate, 48000);
    ASSERT_EQ(voice.channels, 1);
    Resampler to8k(48000, 8000, 1);
    const std::vector<float> voice8k = run_whole(to8k, voice.data.data(), voice.data.size());
    for (const Case& c : cases)
        for (const int32_t rate : {48000, 8000}) {
            const std::vector<float>& in = rate == 48000 ? voice.data : voice8k;
            const std::vector<float> out = code(c.codec, in, rate, 1);
            ASSERT_EQ(out.size(), in.size()) << c.codec;
            const int lag = best_lag(in, out, 200);
            const double snr = snr_db(in, out);
            std::printf("%-10s demo voice at %5d Hz: lag %d, SNR %.1f dB\n", c.codec, rate, lag,
                        snr);
            if (rate == 48000) {
                EXPECT_LE(lag, 0) << c.codec << " at " << rate;
                EXPECT_GE(lag, -c.max_lag_48k) << c.codec << " at " << rate;
            } else {
                EXPECT_EQ(lag, 0) << c.codec << " at " << rate;
            }
            EXPECT_GT(snr, c.min_snr) << c.codec << " at " << rate;
        }
}

// Broadband noise shows the delay alone, free of any codec's phase in the voice band: lag 0
// at every rate, in mono and in each channel of stereo.
TEST(Codec, NoiseComesBackAtLagZero) {
    for (const char* codec : {"ulaw", "gsm", "opus:32000", "opus:64000"})
        for (const int32_t rate : {8000, 16000, 24000, 44100, 48000})
            for (const int channels : {1, 2}) {
                const std::vector<float> in = white_noise(rate / 2, channels, 0.3f, 11);
                const std::vector<float> out = code(codec, in, rate, channels);
                ASSERT_EQ(out.size(), in.size());
                for (int ch = 0; ch < channels; ++ch)
                    EXPECT_EQ(best_lag(channel(in, channels, ch), channel(out, channels, ch), 50),
                              0)
                        << codec << " at " << rate << " Hz, channel " << ch << " of " << channels;
            }
}

// The two laws differ where they are told apart: silence is exactly 0 through u-law but one
// step off zero (8 / 32768) through A-law, and u-law's finer low steps code a quiet signal
// more closely.
TEST(Codec, G711IsTheLawAsked) {
    const std::vector<float> silence(800, 0.0f);
    for (float y : code("ulaw", silence, 8000, 1)) ASSERT_EQ(y, 0.0f);
    for (float y : code("alaw", silence, 8000, 1)) ASSERT_EQ(std::fabs(y), 8.0f / 32768.0f);

    std::vector<float> quiet(8000), loud(8000);
    for (size_t k = 0; k < quiet.size(); ++k) {
        quiet[k] = static_cast<float>(0.002 * std::sin(2 * M_PI * 441.0 * k / 8000));
        loud[k] = static_cast<float>(0.7 * std::sin(2 * M_PI * 441.0 * k / 8000));
    }
    const double ulaw_quiet = snr_db(quiet, code("ulaw", quiet, 8000, 1));
    const double alaw_quiet = snr_db(quiet, code("alaw", quiet, 8000, 1));
    EXPECT_GT(ulaw_quiet, alaw_quiet + 3.0) << ulaw_quiet << " vs " << alaw_quiet;
    // Near full scale both give G.711's 37-39 dB.
    for (const char* law : {"ulaw", "alaw"}) {
        const double snr = snr_db(loud, code(law, loud, 8000, 1));
        EXPECT_GT(snr, 35.0) << law;
        EXPECT_LT(snr, 42.0) << law;
    }
}

// Beyond full scale the converter clips (libsndfile's own conversion would wrap around), and
// a NaN, which no converter can hold, is coded as silence.
TEST(Codec, OverFullScaleClipsAndNaNIsSilence) {
    std::vector<float> in(1600, 0.0f);
    for (size_t k = 0; k < 800; ++k) in[k] = k % 2 ? 3.5f : -3.5f;
    for (size_t k = 800; k < 1600; ++k) in[k] = NAN;
    for (const char* law : {"ulaw", "alaw"}) {
        const std::vector<float> out = code(law, in, 8000, 1);
        const std::vector<float> zero = code(law, std::vector<float>(1, 0.0f), 8000, 1);
        for (size_t k = 0; k < 800; ++k) {
            ASSERT_GT(std::fabs(out[k]), 0.95f) << law << " at " << k;
            ASSERT_LE(std::fabs(out[k]), 1.0f) << law << " at " << k;
            ASSERT_EQ(out[k] > 0, in[k] > 0) << law << " at " << k;
        }
        for (size_t k = 800; k < 1600; ++k) ASSERT_EQ(out[k], zero[0]) << law << " at " << k;
    }
    for (const char* codec : {"gsm", "opus:16000"})
        for (float y : code(codec, in, 8000, 1)) ASSERT_TRUE(std::isfinite(y)) << codec;
}

// GSM 6.10 is mono: a stereo stream is coded as two independent channels.
TEST(Codec, GsmCodesEachChannelOnItsOwn) {
    const std::vector<float> stereo = voice_like(8000, 8000, 2);
    const std::vector<float> out = code("gsm", stereo, 8000, 2);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(same_bits(channel(out, 2, ch), code("gsm", channel(stereo, 2, ch), 8000, 1)))
            << "channel " << ch;
}
