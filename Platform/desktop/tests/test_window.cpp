// Stand-in for a dialog program: opens titled top-level windows, reports
// them on standard output ("pid N", "window N" per window, "ready") once
// they are mapped, then waits until it is killed or its display goes away.
//
//   kelvane_desktop_test_window --title T [--count N] [--no-pid]
//       [--legacy-title] [--lower] [--color RRGGBB] [--at X Y]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The defaults give one 320 by 200 window at (40, 40) with _NET_WM_PID, both title properties, and
// the background pixel 0x3465a4.
struct Options {
    std::string title = "Test window";
    int count = 1;
    bool setPid = true;
    bool legacyTitleOnly = false;
    bool lower = false;
    unsigned long color = 0x3465a4;
    int x = 40;
    int y = 40;
};

// Options that take values need them present. An unknown option or a missing value fails. A count
// of zero or less also fails, including text that atoi reads as 0. --color is hexadecimal, so
// "cc0000" gives 0xcc0000.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--title" && i + 1 < argc)
            options.title = argv[++i];
        else if (arg == "--count" && i + 1 < argc)
            options.count = std::atoi(argv[++i]);
        else if (arg == "--no-pid")
            options.setPid = false;
        else if (arg == "--legacy-title")
            options.legacyTitleOnly = true;
        else if (arg == "--lower")
            options.lower = true;
        else if (arg == "--color" && i + 1 < argc)
            options.color = std::strtoul(argv[++i], nullptr, 16);
        else if (arg == "--at" && i + 2 < argc) {
            options.x = std::atoi(argv[++i]);
            options.y = std::atoi(argv[++i]);
        } else
            return false;
    }
    return options.count > 0;
}

// Replaces the property with the text as 8-bit data. Passing False to XInternAtom creates the
// atoms when they do not exist yet.
void setText(Display* display, Window window, const char* property, const char* type,
             const std::string& text) {
    XChangeProperty(display, window, XInternAtom(display, property, False),
                    XInternAtom(display, type, False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    // Uses DISPLAY. Exit code 3 means no X server could be reached.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 3;
    Window root = DefaultRootWindow(display);
    // The buffer starts zeroed, and gethostname gets one byte less than its size, so the name
    // stays terminated even when truncated.
    char host[256] = "";
    gethostname(host, sizeof host - 1);

    std::vector<Window> windows;
    for (int i = 0; i < options.count; ++i) {
        // Many windows are kept small so that the window manager places them
        // quickly.
        unsigned int width = options.count > 1 ? 48 : 320;
        unsigned int height = options.count > 1 ? 32 : 200;
        Window window = XCreateSimpleWindow(display, root, options.x, options.y, width, height, 0,
                                            0, options.color);
        // StructureNotifyMask is what delivers the MapNotify events counted below.
        XSelectInput(display, window, StructureNotifyMask);
        // Placed where asked, so that the test's windows overlap.
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = options.x;
        hints.y = options.y;
        hints.width = static_cast<int>(width);
        hints.height = static_cast<int>(height);
        XSetWMNormalHints(display, window, &hints);
        // Titles are numbered when there are several windows, e.g. "Crowd" with count 3 gives
        // "Crowd 0", "Crowd 1" and "Crowd 2".
        std::string title =
            options.count > 1 ? options.title + " " + std::to_string(i) : options.title;
        XStoreName(display, window, title.c_str());
        if (!options.legacyTitleOnly)
            setText(display, window, "_NET_WM_NAME", "UTF8_STRING", title);
        setText(display, window, "WM_CLIENT_MACHINE", "STRING", host);
        if (options.setPid) {
            // Xlib takes the data of a format-32 property as an array of long.
            long pid = static_cast<long>(getpid());
            XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False),
                            XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        XMapWindow(display, window);
        // In the same flush as the map, so nobody sees it on top first.
        if (options.lower)
            XLowerWindow(display, window);
        windows.push_back(window);
    }
    // One flush sends the creation, properties and map of every window together.
    XFlush(display);

    // Each window is counted once, even if it is mapped again. The loop ends when every window has
    // been seen mapped.
    std::vector<bool> seen(windows.size(), false);
    std::size_t mapped = 0;
    while (mapped < windows.size()) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify)
            continue;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (windows[i] == event.xmap.window && !seen[i]) {
                seen[i] = true;
                ++mapped;
            }
        }
    }
    // Printed only after every window is mapped. The explicit flush matters because a piped stdout
    // is fully buffered.
    std::printf("pid %d\n", static_cast<int>(getpid()));
    for (Window window : windows)
        std::printf("window %lu\n", window);
    std::printf("ready\n");
    std::fflush(stdout);

    // Only returns through Xlib: when the display goes away, Xlib's default I/O error handler ends
    // the process.
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
    }
}
