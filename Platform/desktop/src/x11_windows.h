// The few X11 facts window raising needs: which top-level windows exist,
// which process owns one, its title, and how to put it above the others.
#pragma once

#include <X11/Xlib.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qo::platform::desktop {

// A connection of our own to the display named by DISPLAY. While any such
// connection is open, X errors on our connections (above all BadWindow for a
// window that closed while we looked at it) are ignored and a lost server
// only marks the connection lost instead of ending the process; errors on
// other connections still reach the handlers that were installed before.
class XConnection {
public:
    XConnection();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // Null when there is no display.
    Display* display() const { return display_; }
    // True once the server went away; nothing useful can be done then.
    bool lost() const;

private:
    Display* display_ = nullptr;
};

// The window manager's client windows, oldest first (_NET_CLIENT_LIST); when
// no manager publishes that list, the windows found below the root.
std::vector<Window> listTopLevelWindows(Display* display);

// The process that owns `window`: the X-Resource extension's client pid,
// else _NET_WM_PID. -1 when neither tells.
pid_t windowProcess(Display* display, Window window);

// The title in UTF-8 (_NET_WM_NAME, else WM_NAME), cut to at most
// `maxUtf16Units` UTF-16 code units without splitting a character.
std::string windowTitle(Display* display, Window window, std::size_t maxUtf16Units);

// Has the server tell us when `window` is destroyed: X reuses the handles of
// a program that has ended for the next program's windows, so a handle seen
// before may name a new window.
void watchDestruction(Display* display, Window window);

// The watched windows destroyed since the last call, as far as the events
// that arrived so far tell (all those before the last reply).
std::vector<Window> takeDestroyedWindows(Display* display);

// Asks the window manager to keep `window` above the others (the ABOVE
// state) and raises it; its position and size stay as they are.
void makeTopmost(Display* display, Window window);

} // namespace qo::platform::desktop
