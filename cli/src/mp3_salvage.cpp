#include "mp3_salvage.h"

#include <fcntl.h>
#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.h"

namespace quindle {

Mp3Salvage::Mp3Salvage(int fd, const std::string& name, int rate, int channels)
    : name_(name), rate_(rate), channels_(channels) {
    // A description of its own: libsndfile's stays where it is.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    fd_ = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw Error(name_ + ": cannot read: " + std::strerror(errno));
    int err = MPG123_OK;
    mh_ = mpg123_new(nullptr, &err);
    if (!mh_) {
        close(fd_);
        throw Error(name_ + ": cannot start the MPEG decoder: " + mpg123_plain_strerror(err));
    }
    // libsndfile's settings (float samples, the encoder's delay and padding cut), and a search
    // for the next frame that stops only at the end of the file. Not libsndfile's end of the
    // stream at a frame of another format: in damaged data that is a false sync, which would end
    // the decoding there; such frames are dropped below and the search goes on.
    mpg123_param(mh_, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
    mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_QUIET, 0.0);
    mpg123_param(mh_, MPG123_RESYNC_LIMIT, -1, 0.0);
    long got_rate = 0;
    int got_channels = 0, encoding = 0;
    if (mpg123_open_fd(mh_, fd_) != MPG123_OK ||
        mpg123_getformat(mh_, &got_rate, &got_channels, &encoding) != MPG123_OK ||
        got_rate != rate_ || got_channels != channels_) {
        const std::string why = mpg123_strerror(mh_);
        mpg123_delete(mh_);
        close(fd_);
        throw Error(name_ + ": cannot read the MPEG stream's first frame: " + why);
    }
    // Float at every rate and channel count, so that a false frame's format is taken (and its
    // samples dropped) instead of failing the decoder.
    mpg123_format_none(mh_);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(mh_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
}

Mp3Salvage::~Mp3Salvage() {
    mpg123_close(mh_);
    mpg123_delete(mh_);
    close(fd_);
}

void Mp3Salvage::note(const std::string& what) {
    if (first_error_.empty()) {
        first_error_ = what;
        first_error_at_ = given_;
    }
}

void Mp3Salvage::check_continuity() {
    const int64_t frame = mpg123_tellframe(mh_);
    mpg123_frameinfo info{};
    if (frame < 0 || mpg123_info(mh_, &info) != MPG123_OK) return;
    if (frame == last_frame_) return;
    const int64_t start = mpg123_framepos(mh_);
    // Only one frame parsed since the last look tells where it should have started.
    if (frame == last_frame_ + 1 && last_end_ >= 0 && start > last_end_)
        note("skipped " + std::to_string(start - last_end_) + " damaged bytes to the next frame");
    last_frame_ = frame;
    last_end_ = start + info.framesize;
}

int64_t Mp3Salvage::read(float* dst, int64_t count) {
    const size_t frame_bytes = sizeof(float) * static_cast<size_t>(channels_);
    // One MPEG frame's samples at a time, so each frame's position is looked at.
    const int64_t piece = std::max(1, mpg123_spf(mh_));
    int64_t done = 0;
    while (done < count && !ended_) {
        const int64_t want = std::min(piece, count - done);
        size_t bytes = 0;
        const int r = mpg123_read(mh_, reinterpret_cast<unsigned char*>(dst + done * channels_),
                                  static_cast<size_t>(want) * frame_bytes, &bytes);
        // Samples of a foreign format are left in dst, to be overwritten.
        if (!foreign_) {
            const int64_t n = static_cast<int64_t>(bytes / frame_bytes);
            done += n;
            given_ += n;
            check_continuity();
        }
        if (r == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mh_, &rate, &channels, &encoding);
            foreign_ = rate != rate_ || channels != channels_ || encoding != MPG123_ENC_FLOAT_32;
            if (foreign_) note("a frame of another format, taken for damage and dropped");
            // The frame after the foreign ones is compared with nothing.
            last_end_ = -1;
        } else if (r != MPG123_OK && r != MPG123_DONE) {
            note(std::string("decoder error: ") + mpg123_strerror(mh_));
            ended_ = true;
        } else if (r == MPG123_DONE || bytes == 0) {
            // (Nothing and no word why is taken as the end rather than asked again forever.)
            ended_ = true;
        }
    }
    return done;
}

} // namespace quindle
