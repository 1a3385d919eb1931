// Process-wide state of the crypto layers and the hooks through which the
// component's dialogs plug in. Calls into the component are serialised;
// this state relies on that, as the component's other state does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/certificate.h"
#include "platform/certstore_status.h"

// The key-usage switch: on when the component loads; the component's
// CheckKeyUsage sets it. While it is off, certificate selections ignore the
// key-usage mask their caller gives.
void qoxCAPISetKeyUsageSwitch(bool on);
bool qoxCAPIKeyUsageSwitch();
// The key-usage mask a selection applies: `requested` while the switch is
// on, 0 (any usage) while it is off.
std::uint32_t qoxCAPIKeyUsageMask(std::uint32_t requested);

// Owner window of the dialogs (0: the window that has the keyboard focus).
void qoxCAPISetParentWindow(std::uintptr_t window);
std::uintptr_t qoxCAPIParentWindow();

// The message text shown by the next selection dialog; the personal-store
// selection discards it after use.
void qoxCAPISetSelectionMessage(const char* text);
const char* qoxCAPISelectionMessage();

// Certificate selection dialogs: the user picks one certificate of a list,
// or ticks several.
struct QoSelectionDialogRequest {
    const qo::platform::Certificate* const* certificates;
    std::uint32_t count;
    const char* message;        // may be null
    std::uintptr_t ownerWindow; // 0: the focus window
    bool multiple;
};
// Returns 0 with the chosen indices in `chosen`, or 5070 (cancelled), 5078
// (time ran out), 5001 (the dialog could not be shown).
using QoSelectionDialogFn = int (*)(const QoSelectionDialogRequest& request,
                                    std::vector<std::uint32_t>& chosen);
// Without a hook an interactive selection answers 5001.
void qoxCAPISetSelectionDialog(QoSelectionDialogFn dialog);

// Password dialog, asking for the password of a PKCS#12 file or a PIN:
// writes the typed password into `buffer` (NUL-terminated, at most
// `capacity` bytes) and returns 0, or 5070 on cancel. Without a hook a
// password prompt answers 5070.
using QoPasswordDialogFn = int (*)(std::uintptr_t ownerWindow, std::uint32_t flags, char* buffer,
                                   std::size_t capacity);
void qoxCAPISetPasswordDialog(QoPasswordDialogFn dialog);
// Runs the password dialog hook (5070 without one).
[[nodiscard]] int qoxCAPIPromptPassword(std::uint32_t flags, char* buffer, std::size_t capacity);

// Picture-code confirmation before signing: the user types the code the
// dialog shows as a picture (`signFlags` with 0x100000 shuffles the places
// of its keys): 0 confirmed, 5038 wrong code, 5070 cancelled, 5078 time ran
// out, 5001 the dialog could not be shown. Without a hook the confirmation
// answers 5001. (Defined with the sign operations.)
using QoConfirmDialogFn = int (*)(std::uintptr_t ownerWindow, std::uint32_t signFlags);
void qoxCAPISetConfirmDialog(QoConfirmDialogFn dialog);
[[nodiscard]] int qoxCAPIConfirmSign(std::uint32_t signFlags);

// Code page that BMP and UTF-8 attribute values are converted to before the
// filters compare them with the filter text (950 by default; 65001 UTF-8;
// 0 the locale's). The component sets its own code page here.
void qoxCAPISetFilterCodePage(int codePage);
int qoxCAPIFilterCodePage();

// The component's status for a key or token outcome: 5071 wrong PIN or
// password, 5072 PIN blocked, 5070 cancelled or no PIN entry available,
// `otherwise` for everything else (the removed-token status depends on the
// operation: 5203 opening a key, 5902 reading a provider, 5061 signing).
[[nodiscard]] int qoxCAPIKeyStatusCode(qo::platform::CertStatus status, int otherwise);
