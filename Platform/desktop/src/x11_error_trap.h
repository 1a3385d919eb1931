// X errors of one connection of ours, kept to that connection. Xlib's error
// handlers are process-wide and may belong to someone else (GTK installs its
// own in the monitor), so errors are caught through a per-display hook
// instead: they are recorded for the caller and never reach those handlers.
#pragma once

#include <X11/Xlib.h>
#include <atomic>

namespace qo::platform::desktop {

class XErrorTrap {
public:
    // Hooks `display`'s errors until the trap goes (before the display closes).
    // A lost server then marks the trap instead of ending the process.
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // The error code of the first error since the last clear(); 0 for none.
    int firstError() const { return firstError_.load(); }
    void clear() { firstError_.store(0); }
    // True once the connection to the server is lost.
    bool lost() const { return lost_.load(); }

    // Used by the hooks only.
    void record(int code);
    void markLost() { lost_.store(true); }

private:
    Display* display_;
    std::atomic<int> firstError_{0};
    std::atomic<bool> lost_{false};
};

} // namespace qo::platform::desktop
