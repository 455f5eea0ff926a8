#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "flac_salvage.h"
#include "mp3_salvage.h"
#include "outfile.h"

namespace quindle {

namespace {

// Frames per call of the decoder: small enough to place damage, large enough to cost nothing.
constexpr int64_t kPieceFrames = 4096;

int bytes_per_frame(int subtype, int channels) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return channels;
    case SF_FORMAT_PCM_16:
        return 2 * channels;
    case SF_FORMAT_PCM_24:
        return 3 * channels;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4 * channels;
    case SF_FORMAT_DOUBLE:
        return 8 * channels;
    default:
        return 0; // compressed: no fixed size
    }
}

std::string trim(std::string s) {
    const size_t b = s.find_first_not_of(" \t*");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// libsndfile says "marker : declared (should be actual)" when a chunk claims more bytes than the
// file holds. For the chunks that carry the audio, a claim beyond the file means lost audio,
// unless it is the mark of a stream written without knowing its length (0xFFFFFFFF from ffmpeg,
// 0x7F000000 bytes of audio from sox's AIFF and WAV writers): a 32-bit size of 0x7F000000 or
// more is taken as that mark.
bool short_chunk(const std::string& line, uint64_t* missing_bytes) {
    const size_t colon = line.find(':');
    const size_t should = line.find("(should be ");
    if (colon == std::string::npos || should == std::string::npos || should < colon) return false;
    const std::string marker = trim(line.substr(0, colon));
    static const char* const audio_chunks[] = {"data", "SSND", "Data Size", "riff", "Riff size"};
    if (std::none_of(std::begin(audio_chunks), std::end(audio_chunks),
                     [&](const char* m) { return marker == m; }))
        return false;
    const uint64_t declared = std::strtoull(line.c_str() + colon + 1, nullptr, 0);
    const uint64_t actual = std::strtoull(line.c_str() + should + 11, nullptr, 0);
    if (declared <= actual) return false;
    if (declared >= 0x7F000000u && declared <= 0xFFFFFFFFu) return false;
    *missing_bytes = declared - actual;
    return true;
}

// Lines of libsndfile's log that mean the decoder lost or skipped audio.
bool decoder_trouble(const std::string& line) {
    return line.find("ERROR") != std::string::npos ||
           (line.find("Skipped") != std::string::npos && line.find("bytes") != std::string::npos) ||
           line.find("ended unexpectedly") != std::string::npos ||
           line.find("orrupt") != std::string::npos ||
           line.find("does not match value from 'ds64'") != std::string::npos;
}

// libsndfile's AIFF reader says "Frame count read from 'COMM' chunk (N) not equal to frame count
// calculated from length of 'SSND' chunk (M)": the header declares N frames, the file holds M
// (an SSND offset beyond the chunk gives M = 0). Sets the two and says whether N > M. A COMM
// count of 0x7F000000 bytes of audio or more is that mark of a stream of unknown length.
bool short_aiff(const std::string& line, int bytes_per_frame, int64_t* declared, int64_t* held) {
    static const char head[] = "Frame count read from 'COMM' chunk (";
    const size_t a = line.find(head);
    if (a == std::string::npos) return false;
    const size_t from_ssnd = line.find("'SSND' chunk (");
    if (from_ssnd == std::string::npos) return false;
    *declared = std::strtoll(line.c_str() + a + sizeof head - 1, nullptr, 10);
    *held = std::strtoll(line.c_str() + from_ssnd + 14, nullptr, 10);
    if (*declared <= *held) return false;
    return bytes_per_frame <= 0 ||
           static_cast<uint64_t>(*declared) * static_cast<uint64_t>(bytes_per_frame) < 0x7F000000u;
}

// Whether an MP3 starts with a Xing/Info (LAME) tag: only then is libsndfile's frame count the
// encoder's exact one; without it mpg123 estimates the length from the file's size, which
// cannot disagree with a file cut short. The tag lies in the side-info gap of the first frame,
// after any ID3v2 tag.
bool mp3_has_length_tag(int fd) {
    unsigned char b[16384];
    ssize_t n = pread(fd, b, sizeof b, 0);
    if (n < 10) return false;
    off_t start = 0;
    if (std::memcmp(b, "ID3", 3) == 0) {
        start = 10 + ((off_t{b[6]} & 0x7F) << 21 | (off_t{b[7]} & 0x7F) << 14 |
                      (off_t{b[8]} & 0x7F) << 7 | (off_t{b[9]} & 0x7F));
        if (b[5] & 0x10) start += 10; // a footer
        n = pread(fd, b, sizeof b, start);
        if (n < 4) return false;
    }
    const size_t len = static_cast<size_t>(n);
    for (size_t k = 0; k + 4 < len && k < 4096; ++k) {
        if (b[k] != 0xFF || (b[k + 1] & 0xE0) != 0xE0) continue;
        // The tag follows the 4-byte header and 9 to 32 bytes of side information.
        for (size_t at = k + 4 + 9; at <= k + 4 + 32 && at + 4 <= len; ++at)
            if (std::memcmp(b + at, "Xing", 4) == 0 || std::memcmp(b + at, "Info", 4) == 0)
                return true;
        return false;
    }
    return false;
}

} // namespace

bool is_lossy(int subtype) {
    switch (subtype) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

Input::Input(const std::string& path, const std::optional<RawSpec>& raw, bool salvage)
    : name_(path == "-" ? "stdin" : path), salvage_(salvage) {
    if (raw) {
        info_.samplerate = raw->rate;
        info_.channels = raw->channels;
        info_.format = SF_FORMAT_RAW | raw->subtype | SF_ENDIAN_LITTLE;
    }
    if (path == "-") {
        struct stat st {};
        if (fstat(STDIN_FILENO, &st) != 0)
            throw Error("stdin: " + std::string(std::strerror(errno)));
        int fd = STDIN_FILENO;
        if (!S_ISREG(st.st_mode)) {
            if (isatty(STDIN_FILENO))
                throw Error("stdin: standard input is a terminal; pipe the audio into it");
            // Decoders seek (FLAC, Ogg, MP3 and the headers of most containers), a pipe cannot.
            temp_fd_ = unnamed_temp_file("stdin");
            copy_fd(STDIN_FILENO, temp_fd_, "stdin: ", "stdin: cannot keep a copy of it: ");
            if (lseek(temp_fd_, 0, SEEK_SET) != 0)
                throw Error("stdin: " + std::string(std::strerror(errno)));
            fd = temp_fd_;
        }
        sf_ = sf_open_fd(fd, SFM_READ, &info_, SF_FALSE);
    } else {
        sf_ = sf_open(path.c_str(), SFM_READ, &info_);
    }
    if (!sf_) {
        const int err = sf_error(nullptr);
        std::string msg = name_ + ": cannot read: " + sf_strerror(nullptr);
        if (err == SF_ERR_UNRECOGNISED_FORMAT && !raw)
            msg += " (for headerless samples: --input-type raw --rate HZ --channels N)";
        if (temp_fd_ >= 0) close(temp_fd_);
        throw Error(msg);
    }
    const int major = info_.format & SF_FORMAT_TYPEMASK;
    // FLAC and Ogg state their length in the stream (STREAMINFO, the last page's position), MP3
    // in its Xing/Info tag; an MP3 without one has an estimate from the file's size, and other
    // containers' length is computed from the size too, so it cannot disagree with it (the
    // header's own claims are checked in the log below).
    bool states_length = major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG;
    if (major == SF_FORMAT_MPEG) {
        int fd = temp_fd_;
        if (path == "-" && fd < 0) fd = STDIN_FILENO;
        const int own = fd < 0 ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        states_length = mp3_has_length_tag(fd < 0 ? own : fd);
        if (own >= 0) close(own);
    }
    if (states_length && info_.frames > 0 && info_.frames < SF_COUNT_MAX) declared_ = info_.frames;
    try {
        // libsndfile stops at a FLAC stream's first bad frame, and where mpg123 finds no MPEG
        // frame within a few kilobytes; libFLAC's own decoder finds the next good frame, and
        // mpg123 searches on when asked to.
        if (salvage_ && (major == SF_FORMAT_FLAC || major == SF_FORMAT_MPEG) && !raw) {
            int fd = temp_fd_ >= 0 ? temp_fd_ : path == "-" ? STDIN_FILENO : -1;
            const int own = fd < 0 ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
            if (fd < 0 && own < 0)
                throw Error(name_ + ": cannot read: " + std::string(std::strerror(errno)));
            try {
                if (major == SF_FORMAT_FLAC)
                    flac_ =
                        std::make_unique<FlacSalvage>(own >= 0 ? own : fd, name_, info_.channels);
                else
                    mp3_ = std::make_unique<Mp3Salvage>(own >= 0 ? own : fd, name_,
                                                        info_.samplerate, info_.channels);
            } catch (...) {
                if (own >= 0) close(own);
                throw;
            }
            if (own >= 0) close(own);
        }
        // The header's parse: a container that claims more than the file holds. Decoding will
        // stop at the end of what it holds.
        scan_log(info_.frames < SF_COUNT_MAX ? info_.frames : 0);
    } catch (...) {
        sf_close(sf_);
        if (temp_fd_ >= 0) close(temp_fd_);
        throw;
    }
}

Input::~Input() {
    if (sf_) sf_close(sf_);
    if (temp_fd_ >= 0) close(temp_fd_);
}

int64_t Input::expected_frames() const {
    if (declared_ > 0) return declared_;
    return info_.frames > 0 && info_.frames < SF_COUNT_MAX ? info_.frames : 0;
}

void Input::found(const std::string& reason, int64_t lost_frames, int64_t at) {
    if (damage_) return;
    Damage d;
    d.at_frame = at;
    d.declared = declared_ >= 0 ? declared_ : lost_frames >= 0 ? d.at_frame + lost_frames : -1;
    d.reason = reason;
    damage_ = d;
    if (!salvage_)
        throw Error(name_ + ": damaged audio: " + damage_text() +
                    "; nothing was written (--salvage keeps what decodes)");
}

std::string Input::damage_text() const {
    if (!damage_) return "";
    std::string s = "decoding failed at frame " + std::to_string(damage_->at_frame);
    if (damage_->declared >= 0) s += " of " + std::to_string(damage_->declared);
    return s + " (" + damage_->reason + ")";
}

void Input::scan_log(int64_t at) {
    char log[8192];
    const int n = sf_command(sf_, SFC_GET_LOG_INFO, log, sizeof log);
    if (n <= 0 || static_cast<size_t>(n) <= log_seen_) return;
    const std::string fresh(log + log_seen_, static_cast<size_t>(n) - log_seen_);
    log_seen_ = static_cast<size_t>(n);
    size_t pos = 0;
    while (pos < fresh.size()) {
        const size_t nl = fresh.find('\n', pos);
        const std::string line =
            fresh.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? fresh.size() : nl + 1;
        uint64_t missing = 0;
        int64_t declared = 0, held = 0;
        // That message spans two lines.
        const std::string two = line + ' ' + fresh.substr(pos, fresh.find('\n', pos) - pos);
        if (short_aiff(two, bytes_per_frame(info_.format & SF_FORMAT_SUBMASK, info_.channels),
                       &declared, &held)) {
            declared_ = declared;
            found("the file holds " + std::to_string(held) + " of the " + std::to_string(declared) +
                      " frames its COMM chunk declares",
                  -1, held);
        } else if (short_chunk(line, &missing)) {
            const int bpf = bytes_per_frame(info_.format & SF_FORMAT_SUBMASK, info_.channels);
            found("the file ends before the audio its header declares",
                  bpf > 0 ? static_cast<int64_t>(missing / static_cast<uint64_t>(bpf)) : -1, at);
        } else if (decoder_trouble(line)) {
            std::string reason = trim(line);
            if (reason.starts_with("ERROR : ")) reason.erase(0, 8);
            found(reason, -1, at);
        }
    }
}

void Input::check_finite(const float* p, int64_t frames) const {
    const int channels = info_.channels;
    const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    for (size_t k = 0; k < samples; ++k)
        if (!std::isfinite(p[k]))
            throw Error(name_ + ": non-finite sample (" + (std::isnan(p[k]) ? "NaN" : "infinity") +
                        ") at frame " + std::to_string(read_ + static_cast<int64_t>(k) / channels) +
                        ", channel " + std::to_string(k % static_cast<size_t>(channels) + 1) +
                        "; refusing the file, as it would poison the effect (nothing was "
                        "written)");
}

int64_t Input::read(float* dst, int64_t count) {
    if (flac_) {
        const int64_t n = flac_->read(dst, count);
        read_ += n;
        if (!flac_->first_error().empty()) found(flac_->first_error(), -1, flac_->first_error_at());
        return n;
    }
    if (mp3_) {
        const int64_t n = mp3_->read(dst, count);
        check_finite(dst, n);
        read_ += n;
        if (!mp3_->first_error().empty()) found(mp3_->first_error(), -1, mp3_->first_error_at());
        return n;
    }
    const int channels = info_.channels;
    int64_t done = 0;
    while (done < count) {
        const sf_count_t n =
            sf_readf_float(sf_, dst + done * channels, std::min(kPieceFrames, count - done));
        if (n > 0) {
            check_finite(dst + done * channels, n);
            read_ += n;
            done += n;
        }
        // A short read is the end of the file or a decoder that gave up: libsndfile tells
        // them apart only by its error state (mpg123 giving up its resync, a failed frame),
        // which its next command clears, so it is taken first.
        const bool short_read = n < std::min(kPieceFrames, count - done);
        const int err = short_read ? sf_error(sf_) : SF_ERR_NO_ERROR;
        scan_log(read_);
        if (err != SF_ERR_NO_ERROR) {
            std::string why = sf_error_number(err);
            if (why.ends_with('.')) why.pop_back();
            found("decoder error: " + why, -1, read_);
        }
        if (short_read) break;
    }
    return done;
}

void Input::finish() {
    scan_log(read_);
    if (declared_ > 0 && read_ < declared_)
        found("the decoder gave " + std::to_string(declared_ - read_) +
                  " frames fewer than the stream declares",
              -1, read_);
}

std::string Input::loss_text() const {
    if (!damage_) return "";
    std::string s = damage_text();
    const int64_t declared = declared_ > 0 ? declared_ : damage_->declared;
    // Frames lost inside a salvaged FLAC stream are given as silence (the rest keeps its time).
    const int64_t silenced = flac_ ? flac_->silenced() : 0;
    const int64_t kept = read_ - silenced;
    if (declared > kept) {
        char lost[256];
        std::snprintf(lost, sizeof lost, "; kept %lld of %lld frames, %lld frames (%.2f s) lost",
                      static_cast<long long>(kept), static_cast<long long>(declared),
                      static_cast<long long>(declared - kept),
                      static_cast<double>(declared - kept) / info_.samplerate);
        s += lost;
        if (silenced > 0)
            s += ", " + std::to_string(silenced) +
                 " of them inside the stream and written as silence to keep the timing";
    } else if (declared > 0) {
        s += "; kept all " + std::to_string(declared) + " frames the stream declares";
    } else {
        s += "; kept " + std::to_string(read_) +
             " frames (how much was lost is not known: the file does not declare its length)";
    }
    return s;
}

} // namespace quindle
