#include <opus.h>
#include <sndfile.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "common.h"

namespace quindle::medium {

namespace {

const char* const kCodecChoices = "use ulaw, alaw, gsm or opus:BITRATE";

// ---- G.711 and GSM 6.10 through libsndfile, in memory ----

// The bytes between a raw writer and a raw reader: the writer appends what it encodes, the
// reader takes it back in order, and what both have passed is dropped.
struct Fifo {
    std::vector<unsigned char> bytes;
    sf_count_t base = 0; // file offset of bytes[0]
    sf_count_t wpos = 0; // the writer's position
    sf_count_t rpos = 0; // the reader's position
    sf_count_t reader_length = 0;
    sf_count_t end() const { return base + static_cast<sf_count_t>(bytes.size()); }
};

sf_count_t seek_to(sf_count_t pos, sf_count_t offset, int whence, sf_count_t length) {
    switch (whence) {
    case SEEK_SET:
        return offset;
    case SEEK_CUR:
        return pos + offset;
    case SEEK_END:
        return length + offset;
    default:
        return -1;
    }
}

SF_VIRTUAL_IO writer_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) { return static_cast<Fifo*>(u)->end(); };
    io.seek = [](sf_count_t offset, int whence, void* u) -> sf_count_t {
        Fifo& f = *static_cast<Fifo*>(u);
        const sf_count_t p = seek_to(f.wpos, offset, whence, f.end());
        if (p < f.base) return -1;
        return f.wpos = p;
    };
    io.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.write = [](const void* ptr, sf_count_t count, void* u) -> sf_count_t {
        Fifo& f = *static_cast<Fifo*>(u);
        if (f.wpos < f.base || count < 0) return 0;
        const size_t at = static_cast<size_t>(f.wpos - f.base);
        if (at + static_cast<size_t>(count) > f.bytes.size())
            f.bytes.resize(at + static_cast<size_t>(count));
        std::memcpy(f.bytes.data() + at, ptr, static_cast<size_t>(count));
        f.wpos += count;
        return count;
    };
    io.tell = [](void* u) { return static_cast<Fifo*>(u)->wpos; };
    return io;
}

// The reader sees a file of reader_length bytes, of which only those written so far exist;
// it is asked only for frames whose bytes are there (see SndfileLoop::decode).
SF_VIRTUAL_IO reader_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) { return static_cast<Fifo*>(u)->reader_length; };
    io.seek = [](sf_count_t offset, int whence, void* u) -> sf_count_t {
        Fifo& f = *static_cast<Fifo*>(u);
        const sf_count_t p = seek_to(f.rpos, offset, whence, f.reader_length);
        if (p < f.base) return -1;
        return f.rpos = p;
    };
    io.read = [](void* ptr, sf_count_t count, void* u) -> sf_count_t {
        Fifo& f = *static_cast<Fifo*>(u);
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f.end() - f.rpos));
        if (n > 0) std::memcpy(ptr, f.bytes.data() + (f.rpos - f.base), static_cast<size_t>(n));
        f.rpos += n;
        return n;
    };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* u) { return static_cast<Fifo*>(u)->rpos; };
    return io;
}

struct Block {
    int subtype;           // SF_FORMAT_ULAW, _ALAW, _GSM610
    int lane_channels;     // channels one writer and reader carry
    size_t frames;         // frames one coded block holds
    size_t bytes;          // bytes of one coded block
    sf_count_t max_frames; // the longest stream one lane codes
    const char* name;
};

// One writer encoding and one reader decoding the same bytes, as raw headerless data.
// libsndfile encodes a block as soon as it is full and decodes the next block only when a
// frame of it is asked for; the decoder's state runs on from block to block, so the round
// trip is one continuous coding of the whole stream.
class Lane {
  public:
    Lane(const Block& b, int32_t rate) : b_(b), rate_(rate) {
        f_.reader_length =
            static_cast<sf_count_t>(b.bytes) * (b.max_frames / static_cast<sf_count_t>(b.frames));
        wio_ = writer_io();
        rio_ = reader_io();
        SF_INFO info = make_info();
        w_ = sf_open_virtual(&wio_, SFM_WRITE, &info, &f_);
        if (!w_)
            throw Error(std::string(b.name) +
                        ": cannot start the encoder: " + sf_strerror(nullptr));
    }
    ~Lane() {
        if (w_) sf_close(w_);
        if (r_) sf_close(r_);
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    void encode(const float* frames, size_t count) {
        if (written_ + static_cast<sf_count_t>(count) > b_.max_frames)
            throw Error(std::string(b_.name) + ": streams longer than " +
                        std::to_string(b_.max_frames) + " frames are not supported");
        if (sf_writef_float(w_, frames, static_cast<sf_count_t>(count)) !=
            static_cast<sf_count_t>(count))
            throw Error(std::string(b_.name) + ": encoder: " + sf_strerror(w_));
        written_ += static_cast<sf_count_t>(count);
    }

    // Frames that can be decoded now. One whole block stays unread until the end, so the
    // decoder never reaches for bytes that are not there yet, even if it reads a block ahead.
    size_t ready() const {
        const sf_count_t blocks = f_.end() / static_cast<sf_count_t>(b_.bytes);
        if (ended_) return static_cast<size_t>(written_ - read_);
        if (blocks < 2) return 0;
        return static_cast<size_t>(
            std::max<sf_count_t>(0, (blocks - 1) * static_cast<sf_count_t>(b_.frames) - read_));
    }

    void decode(float* dst, size_t count) {
        if (count == 0) return;
        open_reader();
        if (void_frames_ > 0) {
            if (sf_readf_float(r_, void_.data(), void_frames_) != void_frames_)
                throw Error(std::string(b_.name) + ": decoder: " + sf_strerror(r_));
            void_frames_ = 0;
        }
        if (sf_readf_float(r_, dst, static_cast<sf_count_t>(count)) !=
            static_cast<sf_count_t>(count))
            throw Error(std::string(b_.name) + ": decoder: " + sf_strerror(r_));
        read_ += static_cast<sf_count_t>(count);
        // Both sides are past these bytes.
        const sf_count_t done = std::min(f_.rpos, f_.wpos);
        if (done - f_.base > (sf_count_t{1} << 16)) {
            f_.bytes.erase(f_.bytes.begin(), f_.bytes.begin() + (done - f_.base));
            f_.base = done;
        }
    }

    // Room for writes of up to `frames` frames between decodes, and the decoder opened, so that
    // coding allocates nothing more. GSM's decoder decodes a block as it opens; before any byte
    // is written it finds none, rejects the empty block (no valid frame, so its state stays
    // fresh) and will hand out that block's silence first, which decode() drops. The reader's
    // file is a block longer for it, so its end stays where it was.
    void reserve(size_t frames) {
        const size_t blocks = frames / b_.frames + 4;
        f_.bytes.reserve((size_t{1} << 17) + blocks * b_.bytes);
        if (r_ != nullptr || (b_.frames > 1 && f_.end() != 0)) return;
        if (b_.frames > 1) {
            f_.reader_length += static_cast<sf_count_t>(b_.bytes);
            void_frames_ = static_cast<sf_count_t>(b_.frames);
            void_.resize(b_.frames * static_cast<size_t>(b_.lane_channels));
        }
        open_reader();
    }

    // Closing the writer codes the last, partial block padded with silence.
    void end() {
        if (sf_close(w_) != 0) {
            w_ = nullptr;
            throw Error(std::string(b_.name) + ": cannot finish the encoder");
        }
        w_ = nullptr;
        ended_ = true;
    }

  private:
    void open_reader() {
        if (r_) return;
        SF_INFO info = make_info();
        r_ = sf_open_virtual(&rio_, SFM_READ, &info, &f_);
        if (!r_)
            throw Error(std::string(b_.name) +
                        ": cannot start the decoder: " + sf_strerror(nullptr));
    }
    SF_INFO make_info() const {
        SF_INFO info{};
        info.samplerate = rate_;
        info.channels = b_.lane_channels;
        info.format = SF_FORMAT_RAW | b_.subtype;
        return info;
    }
    Block b_;
    int32_t rate_;
    Fifo f_;
    SF_VIRTUAL_IO wio_{}, rio_{};
    SNDFILE* w_ = nullptr;
    SNDFILE* r_ = nullptr;
    sf_count_t written_ = 0, read_ = 0;
    sf_count_t void_frames_ = 0; // the empty block's frames still to drop (see reserve)
    std::vector<float> void_;
    bool ended_ = false;
};

// G.711 codes all channels in one lane; GSM 6.10 is mono, so each channel gets its own.
class SndfileLoop final : public Stream {
  public:
    SndfileLoop(const Block& b, int32_t rate, int channels) : Stream(channels) {
        block_frames_ = b.frames;
        const int lanes = channels / b.lane_channels;
        for (int k = 0; k < lanes; ++k) lanes_.push_back(std::make_unique<Lane>(b, rate));
    }

  private:
    void consume(const float* frames, size_t count) override {
        const size_t ch = static_cast<size_t>(channels());
        const size_t lane_ch = ch / lanes_.size();
        tmp_.resize(count * lane_ch);
        for (size_t l = 0; l < lanes_.size(); ++l) {
            for (size_t k = 0; k < count; ++k)
                for (size_t c = 0; c < lane_ch; ++c)
                    tmp_[k * lane_ch + c] = detail::to_full_scale(frames[k * ch + l * lane_ch + c]);
            lanes_[l]->encode(tmp_.data(), count);
        }
        collect();
    }
    void drain() override {
        for (auto& l : lanes_) l->end();
        collect();
    }
    size_t reserve_inner(size_t frames) override {
        const size_t most = frames + 2 * block_frames_;
        for (auto& l : lanes_) l->reserve(frames);
        tmp_.reserve(std::max(most, frames * static_cast<size_t>(channels())));
        out_.reserve(most * static_cast<size_t>(channels()));
        return most;
    }
    void collect() {
        const size_t n = lanes_[0]->ready();
        if (n == 0) return;
        const size_t ch = static_cast<size_t>(channels());
        if (lanes_.size() == 1) {
            out_.resize(n * ch);
            lanes_[0]->decode(out_.data(), n);
        } else {
            out_.resize(n * ch);
            tmp_.resize(n);
            for (size_t l = 0; l < lanes_.size(); ++l) {
                lanes_[l]->decode(tmp_.data(), n);
                for (size_t k = 0; k < n; ++k) out_[k * ch + l] = tmp_[k];
            }
        }
        emit(out_.data(), n);
    }
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<float> tmp_, out_;
    size_t block_frames_ = 1;
};

// GSM 6.10 counts its blocks in an int: 2^31 samples, 74 hours at 8000 Hz.
constexpr sf_count_t kGsmMaxFrames = sf_count_t{160} * (INT_MAX / 160);
constexpr sf_count_t kG711MaxFrames = sf_count_t{1} << 48;

Block g711_block(int subtype, int channels, const char* name) {
    return Block{subtype, channels, 1, static_cast<size_t>(channels), kG711MaxFrames, name};
}
const Block kGsm{SF_FORMAT_GSM610, 1, 160, 33, kGsmMaxFrames, "gsm"};

// ---- Opus ----

constexpr int32_t kOpusRates[] = {8000, 12000, 16000, 24000, 48000};

// Opus at one of its own rates, 20 ms frames. The encoder looks ahead, so the decoded signal
// runs late by that many frames: they are dropped at the start and coded silence makes up
// for them at the end.
class OpusLoop final : public Stream {
  public:
    OpusLoop(int32_t rate, int channels, int32_t bitrate)
        : Stream(channels), frame_(static_cast<size_t>(rate / 50)),
          stage_(frame_, static_cast<size_t>(channels)) {
        int e = OPUS_OK;
        enc_ = opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &e);
        if (!enc_ || e != OPUS_OK) throw Error(std::string("opus: encoder: ") + opus_strerror(e));
        dec_ = opus_decoder_create(rate, channels, &e);
        if (!dec_ || e != OPUS_OK) throw Error(std::string("opus: decoder: ") + opus_strerror(e));
        // A steady bit rate, as asked, and everything else fixed so the bits never move.
        check(opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bitrate)));
        check(opus_encoder_ctl(enc_, OPUS_SET_VBR(0)));
        check(opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(10)));
        check(opus_encoder_ctl(enc_, OPUS_SET_INBAND_FEC(0)));
        check(opus_encoder_ctl(enc_, OPUS_SET_DTX(0)));
        check(opus_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(0)));
        opus_int32 la = 0;
        check(opus_encoder_ctl(enc_, OPUS_GET_LOOKAHEAD(&la)));
        skip_ = static_cast<size_t>(la);
        dec_buf_.resize(frame_ * static_cast<size_t>(channels));
    }
    ~OpusLoop() override {
        if (enc_) opus_encoder_destroy(enc_);
        if (dec_) opus_decoder_destroy(dec_);
    }

  private:
    static void check(int r) {
        if (r != OPUS_OK) throw Error(std::string("opus: ") + opus_strerror(r));
    }
    void consume(const float* frames, size_t count) override {
        stage_.push(
            frames, count, [this](const float* in, size_t) { code_frame(in); },
            detail::to_full_scale);
    }
    void drain() override {
        const int64_t want = frames_pushed();
        while (emitted_ < want)
            stage_.flush([&](const float* in, size_t) { code_frame(in, want); }, true);
    }
    size_t reserve_inner(size_t frames) override { return frames + frame_; }
    void code_frame(const float* in, int64_t limit = INT64_MAX) {
        const opus_int32 len =
            opus_encode_float(enc_, in, static_cast<int>(frame_), packet_, sizeof packet_);
        if (len < 0) throw Error(std::string("opus: encode: ") + opus_strerror(len));
        const int got =
            opus_decode_float(dec_, packet_, len, dec_buf_.data(), static_cast<int>(frame_), 0);
        if (got != static_cast<int>(frame_))
            throw Error(std::string("opus: decode: ") + opus_strerror(got < 0 ? got : OPUS_OK));
        size_t from = std::min(skip_, frame_);
        skip_ -= from;
        size_t n = frame_ - from;
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit - emitted_));
        if (n == 0) return;
        emit(dec_buf_.data() + from * static_cast<size_t>(channels()), n);
        emitted_ += static_cast<int64_t>(n);
    }

    OpusEncoder* enc_ = nullptr;
    OpusDecoder* dec_ = nullptr;
    size_t frame_;
    detail::Stager stage_;
    size_t skip_ = 0;
    int64_t emitted_ = 0;
    std::vector<float> dec_buf_;
    unsigned char packet_[4000];
};

// ---- A codec that runs at its own rate ----

// Resamples to the codec's rate, codes, and resamples back to exactly the input's length.
class RateAdapter final : public Stream {
  public:
    RateAdapter(int32_t rate, int32_t inner_rate, int channels, std::unique_ptr<Stream> core)
        : Stream(channels), down_(rate, inner_rate, channels), core_(std::move(core)),
          up_(inner_rate, rate, channels) {}

  private:
    void consume(const float* frames, size_t count) override {
        down_.push(frames, count);
        pump();
    }
    void drain() override {
        down_.finish();
        pump();
        core_->finish();
        pump();
        up_.finish_at(frames_pushed());
        pump();
    }
    size_t reserve_inner(size_t frames) override {
        const size_t d = down_.reserve(frames);
        const size_t c = core_->reserve(d);
        const size_t u = up_.reserve(c);
        buf_.reserve(std::max({d, c, u}) * static_cast<size_t>(channels()));
        return u;
    }
    static void move(Stream& from, Stream& to, std::vector<float>& buf) {
        const size_t n = from.available();
        if (n == 0) return;
        buf.resize(n * static_cast<size_t>(from.channels()));
        from.pull(buf.data(), n);
        to.push(buf.data(), n);
    }
    void pump() {
        move(down_, *core_, buf_);
        move(*core_, up_, buf_);
        const size_t n = up_.available();
        if (n == 0) return;
        buf_.resize(n * static_cast<size_t>(channels()));
        up_.pull(buf_.data(), n);
        emit(buf_.data(), n);
    }
    Resampler down_;
    std::unique_ptr<Stream> core_;
    Resampler up_;
    std::vector<float> buf_;
};

int32_t opus_rate_for(int32_t rate) {
    for (int32_t r : kOpusRates)
        if (r >= rate) return r;
    return 48000;
}

} // namespace

std::string CodecSpec::text() const {
    switch (kind) {
    case Kind::Ulaw:
        return "ulaw";
    case Kind::Alaw:
        return "alaw";
    case Kind::Gsm:
        return "gsm";
    case Kind::Opus:
        return "opus:" + std::to_string(bitrate);
    }
    return "";
}

CodecSpec parse_codec(std::string_view text) {
    if (text.empty()) throw Error(std::string("no codec given (") + kCodecChoices + ")");
    const std::string t(text);
    const size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    CodecSpec s;
    if (name == "ulaw" || name == "alaw" || name == "gsm") {
        if (colon != std::string_view::npos)
            throw Error("codec \"" + t + "\": " + std::string(name) + " takes no option");
        s.kind = name == "ulaw"   ? CodecSpec::Kind::Ulaw
                 : name == "alaw" ? CodecSpec::Kind::Alaw
                                  : CodecSpec::Kind::Gsm;
        return s;
    }
    if (name != "opus") throw Error("unknown codec \"" + t + "\" (" + kCodecChoices + ")");
    const std::string range =
        std::to_string(kOpusMinBitrate) + " to " + std::to_string(kOpusMaxBitrate) + " bit/s";
    if (colon == std::string_view::npos || colon + 1 == text.size())
        throw Error("codec \"" + t + "\": opus needs a bit rate, opus:BITRATE with BITRATE in " +
                    range + " (for example opus:16000 or opus:16k)");
    std::string_view num = text.substr(colon + 1);
    int64_t scale = 1;
    if (num.back() == 'k' || num.back() == 'K') {
        scale = 1000;
        num.remove_suffix(1);
    }
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (num.empty() || ec == std::errc::invalid_argument || end != num.data() + num.size())
        throw Error("codec \"" + t +
                    "\": the bit rate must be a whole number of bit/s (or kbit/s "
                    "with a k suffix), " +
                    range);
    if (ec == std::errc::result_out_of_range || v < 0 || v > kOpusMaxBitrate ||
        v * scale < kOpusMinBitrate || v * scale > kOpusMaxBitrate)
        throw Error("codec \"" + t + "\": bit rate outside " + range);
    s.kind = CodecSpec::Kind::Opus;
    s.bitrate = static_cast<int32_t>(v * scale);
    return s;
}

int32_t codec_rate(const CodecSpec& spec, int32_t rate) {
    switch (spec.kind) {
    case CodecSpec::Kind::Gsm:
        return 8000;
    case CodecSpec::Kind::Opus:
        return opus_rate_for(rate);
    default:
        return rate;
    }
}

std::string describe_codec(const CodecSpec& spec, int32_t rate, int channels) {
    detail::check_rate(rate, "codec: rate");
    const int32_t inner = codec_rate(spec, rate);
    std::string d;
    const std::string chans = channels == 2 ? "stereo" : "mono";
    switch (spec.kind) {
    case CodecSpec::Kind::Ulaw:
    case CodecSpec::Kind::Alaw:
        d = std::string("G.711 ") + (spec.kind == CodecSpec::Kind::Ulaw ? "u-law" : "A-law") +
            ", 8 bits a sample, " + chans;
        break;
    case CodecSpec::Kind::Gsm:
        d = std::string("GSM 6.10, 13 kbit/s, 20 ms frames, ") +
            (channels == 2 ? "each channel on its own" : "mono");
        break;
    case CodecSpec::Kind::Opus:
        d = "Opus " + std::to_string(spec.bitrate) + " bit/s constant, 20 ms frames, " + chans;
        break;
    }
    d += ", at " + std::to_string(inner) + " Hz";
    if (inner != rate) d += " (resampled from and back to " + std::to_string(rate) + " Hz)";
    return d;
}

std::unique_ptr<Stream> make_codec(const CodecSpec& spec, int32_t rate, int channels) {
    detail::check_rate(rate, "codec: rate");
    detail::check_channels(channels);
    const int32_t inner = codec_rate(spec, rate);
    std::unique_ptr<Stream> core;
    switch (spec.kind) {
    case CodecSpec::Kind::Ulaw:
        return std::make_unique<SndfileLoop>(g711_block(SF_FORMAT_ULAW, channels, "ulaw"), rate,
                                             channels);
    case CodecSpec::Kind::Alaw:
        return std::make_unique<SndfileLoop>(g711_block(SF_FORMAT_ALAW, channels, "alaw"), rate,
                                             channels);
    case CodecSpec::Kind::Gsm:
        core = std::make_unique<SndfileLoop>(kGsm, inner, channels);
        break;
    case CodecSpec::Kind::Opus:
        if (spec.bitrate < kOpusMinBitrate || spec.bitrate > kOpusMaxBitrate)
            throw Error("opus: bit rate " + std::to_string(spec.bitrate) + " outside " +
                        std::to_string(kOpusMinBitrate) + " to " + std::to_string(kOpusMaxBitrate) +
                        " bit/s");
        core = std::make_unique<OpusLoop>(inner, channels, spec.bitrate);
        break;
    }
    if (inner == rate) return core;
    return std::make_unique<RateAdapter>(rate, inner, channels, std::move(core));
}

} // namespace quindle::medium
