// A whole sound file in memory as interleaved float, for the measuring tool and the tests.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quindle::measure {

struct Audio {
    std::vector<float> data;
    int rate = 0, channels = 0;
    int64_t frames() const { return static_cast<int64_t>(data.size()) / channels; }
};

inline Audio read_audio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    Audio a;
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.data.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t n = sf_readf_float(f, a.data.data(), info.frames);
    sf_close(f);
    a.data.resize(static_cast<size_t>(n) * static_cast<size_t>(info.channels));
    return a;
}

} // namespace quindle::measure
