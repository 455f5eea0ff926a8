// The medium around the effect: --medium-rate, --keep-rate, --codec, --loudness and the
// preset's @medium-rate / @codec lines, carried out by the medium library.
#include "medium_hook.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "error.h"
#include "quindle_medium.hpp"

namespace quindle {

namespace {

namespace qm = quindle::medium;

// The true-peak ceiling of --loudness: a decibel of room under full scale, so that a later
// coder or converter has no over to make either.
constexpr double kLoudnessCeilingDbtp = -1.0;

std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The same rule as the preset's @medium-rate: a whole number of Hz above 1000, up to the host's
// rate bound.
int64_t parse_medium_rate(const std::string& text) {
    const std::string rule =
        "a whole number of Hz above 1000 and at most " + std::to_string(kMaxSampleRate);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) throw std::invalid_argument("\"" + text + "\" is not " + rule);
    int64_t hz = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hz);
    if (ec == std::errc::result_out_of_range || hz <= 1000 || hz > kMaxSampleRate)
        throw std::invalid_argument(text + " Hz is out of range: give " + rule);
    return hz;
}

// Canonical text ("ulaw", "opus:16000"), spelled in any case as the preset reader takes it.
std::string parse_codec_text(const std::string& text) {
    try {
        return qm::parse_codec(lower(text)).text();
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

// Runs a parser as an option's callback, so that a bad value is named with its option.
template <typename F> auto checked(const char* option, F parse) {
    return [option, parse](const std::string& text) {
        try {
            return parse(text);
        } catch (const std::invalid_argument& e) {
            throw CLI::ValidationError(option, e.what());
        }
    };
}

std::string format_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

} // namespace

void add_medium_options(CLI::App& render, MediumSettings& settings) {
    const std::string group = "The medium (the channel around the effect)";
    render
        .add_option_function<std::string>(
            "--medium-rate",
            [&settings](const std::string& t) {
                settings.medium_rate = checked("--medium-rate", parse_medium_rate)(t);
            },
            "Resample to HZ (soxr, high quality), run the effect there and resample back: the "
            "channel's own band")
        ->type_name("HZ")
        ->group(group);
    render
        .add_flag("--keep-rate", settings.keep_rate,
                  "Write at the --medium-rate instead of going back to the input's rate")
        ->group(group);
    render
        .add_option_function<std::string>(
            "--codec",
            [&settings](const std::string& t) {
                settings.codec = checked("--codec", parse_codec_text)(t);
            },
            "Pass the result through a coding and back: ulaw, alaw (G.711), gsm (GSM 6.10 at "
            "8000 Hz) or opus:BITRATE (bit/s, 500 to 512000)")
        ->type_name("CODEC")
        ->group(group);
    render
        .add_option_function<std::string>(
            "--loudness",
            [&settings](const std::string& t) {
                settings.loudness = checked("--loudness", parse_loudness)(t);
            },
            "Normalise each output to this integrated loudness (EBU R 128), true peak kept "
            "under -1 dBTP; off by default")
        ->type_name("LUFS")
        ->group(group);
}

void apply_host_settings(MediumSettings& settings, const std::vector<HostSetting>& host) {
    for (const HostSetting& h : host) {
        // The reader has checked and spelled the values; the command line wins.
        if (h.key == "medium-rate" && settings.medium_rate == 0)
            settings.medium_rate = parse_medium_rate(h.value);
        else if (h.key == "codec" && settings.codec.empty())
            settings.codec = parse_codec_text(h.value);
    }
    if (settings.keep_rate && settings.medium_rate == 0)
        throw UsageError("--keep-rate keeps the rate of --medium-rate HZ: give one (or a preset "
                         "with @medium-rate)");
}

bool medium_active(const MediumSettings& settings) {
    return settings.medium_rate != 0 || !settings.codec.empty() || settings.loudness.has_value();
}

std::vector<std::string> medium_worker_args(const MediumSettings& settings) {
    std::vector<std::string> args;
    if (settings.medium_rate)
        args.insert(args.end(), {"--medium-rate", std::to_string(settings.medium_rate)});
    if (settings.keep_rate) args.push_back("--keep-rate");
    if (!settings.codec.empty()) args.insert(args.end(), {"--codec", settings.codec});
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
        if (!settings.codec.empty())
            audio.samples = qm::code_whole(qm::parse_codec(settings.codec), audio.samples,
                                           audio.channels, audio.rate);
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
