// The update check: the upgrader of the program folder, started with
// "-checkupdate" (by absolute path, never through a shell).
#pragma once

namespace kelvane_monitor {

// Logs "Check Kelvane: " with the upgrader's path and starts it without
// waiting. False (logged) when it is missing or does not start.
bool runUpdateCheck();

} // namespace kelvane_monitor
