// The worker's exit statuses. The installer and the monitor read them, so a
// command reports success only when it did what it says.
#pragma once

namespace kelvane_worker {

enum ExitStatus : int {
    kExitDone = 0,
    // The action ran and did not do what it says: a program that could not be
    // started or ended, a "-stop" with no monitor to receive it, a file or
    // folder that could not be deleted, a trust store that was not changed.
    kExitFailed = 1,
    // An unknown switch, or a switch without the arguments it needs (also
    // "-uninstalldetect" with other than two arguments).
    kExitUsage = 2,
    // Another worker holds the command lock past the time-out, or another
    // watchdog already runs.
    kExitBusy = 3,
    // "-delete" of a path outside the program and data folders.
    kExitRefused = 4,
};

} // namespace kelvane_worker
