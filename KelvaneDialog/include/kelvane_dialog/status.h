// The statuses a dialog ends with. They belong to the component's error
// vocabulary, so the component copies them unchanged into its own result.
#pragma once

namespace kelvane::dialog {

enum : int {
    kStatusOk = 0,
    // The dialog could not be shown (no display, program missing, broken
    // answer); also OK in the several-certificates dialog with no row chosen.
    kStatusFailed = 5001,
    kStatusNoMemory = 5002,
    kStatusUnknownLanguage = 5004,
    // A request that is malformed or lacks what its kind needs.
    kStatusBadArgument = 5005,
    kStatusWrongCode = 5038,
    // Cancel, closing the window, "No", "Deny".
    kStatusCancelled = 5070,
    kStatusTimedOut = 5078,
    kStatusNotPfx = 5079,
};

// How a dialog ended, before it becomes a status.
enum class Outcome {
    Accepted,    // OK, Yes, Allow: the answer carries the choice
    Cancelled,   // Cancel, No, Deny
    Closed,      // the window was closed
    TimedOut,    // the countdown reached 0
    WrongCode,   // the picture code typed differs from the one shown
    NoSelection, // OK in the several-certificates dialog with no row chosen
    NotPfx,      // a PKCS#12 file dialog saw a file of another type
    Failed,      // the dialog could not be shown
};

int statusForOutcome(Outcome outcome);

} // namespace kelvane::dialog
