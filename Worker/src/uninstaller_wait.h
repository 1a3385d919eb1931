// Waiting for a running uninstaller: "-delete" and "-uninstalldetect" act
// only once the installer's uninstaller has finished its own removals.
#pragma once

#include <functional>

namespace kelvane_worker {

// Waits while a copy of the uninstaller runs, checking once a second, at most
// `checks` times; `onFirstWait` (when given) runs once before the first
// pause.
void waitWhileUninstallerRuns(int checks, const std::function<void()>& onFirstWait = {});

} // namespace kelvane_worker
