// The medium around the effect: --medium-rate, --keep-rate, --codec, --line, --loudness and the
// preset's @medium-rate / @codec / @line lines, carried out by the medium library.
#include "medium_hook.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <new>

#include "common/names.h"
#include "error.h"
#include "quindle_medium.hpp"

namespace quindle {

namespace {

namespace qm = quindle::medium;

// The preset reader's rate rule and the medium's own bound are the same number.
static_assert(kMaxSampleRate == qm::kMaxRate);

// The same rule as the preset's @medium-rate, in the option's own words.
int64_t parse_medium_rate(const std::string& text) {
    int64_t hz = 0;
    // Only the Ok path uses hz. OutOfRange breaks out to the throw below the switch, so no case
    // falls off the end of the function without a value.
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
    // The library's own error type becomes std::invalid_argument here, because the --codec handler
    // catches just that type and turns it into a CLI11 error carrying the option's name.
    try {
        return qm::parse_codec(to_lower(text));
    } catch (const qm::Error& e) {
        throw std::invalid_argument(e.what());
    }
}

// The whole text has to be one plain decimal number within the target range. The two throws keep
// "not a number" apart from "a number, but too big or small", so "-23" is returned, "-23dB" gets
// the first message and a value beyond the limits the second.
double parse_loudness(const std::string& text) {
    double v = 0.0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes a leading minus but not a plus, so one plus is stepped over by hand.
    if (first != last && *first == '+') ++first;
    // The fixed format knows no exponent: for "-2e1" parsing stops at the "e", end differs from
    // last, and the text is refused instead of being read as -2.
    const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::fixed);
    const std::string range = std::to_string(static_cast<int>(qm::kMinTargetLufs)) + " to " +
                              std::to_string(static_cast<int>(qm::kMaxTargetLufs)) + " LUFS";
    // from_chars also accepts the words "inf" and "nan", which use up the whole text without an
    // error, hence the two explicit tests.
    if (first == last || end != last || ec == std::errc::invalid_argument || std::isnan(v) ||
        std::isinf(v))
        throw std::invalid_argument("\"" + text + "\" is not a decimal number of LUFS (" + range +
                                    ", for example -23)");
    // On result_out_of_range from_chars leaves v at its initial 0.0, so the error code must be
    // tested as well as the value.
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
    // The callback runs when the command line is parsed, after this function has returned. It
    // holds copies of name and parse but only a reference to field, which must therefore outlive
    // the parsing.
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

bool is_none(const std::string& text) {
    return to_lower(text) == "none";
}

} // namespace

// The handlers registered here keep references to settings, so the object must stay alive and in
// place until parsing is over.
void add_medium_options(CLI::App& render, MediumSettings& settings) {
    const std::string group = "The medium (the channel around the effect)";
    // "none" switches off what a preset's @medium-rate or @codec would set.
    render
        .add_option_function<std::string>(
            "--medium-rate",
            [&settings](const std::string& text) {
                // Both fields are written on each call, so they can't contradict each other:
                // "none" leaves rate_off true with a rate of 0, "8000" leaves it false with 8000.
                // The flag is needed because a rate of 0 alone also means "not given", which a
                // preset may fill in.
                settings.rate_off = is_none(text);
                settings.medium_rate = 0;
                try {
                    if (!settings.rate_off) settings.medium_rate = parse_medium_rate(text);
                } catch (const std::invalid_argument& e) {
                    throw CLI::ValidationError("--medium-rate", e.what());
                }
            },
            "Resample to HZ (soxr, high quality), run the effect there and resample back: the "
            "channel's own band; none: at the file's rate, whatever the preset says")
        ->type_name("HZ|none")
        ->group(group);
    render
        .add_flag("--keep-rate", settings.keep_rate,
                  "Write at the --medium-rate instead of going back to the input's rate")
        ->group(group);
    render
        .add_option_function<std::string>(
            "--codec",
            [&settings](const std::string& text) {
                // As with the rate, an empty codec is ambiguous by itself; codec_off tells a
                // deliberate "none" from an option that was not given.
                settings.codec_off = is_none(text);
                settings.codec.reset();
                try {
                    if (!settings.codec_off) settings.codec = parse_codec_spec(text);
                } catch (const std::invalid_argument& e) {
                    throw CLI::ValidationError("--codec", e.what());
                }
            },
            "Pass the result through a coding and back: ulaw, alaw (G.711), gsm (GSM 6.10 at "
            "8000 Hz) or opus:BITRATE (bit/s, " +
                std::to_string(qm::kOpusMinBitrate) + " to " + std::to_string(qm::kOpusMaxBitrate) +
                "); none: no coding, whatever the preset says")
        ->type_name("CODEC|none")
        ->group(group);
    // No separate off flag is needed here: an optional that holds Line::None is already distinct
    // from an empty one, and so keeps a preset's @line out.
    add_parsed(
        render, "--line", settings.line,
        [](const std::string& text) {
            try {
                return qm::parse_line(text);
            } catch (const qm::Error& e) {
                throw std::invalid_argument(e.what());
            }
        },
        "The line's own band after the codec, at the medium rate: telephone (300-3400 Hz, "
        "which also takes the DC a coder leaves), dc (a DC blocker alone); none: no band, "
        "whatever the preset says")
        ->type_name("LINE|none")
        ->group(group);
    add_parsed(render, "--loudness", settings.loudness, parse_loudness,
               "Normalise each output to this integrated loudness (EBU R 128), true peak kept "
               "under -1 dBTP; off by default")
        ->type_name("LUFS")
        ->group(group);
}

void apply_host_settings(MediumSettings& settings, const std::vector<HostSetting>& host) {
    // Each branch fills a field only while it is still unset, so if a key came twice the first
    // would hold. Keys other than these three are passed over.
    for (const HostSetting& h : host) {
        // The reader has checked the values and spelled them canonically ("8000", "opus:16000"):
        // they are only converted here. The command line wins.
        if (h.key == "medium-rate" && settings.medium_rate == 0 && !settings.rate_off)
            std::from_chars(h.value.data(), h.value.data() + h.value.size(), settings.medium_rate);
        else if (h.key == "codec" && !settings.codec && !settings.codec_off)
            settings.codec = qm::parse_codec(h.value);
        else if (h.key == "line" && !settings.line)
            settings.line = qm::parse_line(h.value);
    }
    // Checked after the loop, since the rate that --keep-rate needs may come from the preset
    // alone.
    if (settings.keep_rate && settings.medium_rate == 0)
        throw UsageError(settings.rate_off
                             ? "--keep-rate keeps the rate of --medium-rate HZ, and --medium-rate "
                               "none leaves the file's rate: give one or the other"
                             : "--keep-rate keeps the rate of --medium-rate HZ: give one (or a "
                               "preset with @medium-rate)");
}

// keep_rate is not consulted, as apply_host_settings refuses it without a medium rate. A line
// explicitly set to none counts the same as no line.
bool medium_active(const MediumSettings& settings) {
    return settings.medium_rate != 0 || settings.codec.has_value() ||
           settings.line.value_or(qm::Line::None) != qm::Line::None ||
           settings.loudness.has_value();
}

MediumRun::MediumRun(const MediumSettings& settings, int channels, int file_rate,
                     const std::string& temp_dir)
    : channels_(channels), file_rate_(file_rate),
      effect_rate_(settings.medium_rate ? static_cast<int>(settings.medium_rate) : file_rate) {
    // down_ stays null when the effect runs at the file's rate; before() and before_finish() take
    // that as "pass through".
    if (effect_rate_ != file_rate)
        down_ = std::make_unique<qm::Resampler>(file_rate, effect_rate_, channels);
    qm::AfterEffectConfig c;
    c.rate = effect_rate_;
    c.file_rate = file_rate;
    c.channels = channels;
    c.keep_rate = settings.keep_rate;
    c.codec = settings.codec;
    c.line = settings.line.value_or(qm::Line::None);
    c.loudness_lufs = settings.loudness;
    c.temp_dir = temp_dir;
    after_ = std::make_unique<qm::AfterEffect>(c);
}

MediumRun::~MediumRun() = default;

int MediumRun::out_rate() const {
    return after_->out_rate();
}

// Frames are counted per channel at the file's rate, and converted only if the output is written
// at another one.
int64_t MediumRun::out_frames(int64_t frames) const {
    return out_rate() == file_rate_ ? frames
                                    : qm::Resampler::output_length(frames, file_rate_, out_rate());
}

namespace {

// Moves everything the stream has ready to the end of the vector. Sizes are in samples, pulls in
// frames: 100 stereo frames added to 50 samples give at = 50 and a new size of 250. The
// destination pointer is taken after the resize, which may move the buffer.
void take(qm::Stream& s, std::vector<float>& to) {
    const size_t n = s.available();
    const size_t at = to.size();
    to.resize(at + n * static_cast<size_t>(s.channels()));
    s.pull(to.data() + at, n);
}

// The step a failure belongs to, in the medium's own words.
template <typename F> void step(const char* name, F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        throw qm::Error(std::string(name) + ": out of memory");
    } catch (const qm::Error& e) {
        // An empty name means the message goes out as it is; the bare throw passes on the original
        // exception object.
        if (*name) throw qm::Error(std::string(name) + ": " + e.what());
        throw;
    }
}

} // namespace

// Appends to the vector without clearing it, so the caller empties it between blocks. With a
// resampler, the number of frames added need not match count and may be zero.
void MediumRun::before(const float* frames, size_t count, std::vector<float>& to) {
    if (!down_) {
        to.insert(to.end(), frames, frames + count * static_cast<size_t>(channels_));
        return;
    }
    step("resampling to the medium rate", [&] {
        down_->push(frames, count);
        take(*down_, to);
    });
}

// Call once after the last before(), to collect the tail the resampler still holds. Without a
// resampler nothing was held back.
void MediumRun::before_finish(std::vector<float>& to) {
    if (!down_) return;
    step("resampling to the medium rate", [&] {
        down_->finish();
        take(*down_, to);
    });
}

// Takes frames at effect_rate(), not at the file's rate.
void MediumRun::after(const float* frames, size_t count) {
    step("", [&] { after_->push(frames, count); });
}

// Comes after the last after() call; pull() must then be repeated until it returns 0 to get the
// rest of the output.
void MediumRun::after_finish(int64_t source_frames) {
    step("", [&] { after_->finish(source_frames); });
}

size_t MediumRun::pull(float* dst, size_t max_frames) {
    size_t n = 0;
    step("", [&] { n = after_->pull(dst, max_frames); });
    return n;
}

// The list belongs to after_, so the reference must not be kept beyond the life of this object.
const std::vector<std::string>& MediumRun::notes() const {
    return after_->notes();
}

} // namespace quindle
