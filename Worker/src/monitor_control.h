// Starting, stopping and resetting the monitor and the gateway: the switches
// "-start", "-stop", "-restart", "-allstop" and "-reset".
#pragma once

#include "worker_context.h"

namespace kelvane_worker {

// The monitor's program, process and channel name; the platform maps it to
// "MZTKelvaneMonitor" in the worker's program folder.
inline constexpr char kMonitorProgram[] = "MZTKelvaneMonitor.exe";
// The monitor's single-instance lock, held while a monitor runs.
inline constexpr char kMonitorInstanceLock[] = "MZTKelvaneMonitor.exe";
inline constexpr char kGatewayProgram[] = "MZTKelvane.exe";
inline constexpr char kWorkerProgram[] = "MZTKelvaneWorker.exe";

// "-start": the start instruction to a running monitor, else a new monitor.
int startMonitorSwitch();
// "-stop": the stop instruction to the monitor; failed when none runs.
int stopMonitorSwitch();
// "-restart": the restart instruction to a running monitor, else a new one.
int restartMonitorSwitch();

// Tells the watchdog to end, then ends the monitor and the gateway. True
// when neither runs afterwards.
bool stopAll(const WorkerContext& context);

// "-reset": stopAll, then a new monitor and a new watchdog.
int resetAll(const WorkerContext& context);

} // namespace kelvane_worker
