// Reading this process's own memory without the risk of a fault: a crash
// handler that touched an unmapped or truncated page would crash again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qo::platform::forensic::detail {

class SelfMemory {
public:
    SelfMemory() = default;
    ~SelfMemory();
    SelfMemory(const SelfMemory&) = delete;
    SelfMemory& operator=(const SelfMemory&) = delete;

    // Copies up to `length` bytes from `address`; returns how many were
    // readable from the start (0 when none). Async-signal-safe.
    std::size_t read(void* to, std::uintptr_t address, std::size_t length) noexcept;

private:
    int memFd_ = -1;
    bool useMemFile_ = false;
};

} // namespace qo::platform::forensic::detail
