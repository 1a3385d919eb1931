// MZTKelvaneMonitor: one per user; keeps the gateway running (the keeper),
// starts the worker's watchdog, obeys the worker's instructions and, on a
// desktop, shows its tray icon and menu (the main thread runs the GTK loop).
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

#include "debug_mode.h"
#include "keeper.h"
#include "kelvane/desktop_session.h"
#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "language.h"
#include "monitor_actions.h"
#include "platform/folders.h"
#include "platform/named_event.h"
#include "settings_file.h"
#include "tray.h"
#include "update_check.h"
#include "window_channel.h"

namespace {

using namespace kelvane_monitor;

// Name of the per-user mutex that allows one monitor per user.
constexpr char kSingleInstance[] = "MZTKelvaneMonitor.exe";
constexpr char kWatchdogLock[] = "MZTKelvaneWatchdog";
constexpr char kDebugEventName[] = "MZTKelvane_DEBUG_MODE";

std::atomic<bool> gStopSignal{false};

// The handler only sets the flag. shouldEnd turns it into finalAction on the polling thread.
void onStopSignal(int) {
    gStopSignal.store(true);
}

// Starts the worker's watchdog unless one holds its lock already.
void startWatchdog() {
    // If the lock cannot be taken, a watchdog is taken to hold it. Otherwise the lock is released
    // at once so the new watchdog can take it.
    UserMutexHandle* probe = tryUserMutex(kWatchdogLock, 500);
    if (probe == nullptr)
        return; // a watchdog runs
    releaseUserMutex(probe);
    if (!hideNOWaitCommand("MZTKelvaneWorker.exe", {"-watchdog"}))
        logWarning("Start watchdog: ", "Fail");
}

} // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // A random id gives each run its own log name. A null id leaves just "KelvaneMonitor-".
    char* id = makeRandomId();
    const std::string prefix = std::string("KelvaneMonitor-") + (id != nullptr ? id : "");
    std::free(id);
    (void)setLog(prefix.c_str());

    // Held until main returns. A second monitor for the same user gets null and exits with 0.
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
    const Language language = detectLanguage();
    const std::string settingsPath = settingsFilePath();
    const MonitorSettings settings = loadSettings(settingsPath);
    logNormal("Monitor settings: ", settingsText(settings).c_str());
    int eventError = 0;
    std::unique_ptr<qo::platform::NamedEvent> debugEvent =
        qo::platform::NamedEvent::create(kDebugEventName, &eventError);
    // Without the event, debug mode still works, but pulseDebugEvent pulses nothing.
    if (!debugEvent)
        logErrorInt("Monitor debugStatusUpdateEvent init failed. ", eventError);
    setDebugContext(prefix, debugEvent.get());
    startWatchdog();
    logNormal("Debug mode: ", debugModeOn() ? "On" : "Off");

    std::fprintf(stderr,
                 "MZTKelvaneMonitor keeps the gateway (MZTKelvane) running for this user; "
                 "stop with Ctrl+C or kill %d\n",
                 static_cast<int>(getpid()));
    registerActions();
    // Only the monitor owning the window channel shows the tray, runs the update check and polls
    // for the end. Otherwise finalAction is called at once and main only waits for the keeper.
    const bool ownChannel = startWindowChannel();
    // The keeper registers its switched-out flag before any event can come.
    registerSleepFlag(&keeperShared().switchedOut);
    qo::platform::SessionWatcher sessionWatch;
    if (!sessionWatch.start(forwardSessionEvent))
        logWarning("Desktop session: ", "cannot follow the session; the keeper never sleeps");

    std::unique_ptr<Tray> tray;
    if (ownChannel)
        tray = Tray::create({language, settings, settingsPath});
    // Set before the keeper thread is created below. Without a tray, no balloons appear around
    // starts.
    if (tray)
        setKeeperObserver(tray->keeperObserver());
    std::thread keeper(runKeeper);
    if (ownChannel && settings.autoCheckUpdate)
        (void)runUpdateCheck();

    // Polled by the tray loop or the loop below. A stop signal triggers finalAction only while the
    // monitor is not yet ending, and polling ends once monitorEnding is true.
    const auto shouldEnd = [] {
        if (gStopSignal.load() && !monitorEnding())
            finalAction();
        return monitorEnding();
    };
    if (tray) {
        tray->run(shouldEnd);
    } else {
        while (ownChannel && !shouldEnd())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ownChannel)
        finalAction();
    // The keeper is joined before the tray and the channels are torn down. The single-instance
    // mutex is released last, after everything else has stopped.
    keeper.join();
    tray.reset();
    sessionWatch.stop();
    stopWindowChannel();
    stopIPCReceiver();
    releaseUserMutex(single);
    return 0;
}
