/*
 * Switches debug logging by writing or removing the settings file, and tells other processes
 * through a named event. setDebugContext stores the log prefix and the event under one mutex, and
 * turnDebugModeOn and turnDebugModeOff read them later. Until it is called, the prefix is empty
 * and no event is pulsed. debugModeOn checks only whether the settings file exists.
 */
#include "debug_mode.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "kelvane/tools.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/named_event.h"

namespace kelvane_monitor {

namespace {

constexpr char kModuleName[] = "MZTKelvane";

std::mutex gLock;
std::string gLogPrefix;
qo::platform::NamedEvent* gEvent = nullptr;

void pulseDebugEvent() {
    std::lock_guard<std::mutex> guard(gLock);
    // The lock keeps setDebugContext from swapping the pointer during a pulse. A null event skips
    // the pulse.
    if (gEvent != nullptr && !gEvent->pulse())
        logWarning("Debug event: ", "pulse failed");
}

} // namespace

std::string debugIniPath() {
    const std::string folder = getUserTempPath();
    return folder.empty() ? std::string() : folder + kModuleName + ".ini";
}

std::string debugIniText(const std::string& desktopFolder) {
    return std::string("[") + kModuleName + "]\n" + "Log File=" + desktopFolder + "/KelvaneLog/" +
           kModuleName + ".txt\n" + "Log Level=5";
}

bool debugModeOn() {
    const std::string path = debugIniPath();
    return !path.empty() && isFilePresent(path.c_str());
}

void setDebugContext(const std::string& logPrefix, qo::platform::NamedEvent* event) {
    std::lock_guard<std::mutex> guard(gLock);
    gLogPrefix = logPrefix;
    gEvent = event;
}

void turnDebugModeOn() {
    const std::string desktop = qo::platform::desktopFolder();
    const std::string path = debugIniPath();
    // A write failure is only logged; the folder is still created and the event still pulsed.
    if (path.empty() || qo::platform::replaceFileContents(path, debugIniText(desktop), 0600) != 0)
        logWarning("[Warning] ", "Write log ini file fail");
    const std::string logFolder = desktop + "/KelvaneLog";
    if (!qo::platform::makePrivateFolder(logFolder))
        logWarning("Try to create: ", logFolder.c_str());
    std::string prefix;
    {
        // The prefix is copied under the lock, so setLog runs outside it.
        std::lock_guard<std::mutex> guard(gLock);
        prefix = gLogPrefix;
    }
    (void)setLog(prefix.c_str());
    logNormal("Try to create: ", logFolder.c_str());
    pulseDebugEvent();
}

void turnDebugModeOff() {
    const std::string path = debugIniPath();
    // A file that is already gone (ENOENT) is not an error, so turning off twice logs no warning.
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        logWarningInt("Delete log ini file fail: ", errno);
    // Logged before clearLogEnabled and the log resets below run.
    logNormal("Log state: ", "Disable");
    clearLogEnabled();
    QoLogReset();
    QoLogReopenMutex();
    pulseDebugEvent();
}

} // namespace kelvane_monitor
