// A RandomSource that hands out a fixed sequence of 32-bit values, so that a
// test can tell which choice the rules make for which draw.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvane_dialog/random.h"

namespace kelvane_dialog_test {

class ScriptedRandom final : public kelvane::dialog::RandomSource {
public:
    explicit ScriptedRandom(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
    bool fill(void* buffer, std::size_t length) override {
        auto* out = static_cast<unsigned char*>(buffer);
        while (length > 0) {
            std::uint32_t v = values_.empty() ? 0 : values_[next_++ % values_.size()];
            std::size_t n = length < sizeof v ? length : sizeof v;
            std::memcpy(out, &v, n);
            out += n;
            length -= n;
        }
        return true;
    }

private:
    std::vector<std::uint32_t> values_;
    std::size_t next_ = 0;
};

class FailingRandom final : public kelvane::dialog::RandomSource {
public:
    bool fill(void*, std::size_t) override { return false; }
};

} // namespace kelvane_dialog_test
