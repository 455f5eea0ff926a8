// The medium around the effect: --medium-rate, --keep-rate, --codec, --loudness and the
// preset's @medium-rate / @codec lines, carried out by the medium library.
#include "medium_hook.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/names.h"
#include "error.h"
#include "quindle_medium.hpp"

namespace quindle {

namespace {

namespace qm = quindle::medium;

// The true-peak ceiling of --loudness: a decibel of room under full scale, so that a later
// coder or converter has no over to make either.
constexpr double kLoudnessCeilingDbtp = -1.0;

// The same rule as the preset's @medium-rate, in the option's own words.
int64_t parse_medium_rate(const std::string& text) {
    int64_t hz = 0;
    switch (check_medium_rate(text, &hz)) {
    case RateCheck::Ok:
        return hz;
    case RateCheck::NotANumber:
        throw std::invalid_argument("\"" + text + "\" is not " + medium_rate_rule());
    case RateCheck::OutOfRange:
        break;
    }
    throw std::invalid_argument(text + " Hz is out of range: give " + medium_rate_rule());
}

// Spelled in any case, as the preset reader takes it.
qm::CodecSpec parse_codec_spec(const std::string& text) {
    try {
        return qm::parse_codec(to_lower(text));
    } catch (const qm::Error& e) {
        throw std::invalid_argument(e.what());
    }
}

double parse_loudness(const std::string& text) {
    double v = 0.0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::fixed);
    const std::string range = std::to_string(static_cast<int>(qm::kMinTargetLufs)) + " to " +
                              std::to_string(static_cast<int>(qm::kMaxTargetLufs)) + " LUFS";
    if (first == last || end != last || ec == std::errc::invalid_argument || std::isnan(v) ||
        std::isinf(v))
        throw std::invalid_argument("\"" + text + "\" is not a decimal number of LUFS (" + range +
                                    ", for example -23)");
    if (ec == std::errc::result_out_of_range || !(v >= qm::kMinTargetLufs) ||
        !(v <= qm::kMaxTargetLufs))
        throw std::invalid_argument(text + " LUFS is out of range: give " + range);
    return v;
}

// An option whose value `parse` reads into `field`, so that a bad value is named with its
// option.
template <typename T, typename F>
CLI::Option* add_parsed(CLI::App& app, const std::string& name, T& field, F parse,
                        const std::string& help) {
    return app.add_option_function<std::string>(
        name,
        [name, &field, parse](const std::string& text) {
            try {
                field = parse(text);
            } catch (const std::invalid_argument& e) {
                throw CLI::ValidationError(name, e.what());
            }
        },
        help);
}

std::string format_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

} // namespace

void add_medium_options(CLI::App& render, MediumSettings& settings) {
    const std::string group = "The medium (the channel around the effect)";
    add_parsed(render, "--medium-rate", settings.medium_rate, parse_medium_rate,
               "Resample to HZ (soxr, high quality), run the effect there and resample back: the "
               "channel's own band")
        ->type_name("HZ")
        ->group(group);
    render
        .add_flag("--keep-rate", settings.keep_rate,
                  "Write at the --medium-rate instead of going back to the input's rate")
        ->group(group);
    add_parsed(render, "--codec", settings.codec, parse_codec_spec,
               "Pass the result through a coding and back: ulaw, alaw (G.711), gsm (GSM 6.10 at "
               "8000 Hz) or opus:BITRATE (bit/s, 500 to 512000)")
        ->type_name("CODEC")
        ->group(group);
    add_parsed(render, "--loudness", settings.loudness, parse_loudness,
               "Normalise each output to this integrated loudness (EBU R 128), true peak kept "
               "under -1 dBTP; off by default")
        ->type_name("LUFS")
        ->group(group);
}

void apply_host_settings(MediumSettings& settings, const std::vector<HostSetting>& host) {
    for (const HostSetting& h : host) {
        // The reader has checked the values and spelled them canonically ("8000", "opus:16000"):
        // they are only converted here. The command line wins.
        if (h.key == "medium-rate" && settings.medium_rate == 0)
            std::from_chars(h.value.data(), h.value.data() + h.value.size(), settings.medium_rate);
        else if (h.key == "codec" && !settings.codec)
            settings.codec = qm::parse_codec(h.value);
    }
    if (settings.keep_rate && settings.medium_rate == 0)
        throw UsageError("--keep-rate keeps the rate of --medium-rate HZ: give one (or a preset "
                         "with @medium-rate)");
}

bool medium_active(const MediumSettings& settings) {
    return settings.medium_rate != 0 || settings.codec.has_value() || settings.loudness.has_value();
}

std::vector<std::string> medium_worker_args(const MediumSettings& settings) {
    std::vector<std::string> args;
    if (settings.medium_rate)
        args.insert(args.end(), {"--medium-rate", std::to_string(settings.medium_rate)});
    if (settings.keep_rate) args.push_back("--keep-rate");
    if (settings.codec) args.insert(args.end(), {"--codec", settings.codec->text()});
    // --loudness=VALUE: a negative value must not look like an option.
    if (settings.loudness) args.push_back("--loudness=" + format_number(*settings.loudness));
    return args;
}

void medium_before_effect(const MediumSettings& settings, MediumAudio& audio) {
    audio.source_frames = static_cast<int64_t>(audio.samples.size()) / std::max(audio.channels, 1);
    if (settings.medium_rate == 0 || settings.medium_rate == audio.rate) return;
    try {
        const int32_t to = static_cast<int32_t>(settings.medium_rate);
        audio.samples = qm::resample_whole(audio.samples, audio.channels, audio.rate, to);
        audio.rate = to;
    } catch (const qm::Error& e) {
        throw Error(std::string("medium: ") + e.what());
    }
}

void medium_after_effect(const MediumSettings& settings, MediumAudio& audio, int file_rate) {
    try {
        if (settings.codec)
            audio.samples =
                qm::code_whole(*settings.codec, audio.samples, audio.channels, audio.rate);
        if (audio.rate != file_rate && !settings.keep_rate) {
            // Back to exactly the input's length, aligned with it.
            audio.samples = qm::resample_whole(audio.samples, audio.channels, audio.rate, file_rate,
                                               audio.source_frames);
            audio.rate = file_rate;
        }
        if (settings.loudness) {
            const qm::LoudnessReport r =
                qm::normalize_whole(audio.samples, audio.channels, audio.rate, *settings.loudness,
                                    kLoudnessCeilingDbtp);
            if (r.before.status != qm::Loudness::Status::Ok)
                audio.notes.push_back(std::string("--loudness: left as it is: ") +
                                      qm::status_text(r.before.status));
        }
    } catch (const qm::Error& e) {
        throw Error(std::string("medium: ") + e.what());
    }
}

} // namespace quindle
