// Recognises the hidden key sequences typed into the about box.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace kelvane_monitor {

class KeySequenceMatcher {
public:
    // The sequences of this build (monitor_build_settings.h).
    KeySequenceMatcher();
    explicit KeySequenceMatcher(std::vector<std::vector<std::uint32_t>> sequences);

    // Adds one key to the history of the last 16 keys. True when the history
    // now ends with a whole sequence; the history is then cleared.
    bool press(std::uint32_t key);
    void clear() { history_.clear(); }

    static constexpr std::size_t kHistory = 16;

private:
    std::vector<std::vector<std::uint32_t>> sequences_;
    std::deque<std::uint32_t> history_;
};

} // namespace kelvane_monitor
