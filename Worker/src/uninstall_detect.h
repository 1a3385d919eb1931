// "-uninstalldetect <uninstaller> <second>": run once the installer's
// uninstaller has ended, it tells whether the product is still installed
// (then the monitor is told to start again) or was removed (then the
// uninstaller is started once more, silently, and the libraries left in the
// data folder are deleted).
#pragma once

#include <string>
#include <vector>

#include "worker_context.h"

namespace kelvane_worker {

// `commandLine` is the command's text after the switch, `arguments` the
// program's arguments after it, each whole. kExitUsage (and no self-deletion)
// unless there are exactly two.
int detectUninstall(const std::string& commandLine, const std::vector<std::string>& arguments,
                    WorkerContext& context);

} // namespace kelvane_worker
