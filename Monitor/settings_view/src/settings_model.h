// What the settings window shows and does, apart from GTK: the rows of the
// site list, the texts of each language, and removing a site.
#pragma once

#include <string>
#include <vector>

namespace kelvane_monitor::settings_view {

struct SiteRow {
    std::string origin;           // as stored: what Remove withdraws
    std::string shown;            // one line of plain text for the label
    std::string since;            // when approved, shown as text; may be empty
    bool byAdministrator = false; // on the machine's list: shown, not removable
};

// The user's approvals (in stored order), then the administrator's entries
// the user did not approve. An origin on both lists appears once, as the
// administrator's: withdrawing the user's approval would change nothing.
std::vector<SiteRow> buildSiteRows();

// A stored text as one line that cannot pass for something else: a plain
// origin stays as it is; anything else has every byte outside printable
// ASCII (spaces and line breaks included) written as \xNN, and is cut at
// `maxLength` characters with "..." at the end.
std::string shownText(const std::string& stored, std::size_t maxLength = 120);

// Withdraws the user's approval of `origin` (the stored name). False when
// the administrator's list names it or the settings cannot be written; an
// approval that is gone already counts as withdrawn.
bool removeSite(const std::string& origin);

struct ViewTexts {
    const char* title;
    const char* heading;
    const char* none;
    const char* remove;
    const char* byAdministrator;
    const char* since;
    const char* removeFailed;
    const char* writeLogs;
    const char* close;
};

// The texts of language 1, 2, 4 or 8; English for any other number.
const ViewTexts& viewTexts(int language);

} // namespace kelvane_monitor::settings_view
