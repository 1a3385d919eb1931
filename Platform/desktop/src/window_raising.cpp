#include "platform/window_raising.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log_sink.h"
#include "platform/no_destructor.h"
#include "process_tree.h"
#include "x11_windows.h"

namespace qo::platform {

namespace {

using desktop::XConnection;

enum : std::uint32_t { INITIAL_LIST_CAPACITY = 256 };
enum : int { PHASE_IDLE = 0, PHASE_SNAPSHOT = 1, PHASE_RAISING = 2 };
enum : std::size_t { MAX_TITLE_UTF16_UNITS = 512 };
constexpr std::chrono::milliseconds kWatchInterval{300};

// Input-method helper windows come and go with every text field; raising
// them would only cover the dialog they belong to.
const char* const kInputMethodTitles[] = {"MSCTFIME UI", "Default IME"};

// Process-wide: one forwarded call at a time uses it. The request thread
// owns it until the watcher starts and again after joining it; in between
// only the watcher touches it, except the stop request.
struct RaisingState {
    Window* list = nullptr;
    // Grows with the busiest desktop seen and is kept for later calls.
    std::uint32_t capacity = INITIAL_LIST_CAPACITY;
    std::uint32_t count = 0;
    pid_t targetProcess = 0;
    bool allProcesses = false;
    int phase = PHASE_IDLE;
    std::atomic<bool> stopRequest{false};
    std::thread watcher;
    // Lets the stop request end the watcher's wait at once instead of after
    // the rest of its 300 ms.
    std::mutex wakeLock;
    std::condition_variable wake;
};

// Never destroyed: a process that exits during a call must not end in a
// joinable thread's destructor.
qo::platform::NoDestructor<RaisingState> gRaisingStorage;
RaisingState& gRaising = *gRaisingStorage;

void logUnavailable() {
    platformLog(LogLevel::Warning, "Window raising: ", "X11 display not available");
}

bool isInputMethodTitle(const std::string& title) {
    for (const char* name : kInputMethodTitles) {
        if (title == name)
            return true;
    }
    return false;
}

bool isListed(Window window) {
    for (std::uint32_t i = 0; i < gRaising.count; ++i) {
        if (gRaising.list[i] == window)
            return true;
    }
    return false;
}

bool growList() {
    if (gRaising.capacity > UINT32_MAX / 2)
        return false;
    std::uint32_t grown = gRaising.capacity * 2;
    void* larger = std::realloc(gRaising.list, static_cast<std::size_t>(grown) * sizeof(Window));
    if (larger == nullptr)
        return false;
    gRaising.list = static_cast<Window*>(larger);
    std::memset(gRaising.list + gRaising.capacity, 0,
                static_cast<std::size_t>(grown - gRaising.capacity) * sizeof(Window));
    gRaising.capacity = grown;
    return true;
}

// The handle of a destroyed window may come back for a window of the next
// program (the next dialog); its entry is blanked so that it counts as new.
void forgetWindow(Window window) {
    for (std::uint32_t i = 0; i < gRaising.count; ++i) {
        if (gRaising.list[i] == window)
            gRaising.list[i] = None;
    }
}

void enumerateWindows(Display* display) {
    std::vector<Window> windows = desktop::listTopLevelWindows(display);
    // After the list's reply, before its windows are looked at: a handle in
    // the list that was destroyed before is known as destroyed by now.
    for (Window destroyed : desktop::takeDestroyedWindows(display))
        forgetWindow(destroyed);
    for (Window window : windows) {
        if (!raiseNewWindow(display, window))
            break;
    }
}

// The connection of the snapshot comes along, so that no window destroyed
// in between goes unnoticed; from now on only this thread uses it.
void watchForNewWindows(std::unique_ptr<XConnection> connection) {
    gRaising.phase = PHASE_RAISING;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(gRaising.wakeLock);
            gRaising.wake.wait_for(lock, kWatchInterval,
                                   [] { return gRaising.stopRequest.load(); });
        }
        if (gRaising.stopRequest.load())
            break;
        if (connection->lost()) {
            platformLog(LogLevel::Warning, "Window raising: ", "X11 display connection lost");
            break;
        }
        enumerateWindows(connection->display());
    }
}

} // namespace

void startWindowRaising(pid_t targetProcess, bool allProcesses) {
    // A raising left running by a caller that missed its stop ends first.
    if (gRaising.watcher.joinable() || gRaising.list != nullptr)
        stopWindowRaising();

    auto connection = std::make_unique<XConnection>();
    if (connection->display() == nullptr) {
        logUnavailable();
        return;
    }
    gRaising.targetProcess = targetProcess;
    gRaising.allProcesses = allProcesses;
    gRaising.list = static_cast<Window*>(std::calloc(gRaising.capacity, sizeof(Window)));
    if (gRaising.list == nullptr) {
        platformLog(LogLevel::Error, "Memory allocate fail at file: ", "window_raising.cpp");
        return;
    }
    gRaising.count = 0;
    gRaising.phase = PHASE_SNAPSHOT;
    enumerateWindows(connection->display());

    gRaising.stopRequest.exchange(false);
    try {
        gRaising.watcher = std::thread(watchForNewWindows, std::move(connection));
    } catch (const std::system_error& error) {
        platformLog(LogLevel::Error, "Window raising thread failed: ", error.what());
    }
}

void stopWindowRaising() {
    {
        std::lock_guard<std::mutex> guard(gRaising.wakeLock);
        gRaising.stopRequest.exchange(true);
    }
    gRaising.wake.notify_all();
    if (gRaising.watcher.joinable())
        gRaising.watcher.join();
    gRaising.allProcesses = false;
    std::free(gRaising.list);
    gRaising.list = nullptr;
    gRaising.count = 0;
    gRaising.phase = PHASE_IDLE;
}

bool raiseNewWindow(_XDisplay* display, unsigned long window) {
    if (display == nullptr || gRaising.list == nullptr)
        return false;

    if (!gRaising.allProcesses) {
        pid_t owner = desktop::windowProcess(display, window);
        if (!desktop::isSameOrDescendant(owner, gRaising.targetProcess))
            return true;
    }

    if (gRaising.count >= gRaising.capacity) {
        if (!growList()) {
            platformLog(LogLevel::Error, "Resizing WNDListSize failed", "");
            return false;
        }
        const std::string capacity = std::to_string(gRaising.capacity);
        platformLog(LogLevel::Normal, "Resize WNDListSize to ", capacity.c_str());
    }

    if (gRaising.phase == PHASE_RAISING) {
        if (isListed(window))
            return true;
        std::string title = desktop::windowTitle(display, window, MAX_TITLE_UTF16_UNITS);
        if (!isInputMethodTitle(title)) {
            platformLog(LogLevel::Normal, "Set UI top: ", title.c_str());
            desktop::makeTopmost(display, window);
            platformLog(LogLevel::Normal, "Set UI top: ", "Complete");
        }
    }

    desktop::watchDestruction(display, window);
    gRaising.list[gRaising.count++] = window;
    return true;
}

} // namespace qo::platform
