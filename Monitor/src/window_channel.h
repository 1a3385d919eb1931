// The monitor's own channel "MZTKelvaneMonitor.exe", where the worker's
// instructions arrive (the main window's messages on the desktop this was
// first written for): each message is read and verified as on every
// channel, then acted on by the monitor's instruction table.
#pragma once

#include <string_view>

namespace kelvane_monitor {

// Acts on one received message text (verification included).
void handleWindowMessage(std::string_view text);

// Serves the channel on a thread of its own until stopWindowChannel(). False
// when another monitor's channel is live (logged).
[[nodiscard]] bool startWindowChannel();
// From the main thread, never from a handler.
void stopWindowChannel();

} // namespace kelvane_monitor
