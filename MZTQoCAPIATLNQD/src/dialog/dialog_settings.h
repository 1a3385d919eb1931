// The dialog layer's settings: one set per process, shared by every component
// object and every dialog. The members change them; the dialogs read them.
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

struct QoDlgSettings {
    int language = kQoDlgLanguageNone;
    std::u16string title; // empty: each dialog uses its own
    int logo = kQoDlgDefaultLogo;
    std::optional<std::u16string> displayText;
    bool html = false;
    std::u16string fontFace = u"Arial";
    int fontHeight = 16;
    std::optional<std::uint64_t> parentWindow; // X11 window id
    int status = 0;

    // What one dialog leaves for the next: the selection list's column
    // widths and sort order, and the places of the picture-code controls.
    kelvane::dialog::ColumnWidths columnWidths = kelvane::dialog::kDefaultColumnWidths;
    kelvane::dialog::SortState sort;
    kelvane::dialog::Places places = kelvane::dialog::kDefaultPlaces;
};

// Each returns the status it leaves in the layer where it sets one.
int QoDlg_SetParentWindow(std::uint64_t window);
int QoDlg_SetLanguage(const char* name);
void QoDlg_SetTitle(const char16_t* text);
void QoDlg_SetLogo(int bitmap);
void QoDlg_SetDisplayTextA(const char* bytes, std::size_t count);
int QoDlg_SetDisplayTextW(const char16_t* text, std::size_t length);
void QoDlg_SetHtmlFlag(std::uint32_t flags);
int QoDlg_SetFont(const char16_t* face, int height);

// A copy of the current settings.
QoDlgSettings QoDlg_GetSettings();

// The status of the layer's last operation or dialog.
int QoDlg_GetStatus();
int QoDlg_SetStatus(int status);

// The display text as UTF-8 in a buffer that wipes itself; false when there
// is none.
bool QoDlg_DisplayTextUtf8(kelvane::SecretBuffer& out);
// Wipes and drops the display text (after every selection dialog).
void QoDlg_ReleaseDisplayText();

// Carry-over between dialogs.
void QoDlg_RememberSort(const kelvane::dialog::SortState& sort);
void QoDlg_RememberColumnWidths(const kelvane::dialog::ColumnWidths& reported);
void QoDlg_RememberPlaces(const kelvane::dialog::Places& places);

// Back to the values the process starts with (module load).
void QoDlg_ResetSettings();

// The language that "default" selects: from the locale the environment names
// for messages (LC_ALL, LC_MESSAGES, LANG): simplified Chinese (zh_CN) 3, other
// Chinese 1, English 2, Japanese 4, anything else 2.
int QoDlg_SystemDefaultLanguage();
