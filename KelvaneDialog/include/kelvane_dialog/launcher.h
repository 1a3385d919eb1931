// Runs one dialog through the dialog program: the caller's side of the
// protocol (protocol.h). GTK-free, so the component links it without a
// desktop library.
#pragma once

#include <string>
#include <vector>

#include "kelvane_dialog/protocol.h"

namespace kelvane::dialog {

// Seconds granted beyond the countdown before the program is killed.
enum : int { kDialogProgramGraceSeconds = 30 };

// Starts `program` (an absolute path; no shell, no search path) with the
// caller's environment, writes the request to its standard input, reads its
// answer from its standard output and waits for it to end. Its standard
// error goes to /dev/null; it gets no other descriptor of the caller's,
// default signal handling and a process group of its own (so that ending
// it ends whatever it started).
//
// Returns the dialog's status (answer.status) when an answer came:
// 0, 5070, 5078, 5038, 5079, 5001... Without a usable answer (the program
// is missing, crashed, wrote something else) it returns 5001 with `error`
// set. A request that does not validate gives 5005 and starts nothing. A
// program still running `graceSeconds` after the request's countdown should
// have ended it is killed, and the dialog counts as timed out (5078).
//
// The request text and the answer text are wiped; the answer's password is
// the caller's to wipe (it is a SecretBuffer).
[[nodiscard]] int runDialogProgram(const std::string& program, const DialogRequest& request,
                                   DialogAnswer& answer, std::string* error = nullptr,
                                   int graceSeconds = kDialogProgramGraceSeconds);

// Makes the dialog program write the places of its buttons to a file (for
// the GUI tests). Callers that serve pages drop it: a dialog shown for a
// page never reports anything but its answer.
inline constexpr const char kTestGeometryVariable[] = "MZTKELVANE_DIALOG_TEST_GEOMETRY";

struct LaunchOptions {
    int graceSeconds = kDialogProgramGraceSeconds;
    // Variables of the caller's environment that the program does not get.
    std::vector<std::string> dropVariables;
};

// As above, with the environment filtered by `options`.
[[nodiscard]] int runDialogProgram(const std::string& program, const DialogRequest& request,
                                   DialogAnswer& answer, const LaunchOptions& options,
                                   std::string* error = nullptr);

// Ends every dialog program this launcher has started and that is still
// running (each with everything it started itself): SIGTERM, then SIGKILL to
// those still there after `graceMilliseconds`. Their callers' runDialogProgram
// then return as for a program that crashed (5001), and no new dialog is
// started afterwards (5001 at once): the process is on its way out. Returns
// how many programs were running. Thread-safe; meant for the shutdown path.
//
// The registry belongs to this copy of the launcher: a library that links
// its own copy (the component) ends its own dialogs.
int terminateRunningDialogs(int graceMilliseconds = 500);

// How many dialog programs of this launcher are running now.
int runningDialogCount();

} // namespace kelvane::dialog
