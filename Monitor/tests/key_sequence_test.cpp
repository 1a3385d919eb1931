// The hidden key sequences of the about box.
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "key_sequence.h"
#include "monitor_build_settings.h"

namespace kelvane_monitor {
namespace {

using Keys = std::vector<std::uint32_t>;

// Presses `keys` in turn; the positions (0-based) at which a match was reported.
std::vector<int> matches(KeySequenceMatcher& matcher, const Keys& keys) {
    std::vector<int> at;
    // Keys are pressed in order and an index is recorded whenever press reports true; for example
    // {1,2,3} against the sequence 1,2,3 gives {2}.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (matcher.press(keys[i]))
            at.push_back(static_cast<int>(i));
    return at;
}

TEST(KeySequence, MatchesTheEndOfTheHistory) {
    struct Case {
        const char* name;
        Keys typed;
        std::vector<int> expected;
    };
    // A match clears the history, so in {1,2,3,2,3} the later 2,3 do not match because the earlier
    // 1 was used up. In {1,1,2,3} the match falls on the last three keys, so keys typed before a
    // sequence do no harm.
    const Case cases[] = {
        {"exact", {1, 2, 3}, {2}},
        {"after noise", {9, 9, 1, 2, 3}, {4}},
        {"broken", {1, 2, 9, 3}, {}},
        {"twice: history cleared after a match", {1, 2, 3, 1, 2, 3}, {2, 5}},
        {"cleared history needs the whole sequence again", {1, 2, 3, 2, 3}, {2}},
        {"second sequence", {7, 7, 7, 7}, {3}},
        {"overlapping prefix", {1, 1, 2, 3}, {3}},
    };
    for (const Case& c : cases) {
        // A fresh matcher for each case keeps one case's history from carrying into the next.
        KeySequenceMatcher matcher({{1, 2, 3}, {7, 7, 7, 7}});
        EXPECT_EQ(matches(matcher, c.typed), c.expected) << c.name;
    }
}

TEST(KeySequence, HistoryHoldsSixteenKeys) {
    // Keys 100 to 115 fill the sixteen-key history exactly and match on the last press; a
    // seventeen-key sequence never fits in the history, so it never matches.
    Keys sixteen(16);
    for (std::uint32_t i = 0; i < 16; ++i)
        sixteen[i] = 100 + i;
    KeySequenceMatcher fits({sixteen});
    EXPECT_EQ(matches(fits, sixteen), std::vector<int>{15});
    Keys seventeen = sixteen;
    seventeen.push_back(200);
    KeySequenceMatcher tooLong({seventeen});
    EXPECT_TRUE(matches(tooLong, seventeen).empty());
    KeySequenceMatcher cleared({{1, 2}});
    EXPECT_FALSE(cleared.press(1));
    // clear() drops the pending 1, so the following 2 completes no sequence.
    cleared.clear();
    EXPECT_FALSE(cleared.press(2));
}

TEST(KeySequence, TheBuildsSequencesSwitch) {
    for (const Keys& keys : {Keys(std::begin(kDebugKeys1), std::end(kDebugKeys1)),
                             Keys(std::begin(kDebugKeys2), std::end(kDebugKeys2)),
                             Keys(std::begin(kDebugKeys3), std::end(kDebugKeys3))}) {
        // The default-constructed matcher knows the build's debug sequences; each one must match
        // exactly on its final key, and the same keys one short must not match.
        KeySequenceMatcher matcher;
        EXPECT_EQ(matches(matcher, keys), std::vector<int>{static_cast<int>(keys.size()) - 1});
        // One key short does not.
        KeySequenceMatcher partial;
        EXPECT_TRUE(matches(partial, Keys(keys.begin(), keys.end() - 1)).empty());
    }
}

} // namespace
} // namespace kelvane_monitor
