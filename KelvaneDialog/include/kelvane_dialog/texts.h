// Every text the dialogs show, in the four dialog languages. A text missing
// in the chosen language falls back to English; one missing there too is
// empty.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::dialog {

enum class TextId {
    SelectTitle,
    SelectManyTitle,
    SelectManyCaption,
    DetailsTitle,
    TextAreaCaption,
    ListCaption,
    ViewFullText,
    ViewCertificate,
    Owner,
    NotBefore,
    NotAfter,
    Issuer,
    Email,
    SerialNumber,
    DetailsProperty,
    DetailsValue,
    CertificateTitle,
    PinPadTitle,
    CapsLockNotice,
    PasswordTitle,
    PasswordPrompt,
    ConfirmTitle,
    ConfirmPrompt,
    NewCode,
    Ok,
    Cancel,
    TimeLeft,
    NewLayout,
    CapsLock,
    Backspace,
    ShowPassword,
    Yes,
    No,
    Close,
    Open,
    Save,
    SelectFolder,
    ConsentTitle,
    ConsentText,
    AllowAlways,
    AllowOnce,
    Deny,
    ConsentRefused,
    RootTitle,
    RootText,
    Subject,
    Thumbprint,
    Count
};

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

// The text in the dialog language (never null).
const char* dialogText(TextId id, int language);

// The table itself (for checks that every row is complete).
const TextRow* textTable(std::size_t* count);

// The title of the HTML viewer window, the same in every language.
inline constexpr std::string_view kHtmlViewerTitle = "Velmora HTML Viewer";

} // namespace kelvane::dialog
