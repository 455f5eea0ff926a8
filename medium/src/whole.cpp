#include "common.h"

namespace quindle::medium {

namespace {

size_t frames_of(size_t samples, int channels) {
    detail::check_channels(channels);
    if (samples % static_cast<size_t>(channels) != 0)
        throw Error("a partial frame: " + std::to_string(samples) + " samples for " +
                    std::to_string(channels) + " channels");
    return samples / static_cast<size_t>(channels);
}

} // namespace

std::vector<float> resample_whole(const std::vector<float>& in, int channels, int32_t in_rate,
                                  int32_t out_rate, int64_t total) {
    const size_t frames = frames_of(in.size(), channels);
    Resampler r(in_rate, out_rate, channels);
    r.push(in.data(), frames);
    if (total >= 0)
        r.finish_at(total);
    else
        r.finish();
    std::vector<float> out(r.available() * static_cast<size_t>(channels));
    r.pull(out.data(), r.available());
    return out;
}

std::vector<float> code_whole(const CodecSpec& spec, const std::vector<float>& in, int channels,
                              int32_t rate) {
    const size_t frames = frames_of(in.size(), channels);
    const std::unique_ptr<Stream> s = make_codec(spec, rate, channels);
    return run_whole(*s, in.data(), frames);
}

Loudness measure_whole(std::span<const float> audio, int channels, int32_t rate) {
    const size_t frames = frames_of(audio.size(), channels);
    LoudnessMeter m(rate, channels);
    m.push(audio.data(), frames);
    return m.result();
}

LoudnessReport normalize_whole(std::span<float> audio, int channels, int32_t rate,
                               double target_lufs, double ceiling_dbtp) {
    LoudnessReport rep;
    rep.before = measure_whole(audio, channels, rate);
    rep.gain_db = gain_for_target(rep.before, target_lufs);
    if (rep.before.status != Loudness::Status::Ok) {
        rep.after = rep.before;
        return rep;
    }
    // The limiter reads peaks from soxr's band-limited copy; a true-peak meter's interpolator
    // sees a little more of a signal rich near the top of the band (clipped, crushed). Where
    // the meter finds the ceiling passed, the limiter runs again that much lower.
    const size_t frames = frames_of(audio.size(), channels);
    double ceiling = ceiling_dbtp;
    for (int attempt = 0;; ++attempt) {
        Normalizer n(rate, channels, rep.gain_db, ceiling);
        std::vector<float> out = run_whole(n, audio.data(), frames);
        rep.max_reduction_db = n.max_reduction_db();
        rep.limited_frames = n.limited_frames();
        rep.after = measure_whole(out, channels, rate);
        const double over = rep.after.true_peak_dbtp - ceiling_dbtp;
        if (over <= 0.0 || attempt == 3 || ceiling - over - 0.01 < -20.0) {
            // A Normalizer's output is as long as its input.
            std::copy(out.begin(), out.end(), audio.begin());
            return rep;
        }
        ceiling -= over + 0.01;
    }
}

} // namespace quindle::medium
