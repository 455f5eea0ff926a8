#include "flac_salvage.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "error.h"

namespace quindle {

namespace {

constexpr int64_t kMaxQueuedGap = int64_t{1} << 20;

FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* self) {
    const FLAC__FrameHeader& h = frame->header;
    // libFLAC numbers frames by their first sample (it converts frame numbers of fixed-size
    // streams); a frame number left as such is converted here the same way.
    const uint64_t first = h.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                               ? h.number.sample_number
                               : uint64_t{h.number.frame_number} * h.blocksize;
    static_cast<FlacSalvage*>(self)->on_frame(h.blocksize, h.channels, h.bits_per_sample, first,
                                              buffer);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* self) {
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
        static_cast<FlacSalvage*>(self)->on_streaminfo(m->data.stream_info.total_samples,
                                                       m->data.stream_info.bits_per_sample,
                                                       m->data.stream_info.min_blocksize);
}

void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self) {
    const char* what = "damaged stream";
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        what = "lost sync, resynchronised";
        break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
        what = "a damaged frame header";
        break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        what = "a frame's checksum does not match";
        break;
    default:
        what = FLAC__StreamDecoderErrorStatusString[status];
        break;
    }
    static_cast<FlacSalvage*>(self)->on_error(what);
}

} // namespace

FlacSalvage::FlacSalvage(int fd, const std::string& name, int channels)
    : name_(name), channels_(channels) {
    // A description of its own: libsndfile's stays where it is.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) throw Error(name_ + ": cannot read: " + std::strerror(errno));
    FILE* file = fdopen(own, "rb");
    if (!file) {
        close(own);
        throw Error(name_ + ": cannot read: " + std::strerror(errno));
    }
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) {
        std::fclose(file);
        throw Error(name_ + ": out of memory for the FLAC decoder");
    }
    // The decoder owns `file` from here on, also when init fails.
    if (FLAC__stream_decoder_init_FILE(decoder_, file, write_cb, metadata_cb, error_cb, this) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(decoder_);
        throw Error(name_ + ": cannot start the FLAC decoder");
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_) || bits_ == 0) {
        FLAC__stream_decoder_delete(decoder_);
        throw Error(name_ + ": cannot read the FLAC stream's header");
    }
}

FlacSalvage::~FlacSalvage() {
    FLAC__stream_decoder_delete(decoder_);
}

void FlacSalvage::on_streaminfo(uint64_t total, uint32_t bits, uint32_t min_blocksize) {
    total_ = total;
    bits_ = bits;
    min_blocksize_ = min_blocksize;
}

void FlacSalvage::on_error(const char* what) {
    after_error_ = true;
    if (first_error_.empty()) {
        first_error_ = what;
        first_error_at_ = next_;
    }
}

void FlacSalvage::on_frame(uint32_t blocksize, uint32_t channels, uint32_t bits, uint64_t first,
                           const int32_t* const* buffer) {
    const bool failed = after_error_;
    after_error_ = false;
    // A damaged header can pass its 8-bit checksum: a frame that does not fit the stream is
    // dropped, and the gap it leaves is found at the next good frame.
    if (channels != static_cast<uint32_t>(channels_) || bits != bits_ ||
        (total_ > 0 && first + blocksize > total_)) {
        if (first_error_.empty()) {
            first_error_ = "a frame that does not fit the stream";
            first_error_at_ = next_;
        }
        return;
    }
    const int64_t start = static_cast<int64_t>(first);
    // A frame unread from the same call of the decoder comes first: a gap after it goes into
    // the queue as zeros, within a bound (else the frame is taken for a false sync).
    const bool behind = pending_at_ < pending_.size();
    if (start > next_ && (!behind || start - next_ <= kMaxQueuedGap)) {
        // Frames skipped while resynchronising: silence of their length.
        if (first_error_.empty()) {
            first_error_ = "frames missing";
            first_error_at_ = next_;
        }
        if (behind)
            pending_.insert(pending_.end(), static_cast<size_t>((start - next_) * channels_), 0.0f);
        else
            silence_due_ += start - next_;
        silenced_ += start - next_;
        next_ = start;
    } else if (start > next_) {
        return;
    }
    // A frame that overlaps what was given (a false sync) gives only its new part.
    const int64_t skip = std::min<int64_t>(next_ - start, blocksize);
    // libFLAC sends a frame it could not decode (a failed checksum, a broken residual) as
    // silence of its length: after an error, an all-zero frame is one lost. (A frame of true
    // digital silence there is counted too: the two cannot be told apart.)
    if (failed) {
        bool zero = true;
        for (int c = 0; c < channels_ && zero; ++c)
            for (uint32_t i = 0; i < blocksize && zero; ++i) zero = buffer[c][i] == 0;
        if (zero) silenced_ += blocksize - skip;
    }
    const float scale = 1.0f / static_cast<float>(uint64_t{1} << (bits - 1));
    // One call of the decoder can give more than one frame (after a resync): keep what is
    // still unread.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
    pending_at_ = 0;
    for (int64_t i = skip; i < blocksize; ++i)
        for (int c = 0; c < channels_; ++c)
            pending_.push_back(static_cast<float>(buffer[c][i]) * scale);
    next_ += blocksize - skip;
}

int64_t FlacSalvage::read(float* dst, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        if (silence_due_ > 0) {
            const int64_t n = std::min(silence_due_, count - done);
            std::fill_n(dst + done * channels_, n * channels_, 0.0f);
            silence_due_ -= n;
            done += n;
            continue;
        }
        if (pending_at_ < pending_.size()) {
            const int64_t have = static_cast<int64_t>(pending_.size() - pending_at_) / channels_;
            const int64_t n = std::min(have, count - done);
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), n * channels_,
                        dst + done * channels_);
            pending_at_ += static_cast<size_t>(n * channels_);
            done += n;
            continue;
        }
        if (ended_) break;
        const bool ok = FLAC__stream_decoder_process_single(decoder_);
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_);
        if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM ||
            state == FLAC__STREAM_DECODER_ABORTED) {
            ended_ = true;
            if (!ok && first_error_.empty()) {
                first_error_ = FLAC__StreamDecoderStateString[state];
                first_error_at_ = next_;
            }
        }
    }
    return done;
}

} // namespace quindle
