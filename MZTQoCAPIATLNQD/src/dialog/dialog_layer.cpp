/*
 * Runs the component's dialogs: each function builds a request, hands it to an external dialog
 * program, copies what the answer carries back to the caller and records the outcome through
 * QoDlg_SetStatus. Certificate selection keeps state between calls. QoDlg_PrepareSelection copies
 * the rows into gList and sets gHaveList, QoDlg_SelectOne or QoDlg_SelectMany shows them and fills
 * gChosen, and QoDlg_TakeChosen hands the positions over. finishSelection empties the list after
 * each selection, so every selection needs a fresh preparation. The hooks adapt these functions to
 * the crypto layers' callbacks, which QoDlg_InstallHooks registers, and secrets are wiped once the
 * program has answered.
 */
#include "dialog/dialog_layer.h"

#include <cstring>
#include <new>
#include <string.h>

#include "component_log.h"
#include "dialog/dialog_settings.h"
#include "kelvane_dialog/launcher.h"
#include "kelvane_dialog/random.h"
#include "module.h"
#include "platform/cert_store.h"
#include "platform/codepage.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qocapi_state.h"
#include "status_messages.h"

using namespace mztqocapi;
namespace kd = kelvane::dialog;

namespace {

// The list of the selection dialog being prepared or shown, and the
// positions the last one answered.
QoDlgCertificateList gList;
// Set only by a successful QoDlg_PrepareSelection and cleared by finishSelection; runSelection
// refuses to run while it is false.
bool gHaveList = false;
// Positions into the prepared list, in the order the dialog answered; filled only when a selection
// returns OK.
std::vector<std::uint32_t> gChosen;

void wipeString(std::string& text) {
    // Growing to the capacity first makes the wipe cover the whole allocation, including bytes
    // past the current length that were left from longer earlier contents.
    text.resize(text.capacity());
    if (!text.empty())
        qo::platform::wipeSecret(text.data(), text.size());
    text.clear();
}

std::string utf8Of(std::u16string_view text) {
    std::string out;
    // A text that cannot be converted is shown as none.
    (void)qo::platform::wideToCodePage(qo::platform::kCodePageUtf8, text, out);
    return out;
}

std::string parentFolder(const std::string& path) {
    // Trace: "/a/b/lib.so" gives "/a/b", "/lib.so" gives "/", and a path with no slash gives an
    // empty string.
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// What the calling object set for its dialogs; the defaults outside any
// object's call.
const QoDlgObjectSettings& objectSettings() {
    // Static, so the returned reference stays valid when no object is current.
    static const QoDlgObjectSettings kDefaults;
    const QoDlgObjectSettings* current = QoDlg_CurrentObject();
    return current != nullptr ? *current : kDefaults;
}

// Preparation shared by every dialog: a fresh countdown (the request's
// default) and status 0.
int prepare() {
    QoDlg_SetStatus(kStatusOk);
    return kStatusOk;
}

// The calling object's language, or the system's while it chose none.
kd::DialogRequest baseRequest(kd::DialogKind kind) {
    kd::DialogRequest request;
    request.kind = kind;
    const int language = objectSettings().language;
    request.language = language != kQoDlgLanguageNone ? language : QoDlg_SystemDefaultLanguage();
    request.timeoutSeconds = kd::kDefaultCountdownSeconds;
    return request;
}

// Runs one dialog. `answered` tells whether the program gave a well-formed
// answer (rather than failing or being killed), so that what the answer
// carries may be kept.
int run(const kd::DialogRequest& request, kd::DialogAnswer& answer, bool* answered = nullptr) {
    kd::LaunchOptions options;
    options.dropVariables = {kd::kTestGeometryVariable};
    std::string error;
    const std::string program = QoDlg_DialogProgram();
    const int status = kd::runDialogProgram(program, request, answer, options, &error);
    // A status alone cannot tell a cancelled dialog from a failed launch; an empty error text
    // marks an answer that was actually received.
    if (answered != nullptr)
        *answered = error.empty();
    if (!error.empty())
        NQD_LOG("dialog %s: %s", std::string(kd::kindName(request.kind)).c_str(), error.c_str());
    return status;
}

// The display text is spent by the selection, whatever its outcome.
int finishSelection(int status) {
    // shrink_to_fit frees the rows' memory as well as emptying the list. Clearing gHaveList makes
    // a later selection without a new preparation fail with the bad-argument status.
    gList.clear();
    gList.shrink_to_fit();
    gHaveList = false;
    if (QoDlgObjectSettings* current = QoDlg_CurrentObject())
        QoDlg_DiscardDisplayText(*current);
    return QoDlg_SetStatus(status);
}

// `fallbackText` is shown when the calling object gave no display text.
int runSelection(bool many, std::string_view fallbackText = {}) {
    // Cleared first, so a failed or cancelled selection leaves no positions from an earlier one.
    gChosen.clear();
    if (!gHaveList)
        return finishSelection(kStatusBadArgument);
    const QoDlgObjectSettings& settings = objectSettings();
    const QoDlgCarryOver carried = QoDlg_GetCarryOver();
    kd::DialogRequest request =
        baseRequest(many ? kd::DialogKind::SelectMany : kd::DialogKind::SelectOne);
    request.title = utf8Of(settings.title);
    request.certificates = gList;
    request.logo = settings.logo;
    request.columnWidths = carried.columnWidths;
    request.sort = carried.sort;
    // Display text, HTML and font settings apply only to the single-selection dialog. The multiple
    // one gets the list, title, logo and the carried-over column layout.
    if (!many) {
        if (settings.displayText)
            request.displayText.assign(settings.displayText->data(), settings.displayText->size());
        else
            request.displayText.assign(fallbackText);
        request.html = settings.html;
        request.fontFace = utf8Of(settings.fontFace);
        request.fontHeight = settings.fontHeight;
    }
    kd::DialogAnswer answer;
    bool answered = false;
    const int status = run(request, answer, &answered);
    // The display text is wiped as soon as the program has answered, before any branch that
    // depends on the status.
    wipeString(request.displayText);
    // Column clicks count whatever the outcome; the widths only on OK.
    if (answered)
        QoDlg_RememberSort(answer.sort);
    if (status == kStatusOk) {
        if (answer.hasColumnWidths)
            QoDlg_RememberColumnWidths(answer.columnWidths);
        if (many) {
            // Indices arrive as int and are stored as unsigned positions without a range check
            // against the list.
            for (int index : answer.indices)
                gChosen.push_back(static_cast<std::uint32_t>(index));
        } else {
            gChosen.push_back(static_cast<std::uint32_t>(answer.index));
        }
    }
    return finishSelection(status);
}

// Copies a program's path answer.
int pathDialog(kd::DialogKind kind, const QoDlgFileDialog& dialog, std::string& path) {
    path.clear();
    const int prepared = prepare();
    if (prepared != kStatusOk)
        return QoDlg_SetStatus(prepared);
    kd::DialogRequest request = baseRequest(kind);
    request.title = dialog.title;
    request.initialFolder = dialog.initialFolder;
    request.fileName = dialog.fileName;
    request.filterLabel = dialog.filterLabel;
    request.pattern = dialog.pattern;
    request.pfxCheck = dialog.pfxCheck;
    request.defaultExtension = dialog.defaultExtension;
    kd::DialogAnswer answer;
    const int status = run(request, answer);
    // The path stays empty on any status other than OK, including a cancel.
    if (status == kStatusOk)
        path = answer.path;
    return QoDlg_SetStatus(status);
}

// Picture-code places of a fresh shuffle, or the remembered ones.
kd::Places placesFor(std::uint32_t signFlags) {
    // Without the shuffle flag, the places remembered from the last shuffle are reused, so the
    // layout stays the same from one confirmation to the next.
    if ((signFlags & kQoDlgShufflePlacesFlag) == 0)
        return QoDlg_GetCarryOver().places;
    const kd::Places places = kd::shufflePlaces(kd::systemRandom());
    QoDlg_RememberPlaces(places);
    return places;
}

// Looks for six characters in a row where each one is the previous plus step: step 0 finds repeats
// like "aaaaaa", and step 1 finds ascending runs like "123456". Trace for "x12345" with step 1:
// run goes 1, 1, 2, 3, 4, 5 and never reaches 6, so the result is false.
bool sixInARow(std::string_view text, int step) {
    int run = 1;
    for (std::size_t i = 1; i < text.size(); ++i) {
        run = static_cast<unsigned char>(text[i]) == static_cast<unsigned char>(text[i - 1]) + step
                  ? run + 1
                  : 1;
        if (run >= 6)
            return true;
    }
    return false;
}

// ---- Hooks --------------------------------------------------------------

int selectionHook(const QoSelectionDialogRequest& request, std::vector<std::uint32_t>& chosen) {
    chosen.clear();
    QoDlgCertificateList list;
    // A null array, or a null or unparsed candidate, fails here before the dialog program is
    // started.
    int status = qoxCAPISelectCertificate(request.certificates, request.count, list);
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    // A member that gave no display text of its own shows its selection
    // message (in the code page the member set for the crypto layers).
    std::string message;
    if (request.message != nullptr) {
        std::u16string wide;
        // A message that cannot be converted is shown as none.
        (void)qo::platform::codePageToWide(static_cast<std::uint32_t>(qoxCAPIFilterCodePage()),
                                           request.message, wide);
        message = utf8Of(wide);
    }
    // The message is only a fallback, because runSelection prefers the calling object's own
    // display text.
    status = QoDlg_PrepareSelection(list);
    if (status != kStatusOk)
        return finishSelection(status);
    status = runSelection(request.multiple, message);
    // Taken even after a failure, when gChosen is empty, so the caller always receives either the
    // fresh positions or an empty list.
    chosen = QoDlg_TakeChosen();
    return status;
}

int passwordHook(std::uintptr_t, std::uint32_t flags, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0)
        return kStatusBadArgument;
    // The buffer holds an empty string on every failure after this point.
    buffer[0] = '\0';
    kelvane::SecretBuffer password;
    const int status = QoXCAPI_PromptPassword(flags, 0, password);
    if (status != kStatusOk)
        return status;
    // One byte is kept for the terminator: with a capacity of 8, at most 7 characters fit, and an
    // 8-character password is refused.
    if (password.size() >= capacity)
        return QoDlg_SetStatus(kStatusBufferTooSmall);
    std::memcpy(buffer, password.data(), password.size());
    buffer[password.size()] = '\0';
    return kStatusOk;
}

int confirmHook(std::uintptr_t, std::uint32_t signFlags) {
    return QoDlg_Confirm(signFlags);
}

int certConfigHook(std::uintptr_t, const std::string& userId, QoWpzRecord& record) {
    try {
        // Exceptions must not cross into the crypto layers' callback, so any exception becomes a
        // system-failure status.
        return QoDlg_CertConfig(userId, record);
    } catch (...) {
        return QoDlg_SetStatus(kStatusSystemFailure);
    }
}

} // namespace

std::string QoDlg_DialogProgram() {
    qo::platform::RegValue value;
    // A non-empty string value under the current user's key overrides where the dialog program is
    // looked for.
    if (qo::platform::regGetValue(qo::platform::Hive::CurrentUser, kQoDlgProgramKey,
                                  kQoDlgProgramValue, value) == qo::platform::RegStatus::Ok &&
        value.type == qo::platform::RegValue::Type::String && !value.text.empty())
        return value.text;
    // The component lives in <program folder>/MZT.
    const std::string& module = modulePath();
    if (!module.empty()) {
        // Goes two levels up from the module: "/opt/app/MZT/lib.so" gives "/opt/app" and so
        // "/opt/app/MZTKelvaneDialog". A folder of "/" is dropped so that the result starts with a
        // single slash.
        const std::string folder = parentFolder(parentFolder(module));
        if (!folder.empty())
            return (folder == "/" ? "" : folder) + "/MZTKelvaneDialog";
    }
    return qo::platform::programPath("MZTKelvaneDialog.exe");
}

int QoDlg_PrepareSelection(const QoDlgCertificateList& list) {
    // The previous list and positions are dropped before any check, so a failed preparation also
    // leaves nothing to select.
    gList.clear();
    gHaveList = false;
    gChosen.clear();
    const int prepared = prepare();
    if (prepared != kStatusOk)
        return QoDlg_SetStatus(prepared);
    // An empty list is refused, so gHaveList being set implies at least one row.
    if (list.empty())
        return QoDlg_SetStatus(kStatusBadArgument);
    try {
        gList = list;
    } catch (const std::bad_alloc&) {
        return QoDlg_SetStatus(kStatusNoMemory);
    }
    gHaveList = true;
    return QoDlg_SetStatus(kStatusOk);
}

int QoDlg_SelectOne() {
    return runSelection(false);
}

int QoDlg_SelectMany() {
    return runSelection(true);
}

std::vector<std::uint32_t> QoDlg_TakeChosen() {
    std::vector<std::uint32_t> chosen;
    // Swapping hands the positions over and leaves gChosen empty, so a second call returns
    // nothing.
    chosen.swap(gChosen);
    return chosen;
}

int QoDlg_ShowCertificate(std::u16string_view message, std::string_view certificateText) {
    if (certificateText.empty())
        return QoDlg_SetStatus(kStatusBadArgument);
    qocapi::UniqueHandle handle;
    // The text is decoded into a handle, and the handle's type is checked before its certificate
    // is read.
    int status = QoXCAPI_DecodeObject(
        QO_HANDLE_CERTIFICATE, reinterpret_cast<const unsigned char*>(certificateText.data()),
        certificateText.size(), QO_CODEC_TEXT_IN, handle.put());
    if (status == kStatusOk)
        status = qoxCAPICheckHandle(handle.get(), QO_HANDLE_CERTIFICATE);
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    const QoCertContext* cert = qoxCAPIHandleCertificate(handle.get());
    QoDlgCertificateList list;
    status = qoxCAPISelectCertificate(&cert, 1, list);
    // The rows hold their own texts by now, so the handle is released before the dialog runs.
    handle.reset();
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    status = prepare();
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    kd::DialogRequest request = baseRequest(kd::DialogKind::ShowCertificate);
    request.certificates = std::move(list);
    // Converted to UTF-8, then cut to the dialog's limit, which is counted in UTF-16 units.
    request.message = kd::truncateUtf16Units(utf8Of(message), kd::kMaxMessageUnits);
    kd::DialogAnswer answer;
    status = run(request, answer);
    return QoDlg_SetStatus(status);
}

int QoDlg_CheckPassword(std::string_view password, std::uint32_t flags) {
    // An empty password is always refused; the other rules apply only with the strong-password
    // flag.
    if (password.empty())
        return kStatusPasswordRejected;
    if ((flags & kQoDlgStrongPasswordFlag) == 0)
        return kStatusOk;
    // A strong password has 6 to 20 characters, uses only ASCII letters and digits, and contains
    // no six repeated or six ascending characters.
    if (password.size() < 6 || password.size() > 20)
        return kStatusPasswordRejected;
    for (char c : password) {
        const bool letterOrDigit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letterOrDigit)
            return kStatusPasswordRejected;
    }
    // "567890" is tested on its own because '0' does not follow '9' in character codes, so
    // sixInARow with step 1 misses that run.
    if (sixInARow(password, 0) || sixInARow(password, 1) ||
        password.find("567890") != std::string_view::npos)
        return kStatusPasswordRejected;
    return kStatusOk;
}

int QoXCAPI_PromptPassword(std::uint32_t flags, std::uint32_t options,
                           kelvane::SecretBuffer& password) {
    password.wipe();
    QoDlg_SetStatus(kStatusSystemFailure);
    int status = prepare();
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    // The option picks a plain password box; without it the pin pad is shown, with a mode taken
    // from the flags.
    const bool box = (options & kQoDlgPasswordBoxOption) != 0;
    kd::DialogRequest request =
        baseRequest(box ? kd::DialogKind::Password : kd::DialogKind::PinPad);
    request.pinMode = kd::pinPadModeFromFlags(flags);
    kd::DialogAnswer answer;
    status = run(request, answer);
    if (status == kStatusOk) {
        // A password that the program returned but the rules refuse is not copied out, and the
        // status reports the refusal.
        status = QoDlg_CheckPassword(answer.password.str(), flags);
        if (status == kStatusOk)
            password.append(answer.password.data(), answer.password.size());
    }
    // The answer's copy is wiped on every outcome, whether the password was accepted or not.
    answer.password.wipe();
    return QoDlg_SetStatus(status);
}

int QoDlg_Confirm(std::uint32_t signFlags) {
    int status = prepare();
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    kd::DialogRequest request = baseRequest(kd::DialogKind::ConfirmCode);
    request.places = placesFor(signFlags);
    // The code is copied into the request's secret buffer and the plain string is wiped at once,
    // so only the request's copy is left to wipe after the dialog.
    std::string code = kd::generateConfirmationCode(kd::systemRandom());
    request.code.append(code.data(), code.size());
    wipeString(code);
    kd::DialogAnswer answer;
    status = run(request, answer);
    request.code.wipe();
    return QoDlg_SetStatus(status);
}

int QoDlg_OpenFile(const QoDlgFileDialog& dialog, std::string& path) {
    return pathDialog(kd::DialogKind::OpenFile, dialog, path);
}

int QoDlg_SaveFile(const QoDlgFileDialog& dialog, std::string& path) {
    return pathDialog(kd::DialogKind::SaveFile, dialog, path);
}

int QoDlg_SelectFolder(const QoDlgFileDialog& dialog, std::string& path) {
    return pathDialog(kd::DialogKind::SelectFolder, dialog, path);
}

int QoDlg_MessageBox(const std::string& text, const std::string& title, kd::MessageButtons buttons,
                     kd::MessageIcon icon) {
    int status = prepare();
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    kd::DialogRequest request = baseRequest(kd::DialogKind::Message);
    request.title = title;
    request.text = text;
    request.buttons = buttons;
    request.icon = icon;
    kd::DialogAnswer answer;
    status = run(request, answer);
    return QoDlg_SetStatus(status);
}

int QoDlg_ConfirmRootAdd(const qo::platform::Certificate& cert) {
    int status = prepare();
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    kd::DialogRequest request = baseRequest(kd::DialogKind::RootConfirm);
    try {
        // Both texts allocate memory; running out refuses the addition before any dialog is shown.
        request.certificates.push_back(QoDlg_CertificateEntry(cert));
        request.thumbprint = QoDlg_Thumbprint(cert);
    } catch (const std::bad_alloc&) {
        return QoDlg_SetStatus(kStatusNoMemory);
    }
    kd::DialogAnswer answer;
    status = run(request, answer);
    // Whoever reads the log later can tell which certificate was let in.
    NQD_LOG("Root store add of %s: %s (%d)", request.thumbprint.c_str(),
            status == kStatusOk ? "accepted" : "refused", status);
    return QoDlg_SetStatus(status);
}

int QoDlg_CertConfig(const std::string& userId, QoWpzRecord& record) {
    int status = prepare();
    if (status != kStatusOk)
        return QoDlg_SetStatus(status);
    kd::DialogRequest request = baseRequest(kd::DialogKind::CertConfig);
    request.title = utf8Of(objectSettings().title);
    request.userId = userId;
    request.folder = record.folder;
    // The stored password is copied into the request and wiped from it once the program has
    // answered.
    request.password.append(record.password.data(), record.password.size());
    // A mode the record should not hold shows as the default one.
    request.passwordMode = record.mode >= QO_WPZ_MODE_STORED && record.mode <= QO_WPZ_MODE_EVERY_USE
                               ? record.mode - '0'
                               : kd::kCertModeFirstUse;
    kd::DialogAnswer answer;
    status = run(request, answer);
    request.password.wipe();
    if (status == kStatusOk) {
        record.folder = std::move(answer.folder);
        record.password = std::move(answer.password);
        // The chosen mode is stored back as a character by adding '0', which undoes the
        // subtraction used when building the request.
        record.mode = static_cast<char>('0' + answer.passwordMode);
    }
    answer.password.wipe();
    return QoDlg_SetStatus(status);
}

void QoDlg_InstallHooks() {
    qoxCAPISetSelectionDialog(selectionHook);
    qoxCAPISetPasswordDialog(passwordHook);
    qoxCAPISetConfirmDialog(confirmHook);
    qoxCAPISetCertConfigDialog(certConfigHook);
    // Any exception from the confirmation counts as a refusal, so the hook answers false.
    qo::platform::setRootAddConfirmation([](const qo::platform::Certificate& cert) {
        try {
            return QoDlg_ConfirmRootAdd(cert) == kStatusOk;
        } catch (...) {
            return false;
        }
    });
}
