#include "kelvane_dialog/random.h"

#include <cstdlib>

#include "platform/random.h"

namespace kelvane::dialog {

bool SystemRandom::fill(void* buffer, std::size_t length) {
    return qo::platform::randomBytes(buffer, length);
}

RandomSource& systemRandom() {
    static SystemRandom source;
    return source;
}

std::uint32_t uniformBelow(RandomSource& source, std::uint32_t bound) {
    if (bound <= 1)
        return 0;
    // Values at or above the largest multiple of bound are drawn again, so
    // that every result is equally likely.
    const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    while (true) {
        std::uint32_t value;
        if (!source.fill(&value, sizeof value))
            std::abort();
        if (value < limit)
            return value % bound;
    }
}

} // namespace kelvane::dialog
