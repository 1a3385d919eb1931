// Following the desktop session this program runs in: the screen being
// locked and unlocked, and the session becoming the active one on its seat
// or losing that place (another user switched in, the seat went to another
// session). The service ends on a lock, and the monitor and the worker pause,
// so that nothing signs for a user who is not at the screen.
//
// The session comes from logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// names another bus). Without a bus or a session the watcher logs why and
// the program runs on without it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace qo::platform {

enum class SessionEvent { Lock, Unlock, Active, Inactive };

struct SessionWatchState; // what the watcher's thread works on, shared with it

class SessionWatcher {
public:
    using Callback = std::function<void(SessionEvent)>;

    SessionWatcher() = default;
    // Stops the watch.
    ~SessionWatcher();
    SessionWatcher(const SessionWatcher&) = delete;
    SessionWatcher& operator=(const SessionWatcher&) = delete;

    // Finds this process's login session and follows it on a thread of its
    // own, which calls `callback` once per change: a lock request or the
    // locked hint turning on gives one Lock, and so on, never the same event
    // twice in a row. The state found at start is not reported. The session
    // is the one logind places this process in, else $XDG_SESSION_ID's, else
    // the user's display session. False, with "cannot follow the desktop
    // session: <reason>" logged, when there is no system bus or no session.
    // A watch that runs already is stopped first. Not from the callback.
    [[nodiscard]] bool start(Callback callback);

    // Ends the watch promptly; no callback runs after it returns. Called
    // from the callback it only asks the thread to end, once the callback
    // returns; the next start or stop, or the destructor, then waits for it.
    // The watcher may also be destroyed from its callback.
    void stop();

    // True from a successful start until stop, or until the bus went away.
    [[nodiscard]] bool running() const;

private:
    bool onWatchThread() const;

    std::shared_ptr<SessionWatchState> watch_;
    std::thread thread_;
};

} // namespace qo::platform
