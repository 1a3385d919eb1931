// The table behind dialogText, for the checks that every row is complete and
// that a missing wording falls back as it should.
#pragma once

#include <cstddef>

#include "kelvane_dialog/texts.h"

namespace kelvane::dialog {

// One row of the text table: the wording per language, null where none.
struct TextRow {
    TextId id;
    const char* traditionalChinese;
    const char* english;
    const char* simplifiedChinese;
    const char* japanese;
};

// The wording for a language index (1 to 4) with the English fallback;
// an index outside 1 to 4 reads English.
const char* lookupText(const TextRow& row, int language);

// The table itself (for checks that every row is complete).
const TextRow* textTable(std::size_t* count);

} // namespace kelvane::dialog
