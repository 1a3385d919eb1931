// Watchdog mode ("-watchdog"): one per user, it watches the monitor and
// resets the whole system when the monitor is gone.
#pragma once

#include "worker_context.h"

namespace kelvane_worker {

// Runs until the monitor is gone (then starts "-reset" and returns) or a
// suicide instruction ends the process with status 0. kExitBusy when another
// watchdog holds the watchdog lock.
int runWatchdog(const WorkerContext& context);

} // namespace kelvane_worker
