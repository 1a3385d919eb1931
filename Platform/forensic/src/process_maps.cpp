/*
 * Parses /proc/self/maps without allocating. parseMapsLine splits one line into a MapsEntry using
 * small number readers that share and advance one cursor. MapsReader::next walks the file through
 * the caller's buffer, and fill slides the unread text to the front before reading more. A line
 * with no newline that fills the whole buffer is dropped, together with the rest of it up to its
 * next newline, and any line that does not parse is passed over. open must succeed before next
 * returns any entry.
 */
#include "process_maps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qo::platform::forensic::detail {
namespace {

// Reads hexadecimal digits at `at`; false when there are none.
bool parseHex(const char*& at, const char* end, std::uint64_t& value) {
    // The value is built most significant digit first, so "7f3a" gives 0x7f3a; `at` is left on the
    // first non-digit, where the caller expects the next separator.
    value = 0;
    const char* start = at;
    for (; at < end; ++at) {
        const char c = *at;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    // False only when not one digit was consumed, so a field that is missing or starts with '-'
    // fails.
    return at > start;
}

bool parseDecimal(const char*& at, const char* end, std::uint64_t& value) {
    value = 0;
    const char* start = at;
    for (; at < end && *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
    return at > start;
}

bool expect(const char*& at, const char* end, char c) {
    if (at >= end || *at != c)
        return false;
    ++at;
    return true;
}

} // namespace

bool parseMapsLine(const char* line, std::size_t length, MapsEntry& entry) noexcept {
    const char* at = line;
    const char* end = line + length;
    std::uint64_t start, stop, offset, major, minor, inode;
    // The line reads "start-end perms offset major:minor inode path". The check end - at < 5 makes
    // sure the four permission characters and the byte after them exist before at[0] and at[2] are
    // read.
    if (!parseHex(at, end, start) || !expect(at, end, '-') || !parseHex(at, end, stop) ||
        !expect(at, end, ' ') || end - at < 5)
        return false;
    // Only the read and execute flags are kept: "r-xp" gives readable and executable, "---p" gives
    // neither.
    entry.readable = at[0] == 'r';
    entry.executable = at[2] == 'x';
    at += 4;
    if (!expect(at, end, ' ') || !parseHex(at, end, offset) || !expect(at, end, ' ') ||
        !parseHex(at, end, major) || !expect(at, end, ':') || !parseHex(at, end, minor) ||
        !expect(at, end, ' ') || !parseDecimal(at, end, inode))
        return false;
    // This skips the padding between the inode and the path. An anonymous mapping ends here, so
    // its pathLength is 0; the path points into the buffer itself.
    while (at < end && *at == ' ')
        ++at;
    entry.start = static_cast<std::uintptr_t>(start);
    entry.end = static_cast<std::uintptr_t>(stop);
    entry.offset = offset;
    // For example, major 0xfd and minor 0x1 pack to 0xfd00001.
    entry.device = static_cast<std::uint32_t>(major << 20 | minor);
    entry.inode = inode;
    entry.path = at;
    entry.pathLength = static_cast<std::size_t>(end - at);
    // A range whose end is not above its start is rejected like an unparsable line.
    return entry.end > entry.start;
}

MapsReader::~MapsReader() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool MapsReader::open() noexcept {
    fd_ = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

// Moves the unconsumed bytes to the front, then does at most one read that fills part of the rest.
// A read interrupted by EINTR is retried. End of file or an error sets atEnd_ and returns false.
bool MapsReader::fill() noexcept {
    if (begin_ > 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ < size_) {
        const ssize_t n = ::read(fd_, buffer_ + end_, size_ - end_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            atEnd_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }
    return true;
}

bool MapsReader::next(MapsEntry& entry) noexcept {
    if (fd_ < 0)
        return false;
    bool skipping = false; // inside a line too long for the buffer
    for (;;) {
        char* from = buffer_ + begin_;
        auto* newline = static_cast<char*>(std::memchr(from, '\n', end_ - begin_));
        if (newline == nullptr) {
            // There is no newline and either no more input is coming or one partial line fills the
            // whole buffer.
            if (atEnd_ || end_ - begin_ == size_) {
                // The last line without a newline, or one too long to hold.
                const bool whole = atEnd_ && !skipping && end_ > begin_;
                const std::size_t length = end_ - begin_;
                begin_ = end_ = 0;
                if (whole && parseMapsLine(from, length, entry))
                    return true;
                if (atEnd_)
                    return false;
                // From here on, text is discarded until the newline that ends the overlong line.
                skipping = true;
            }
            fill();
            continue;
        }
        const std::size_t length = static_cast<std::size_t>(newline - from);
        begin_ += length + 1;
        // The first newline found while skipping ends the overlong line, and its tail is dropped.
        if (skipping) {
            skipping = false;
            continue;
        }
        if (parseMapsLine(from, length, entry))
            return true;
    }
}

} // namespace qo::platform::forensic::detail
