/*
 * Carries out the monitor's four instructions by writing the keeper's shared state and ending the
 * gateway program by name. registerActions hands them to this process's message receivers, and the
 * tray menu calls them directly. finalAction also asks the watchdog to end and raises the ending
 * flag that monitorEnding reports.
 */
#include "monitor_actions.h"

#include "keeper.h"
#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"

namespace kelvane_monitor {

void startAction() {
    keeperShared().state.store(kKeeperRunning);
}

void stopAction() {
    keeperShared().state.store(kKeeperStopped);
    (void)endProgramByName(kServiceProgram, "Monitor");
}

void restartAction() {
    KeeperShared& shared = keeperShared();
    shared.restartNotice.store(true);
    // The notice and the restarting state are stored before the gateway is ended, and allowStart
    // is false only while endProgramByName runs. It is set true again whatever that call returned.
    shared.state.store(kKeeperRestarting);
    shared.allowStart.store(false);
    (void)endProgramByName(kServiceProgram, "Monitor");
    shared.allowStart.store(true);
}

void finalAction() {
    // The stop comes first, so the keeper state is stopped and the gateway is ended before the
    // watchdog is told to end.
    stopAction();
    logNormal("Send message mode: ", "Windows api mode");
    const bool sent =
        sendIPCMsgWin(kKelvaneMonitorSender, kKelvaneWatchdogChannel, KelvaneInstruction_Suicide);
    // The send is always made; only the report of its result depends on logging being enabled.
    if (isLogEnabled()) {
        if (sent)
            logNormal("Send message final result: ", "Success");
        else
            logError("Send message final result: ", "Fail");
    }
    // The tray icon goes with the tray; the main loop ends on this flag.
    keeperShared().ending.store(true);
}

bool monitorEnding() {
    return keeperShared().ending.load();
}

void registerActions() {
    registerStartFunction(startAction);
    registerStopFunction(stopAction);
    registerRestartFunction(restartAction);
    registerFinalFunction(finalAction);
}

} // namespace kelvane_monitor
