// The dialog layer's settings, in two kinds.
//
// What a page sets for its dialogs (language, title, logo, font, display
// text, owner window) belongs to the component object it called: each
// object keeps a QoDlgObjectSettings in its own state and lends it to the
// layer only while one of its calls runs (QoDlgObjectScope). Every session
// of the gateway has its own object, but all of them live in one loaded
// component, so nothing one page sets may sit in process-wide state where
// another page's dialog would show it.
//
// What one dialog leaves for the next (QoDlgCarryOver) is the user's own
// doing or the layer's own random choice, carries no page data, and is
// kept for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kelvane/secret.h"
#include "kelvane_dialog/rules.h"

// Language indexes of the dialog texts.
enum QoDlgLanguage : int {
    kQoDlgLanguageNone = 0,
    kQoDlgLanguageTraditionalChinese = 1,
    kQoDlgLanguageEnglish = 2,
    kQoDlgLanguageSimplifiedChinese = 3,
    kQoDlgLanguageJapanese = 4,
};

inline constexpr int kQoDlgDefaultLogo = 10000;
inline constexpr std::size_t kQoDlgTitleMax = 59;
inline constexpr std::size_t kQoDlgFontFaceMax = 29;
inline constexpr std::uint32_t kQoDlgHtmlFlagBit = 0x2000;

// What one component object set for the dialogs of its own calls.
struct QoDlgObjectSettings {
    int language = kQoDlgLanguageNone; // none: the system's default language
    std::u16string title;              // empty: each dialog uses its own
    int logo = kQoDlgDefaultLogo;
    // The text the object's next certificate selection shows, as UTF-8. It
    // is request data: wiped when replaced, and discarded after every
    // selection whatever its outcome.
    std::optional<kelvane::SecretBuffer> displayText;
    bool html = false; // once set, kept for the object's life
    std::u16string fontFace = u"Arial";
    int fontHeight = 16;
    std::optional<std::uint64_t> parentWindow; // X11 window id
};

// Each returns the status it leaves in the layer where it sets one.
[[nodiscard]] int QoDlg_SetParentWindow(QoDlgObjectSettings& settings, std::uint64_t window);
[[nodiscard]] int QoDlg_SetLanguage(QoDlgObjectSettings& settings, const char* name);
void QoDlg_SetTitle(QoDlgObjectSettings& settings, const char16_t* text);
void QoDlg_SetLogo(QoDlgObjectSettings& settings, int bitmap);
void QoDlg_SetDisplayTextA(QoDlgObjectSettings& settings, const char* bytes, std::size_t count);
[[nodiscard]] int QoDlg_SetDisplayTextW(QoDlgObjectSettings& settings, const char16_t* text,
                                        std::size_t length);
void QoDlg_SetHtmlFlag(QoDlgObjectSettings& settings, std::uint32_t flags);
[[nodiscard]] int QoDlg_SetFont(QoDlgObjectSettings& settings, const char16_t* face, int height);
// Wipes and drops the display text.
void QoDlg_DiscardDisplayText(QoDlgObjectSettings& settings);

// Lends an object's settings to the dialogs shown on this thread until the
// scope ends: the dialogs a call brings up, also through the crypto layers'
// hooks, show what the calling object set and nothing another object set.
// Scopes nest (a member running another member of the same object).
class QoDlgObjectScope {
public:
    explicit QoDlgObjectScope(QoDlgObjectSettings& settings);
    ~QoDlgObjectScope();
    QoDlgObjectScope(const QoDlgObjectScope&) = delete;
    QoDlgObjectScope& operator=(const QoDlgObjectScope&) = delete;

private:
    QoDlgObjectSettings* previous_;
};

// The settings lent to this thread; null outside every scope, where dialogs
// show the defaults.
QoDlgObjectSettings* QoDlg_CurrentObject();

// What one dialog leaves for the next: the selection list's column widths
// and sort order, and the places of the picture-code controls.
struct QoDlgCarryOver {
    kelvane::dialog::ColumnWidths columnWidths = kelvane::dialog::kDefaultColumnWidths;
    kelvane::dialog::SortState sort;
    kelvane::dialog::Places places = kelvane::dialog::kDefaultPlaces;
};

QoDlgCarryOver QoDlg_GetCarryOver();
void QoDlg_RememberSort(const kelvane::dialog::SortState& sort);
void QoDlg_RememberColumnWidths(const kelvane::dialog::ColumnWidths& reported);
void QoDlg_RememberPlaces(const kelvane::dialog::Places& places);

// The status of the layer's last operation or dialog.
int QoDlg_GetStatus();
int QoDlg_SetStatus(int status);

// Back to the values the process starts with (module load): carry-over and
// status.
void QoDlg_ResetCarryOver();

// The language that "default" selects: from the locale the environment names
// for messages (LC_ALL, LC_MESSAGES, LANG): simplified Chinese (zh_CN) 3, other
// Chinese 1, English 2, Japanese 4, anything else 2.
int QoDlg_SystemDefaultLanguage();
