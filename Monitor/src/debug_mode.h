// Debug mode: the log settings file in the user's temporary folder turns the
// system's logs on (they go to "KelvaneLog" on the desktop); switching it
// tells the gateway through the named debug event.
#pragma once

#include <string>

namespace qo::platform {
class NamedEvent;
}

namespace kelvane_monitor {

// "<user temp>/MZTKelvane.ini"; empty without a private temporary folder.
std::string debugIniPath();
// The file's text for logs in "<desktop>/KelvaneLog".
std::string debugIniText(const std::string& desktopFolder);

bool debugModeOn();

// `logPrefix` is the monitor's log module name (setLog); `event` the debug
// event, or null when it could not be opened.
void setDebugContext(const std::string& logPrefix, qo::platform::NamedEvent* event);

// Writes the settings file (0600, never through a link), creates the log
// folder, starts the monitor's own log and pulses the event.
void turnDebugModeOn();
// Removes the settings file, ends the monitor's own log and pulses the event.
void turnDebugModeOff();

} // namespace kelvane_monitor
