// Randomness for the dialogs. Everything a person could be made to reveal by
// guessing it (the PIN pad's digit layout, the picture code, the places of the
// picture-code controls) comes from the system's CSPRNG, never from a
// time-seeded generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane::dialog {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills the buffer; false when no randomness could be had.
    [[nodiscard]] virtual bool fill(void* buffer, std::size_t length) = 0;
};

// The kernel's generator, through the platform's one source of random bytes.
class SystemRandom final : public RandomSource {
public:
    [[nodiscard]] bool fill(void* buffer, std::size_t length) override;
};

// The process's SystemRandom.
RandomSource& systemRandom();

// A uniform number in [0, bound) without modulo bias; bound 0 or 1 gives 0.
// A source that fails aborts the program: a predictable layout or code must
// never be shown.
std::uint32_t uniformBelow(RandomSource& source, std::uint32_t bound);

} // namespace kelvane::dialog
