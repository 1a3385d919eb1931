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
    CertConfigTitle,
    UserId,
    CertFolder,
    CertPassword,
    Browse,
    ModeStored,
    ModeFirstUse,
    ModeEveryUse,
    Count
};

// The text in the dialog language (never null).
const char* dialogText(TextId id, int language);

// The title of the HTML viewer window, the same in every language.
inline constexpr std::string_view kHtmlViewerTitle = "Velmora HTML Viewer";

} // namespace kelvane::dialog
