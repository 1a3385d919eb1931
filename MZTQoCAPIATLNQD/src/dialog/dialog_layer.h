// The component's dialogs. Each dialog runs in the dialog program
// (MZTKelvaneDialog), started once per dialog: the layer sends it one
// request built from the calling object's settings and the carry-over
// (dialog_settings.h), reads one answer and keeps what carries over to the
// next dialog. Every
// operation leaves its status in the layer (QoDlg_GetStatus) and returns it.
//
// The request holds only what the user is to see and what the program needs
// to show it; nothing of it, and nothing the user types, reaches a result
// that a page reads, except what the operation answers by its nature (the
// chosen positions, a chosen path).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dialog/certificate_list.h"
#include "kelvane/secret.h"
#include "kelvane_dialog/protocol.h"
#include "platform/certificate.h"
#include "qocapi/wpz.h"

// The current user's setting that names the dialog program (an absolute
// path). Without it: MZTKelvaneDialog in the program folder, the parent of
// the folder the component lives in.
inline constexpr const char* kQoDlgProgramKey = "Software\\MZTKelvane\\Component";
inline constexpr const char* kQoDlgProgramValue = "DialogProgram";
std::string QoDlg_DialogProgram();

// Selection: QoDlg_PrepareSelection, then QoDlg_SelectOne or
// QoDlg_SelectMany, then QoDlg_TakeChosen. The layer forgets the list and
// the chosen positions (once taken), and discards the calling object's
// display text, after every selection, whatever its outcome.
[[nodiscard]] int QoDlg_PrepareSelection(const QoDlgCertificateList& list);
[[nodiscard]] int QoDlg_SelectOne();
[[nodiscard]] int QoDlg_SelectMany();
// The positions chosen by the last selection dialog that ended with 0, in
// display order; empty otherwise. The layer forgets them.
std::vector<std::uint32_t> QoDlg_TakeChosen();

// The certificate dialog: `certificateText` (PEM or base64) under
// `message` (its first 255 characters). 5005 without a certificate, the
// decoder's status when it cannot be read.
[[nodiscard]] int QoDlg_ShowCertificate(std::u16string_view message,
                                        std::string_view certificateText);

// Password prompt. `flags` is the caller's flag word: 0x400 / 0x800 choose
// the PIN pad's mode, 0x40 asks for the strength rules. `options` 0x2 shows
// the plain password box instead of the PIN pad. On 0 `password` holds the
// typed text (UTF-8); an empty one, or one that breaks the strength rules,
// gives 5909.
inline constexpr std::uint32_t kQoDlgPasswordBoxOption = 0x2;
inline constexpr std::uint32_t kQoDlgStrongPasswordFlag = 0x40;
[[nodiscard]] int QoXCAPI_PromptPassword(std::uint32_t flags, std::uint32_t options,
                                         kelvane::SecretBuffer& password);
// The rules a typed password must pass: 0 or 5909.
[[nodiscard]] int QoDlg_CheckPassword(std::string_view password, std::uint32_t flags);

// Picture-code confirmation before signing; `signFlags` with 0x100000
// shuffles the places of its controls (kept for later dialogs).
inline constexpr std::uint32_t kQoDlgShufflePlacesFlag = 0x100000;
[[nodiscard]] int QoDlg_Confirm(std::uint32_t signFlags);

// File and folder dialogs. Paths are UTF-8.
struct QoDlgFileDialog {
    std::string title;         // empty: the dialog's own
    std::string initialFolder; // empty: the user's home
    std::string fileName;      // proposed name
    std::string filterLabel;
    std::string pattern{kelvane::dialog::kPfxPattern}; // ';'-separated
    // PKCS#12 dialogs: a chosen file of another type ends the dialog with 5079.
    bool pfxCheck = true;
    std::string defaultExtension{kelvane::dialog::kPfxExtension}; // save dialog
};
// 0 with the chosen path, 5070 cancelled, 5078 timed out, 5079 not a
// PKCS#12 file, 5001 the dialog failed.
[[nodiscard]] int QoDlg_OpenFile(const QoDlgFileDialog& dialog, std::string& path);
[[nodiscard]] int QoDlg_SaveFile(const QoDlgFileDialog& dialog, std::string& path);
[[nodiscard]] int QoDlg_SelectFolder(const QoDlgFileDialog& dialog, std::string& path);

// A message box: 0 for OK or Yes, 5070 for Cancel, No or closing it.
[[nodiscard]] int QoDlg_MessageBox(const std::string& text, const std::string& title,
                                   kelvane::dialog::MessageButtons buttons,
                                   kelvane::dialog::MessageIcon icon);

// Asks before `cert` joins a Root store: 0 when the user agreed.
[[nodiscard]] int QoDlg_ConfirmRootAdd(const qo::platform::Certificate& cert);

// The certificate configuration dialog of the second firm's sign flow:
// shows `userId` (read-only) with the record's folder, password and mode
// and, on 0, puts what the user set into `record`. 5070 cancelled, 5078
// timed out, 5001 the dialog failed, 5005 a user ID or record the dialog
// cannot carry; on any of them the record stays as it was.
[[nodiscard]] int QoDlg_CertConfig(const std::string& userId, QoWpzRecord& record);

// Plugs the layer into the crypto layers (selection, password, confirmation
// and certificate configuration dialogs) and into the certificate stores
// (Root additions).
// Runs when the component module is loaded.
void QoDlg_InstallHooks();
