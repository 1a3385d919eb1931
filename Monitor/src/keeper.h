// The keeper: starts the gateway, waits for it to end and starts it again,
// at most 8 times in a row, unless it was stopped or the desktop session is
// switched out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace kelvane_monitor {

enum KeeperState : std::int32_t { kKeeperRunning = 1, kKeeperStopped = 2, kKeeperRestarting = 3 };

// The state the keeper and the instruction handlers share (written by the
// handlers, polled by the keeper).
struct KeeperShared {
    std::atomic<std::int32_t> state{kKeeperRunning};
    std::atomic<bool> allowStart{true};
    std::atomic<bool> restartNotice{false};
    std::atomic<bool> switchedOut{false};    // the receivers' sleep flag
    std::atomic<bool> ending{false};         // the monitor is ending: the keeper returns
    std::atomic<bool> serviceRunning{false}; // between a start and the gateway's end
};

KeeperShared& keeperShared();

// What the tray shows around each start of the gateway; both are called on
// the keeper thread. `restarted`: the first start after a restart (the
// notice is used up). `restartPending`: the gateway ended for a restart.
struct KeeperObserver {
    std::function<void(bool restarted)> starting;
    std::function<void(bool restartPending)> ended;
};
// Before the keeper thread starts.
void setKeeperObserver(KeeperObserver observer);

// The program the keeper runs: "MZTKelvane" of the monitor's program folder.
inline constexpr const char* kServiceProgram = "MZTKelvane.exe";

// The keeper thread's body: ends a gateway already running, starts the
// receiver of "MZTMonitor" with the switched-out flag as sleep flag, then
// keeps the gateway running. Returns after 8 starts in one series (logged)
// or once `ending` is set.
void runKeeper();

} // namespace kelvane_monitor
