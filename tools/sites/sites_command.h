// MZTKelvaneSites: the user's say over which web sites may use the gateway,
// and over its log. Everything it changes is read by a running gateway when
// a page opens its next session, so no restart is needed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kelvane_sites {

// Exit codes of the command.
enum : int {
    kExitDone = 0,
    kExitFailed = 1, // nothing to revoke, or a file could not be written
    kExitUsage = 2,  // unknown command, or an origin that is not plain
};

// Runs one command (`args` without the program name): help, list, allow,
// revoke, log. Results go to `out`, refusals and failures to `err`.
[[nodiscard]] int runSitesCommand(const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err);

} // namespace kelvane_sites
