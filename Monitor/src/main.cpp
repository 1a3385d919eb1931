// MZTKelvaneMonitor: one per user; keeps the gateway running (the keeper),
// starts the worker's watchdog and obeys the worker's instructions.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "keeper.h"
#include "kelvane/desktop_session.h"
#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "monitor_actions.h"
#include "platform/folders.h"
#include "platform/named_event.h"
#include "settings_file.h"
#include "window_channel.h"

namespace {

using namespace kelvane_monitor;

constexpr char kModuleName[] = "MZTKelvane";
constexpr char kSingleInstance[] = "MZTKelvaneMonitor.exe";
constexpr char kWatchdogLock[] = "MZTKelvaneWatchdog";
constexpr char kDebugEventName[] = "MZTKelvane_DEBUG_MODE";

std::atomic<bool> gStopSignal{false};

void onStopSignal(int) {
    gStopSignal.store(true);
}

// Starts the worker's watchdog unless one holds its lock already.
void startWatchdog() {
    UserMutexHandle* probe = tryUserMutex(kWatchdogLock, 500);
    if (probe == nullptr)
        return; // a watchdog runs
    releaseUserMutex(probe);
    if (!hideNOWaitCommand("MZTKelvaneWorker.exe", {"-watchdog"}))
        logWarning("Start watchdog: ", "Fail");
}

// The debug-mode settings file of the user's temporary folder: debug mode is
// on while it exists (the tray's switch writes or removes it).
bool debugModeOn() {
    const std::string folder = getUserTempPath();
    return !folder.empty() && isFilePresent((folder + kModuleName + ".ini").c_str());
}

} // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    char* id = makeRandomId();
    const std::string prefix = std::string("KelvaneMonitor-") + (id != nullptr ? id : "");
    std::free(id);
    (void)setLog(prefix.c_str());

    UserMutexHandle* single = tryUserMutex(kSingleInstance, 2000);
    if (single == nullptr) {
        logNormal("Monitor: ", "another monitor runs for this user");
        std::fprintf(stderr, "MZTKelvaneMonitor already runs for this user\n");
        return 0;
    }
    installStopSignals(onStopSignal);

    if (char* os = getOSName()) {
        const std::string environment =
            std::string(os) + ((getOSFlags() & KELVANE_OS_64BIT) != 0 ? " 64 bit" : " 32 bit");
        logNormal("Environment: ", environment.c_str());
        std::free(os);
    }
    const MonitorSettings settings = loadSettings(settingsFilePath());
    logNormal("Monitor settings: ", settingsText(settings).c_str());
    int eventError = 0;
    std::unique_ptr<qo::platform::NamedEvent> debugEvent =
        qo::platform::NamedEvent::create(kDebugEventName, &eventError);
    if (!debugEvent)
        logErrorInt("Monitor debugStatusUpdateEvent init failed. ", eventError);
    startWatchdog();
    logNormal("Debug mode: ", debugModeOn() ? "On" : "Off");
    logNormal("Tray: ", "not available in this build; the monitor runs without an icon");

    std::fprintf(stderr,
                 "MZTKelvaneMonitor keeps the gateway (MZTKelvane) running for this user; "
                 "stop with Ctrl+C or kill %d\n",
                 static_cast<int>(getpid()));
    registerActions();
    const bool ownChannel = startWindowChannel();
    // The keeper registers its switched-out flag before any event can come.
    registerSleepFlag(&keeperShared().switchedOut);
    qo::platform::SessionWatcher sessionWatch;
    if (!sessionWatch.start(forwardSessionEvent))
        logWarning("Desktop session: ", "cannot follow the session; the keeper never sleeps");
    std::thread keeper(runKeeper);

    while (ownChannel && !monitorEnding()) {
        if (gStopSignal.load()) {
            finalAction();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ownChannel)
        finalAction();
    keeper.join();
    sessionWatch.stop();
    stopWindowChannel();
    stopIPCReceiver();
    releaseUserMutex(single);
    return 0;
}
