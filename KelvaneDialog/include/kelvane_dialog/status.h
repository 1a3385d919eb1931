// How a dialog ends, and the status it reports for it. The statuses are the
// system's one table of result codes, so the component copies them unchanged
// into its own result.
#pragma once

#include "kelvane/status_codes.h"

namespace kelvane::dialog {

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

// The status a dialog reports for how it ended:
//   Accepted               kStatusOk (0)
//   Cancelled, Closed      kStatusCancelled (5070): Cancel, No, Deny, closing
//                          the window, Escape
//   TimedOut               kStatusDialogTimeout (5078)
//   WrongCode              kStatusPictureCodeMismatch (5038)
//   NotPfx                 kStatusNotPfxFile (5079)
//   NoSelection, Failed    kStatusSystemFailure (5001): the dialog could not
//                          be shown (no display, program missing, broken
//                          answer), and OK in the several-certificates
//                          dialog with no row chosen
// A request that is malformed or lacks what its kind needs is refused with
// kStatusBadArgument (5005) before any dialog is shown.
[[nodiscard]] int statusForOutcome(Outcome outcome);

} // namespace kelvane::dialog
