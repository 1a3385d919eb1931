// Screen capture for support cases: the whole X screen as a PNG file on the
// user's desktop, taken when the user presses the Print key.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace qo::platform {

// True when an X display can be opened (DISPLAY). A Wayland-only session
// (WAYLAND_DISPLAY without DISPLAY) has none: capture is not offered there.
bool screenCaptureAvailable();

// Watches the Print key on a connection and a thread of its own. Only that
// key is grabbed (with NumLock and CapsLock in any state), so no other key
// press ever reaches this process. While the watcher runs, other programs
// do not see Print presses.
class PrintKeyWatcher {
public:
    PrintKeyWatcher();
    ~PrintKeyWatcher();
    PrintKeyWatcher(const PrintKeyWatcher&) = delete;
    PrintKeyWatcher& operator=(const PrintKeyWatcher&) = delete;

    // Grabs the key and starts the thread; `onPrint` runs on that thread,
    // once per press (held keys repeating do not count). False when there is
    // no display, the keyboard has no Print key, another client holds the
    // grab already, or the watcher runs already.
    [[nodiscard]] bool start(std::function<void()> onPrint);
    // Ends the thread and gives the key back; returns within a few
    // milliseconds. Does nothing when the watcher is not running. Must not
    // be called from `onPrint`.
    void stop();
    bool running() const;

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

// The file name a capture taken at `localTime` gets, without the folder:
// "MZTKelvane  2024-03-05 09-07-02.png"; "MZTKelvane  Unknow time.png" for
// a null time.
std::string screenCaptureFileName(const std::tm* localTime);

// Captures the default screen of the X display in full and writes it as an
// RGB PNG into `folder`, named by the local time (above). An existing file
// of that name is never replaced: " (2)", " (3)"... are added before
// ".png". The file is created new (never through a link) with mode 0600.
// Returns the full path; on failure "" with the reason in `*error` (when
// given), and no file is left behind.
std::string captureScreenToFolder(const std::string& folder, std::string* error);

} // namespace qo::platform
