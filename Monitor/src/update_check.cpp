/*
 * Launches the program folder's upgrader with "-checkupdate" without waiting; a file that is
 * absent or not executable, or a launch that fails, is logged and gives false.
 */
#include "update_check.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "platform/folders.h"

namespace kelvane_monitor {

bool runUpdateCheck() {
    const std::string path = qo::platform::programPath("KelvaneUpgrader.exe");
    logNormal("Check Kelvane: ", path.c_str());
    // X_OK fails both for a missing file and for one without execute permission, so errno tells
    // the two apart in the log.
    if (::access(path.c_str(), X_OK) != 0) {
        logErrorInt("Start KelvaneUpgrader error: ", errno);
        return false;
    }
    if (!hideNOWaitCommand(path.c_str(), {"-checkupdate"})) {
        logError("Start KelvaneUpgrader error: ", path.c_str());
        return false;
    }
    return true;
}

} // namespace kelvane_monitor
