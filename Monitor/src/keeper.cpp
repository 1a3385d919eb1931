/*
 * Runs the gateway over and over on the keeper thread. It waits until a start is allowed, starts
 * the program and waits for it to end, then reads the shared atomics to decide whether to start it
 * again. Instruction handlers steer it only through KeeperShared. The observer, set before the
 * thread starts, is called around each start. A series ends when the keeper is stopped, the
 * session is switched out, or the eighth start has ended; the last of these ends the keeper.
 */
#include "keeper.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"

namespace kelvane_monitor {

namespace {

constexpr int kMaxAttempt = 7; // attempts 0 to 7: eight starts in one series

void sleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Waits, in the keeper's polling steps, while the session is switched out,
// the keeper stopped or starting held back. False when the monitor ends.
bool waitUntilStartAllowed(KeeperShared& shared) {
    if (shared.switchedOut.load()) {
        while (shared.switchedOut.load() && !shared.ending.load())
            sleepMs(1000);
        sleepMs(100);
    }
    while (shared.state.load() == kKeeperStopped && !shared.ending.load())
        sleepMs(100);
    while (!shared.allowStart.load() && !shared.ending.load())
        sleepMs(100);
    return !shared.ending.load();
}

KeeperObserver gObserver;

} // namespace

void setKeeperObserver(KeeperObserver observer) {
    gObserver = std::move(observer);
}

KeeperShared& keeperShared() {
    static KeeperShared shared;
    return shared;
}

void runKeeper() {
    KeeperShared& shared = keeperShared();
    (void)endProgramByName(kServiceProgram, "Keeper");
    registerSleepFlag(&shared.switchedOut);
    (void)startIPCReceiver(kKelvaneMonitorChannel);

    for (;;) {
        if (!waitUntilStartAllowed(shared))
            return;
        for (int attempt = 0;; ++attempt) {
            logNormal("", "Start Kelvane main program");
            // exchange(false) uses up the notice, so only the first start after a restart reports
            // restarted.
            const bool restarted = shared.restartNotice.exchange(false);
            shared.serviceRunning.store(true);
            if (gObserver.starting)
                gObserver.starting(restarted);
            // The attempt number, 0 to 7, is the program's only argument.
            const int code = hideWaitCommand(kServiceProgram, {std::to_string(attempt)});
            shared.serviceRunning.store(false);
            logNormalInt("[Keeper] Kelvane main program ended: ", code);
            sleepMs(100);
            if (gObserver.ended)
                gObserver.ended(shared.restartNotice.load());
            sleepMs(500);
            if (shared.ending.load())
                return;
            // A stopped or restarting state leaves the series. The outer loop waits while stopped,
            // but goes on at once for restarting, and the new series starts again at attempt 0.
            if (shared.state.load() != kKeeperRunning)
                break;
            if (shared.switchedOut.load()) {
                logNormal("[Keeper] ", "Detect user switch out event, into sleep mode");
                break;
            }
            // attempt is 7 after the eighth start. The keeper then returns for good.
            if (attempt == kMaxAttempt) {
                logNormal("[Keeper] ", "Restart main program too many times, shutdown Keeper");
                return;
            }
        }
    }
}

} // namespace kelvane_monitor
