// Process-wide state of the crypto layers: switches, owner window, dialog
// hooks. Calls into the component are serialised, so plain globals do.
#include <cstring>
#include <string>

#include "internal.h"
#include "qocapi/qocapi_state.h"

namespace {

// When false, qoxCAPIKeyUsageMask returns 0 whatever usage a caller requests.
bool gKeyUsageSwitch = true;
std::uintptr_t gParentWindow = 0;
std::string gSelectionMessage;
// Tells a message set from null apart from one set to the empty string: qoxCAPISelectionMessage
// returns null only in the first case.
bool gHaveSelectionMessage = false;
QoSelectionDialogFn gSelectionDialog = nullptr;
QoPasswordDialogFn gPasswordDialog = nullptr;
int gFilterCodePage = 950;

} // namespace

void qoxCAPISetKeyUsageSwitch(bool on) {
    gKeyUsageSwitch = on;
}

bool qoxCAPIKeyUsageSwitch() {
    return gKeyUsageSwitch;
}

std::uint32_t qoxCAPIKeyUsageMask(std::uint32_t requested) {
    return gKeyUsageSwitch ? requested : 0;
}

void qoxCAPISetParentWindow(std::uintptr_t window) {
    gParentWindow = window;
}

std::uintptr_t qoxCAPIParentWindow() {
    return gParentWindow;
}

void qoxCAPISetSelectionMessage(const char* text) {
    gHaveSelectionMessage = text != nullptr;
    gSelectionMessage = text != nullptr ? text : "";
}

const char* qoxCAPISelectionMessage() {
    return gHaveSelectionMessage ? gSelectionMessage.c_str() : nullptr;
}

void qoxCAPISetSelectionDialog(QoSelectionDialogFn dialog) {
    gSelectionDialog = dialog;
}

QoSelectionDialogFn qoxCAPISelectionDialogHook() {
    return gSelectionDialog;
}

void qoxCAPISetPasswordDialog(QoPasswordDialogFn dialog) {
    gPasswordDialog = dialog;
}

int qoxCAPIPromptPassword(std::uint32_t flags, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0)
        return kStatusBadArgument;
    // Emptied before any outcome, so a caller that reads the buffer after a failure or a missing
    // dialog finds an empty string.
    buffer[0] = '\0';
    if (gPasswordDialog == nullptr)
        return kStatusCancelled; // no way to ask: nothing was entered
    // The dialog is given the owner window last set by qoxCAPISetParentWindow, 0 if none was set.
    return gPasswordDialog(gParentWindow, flags, buffer, capacity);
}

void qoxCAPISetFilterCodePage(int codePage) {
    gFilterCodePage = codePage;
}

int qoxCAPIFilterCodePage() {
    return gFilterCodePage;
}

// A wrong PIN and a wrong password give the same code, and a cancelled prompt counts the same as a
// PIN still required; every status not listed, including ones added to CertStatus later, yields
// `otherwise`.
int qoxCAPIKeyStatusCode(qo::platform::CertStatus status, int otherwise) {
    using qo::platform::CertStatus;
    switch (status) {
    case CertStatus::Ok:
        return kStatusOk;
    case CertStatus::PinIncorrect:
    case CertStatus::WrongPassword:
        return kStatusWrongPassword;
    case CertStatus::PinLocked:
        return kStatusPinBlocked;
    case CertStatus::Cancelled:
    case CertStatus::PinRequired:
        return kStatusCancelled;
    default:
        return otherwise;
    }
}
