/*
 * Draws a single status line on stderr and redraws it in place. Each update passes a time check,
 * then composes label, bar and figures to fit the terminal's current width; clear wipes the line
 * so that other output can follow.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quindle {

namespace {

constexpr auto kDelay = std::chrono::milliseconds(400);
constexpr auto kInterval = std::chrono::milliseconds(100);

int terminal_width() {
    winsize ws{};
    // A failed query or a width of 20 columns or less falls back to 80.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 80;
}

} // namespace

bool Progress::terminal() {
    return isatty(STDERR_FILENO) == 1;
}

// Folding the terminal test into `enabled_` lets update check one flag. `last_` may copy `start_`
// because `start_` is declared before it.
Progress::Progress(std::string label, int64_t total, double scale, std::string unit, bool enabled)
    : label_(std::move(label)), unit_(std::move(unit)), total_(total), scale_(scale),
      enabled_(enabled && terminal()), start_(Clock::now()), last_(start_) {}

void Progress::update(int64_t done) {
    if (!enabled_) return;
    const auto now = Clock::now();
    // After clear, `drawn_` is false, so the next update draws without waiting for the interval.
    if (now - start_ < kDelay || (drawn_ && now - last_ < kInterval)) return;
    last_ = now;
    const int width = terminal_width();
    char tail[64];
    int bar = 0;
    double fraction = 0.0;
    const int digits = scale_ == 1.0 ? 0 : 1;
    if (total_ > 0) {
        fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total_), 0.0, 1.0);
        std::snprintf(tail, sizeof tail, " %3d%%  %.*f/%.*f %s", static_cast<int>(fraction * 100),
                      digits, static_cast<double>(done) / scale_, digits,
                      static_cast<double>(total_) / scale_, unit_.c_str());
        bar = std::clamp(width / 3, 10, 40);
    } else {
        std::snprintf(tail, sizeof tail, " %.*f %s", digits, static_cast<double>(done) / scale_,
                      unit_.c_str());
    }
    std::string line = "\r";
    // One column stays free so the line cannot wrap, and 3 covers "[", "]" and the space before
    // them. At width 80 the bar is 26, so a 16-character tail leaves 34 for the label; a longer
    // one keeps its last 31 characters after "...".
    const int room = width - 1 - bar - (bar ? 3 : 0) - static_cast<int>(std::string(tail).size());
    std::string label = label_;
    if (room < 4)
        label.clear();
    else if (static_cast<int>(label.size()) > room)
        label = "..." + label.substr(label.size() - static_cast<size_t>(room - 3));
    line += label;
    if (bar) {
        const int filled = static_cast<int>(fraction * bar);
        line += (label.empty() ? "[" : " [") + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(bar - filled), '.') + "]";
    }
    line += tail;
    // Erases what a longer previous line left to the right.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    drawn_ = true;
}

void Progress::clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

} // namespace quindle
