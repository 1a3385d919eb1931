// The protocol between the component's dialog layer and the dialog program
// MZTKelvaneDialog. The component starts the program once per dialog, writes
// one JSON request (one object, UTF-8) to its standard input and closes it;
// the program shows the dialog and writes one JSON answer to its standard
// output and ends. Both sides use these functions, so the wire form is
// defined here only.
//
// Request (every kind):
//   "protocol"  1 (required)
//   "kind"      the dialog, see DialogKind (required)
//   "language"  1 traditional Chinese, 2 English, 3 simplified Chinese,
//               4 Japanese; 0 or missing: the system's language
//   "title"     replaces the dialog's own title when not empty (59 UTF-16
//               units at most; longer is cut)
//   "timeout"   seconds the dialog stays open before it ends with 5078;
//               missing or not positive: 600
// Per kind:
//   selectOne, selectMany
//     "certificates"  non-empty array of certificate objects (below); the
//                     answer refers to them by their position in this array
//     "displayText"   text shown above the list (selectOne only); may be empty
//     "html"          true: displayText is HTML
//     "font"          {"face": text (29 units at most), "height": pixels}
//                     for the text area; default "Arial", 16
//     "logo"          background picture: 10000 (default), 30051, 30052
//     "columnWidths"  [4 pixel widths] of owner, start, end, issuer;
//                     default [210, 80, 80, 80]
//     "sort"          {"column": -1..3, "descending": bool}, the remembered
//                     sort state (-1 never sorted)
//   showCertificate
//     "certificates"  exactly one certificate object
//     "message"       the text shown above it (255 units at most)
//   pinPad
//     "pinMode"       0 typing and keys, 1 typing only, 2 keys only, 3 as 0
//                     (pinPadModeFromFlags turns the caller's flags into it)
//   password          no further field
//   confirmCode
//     "code"          the six-character picture code; the caller generates
//                     it (generateConfirmationCode) so that no web page
//                     ever sees it
//     "places"        [4 places, 1 to 4] of the code field, OK, Cancel and
//                     the new-code button; default [1, 2, 3, 4]
//   openFile, saveFile
//     "initialFolder", "fileName"  where the dialog starts; may be empty
//     "filterLabel"   label of the file filter
//     "pattern"       ';'-separated patterns, "*.pfx" by default
//     "pfxCheck"      true (default): a chosen file whose extension is none
//                     of the patterns ends the dialog with 5079
//     "defaultExtension"  saveFile: added to a typed name without a dot
//                     (default ".pfx")
//   selectFolder
//     "initialFolder"
//   message
//     "text"          the message
//     "buttons"       "ok" (default), "okCancel", "yesNo"
//     "icon"          "info" (default), "warning", "error", "question"
//   originConsent
//     "origin"        the web origin asking, scheme://host[:port] (ASCII);
//                     anything else is shown escaped and can only be denied
//   rootConfirm
//     "certificates"  exactly one certificate object, the certificate to add
//                     to a Root store
//     "thumbprint"    its SHA-1 thumbprint as hexadecimal
//   certConfig        where the user's PKCS#12 signing file lives, its
//                     password and when the password is asked
//     "userId"        shown read-only; 1 to 19 bytes
//     "folder"        the folder now set; may be empty; 255 bytes at most
//     "password"      the password now set; may be empty; 127 bytes at most
//     "mode"          1 the password is kept, 2 asked at the first order
//                     after each start, 3 asked at every order; missing: 2
// Certificate object: "subject", "issuer", "notBefore", "notAfter",
//   "serial", "email", "owner", "issuerShort" (see CertificateEntry); all
//   texts, missing ones empty.
//
// Answer:
//   "protocol"  1
//   "kind"      the request's kind
//   "status"    0 or a code of status.h: 5070 Cancel, No, Deny or closing
//               the window; 5078 time-out; 5038 wrong picture code; 5001 OK
//               with no row chosen (selectMany) or the dialog failed; 5079 a
//               file of another type in a PKCS#12 file dialog; 5005 a
//               malformed request
//   selectOne:      "index" (status 0) the chosen certificate's position
//   selectMany:     "indices" (status 0) positions of the chosen rows in
//                   display order
//   selectOne, selectMany: "sort" (always: column clicks count whatever the
//                   outcome) and "columnWidths" (status 0; merge them with
//                   mergeColumnWidths)
//   pinPad, password: "password" (status 0) the typed text, UTF-8, at most
//                   259 bytes; the caller wipes it after use
//   openFile, saveFile, selectFolder: "path" (status 0)
//   certConfig:     (status 0) "folder" (never empty, 255 bytes at most),
//                   "password" (127 bytes at most; missing counts as empty;
//                   the caller wipes it) and "mode" (1 to 3)
//   message:        "button" "ok", "cancel", "yes" or "no" ("" on time-out);
//                   status 0 for ok and yes, 5070 for cancel, no and close
//   originConsent:  "consent" "always" or "once" (status 0), "deny" (5070,
//                   and on time-out 5078)
//   rootConfirm, showCertificate, confirmCode: status only
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvane/secret.h"
#include "kelvane_dialog/rules.h"
#include "kelvane_dialog/status.h"

namespace kelvane::dialog {

enum : int { kProtocolVersion = 1 };
// Requests and answers beyond this size are refused.
enum : std::size_t { kMaxMessageBytes = 16u << 20 };

enum class DialogKind {
    SelectOne,
    SelectMany,
    ShowCertificate,
    PinPad,
    Password,
    ConfirmCode,
    OpenFile,
    SaveFile,
    SelectFolder,
    Message,
    OriginConsent,
    RootConfirm,
    CertConfig,
};

std::string_view kindName(DialogKind kind);
[[nodiscard]] bool kindFromName(std::string_view name, DialogKind* kind);

// Limits and password modes of the certificate configuration dialog.
enum : std::size_t {
    kMaxCertUserIdBytes = 19,
    kMaxCertFolderBytes = 255,
    kMaxCertPasswordBytes = 127,
};
enum : int {
    kCertModeStored = 1,
    kCertModeFirstUse = 2,
    kCertModeEveryUse = 3,
};

enum class MessageButtons { Ok, OkCancel, YesNo };
enum class MessageIcon { Info, Warning, Error, Question };
enum class Consent { None, Always, Once, Deny };

struct DialogRequest {
    DialogKind kind = DialogKind::Message;
    int language = kLanguageNone;
    std::string title;
    int timeoutSeconds = kDefaultCountdownSeconds;

    std::vector<CertificateEntry> certificates;
    std::string displayText;
    bool html = false;
    std::string fontFace = "Arial";
    int fontHeight = 16;
    int logo = 10000;
    ColumnWidths columnWidths = kDefaultColumnWidths;
    SortState sort;

    std::string message;

    int pinMode = kPinPadFull;

    kelvane::SecretBuffer code;
    Places places = kDefaultPlaces;

    std::string initialFolder;
    std::string fileName;
    std::string filterLabel;
    std::string pattern{kPfxPattern};
    bool pfxCheck = true;
    std::string defaultExtension{kPfxExtension};

    std::string text;
    MessageButtons buttons = MessageButtons::Ok;
    MessageIcon icon = MessageIcon::Info;

    std::string origin;
    std::string thumbprint;

    std::string userId;
    std::string folder;
    kelvane::SecretBuffer password;
    int passwordMode = kCertModeFirstUse;
};

struct DialogAnswer {
    DialogKind kind = DialogKind::Message;
    int status = kStatusSystemFailure;

    int index = -1;
    std::vector<int> indices;
    SortState sort;
    bool hasColumnWidths = false;
    ColumnWidths columnWidths = kDefaultColumnWidths;

    kelvane::SecretBuffer password;

    std::string path;
    std::string button;
    Consent consent = Consent::None;

    std::string folder;
    int passwordMode = kCertModeFirstUse;
};

// Checks what the request's kind needs (a non-empty certificate list, one
// certificate for showCertificate and rootConfirm, a valid code and places,
// a known PIN mode, a user ID and bounded texts for certConfig, texts in
// UTF-8...). 0 or 5005; `error` says why.
[[nodiscard]] int validateRequest(const DialogRequest& request, std::string* error = nullptr);

// 0, or 5005 when the request does not validate. The text is written into a
// buffer that wipes itself: a request may hold the picture code.
[[nodiscard]] int encodeRequest(const DialogRequest& request, kelvane::SecretBuffer& out);
// Parses and validates. 0, or 5005 with `error` set (never with secrets).
// Limits are applied as the program applies them: the title, message and
// face are cut to their lengths.
[[nodiscard]] int decodeRequest(std::string_view text, DialogRequest& out,
                                std::string* error = nullptr);

// The kind a request names, even when the rest of it does not decode, so
// that the answer to a broken request names the same kind. False when the
// text names none.
[[nodiscard]] bool peekRequestKind(std::string_view text, DialogKind* kind);

// The answer for an outcome with nothing chosen yet; the status follows
// statusForOutcome, and originConsent gets "deny" for anything but Accepted.
DialogAnswer answerFor(DialogKind kind, Outcome outcome);

[[nodiscard]] int encodeAnswer(const DialogAnswer& answer, kelvane::SecretBuffer& out);
// Parses the program's answer to a request of `expected` kind. 0 when the
// answer is well formed (the dialog's own status is then out.status). A broken
// answer, one of another kind, or a status 0 without what the kind returns
// gives 5001 (the dialog failed) with `error` set; an index outside
// [0, certificateCount) counts as broken, and so does a certConfig answer
// whose folder or password breaks the request's limits or whose mode is not
// 1 to 3.
[[nodiscard]] int decodeAnswer(std::string_view text, DialogKind expected,
                               std::size_t certificateCount, DialogAnswer& out,
                               std::string* error = nullptr);

} // namespace kelvane::dialog
