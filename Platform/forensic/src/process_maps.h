// The lines of /proc/self/maps, read through a caller's buffer so that a
// crash handler can walk them without allocating.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qo::platform::forensic::detail {

struct MapsEntry {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    std::uint32_t device = 0; // major << 20 | minor, as the kernel packs it
    bool readable = false;
    bool executable = false;
    // The mapped file or a name such as "[stack]"; empty for anonymous
    // memory. Valid until the next call of next(); not NUL-terminated.
    const char* path = nullptr;
    std::size_t pathLength = 0;
};

class MapsReader {
public:
    // `buffer` holds the text read ahead; a line longer than it is skipped.
    MapsReader(char* buffer, std::size_t size) noexcept : buffer_(buffer), size_(size) {}
    ~MapsReader();
    MapsReader(const MapsReader&) = delete;
    MapsReader& operator=(const MapsReader&) = delete;

    [[nodiscard]] bool open() noexcept;
    // The next mapping; false at the end or on a read error. Lines that do
    // not parse are passed over.
    [[nodiscard]] bool next(MapsEntry& entry) noexcept;

private:
    bool fill() noexcept;

    char* buffer_;
    std::size_t size_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    int fd_ = -1;
    bool atEnd_ = false;
};

// Whether `line` (without its newline) is a mapping line; fills `entry`.
bool parseMapsLine(const char* line, std::size_t length, MapsEntry& entry) noexcept;

} // namespace qo::platform::forensic::detail
