#include "monitor_control.h"

#include <chrono>
#include <thread>

#include "exit_status.h"
#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"

namespace kelvane_worker {

namespace {

// The watchdog's receivers act on the suicide instruction within this time.
constexpr auto kWatchdogEndPause = std::chrono::milliseconds(500);

bool monitorRuns() {
    return isProcessRunning(kMonitorProgram);
}

bool startMonitor() {
    return hideNOWaitCommand(kMonitorProgram, {});
}

// A running monitor gets `instruction`; without one a new monitor starts.
int instructOrStart(const char* instruction) {
    if (monitorRuns()) {
        (void)sendKelvaneMessage(kMonitorProgram, instruction);
        return kExitDone;
    }
    return startMonitor() ? kExitDone : kExitFailed;
}

} // namespace

int startMonitorSwitch() {
    return instructOrStart(KelvaneInstruction_Start);
}

int stopMonitorSwitch() {
    const bool running = monitorRuns();
    // Sent either way: a monitor that is just starting may still see it by
    // the lock path.
    (void)sendKelvaneMessage(kMonitorProgram, KelvaneInstruction_Stop);
    if (!running) {
        logWarning("Stop monitor: ", "no monitor runs, the instruction is undeliverable");
        return kExitFailed;
    }
    return kExitDone;
}

int restartMonitorSwitch() {
    return instructOrStart(KelvaneInstruction_Restart);
}

bool stopAll(const WorkerContext& context) {
    logNormal("", "Stop area");
    (void)sendKelvaneMessage(kKelvaneWatchdogChannel, KelvaneInstruction_Suicide);
    std::this_thread::sleep_for(kWatchdogEndPause);
    const bool monitorEnded = endProgramByName(kMonitorProgram, context.logPrefix.c_str());
    const bool gatewayEnded = endProgramByName(kGatewayProgram, context.logPrefix.c_str());
    return monitorEnded && gatewayEnded;
}

int resetAll(const WorkerContext& context) {
    const bool stopped = stopAll(context);
    const bool monitorStarted = startMonitor();
    logNormal("", "Reset complete");
    const bool watchdogStarted = hideNOWaitCommand(kWorkerProgram, {"-watchdog"});
    if (!monitorStarted)
        logError("Reset: ", "the monitor did not start");
    if (!watchdogStarted)
        logError("Reset: ", "the watchdog did not start");
    return stopped && monitorStarted && watchdogStarted ? kExitDone : kExitFailed;
}

} // namespace kelvane_worker
