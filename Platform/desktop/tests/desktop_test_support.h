// What the window raising tests need around them: the platform layer's log
// lines captured in memory, a private X server (Xvfb, optionally with openbox as the
// window manager), helper processes that open windows, and readers for the
// window manager's properties.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Xlib's macros (None, Bool, Status) clash with GoogleTest, so the tests
// see the display and window types only by their plain names.
struct _XDisplay;

namespace desktop_test {

using Display = ::_XDisplay;
using Window = unsigned long;

// Every line the platform layer logged so far in this test program.
std::string logText();
// How often `needle` occurs in `text`.
int countOf(const std::string& text, const std::string& needle);

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Xvfb on a free display number, with openbox when asked. DISPLAY names it
// while it runs; the previous value comes back on stop.
class XServer {
public:
    struct Options {
        bool windowManager = true;
        bool resourceExtension = true;
    };
    ~XServer() { stop(); }
    // Empty on success, else what went wrong.
    std::string start(const Options& options);
    void stop();
    const std::string& name() const { return name_; }
    // The test's own connection for reading window properties.
    Display* probe() const { return probe_; }

private:
    pid_t server_ = -1;
    pid_t manager_ = -1;
    std::string name_;
    Display* probe_ = nullptr;
    bool hadDisplay_ = false;
    std::string previousDisplay_;
};

// A helper process holding one or more titled windows.
class TestWindows {
public:
    struct Options {
        std::string title;
        int count = 1;
        bool setPid = true;
        bool legacyTitleOnly = false;
        bool lower = false;
        std::string color = "3465a4";
        int x = 40;
        int y = 40;
        // Started outside this process's tree (its parent exits at once).
        bool detached = false;
    };
    // Null (with `error` set) when the helper did not report its windows.
    static std::unique_ptr<TestWindows> open(const Options& options, std::string& error);
    ~TestWindows() { close(); }
    // Kills the helper; its windows go with its connection.
    void close();

    pid_t pid() const { return pid_; }
    Window window(std::size_t index = 0) const { return windows_.at(index); }
    const std::vector<Window>& windows() const { return windows_; }

private:
    pid_t pid_ = -1;
    bool child_ = false;
    std::vector<Window> windows_;
};

// _NET_CLIENT_LIST or _NET_CLIENT_LIST_STACKING of the root window.
std::vector<Window> rootWindowList(Display* display, const char* property);
// The root's children, bottom first (the stacking order without a manager).
std::vector<Window> rootChildren(Display* display);
// Position of `window` in `order`; -1 when it is not there.
int indexOf(const std::vector<Window>& order, Window window);
// True when _NET_WM_STATE holds _NET_WM_STATE_ABOVE.
bool hasAboveState(Display* display, Window window);
// Asks the window manager to activate `window` as a user's click would.
void activate(Display* display, Window window);

} // namespace desktop_test
