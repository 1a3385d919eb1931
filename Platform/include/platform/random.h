#pragma once

#include <cstddef>

namespace qo::platform {

// Fills `buffer` from the kernel's generator (getrandom). False on failure.
[[nodiscard]] bool randomBytes(void* buffer, std::size_t length);

} // namespace qo::platform
