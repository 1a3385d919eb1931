/*
 * Finds a native window handle for a browser named by the caller, using an X11 display when the
 * build has one. findBrowserWindow maps the name to a browser kind by its first four characters.
 * It then opens a display connection whose scoped error handler swallows errors from windows that
 * vanish, lists the windows topmost first, and returns the first whose class (or, for Edge, title)
 * matches. Without X11 support every call answers with no window.
 */
#include "browser_window.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#ifdef MZTQOCAPI_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace mztqocapi {

namespace {

// Other covers every name whose prefix matches none of the three, including names shorter than
// four characters.
enum class Browser { Chrome, Firefox, Edge, Other };

// Only the first four UTF-16 units are compared, case-sensitively, and any unit at or above 0x80
// becomes '?', so such a prefix never matches. For example, "Firefox" gives "Fire" and so Firefox,
// while "chrome" gives "chro" and so Other.
Browser browserOf(std::u16string_view name) {
    std::string prefix;
    for (std::size_t i = 0; i < name.size() && i < 4; ++i)
        prefix.push_back(name[i] < 0x80 ? static_cast<char>(name[i]) : '?');
    if (prefix == "Chro")
        return Browser::Chrome;
    if (prefix == "Fire")
        return Browser::Firefox;
    if (prefix == "Edge")
        return Browser::Edge;
    return Browser::Other;
}

#ifdef MZTQOCAPI_HAVE_X11

// Windows may vanish while we look at them; such errors mean "no match".
int ignoreErrors(Display*, XErrorEvent*) {
    // Returning lets the failed request just fail; the default Xlib handler would end the process
    // instead.
    return 0;
}

// Owns one display connection for the span of a lookup, with ignoreErrors installed only while
// that connection is open.
class DisplayConnection {
public:
    DisplayConnection() : display_(XOpenDisplay(nullptr)) {
        if (display_ != nullptr)
            previous_ = XSetErrorHandler(ignoreErrors);
    }
    ~DisplayConnection() {
        if (display_ == nullptr)
            return;
        // Flushing first makes errors from requests still in flight arrive while ignoreErrors is
        // installed, before the earlier handler is restored.
        XSync(display_, False);
        XSetErrorHandler(previous_);
        XCloseDisplay(display_);
    }
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_;
    XErrorHandler previous_ = nullptr;
};

// The managed windows, topmost first: the window manager's stacking list
// when there is one, else the children of the root and their children.
std::vector<Window> windowsTopmostFirst(Display* display) {
    std::vector<Window> windows;
    const Window root = DefaultRootWindow(display);
    // With only-if-exists set to True, a window manager that never created the atom yields None,
    // and the tree walk below is used instead.
    const Atom stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", True);
    if (stacking != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, root, stacking, 0, 65536, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            // The EWMH stacking list runs bottom to top, so the backward walk below puts the
            // topmost window first.
            if (type == XA_WINDOW && format == 32) {
                const auto* list = reinterpret_cast<const Window*>(data);
                for (unsigned long i = count; i > 0; --i)
                    windows.push_back(list[i - 1]);
            }
            XFree(data);
        }
        // An empty or unreadable stacking list also falls through to the tree walk.
        if (!windows.empty())
            return windows;
    }
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) == 0)
        return windows;
    // XQueryTree lists children bottommost first, so the reverse walk yields them topmost first.
    // Each top-level window is followed by its own children, also reversed.
    for (unsigned int i = count; i > 0; --i) {
        windows.push_back(children[i - 1]);
        // A reparenting window manager puts the client one level down.
        Window* inner = nullptr;
        unsigned int innerCount = 0;
        if (XQueryTree(display, children[i - 1], &rootReturn, &parent, &inner, &innerCount) != 0 &&
            inner != nullptr) {
            for (unsigned int j = innerCount; j > 0; --j)
                windows.push_back(inner[j - 1]);
            XFree(inner);
        }
    }
    if (children != nullptr)
        XFree(children);
    return windows;
}

bool classIs(Display* display, Window window, const char* name) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0)
        return false;
    // Either the class or the instance name may match, ignoring case.
    const bool match = (hint.res_class != nullptr && strcasecmp(hint.res_class, name) == 0) ||
                       (hint.res_name != nullptr && strcasecmp(hint.res_name, name) == 0);
    if (hint.res_class != nullptr)
        XFree(hint.res_class);
    if (hint.res_name != nullptr)
        XFree(hint.res_name);
    return match;
}

bool titleEndsWith(Display* display, Window window, const char* suffix) {
    XTextProperty property{};
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    // The UTF-8 EWMH title is tried first, then the older WM_NAME property.
    if (XGetTextProperty(display, window, &property, netName) == 0 || property.value == nullptr) {
        if (XGetWMName(display, window, &property) == 0 || property.value == nullptr)
            return false;
    }
    const std::string title(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
    const std::size_t n = std::strlen(suffix);
    // A title shorter than the suffix never matches.
    return title.size() >= n && title.compare(title.size() - n, n, suffix) == 0;
}

// Returns the first match in list order, so the topmost matching window wins.
std::optional<std::uint64_t> firstWithClass(Display* display, const std::vector<Window>& windows,
                                            const char* name) {
    for (Window w : windows)
        if (classIs(display, w, name))
            return static_cast<std::uint64_t>(w);
    return std::nullopt;
}

#endif

} // namespace

std::optional<std::uint64_t> findBrowserWindow(std::u16string_view browser) {
#ifdef MZTQOCAPI_HAVE_X11
    DisplayConnection connection;
    Display* display = connection.get();
    if (display == nullptr)
        return std::nullopt;
    const Browser kind = browserOf(browser);
    // An unrecognized browser gets the root window rather than an empty answer.
    if (kind == Browser::Other)
        return static_cast<std::uint64_t>(DefaultRootWindow(display));
    const std::vector<Window> windows = windowsTopmostFirst(display);
    switch (kind) {
    case Browser::Chrome:
        if (auto w = firstWithClass(display, windows, "google-chrome"))
            return w;
        return firstWithClass(display, windows, "chromium");
    case Browser::Firefox:
        if (auto w = firstWithClass(display, windows, "firefox"))
            return w;
        return firstWithClass(display, windows, "firefox-esr");
    case Browser::Edge:
        if (auto w = firstWithClass(display, windows, "microsoft-edge"))
            return w;
        // An Edge window without the class is recognized by a title ending in "Microsoft Edge",
        // again topmost first.
        for (Window w : windows)
            if (titleEndsWith(display, w, "Microsoft Edge"))
                return static_cast<std::uint64_t>(w);
        return std::nullopt;
    case Browser::Other:
        break;
    }
    return std::nullopt;
#else
    (void)browser;
    (void)browserOf;
    return std::nullopt;
#endif
}

} // namespace mztqocapi
