#include "x11_windows.h"
#include "platform/no_destructor.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace qo::platform::desktop {

namespace {

// More windows than any desktop holds; it only bounds one property read.
enum : long { MAX_CLIENT_LIST_ITEMS = 1L << 16 };

// _NET_WM_STATE client message fields (EWMH).
enum : long { NET_WM_STATE_ADD = 1, SOURCE_APPLICATION = 1 };

// ICCCM WM_STATE value of a window its manager has let go.
enum : long { WM_STATE_WITHDRAWN = 0 };

struct Connection {
    Display* display;
    bool lost;
    bool hasClientIds;
};

// Our open connections. The X error handlers are process-wide, so they are
// installed while the first connection is open and put back after the last.
// Never destroyed: a watcher may still use them while the process exits.
qo::platform::NoDestructor<std::mutex> gConnectionsLockStorage;
qo::platform::NoDestructor<std::vector<Connection>> gConnectionsStorage;
std::mutex& gConnectionsLock = *gConnectionsLockStorage;
std::vector<Connection>& gConnections = *gConnectionsStorage;
XErrorHandler gPreviousErrorHandler = nullptr;
XIOErrorHandler gPreviousIOErrorHandler = nullptr;

Connection* findConnectionLocked(Display* display) {
    for (Connection& connection : gConnections) {
        if (connection.display == display)
            return &connection;
    }
    return nullptr;
}

int onXError(Display* display, XErrorEvent* event) {
    XErrorHandler previous;
    {
        std::lock_guard<std::mutex> guard(gConnectionsLock);
        // Windows close while we enumerate them; whatever we asked about a
        // vanished window simply has no answer.
        if (findConnectionLocked(display) != nullptr)
            return 0;
        previous = gPreviousErrorHandler;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

int onXIOError(Display* display) {
    XIOErrorHandler previous;
    {
        std::lock_guard<std::mutex> guard(gConnectionsLock);
        if (Connection* connection = findConnectionLocked(display)) {
            connection->lost = true;
            return 0;
        }
        previous = gPreviousIOErrorHandler;
    }
    return previous != nullptr ? previous(display) : 0;
}

// Xlib ends the process after a lost connection unless this returns; the
// service must outlive its desktop's X server.
void onXIOErrorExit(Display* display, void* /*userData*/) {
    std::lock_guard<std::mutex> guard(gConnectionsLock);
    if (Connection* connection = findConnectionLocked(display))
        connection->lost = true;
}

bool serverHasClientIds(Display* display) {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // Client ids (and with them the client's pid) came with version 1.2.
    return XResQueryExtension(display, &eventBase, &errorBase) &&
           XResQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
}

bool hasClientIds(Display* display) {
    {
        std::lock_guard<std::mutex> guard(gConnectionsLock);
        if (const Connection* connection = findConnectionLocked(display))
            return connection->hasClientIds;
    }
    return serverHasClientIds(display);
}

Atom atom(Display* display, const char* name) {
    // Xlib caches interned atoms per display: only the first call asks.
    return XInternAtom(display, name, False);
}

// One property as raw items; `type` AnyPropertyType accepts every type.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned char* data = nullptr;

    Property() = default;
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;
    ~Property() {
        if (data != nullptr)
            XFree(data);
    }
};

bool readProperty(Display* display, Window window, Atom name, Atom type, long maxItems,
                  Property& out) {
    unsigned long bytesAfter = 0;
    int status = XGetWindowProperty(display, window, name, 0, maxItems, False, type, &out.type,
                                    &out.format, &out.items, &bytesAfter, &out.data);
    return status == Success && out.type != None && out.data != nullptr;
}

// WM_STATE's state field, or -1 when the window has no WM_STATE.
long managedState(Display* display, Window window, Atom wmState) {
    Property state;
    if (!readProperty(display, window, wmState, wmState, 2, state) || state.format != 32 ||
        state.items < 1)
        return -1;
    return reinterpret_cast<const long*>(state.data)[0];
}

// A child of `frame` that carries WM_STATE: the client window inside the
// frame of a reparenting window manager. None when there is no such child.
Window managedChild(Display* display, Window frame, Atom wmState) {
    Window rootReturn = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, frame, &rootReturn, &parent, &children, &count))
        return None;
    Window client = None;
    for (unsigned int i = 0; i < count && client == None; ++i) {
        long state = managedState(display, children[i], wmState);
        if (state >= 0 && state != WM_STATE_WITHDRAWN)
            client = children[i];
    }
    if (children != nullptr)
        XFree(children);
    return client;
}

// Without _NET_CLIENT_LIST: managed windows are those with WM_STATE (on a
// root child, or inside a frame); with no manager at all, the visible
// ordinary children of the root are the top-level windows. Hidden windows
// are left out so that they count as new once they are shown.
std::vector<Window> windowsBelowRoot(Display* display, Window root) {
    std::vector<Window> windows;
    Window rootReturn = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count))
        return windows;
    Atom wmState = atom(display, "WM_STATE");
    for (unsigned int i = 0; i < count; ++i) {
        Window child = children[i];
        long state = managedState(display, child, wmState);
        if (state >= 0) {
            if (state != WM_STATE_WITHDRAWN)
                windows.push_back(child);
            continue;
        }
        if (Window client = managedChild(display, child, wmState); client != None) {
            windows.push_back(client);
            continue;
        }
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, child, &attributes) &&
            attributes.map_state == IsViewable && !attributes.override_redirect)
            windows.push_back(child);
    }
    if (children != nullptr)
        XFree(children);
    return windows;
}

pid_t pidFromClientIds(Display* display, Window window) {
    XResClientIdSpec spec;
    spec.client = window;
    spec.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success)
        return -1;
    pid_t pid = -1;
    for (long i = 0; i < count && pid <= 0; ++i)
        pid = XResGetClientPid(&ids[i]);
    XResClientIdsDestroy(count, ids);
    return pid > 0 ? pid : -1;
}

// _NET_WM_PID names a process on the window's own machine only.
bool clientOnThisMachine(Display* display, Window window) {
    Property machine;
    if (!readProperty(display, window, XA_WM_CLIENT_MACHINE, AnyPropertyType, 64, machine) ||
        machine.format != 8)
        return true;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        return true;
    return std::strlen(host) == machine.items &&
           std::memcmp(host, machine.data, machine.items) == 0;
}

pid_t pidFromProperty(Display* display, Window window) {
    Property pid;
    if (!readProperty(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 1, pid) ||
        pid.format != 32 || pid.items < 1)
        return -1;
    long value = reinterpret_cast<const long*>(pid.data)[0];
    if (value <= 0 || value > INT_MAX || !clientOnThisMachine(display, window))
        return -1;
    return static_cast<pid_t>(value);
}

std::string latin1ToUtf8(const unsigned char* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// WM_NAME in any of its encodings, as UTF-8.
std::string legacyTitle(Display* display, Window window, long maxItems) {
    Property name;
    if (!readProperty(display, window, XA_WM_NAME, AnyPropertyType, maxItems, name) ||
        name.format != 8)
        return std::string();
    if (name.type == XA_STRING)
        return latin1ToUtf8(name.data, name.items);
    if (name.type == atom(display, "UTF8_STRING"))
        return std::string(reinterpret_cast<const char*>(name.data), name.items);
    // Compound text needs Xlib's converters.
    XTextProperty property;
    property.value = name.data;
    property.encoding = name.type;
    property.format = name.format;
    property.nitems = name.items;
    char** list = nullptr;
    int count = 0;
    std::string title;
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success &&
        list != nullptr) {
        if (count > 0 && list[0] != nullptr)
            title = list[0];
        XFreeStringList(list);
    } else {
        title.assign(reinterpret_cast<const char*>(name.data), name.items);
    }
    return title;
}

// Cuts UTF-8 text after `maxUnits` UTF-16 code units, at a character
// boundary; a stray byte counts as one unit.
std::string cutToUtf16Units(const std::string& text, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::size_t needed = 1;
        if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            needed = 2;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        if (i + length > text.size())
            length = text.size() - i;
        if (units + needed > maxUnits)
            break;
        units += needed;
        i += length;
    }
    return text.substr(0, i);
}

} // namespace

XConnection::XConnection() {
    static std::once_flag threadsOnce;
    std::call_once(threadsOnce, [] { XInitThreads(); });

    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0')
        return;
    Display* display = XOpenDisplay(name);
    if (display == nullptr)
        return;
    XSetIOErrorExitHandler(display, onXIOErrorExit, nullptr);
    {
        std::lock_guard<std::mutex> guard(gConnectionsLock);
        if (gConnections.empty()) {
            gPreviousErrorHandler = XSetErrorHandler(onXError);
            gPreviousIOErrorHandler = XSetIOErrorHandler(onXIOError);
        }
        gConnections.push_back(Connection{display, false, false});
    }
    bool clientIds = serverHasClientIds(display);
    {
        std::lock_guard<std::mutex> guard(gConnectionsLock);
        if (Connection* connection = findConnectionLocked(display))
            connection->hasClientIds = clientIds;
    }
    display_ = display;
}

XConnection::~XConnection() {
    if (display_ == nullptr)
        return;
    // Still registered while closing: the errors it flushes are ours.
    XCloseDisplay(display_);
    std::lock_guard<std::mutex> guard(gConnectionsLock);
    for (auto it = gConnections.begin(); it != gConnections.end(); ++it) {
        if (it->display == display_) {
            gConnections.erase(it);
            break;
        }
    }
    if (gConnections.empty()) {
        // Put back what was there before, unless someone replaced ours since.
        XErrorHandler current = XSetErrorHandler(gPreviousErrorHandler);
        if (current != onXError)
            XSetErrorHandler(current);
        XIOErrorHandler currentIO = XSetIOErrorHandler(gPreviousIOErrorHandler);
        if (currentIO != onXIOError)
            XSetIOErrorHandler(currentIO);
        gPreviousErrorHandler = nullptr;
        gPreviousIOErrorHandler = nullptr;
    }
}

bool XConnection::lost() const {
    if (display_ == nullptr)
        return true;
    std::lock_guard<std::mutex> guard(gConnectionsLock);
    const Connection* connection = findConnectionLocked(display_);
    return connection == nullptr || connection->lost;
}

std::vector<Window> listTopLevelWindows(Display* display) {
    Window root = DefaultRootWindow(display);
    Property clients;
    if (readProperty(display, root, atom(display, "_NET_CLIENT_LIST"), XA_WINDOW,
                     MAX_CLIENT_LIST_ITEMS, clients) &&
        clients.type == XA_WINDOW && clients.format == 32) {
        // Format-32 items come back as longs whatever the platform's width.
        const unsigned long* ids = reinterpret_cast<const unsigned long*>(clients.data);
        return std::vector<Window>(ids, ids + clients.items);
    }
    return windowsBelowRoot(display, root);
}

pid_t windowProcess(Display* display, Window window) {
    if (hasClientIds(display)) {
        pid_t pid = pidFromClientIds(display, window);
        if (pid > 0)
            return pid;
    }
    return pidFromProperty(display, window);
}

std::string windowTitle(Display* display, Window window, std::size_t maxUtf16Units) {
    // A UTF-16 unit takes at most 3 bytes of UTF-8; properties count in
    // 32-bit units.
    long maxItems = static_cast<long>((maxUtf16Units * 3 + 3) / 4);
    Property name;
    std::string title;
    Atom utf8 = atom(display, "UTF8_STRING");
    if (readProperty(display, window, atom(display, "_NET_WM_NAME"), utf8, maxItems, name) &&
        name.type == utf8 && name.format == 8)
        title.assign(reinterpret_cast<const char*>(name.data), name.items);
    else
        title = legacyTitle(display, window, maxItems);
    return cutToUtf16Units(title, maxUtf16Units);
}

void watchDestruction(Display* display, Window window) {
    XSelectInput(display, window, StructureNotifyMask);
}

std::vector<Window> takeDestroyedWindows(Display* display) {
    std::vector<Window> destroyed;
    // Only queued events: their order against the replies already read is
    // what makes the answer exact.
    while (XEventsQueued(display, QueuedAlready) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == DestroyNotify)
            destroyed.push_back(event.xdestroywindow.window);
    }
    return destroyed;
}

void makeTopmost(Display* display, Window window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = NET_WM_STATE_ADD;
    event.xclient.data.l[1] = static_cast<long>(atom(display, "_NET_WM_STATE_ABOVE"));
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = SOURCE_APPLICATION;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Without a window manager nobody reads the message; a plain raise still
    // puts the window on top.
    XRaiseWindow(display, window);
    XFlush(display);
}

} // namespace qo::platform::desktop
