/*
 * Sets up what the window tests run against: a copy of the platform log kept in memory, child
 * processes started with chosen descriptors, a private Xvfb with openbox when asked, and helper
 * processes that open windows and report them over a pipe. XServer::start finds a display number,
 * waits for Xvfb's ready line on descriptor 3, points DISPLAY at the server and opens the probe
 * connection, then waits for openbox to publish its root properties. stop undoes these steps and
 * restores DISPLAY. TestWindows::open parses the helper's "pid", "window" and "ready" lines, and
 * close kills the helper. The property readers read the root's or a window's properties directly
 * through a connection the caller passes in.
 */
#include "desktop_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/log_sink.h"
#include "platform/unique_fd.h"

// posix_spawn is handed this environment, so every spawned program sees the DISPLAY that
// XServer::start set.
extern char** environ;

namespace desktop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- Logging ---------------------------------------------------------------

// The lines the platform layer hands to its sink, one "prefix text" line
// each, as the service's log would show them.
std::mutex gLogLock;
// Grows for the whole life of the test program and is never cleared; logText returns a copy of all
// of it.
std::string gLogText;

void captureLine(qo::platform::LogLevel, const char* prefix, const char* text) {
    std::lock_guard<std::mutex> guard(gLogLock);
    // Each call adds exactly one line, so countOf on a message's text counts how many times it was
    // logged.
    gLogText.append(prefix).append(text).push_back('\n');
}

// Initialising this constant installs the sink during static initialisation, before any test runs;
// the value itself is never read.
const bool kLogging = (qo::platform::setLogSink(captureLine), true);

// ---- Processes -------------------------------------------------------------

// Starts `argv` with standard input and error on /dev/null and standard
// output on `outputFd` (/dev/null when -1); `extraFd` becomes descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, int outputFd, int extraFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in order: descriptors 0, 1 and 2 are set first, and descriptor 3 is set
    // last.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // dup2 leaves the new descriptor without close-on-exec, so descriptor 3 stays open in the new
    // program; Xvfb's "-displayfd 3" writes there.
    if (extraFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a full path.
    int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A negative pid is what every caller takes to mean the program could not be started.
    return result == 0 ? pid : -1;
}

bool exited(pid_t pid) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and returns its pid once it has exited
    // and been reaped.
    return waitpid(pid, &status, WNOHANG) == pid;
}

void endChild(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // SIGTERM gets 3 s, polled every 20 ms; a child that exits in time has already been reaped by
    // exited.
    if (waitUntil([pid] { return exited(pid); }, 3000ms))
        return;
    kill(pid, SIGKILL);
    int status = 0;
    // A blocking wait after SIGKILL reaps the child, so no zombie is left.
    waitpid(pid, &status, 0);
}

// Reads lines from `fd` until one equals `last`, the writer closes it, or
// `limit` passes.
std::vector<std::string> readLinesUntil(int fd, const std::string& last,
                                        std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    std::string pending;
    // The deadline is fixed once, so `limit` bounds the whole read and not each poll.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return lines;
        pollfd entry{fd, POLLIN, 0};
        // The timeout is whatever remains; for example, 2.5 s into a 10 s limit, poll waits at
        // most 7500 ms.
        int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the timeout ran out; any other negative result is an error, and both end the
        // read.
        if (ready <= 0)
            return lines;
        char buffer[512];
        ssize_t length = read(fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is end of file. It comes only after every copy of the write end is
        // closed, which is why callers drop their own copy first.
        if (length <= 0)
            return lines;
        pending.append(buffer, static_cast<std::size_t>(length));
        std::size_t end;
        // Only complete lines are taken; a trailing piece with no newline stays in `pending` and
        // is never returned.
        while ((end = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            // When Xvfb writes "93\n", this returns {"93"} at once. Anything after the matching
            // line in the same buffer is dropped.
            if (lines.back() == last)
                return lines;
        }
    }
}

bool displayInUse(int number) {
    struct stat info;
    // A number counts as taken when either its lock file or its socket exists.
    return stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) == 0 ||
           stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) == 0;
}

bool hasRootProperty(Display* display, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status =
        XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False),
                           0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr)
        XFree(data);
    return status == Success && type != None;
}

bool goneOrZombie(pid_t pid) {
    // A process that is gone leaves no stat file, so getline fails and the result is true.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return true;
    // The command name in parentheses can itself hold ')' or spaces, so the state letter is looked
    // for after the last ')'. For example, "1234 (helper) Z 1 …" yields true.
    std::size_t nameEnd = text.rfind(')');
    return nameEnd == std::string::npos || text.compare(nameEnd, 3, ") Z") == 0;
}

// The probe connection must survive windows that vanish while it reads.
int ignoreXErrors(Display*, XErrorEvent*) {
    // Xlib ignores the return value. This handler replaces Xlib's default handler, which would end
    // the process.
    return 0;
}

} // namespace

std::string logText() {
    std::lock_guard<std::mutex> guard(gLogLock);
    return gLogText;
}

int countOf(const std::string& text, const std::string& needle) {
    int count = 0;
    // The search resumes after each match, so overlaps are not counted: countOf("aaa", "aa") is 1.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is checked again after the last sleep, so one that came true during it
        // still counts; with a limit of 0 it is checked once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// ---- XServer ---------------------------------------------------------------

std::string XServer::start(const Options& options) {
    const char* current = std::getenv("DISPLAY");
    // Kept apart from the saved value, so that stop can tell an unset DISPLAY from an empty one.
    hadDisplay_ = current != nullptr;
    previousDisplay_ = current != nullptr ? current : "";
    // Xlib's error handler is process-wide, so from here on it also covers the probe connection
    // and any other connection in the test program.
    XSetErrorHandler(ignoreXErrors);

    // The loop stops at the first number whose server came up (server_ set), or after trying 90 to
    // 189.
    for (int number = 90; number < 190 && server_ < 0; ++number) {
        // This check only skips numbers that are visibly in use; a server that takes a number
        // after the check is caught by the ready line below.
        if (displayInUse(number))
            continue;
        qo::platform::UniqueFd readyRead;
        qo::platform::UniqueFd readyWrite;
        if (!qo::platform::makePipe(readyRead, readyWrite))
            return "pipe failed";
        std::vector<std::string> argv = {"/usr/bin/Xvfb",
                                         ":" + std::to_string(number),
                                         "-nolisten",
                                         "tcp",
                                         "-noreset",
                                         "-screen",
                                         "0",
                                         "1024x768x24",
                                         "-displayfd",
                                         "3"};
        if (!options.resourceExtension) {
            argv.push_back("-extension");
            // Xvfb's "-extension" option turns an extension off, so windowProcess must fall back
            // to _NET_WM_PID.
            argv.push_back("X-Resource");
        }
        pid_t pid = spawn(argv, -1, readyWrite.get());
        // Dropping the parent's write end lets the read below end as soon as Xvfb exits, rather
        // than after the full 10 s.
        readyWrite.reset();
        if (pid < 0)
            return "cannot start /usr/bin/Xvfb (is the xvfb package installed?)";
        // Xvfb writes its display number once it accepts clients; it writes
        // nothing when another server took the number first.
        std::vector<std::string> lines =
            readLinesUntil(readyRead.get(), std::to_string(number), 10s);
        // A timeout, no output, or a line other than the number all mean failure; the child is
        // stopped and the next number is tried.
        if (lines.empty() || lines.back() != std::to_string(number)) {
            endChild(pid);
            continue;
        }
        server_ = pid;
        name_ = ":" + std::to_string(number);
    }
    if (server_ < 0)
        return "no free display number for Xvfb";
    // DISPLAY is set before anything connects, so openbox, the helpers and the code under test all
    // reach this server.
    setenv("DISPLAY", name_.c_str(), 1);
    probe_ = XOpenDisplay(name_.c_str());
    if (probe_ == nullptr)
        return "cannot connect to " + name_;

    if (options.windowManager) {
        manager_ = spawn({"/usr/bin/openbox", "--sm-disable"}, -1, -1);
        if (manager_ < 0)
            return "cannot start /usr/bin/openbox (is the openbox package installed?)";
        // Both properties must exist before the tests read the stacking order; until then openbox
        // is not yet managing windows.
        if (!waitUntil(
                [this] {
                    return hasRootProperty(probe_, "_NET_SUPPORTING_WM_CHECK") &&
                           hasRootProperty(probe_, "_NET_CLIENT_LIST_STACKING");
                },
                10s))
            return "openbox did not come up";
    }
    return std::string();
}

void XServer::stop() {
    // openbox and the probe are stopped before the server they are connected to.
    endChild(manager_);
    manager_ = -1;
    if (probe_ != nullptr)
        XCloseDisplay(probe_);
    probe_ = nullptr;
    endChild(server_);
    server_ = -1;
    // name_ is set only once a server came up, so DISPLAY is restored only after start changed it.
    // A second call, such as the destructor's after an explicit stop, changes nothing.
    if (!name_.empty()) {
        if (hadDisplay_)
            setenv("DISPLAY", previousDisplay_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    name_.clear();
}

// ---- TestWindows -----------------------------------------------------------

std::unique_ptr<TestWindows> TestWindows::open(const Options& options, std::string& error) {
    std::vector<std::string> argv = {KELVANE_TEST_WINDOW,
                                     "--title",
                                     options.title,
                                     "--count",
                                     std::to_string(options.count),
                                     "--color",
                                     options.color,
                                     "--at",
                                     std::to_string(options.x),
                                     std::to_string(options.y)};
    if (!options.setPid)
        argv.push_back("--no-pid");
    if (options.legacyTitleOnly)
        argv.push_back("--legacy-title");
    if (options.lower)
        argv.push_back("--lower");

    qo::platform::UniqueFd outputRead;
    qo::platform::UniqueFd outputWrite;
    if (!qo::platform::makePipe(outputRead, outputWrite)) {
        error = "pipe failed";
        return nullptr;
    }
    auto windows = std::unique_ptr<TestWindows>(new TestWindows());
    pid_t started = -1;
    // A direct child is reaped by endChild in close.
    if (!options.detached) {
        started = spawn(argv, outputWrite.get(), -1);
        windows->pid_ = started;
        windows->child_ = true;
    } else {
        // Everything the forked child needs is prepared before the fork: the
        // watcher thread may hold locks that a child must not wait for.
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // The first child calls setsid and forks again, then exits at once. The grandchild that
        // runs the helper is then not this process's child, and waitpid below reaps only the first
        // child.
        started = fork();
        if (started == 0) {
            setsid();
            if (fork() != 0)
                _exit(0);
            // Between fork and exec only open, dup2, execv and _exit are called; all of them are
            // async-signal-safe.
            int devnull = ::open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 2);
            dup2(outputWrite.get(), 1);
            execv(args[0], args.data());
            // 127 signals that exec failed; the parent sees this only as missing output.
            _exit(127);
        }
        if (started > 0) {
            int status = 0;
            waitpid(started, &status, 0);
        }
    }
    // Without this, readLinesUntil would wait out its 8 s even after the helper died.
    outputWrite.reset();
    if (started < 0) {
        error = "cannot start the test window helper";
        return nullptr;
    }
    // For a detached helper, the "pid" line is the only way to learn the grandchild's pid.
    std::vector<std::string> lines = readLinesUntil(outputRead.get(), "ready", 8s);
    for (const std::string& line : lines) {
        // rfind with position 0 tests whether the line starts with the prefix.
        if (line.rfind("pid ", 0) == 0)
            windows->pid_ = static_cast<pid_t>(std::stol(line.substr(4)));
        else if (line.rfind("window ", 0) == 0)
            windows->windows_.push_back(std::stoul(line.substr(7)));
    }
    if (lines.empty() || lines.back() != "ready" ||
        windows->windows_.size() != static_cast<std::size_t>(options.count)) {
        error = "the test window helper did not report its windows";
        // Dropping the unique_ptr runs ~TestWindows, which kills the helper if its pid was already
        // read.
        return nullptr;
    }
    return windows;
}

void TestWindows::close() {
    // pid_ is -1 after a close or when no pid was learned, so a repeated close does nothing.
    if (pid_ <= 0)
        return;
    if (child_) {
        endChild(pid_);
    } else {
        // Not ours to reap; once it is a zombie its connection is closed.
        kill(pid_, SIGKILL);
        // A detached helper is reaped by some other process, so the wait ends at the zombie state
        // instead.
        waitUntil([this] { return goneOrZombie(pid_); }, 3000ms);
    }
    pid_ = -1;
}

// ---- Properties ------------------------------------------------------------

std::vector<Window> rootWindowList(Display* display, const char* property) {
    std::vector<Window> windows;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so up to 65536 windows are read.
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, property, False), 0, 1L << 16, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && data != nullptr) {
        // Xlib returns format-32 data as an array of longs, so each id takes the width of unsigned
        // long and not 32 bits.
        const unsigned long* ids = reinterpret_cast<const unsigned long*>(data);
        windows.assign(ids, ids + items);
    }
    if (data != nullptr)
        XFree(data);
    return windows;
}

std::vector<Window> rootChildren(Display* display) {
    std::vector<Window> windows;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree returns nonzero on success and lists the children bottom to top.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        windows.assign(children, children + count);
        if (children != nullptr)
            XFree(children);
    }
    return windows;
}

int indexOf(const std::vector<Window>& order, Window window) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == window)
            return static_cast<int>(i);
    }
    return -1;
}

bool hasAboveState(Display* display, Window window) {
    Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    // Up to 64 state atoms are read; any beyond that are not looked at.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64,
                           False, XA_ATOM, &type, &format, &items, &after, &data) == Success &&
        type == XA_ATOM && format == 32 && data != nullptr) {
        const unsigned long* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < items; ++i)
            found = found || atoms[i] == above;
    }
    if (data != nullptr)
        XFree(data);
    return found;
}

void activate(Display* display, Window window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // a user's action, as a pager sends it
    event.xclient.data.l[1] = CurrentTime;
    // The message goes to the root window with these masks, the way client messages reach the
    // window manager.
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // A flush sends the request now; no reply is expected.
    XFlush(display);
}

} // namespace desktop_test
