// The Print key through a passive grab on the root window: the server sends
// this client that one key and nothing else, whichever window has the focus.
#include "platform/screen_capture.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/unique_fd.h"
#include "x11_error_trap.h"

namespace qo::platform {

namespace {

// The modifier bit NumLock sets on this keyboard; 0 when none.
unsigned int numLockMask(Display* display) {
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = 0;
    if (map == nullptr || numLock == 0) {
        if (map != nullptr)
            XFreeModifiermap(map);
        return 0;
    }
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == numLock) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

} // namespace

struct PrintKeyWatcher::Worker {
    Display* display = nullptr;
    std::unique_ptr<desktop::XErrorTrap> trap;
    Window root = 0;
    KeyCode key = 0;
    unsigned int modifiers[4] = {};
    int grabs = 0;
    UniqueFd wake;
    std::function<void()> onPrint;
    std::thread thread;

    ~Worker() {
        if (display == nullptr)
            return;
        if (!trap->lost()) {
            for (int i = 0; i < grabs; ++i)
                XUngrabKey(display, key, modifiers[i], root);
            XSync(display, False);
        }
        trap.reset();
        XCloseDisplay(display);
    }

    bool grab() {
        key = XKeysymToKeycode(display, XK_Print);
        if (key == 0)
            return false;
        const unsigned int numLock = numLockMask(display);
        const unsigned int wanted[4] = {0, LockMask, numLock, numLock | LockMask};
        // Without a NumLock modifier the last two repeat the first two.
        const int count = numLock != 0 ? 4 : 2;
        trap->clear();
        for (int i = 0; i < count; ++i) {
            modifiers[i] = wanted[i];
            XGrabKey(display, key, modifiers[i], root, False, GrabModeAsync, GrabModeAsync);
        }
        grabs = count;
        XSync(display, False);
        // BadAccess: another client grabbed the key first.
        return trap->firstError() == 0 && !trap->lost();
    }

    void run() {
        // Without detectable auto-repeat a held key sends release and press
        // pairs with one time stamp; both ways are told apart below.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        bool down = false;
        Time lastRelease = CurrentTime;
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        while (!trap->lost()) {
            while (XPending(display) > 0 && !trap->lost()) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != KeyPress && event.type != KeyRelease)
                    continue;
                if (event.xkey.keycode != key)
                    continue;
                if (event.type == KeyRelease) {
                    down = false;
                    lastRelease = event.xkey.time;
                    continue;
                }
                const bool repeat =
                    down || (lastRelease != CurrentTime && event.xkey.time == lastRelease);
                down = true;
                if (!repeat && onPrint)
                    onPrint();
            }
            if (trap->lost())
                break;
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents != 0)
                break;
            if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                // Let Xlib find out, so the trap is marked lost.
                (void)XPending(display);
                break;
            }
        }
    }
};

PrintKeyWatcher::PrintKeyWatcher() = default;

PrintKeyWatcher::~PrintKeyWatcher() {
    stop();
}

bool PrintKeyWatcher::running() const {
    return worker_ != nullptr;
}

bool PrintKeyWatcher::start(std::function<void()> onPrint) {
    if (worker_ != nullptr)
        return false;
    auto worker = std::make_unique<Worker>();
    worker->display = XOpenDisplay(nullptr);
    if (worker->display == nullptr)
        return false;
    worker->trap = std::make_unique<desktop::XErrorTrap>(worker->display);
    worker->root = DefaultRootWindow(worker->display);
    worker->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!worker->wake || !worker->grab())
        return false;
    worker->onPrint = std::move(onPrint);
    Worker* raw = worker.get();
    worker->thread = std::thread([raw] { raw->run(); });
    worker_ = std::move(worker);
    return true;
}

void PrintKeyWatcher::stop() {
    if (worker_ == nullptr)
        return;
    const std::uint64_t one = 1;
    // The eventfd is never full with one write per stop.
    (void)!write(worker_->wake.get(), &one, sizeof one);
    if (worker_->thread.joinable())
        worker_->thread.join();
    worker_.reset();
}

} // namespace qo::platform
