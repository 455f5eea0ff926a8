// The line's own band: what a telephone channel passes, or a DC blocker alone.
#include <cctype>

#include "common.h"

namespace quindle::medium {

namespace {

constexpr double kPi = 3.14159265358979323846;
// A fourth-order Butterworth as two second-order sections: their Q values.
constexpr double kButterworthQ[2] = {0.54119610014619698, 1.3065629648763766};
constexpr double kSecondOrderQ = 0.70710678118654752;

struct Section {
    double b0, b1, b2, a1, a2; // normalised by a0
};

// The bilinear transform of a second-order high- or low-pass at f Hz.
Section section(bool high, double f, double q, int32_t rate) {
    const double w = 2.0 * kPi * f / rate;
    const double c = std::cos(w), alpha = std::sin(w) / (2.0 * q), a0 = 1.0 + alpha;
    const double b0 = (high ? 1.0 + c : 1.0 - c) / 2.0;
    const double b1 = high ? -(1.0 + c) : 1.0 - c;
    return {b0 / a0, b1 / a0, b0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
}

} // namespace

const char* line_text(Line line) {
    switch (line) {
    case Line::Telephone:
        return "telephone";
    case Line::Dc:
        return "dc";
    case Line::None:
        break;
    }
    return "none";
}

Line parse_line(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "telephone") return Line::Telephone;
    if (lower == "dc") return Line::Dc;
    if (lower == "none") return Line::None;
    throw Error("line \"" + std::string(text) +
                "\": use telephone (300-3400 Hz), dc (a DC blocker) or none");
}

struct LineFilter::Impl {
    std::vector<Section> sections;
    std::vector<double> z; // two states per section per channel
    std::vector<float> out;
};

LineFilter::LineFilter(Line line, int32_t rate, int channels)
    : Stream(channels), impl_(std::make_unique<Impl>()) {
    detail::check_rate(rate, "line: rate");
    Impl& m = *impl_;
    if (line == Line::Telephone) {
        for (double q : kButterworthQ) m.sections.push_back(section(true, kLineLowHz, q, rate));
        if (kLineHighHz < 0.45 * rate)
            for (double q : kButterworthQ)
                m.sections.push_back(section(false, kLineHighHz, q, rate));
    } else if (line == Line::Dc) {
        m.sections.push_back(section(true, kLineDcHz, kSecondOrderQ, rate));
    }
    m.z.assign(m.sections.size() * 2 * static_cast<size_t>(channels), 0.0);
}

LineFilter::~LineFilter() = default;

void LineFilter::consume(const float* frames, size_t count) {
    Impl& m = *impl_;
    const size_t ch = static_cast<size_t>(channels());
    m.out.resize(count * ch);
    for (size_t k = 0; k < count; ++k)
        for (size_t c = 0; c < ch; ++c) {
            double x = frames[k * ch + c];
            for (size_t s = 0; s < m.sections.size(); ++s) {
                const Section& q = m.sections[s];
                double* z = &m.z[(s * ch + c) * 2];
                // Transposed direct form II: the state carries over from chunk to chunk, so
                // the output does not depend on how the input was cut.
                const double y = q.b0 * x + z[0];
                z[0] = q.b1 * x - q.a1 * y + z[1];
                z[1] = q.b2 * x - q.a2 * y;
                x = y;
            }
            m.out[k * ch + c] = static_cast<float>(x);
        }
    emit(m.out.data(), count);
}

size_t LineFilter::reserve_inner(size_t frames) {
    impl_->out.reserve(frames * static_cast<size_t>(channels()));
    return frames;
}

// A causal filter with no delay of its own: nothing waits inside.
void LineFilter::drain() {}

} // namespace quindle::medium
