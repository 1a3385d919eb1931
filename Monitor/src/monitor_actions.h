// What the monitor does on an instruction, by message or (later) from its
// tray menu.
#pragma once

namespace kelvane_monitor {

// The monitor's window channel: the worker addresses the monitor by it.
inline constexpr const char* kMonitorWindowChannel = "MZTKelvaneMonitor.exe";

void startAction();   // keeper state 1
void stopAction();    // keeper state 2, the gateway ended
void restartAction(); // keeper state 3, the gateway ended; the keeper starts it again
// Stops, tells the watchdog to end, and lets the monitor's main loop end.
void finalAction();

// Registers the four actions with the message receivers of this process.
void registerActions();

// True once the final action ran: the main loop ends.
bool monitorEnding();

} // namespace kelvane_monitor
