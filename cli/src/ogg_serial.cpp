/*
 * Walks a finished Ogg file twice, page by page. The first pass hashes the pages and checks that
 * they share one serial; the second puts the new serial and checksum into each page header.
 * Writing starts only after the first pass has reached the end, so a malformed page or a second
 * stream found there leaves the file untouched. Pages keep their length and place. The descriptor
 * must be seekable, readable and writable, and its position is left at the end of the file.
 */
#include "ogg_serial.h"

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"

namespace quindle {

namespace {

// A page: "OggS", version, flags, granule position (8), serial (4), sequence (4), CRC (4), the
// segment count and table, then the body.
constexpr size_t kHeader = 27;
// The fields before the serial take 4 + 1 + 1 + 8 = 14 bytes; serial and sequence add 8 more,
// which puts the CRC at 22.
constexpr size_t kSerialAt = 14;
constexpr size_t kCrcAt = 22;

// Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, initial value 0, no final xor.
const std::array<uint32_t, 256>& crc_table() {
    // Built on the first call and shared afterwards. Entry i is what byte i leaves in the register
    // after eight shifts; entry 1 is the polynomial itself.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    return table;
}

// Not reflected, so bytes enter at the top of the register. The page's own CRC field must be zero
// when this runs.
uint32_t ogg_crc(const unsigned char* p, size_t n) {
    const auto& t = crc_table();
    uint32_t crc = 0;
    for (size_t k = 0; k < n; ++k) crc = (crc << 8) ^ t[((crc >> 24) ^ p[k]) & 0xFF];
    return crc;
}

[[noreturn]] void fail(const std::string& why) {
    throw Error("cannot finish the Ogg stream: " + why);
}

// pread may return less than asked, so it repeats until n bytes are in. End of file before that is
// an error.
void read_at(int fd, unsigned char* p, size_t n, off_t at) {
    for (size_t done = 0; done < n;) {
        const ssize_t got = pread(fd, p + done, n - done, at + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(std::strerror(errno));
        if (got == 0) fail("a page is cut short");
        done += static_cast<size_t>(got);
    }
}

void write_at(int fd, const unsigned char* p, size_t n, off_t at) {
    for (size_t done = 0; done < n;) {
        const ssize_t put = pwrite(fd, p + done, n - done, at + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail(std::strerror(errno));
        done += static_cast<size_t>(put);
    }
}

// Calls fn(offset, page bytes) for every page of the file, in order.
template <typename Fn> void for_each_page(int fd, Fn fn) {
    std::vector<unsigned char> page;
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) fail(std::strerror(errno));
    for (off_t at = 0; at < end;) {
        unsigned char head[kHeader];
        if (end - at < static_cast<off_t>(kHeader)) fail("a page is cut short");
        read_at(fd, head, kHeader, at);
        if (std::memcmp(head, "OggS", 4) != 0) fail("no page at byte " + std::to_string(at));
        const size_t segments = head[26];
        page.assign(head, head + kHeader);
        page.resize(kHeader + segments);
        read_at(fd, page.data() + kHeader, segments, at + static_cast<off_t>(kHeader));
        // Each table entry is the length of one segment, 0 to 255. Entries 255, 255 and 10 give a
        // body of 520 bytes and a page of 27 + 3 + 520 = 550.
        size_t body = 0;
        for (size_t k = 0; k < segments; ++k) body += page[kHeader + k];
        page.resize(kHeader + segments + body);
        read_at(fd, page.data() + kHeader + segments, body,
                at + static_cast<off_t>(kHeader + segments));
        fn(at, page);
        // The step to the next page is taken from the buffer fn has just had, so fn may change
        // bytes but must not resize it.
        at += static_cast<off_t>(page.size());
    }
}

uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

uint32_t set_ogg_serial_from_content(int fd) {
    // The serial: FNV-1a over every page with its serial and CRC left out, folded to 32 bits.
    uint64_t hash = 0xCBF29CE484222325u;
    bool first = true;
    uint32_t old_serial = 0;
    for_each_page(fd, [&](off_t, const std::vector<unsigned char>& page) {
        const uint32_t serial = le32(page.data() + kSerialAt);
        if (first) old_serial = serial;
        if (serial != old_serial) fail("more than one logical stream");
        first = false;
        // The serial is about to be replaced and the CRC depends on it. With both left out,
        // running this again on its own result gives the same serial.
        for (size_t k = 0; k < page.size(); ++k) {
            if ((k >= kSerialAt && k < kSerialAt + 4) || (k >= kCrcAt && k < kCrcAt + 4)) continue;
            hash = (hash ^ page[k]) * 0x100000001B3u;
        }
    });
    // An empty file ends here, since the walk never calls back.
    if (first) fail("no pages");
    const uint32_t serial = static_cast<uint32_t>(hash ^ (hash >> 32));
    // A second walk is needed because the serial depends on every page, the last included.
    for_each_page(fd, [&](off_t at, std::vector<unsigned char>& page) {
        for (int k = 0; k < 4; ++k) {
            page[kSerialAt + static_cast<size_t>(k)] =
                static_cast<unsigned char>(serial >> (8 * k));
            page[kCrcAt + static_cast<size_t>(k)] = 0;
        }
        // The checksum covers the whole page, so the new serial must be in place and the CRC bytes
        // zero before it is computed.
        const uint32_t crc = ogg_crc(page.data(), page.size());
        for (int k = 0; k < 4; ++k)
            page[kCrcAt + static_cast<size_t>(k)] = static_cast<unsigned char>(crc >> (8 * k));
        // Only the header changed.
        write_at(fd, page.data(), kHeader, at);
    });
    return serial;
}

} // namespace quindle
