// A one-line progress bar on stderr, drawn only on a terminal and only once the work has taken
// longer than a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quindle {

class Progress {
  public:
    // Counts are shown divided by `scale` (frames per second gives seconds); total <= 0 means
    // unknown, and the bar then shows the amount done only.
    Progress(std::string label, int64_t total, double scale, std::string unit, bool enabled);
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(int64_t done);
    // Removes the bar so that a message can be printed; the next update draws it again.
    void clear();

    // stderr is a terminal (and so a bar may be drawn).
    static bool terminal();

  private:
    using Clock = std::chrono::steady_clock;
    std::string label_, unit_;
    int64_t total_;
    double scale_;
    bool enabled_, drawn_ = false;
    Clock::time_point start_, last_;
};

} // namespace quindle
