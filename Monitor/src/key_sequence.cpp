/*
 * Keeps the last 16 key presses and compares each sequence with the tail of that history. The
 * default constructor takes its three sequences from the build settings.
 */
#include "key_sequence.h"

#include <algorithm>

#include "monitor_build_settings.h"

namespace kelvane_monitor {

namespace {

template <std::size_t N> std::vector<std::uint32_t> asVector(const std::uint32_t (&keys)[N]) {
    return std::vector<std::uint32_t>(keys, keys + N);
}

} // namespace

KeySequenceMatcher::KeySequenceMatcher()
    : KeySequenceMatcher({asVector(kDebugKeys1), asVector(kDebugKeys2), asVector(kDebugKeys3)}) {}

KeySequenceMatcher::KeySequenceMatcher(std::vector<std::vector<std::uint32_t>> sequences)
    : sequences_(std::move(sequences)) {}

bool KeySequenceMatcher::press(std::uint32_t key) {
    history_.push_back(key);
    while (history_.size() > kHistory)
        history_.pop_front();
    for (const std::vector<std::uint32_t>& sequence : sequences_) {
        if (sequence.empty() || sequence.size() > history_.size())
            continue;
        // Compares backwards from the newest key, so the sequence must be the last keys typed. For
        // example, {1,2} matches a history ending 3,1,2. Empty or longer sequences are skipped.
        if (std::equal(sequence.rbegin(), sequence.rend(), history_.rbegin())) {
            history_.clear();
            return true;
        }
    }
    return false;
}

} // namespace kelvane_monitor
