// Owner of one file descriptor: closed when the owner goes, never twice.
#pragma once

#include <cstddef>
#include <unistd.h>
#include <utility>

namespace qo::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Closes what is held (if anything) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now, for callers to whom the result matters: on some file
    // systems a failed close means written data is lost. False (errno set)
    // when the close failed; the descriptor is gone either way.
    [[nodiscard]] bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Both ends of a pipe made with O_CLOEXEC; false (errno set) when none could
// be made.
[[nodiscard]] bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd);

// Writes all `length` bytes to a blocking descriptor, again after EINTR.
// False (errno set) when a write fails.
[[nodiscard]] bool writeAll(int fd, const void* data, std::size_t length);

} // namespace qo::platform
