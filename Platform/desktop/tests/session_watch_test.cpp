// The session watcher against a stand-in logind: a private system bus
// (dbus-daemon) with python3-dbusmock's logind template on it, which the
// tests drive over their own bus connection.
#include "platform/session_watch.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kelvane_test/isolated_environment.h"
#include "platform/log_sink.h"
#include "platform/unique_fd.h"

// posix_spawn passes the current environ to each child, so helpers started after
// PrivateSystemBus::start also see the DBUS_SYSTEM_BUS_ADDRESS it set.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using qo::platform::SessionEvent;
using qo::platform::SessionWatcher;
using qo::platform::UniqueFd;

// The logind bus name and object paths the watcher talks to, dbusmock's control interface, and the
// two tools, which are run by absolute path because spawn does no PATH search.
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";

// ---- Logging ---------------------------------------------------------------

std::mutex gLogLock;
// Every line given to the platform log sink is appended here. Tests search this text for the
// watcher's messages, so all access goes through gLogLock.
std::string gLogText;

// The level is dropped. Each line is stored as prefix, text and a newline, so a test can find a
// message anywhere in the accumulated text.
void captureLine(qo::platform::LogLevel, const char* prefix, const char* text) {
    std::lock_guard<std::mutex> guard(gLogLock);
    gLogText.append(prefix).append(text).push_back('\n');
}

// The comma expression installs the sink during static initialisation, before any test runs. The
// bool only gives that call a place to happen.
const bool kLogging = (qo::platform::setLogSink(captureLine), true);

// Returns a copy, so callers can search it after the lock is released while other threads keep
// appending.
std::string logText() {
    std::lock_guard<std::mutex> guard(gLogLock);
    return gLogText;
}

void clearLog() {
    std::lock_guard<std::mutex> guard(gLogLock);
    gLogText.clear();
}

// Checks the condition first and then every 20 ms. The condition is evaluated at least once even
// when the limit has already passed. Returns false only after the deadline.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Gives the names used in EventLog::text. "?" is returned only for a value outside the four
// enumerators.
const char* nameOf(SessionEvent event) {
    switch (event) {
    case SessionEvent::Lock:
        return "Lock";
    case SessionEvent::Unlock:
        return "Unlock";
    case SessionEvent::Active:
        return "Active";
    case SessionEvent::Inactive:
        return "Inactive";
    }
    return "?";
}

// What a watcher reported, in order, as "Lock Unlock ...".
class EventLog {
public:
    // The lambda captures this, so the EventLog must outlive every call the watcher makes through
    // it.
    SessionWatcher::Callback callback() {
        return [this](SessionEvent event) { add(event); };
    }
    // notify_all wakes any thread blocked in waitForCount so it can recheck the size.
    void add(SessionEvent event) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
        changed_.notify_all();
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_.size();
    }
    // Waits until at least `count` events are stored, not exactly that many, and returns false on
    // timeout. Extra events are caught by comparing text() afterwards.
    bool waitForCount(std::size_t count, std::chrono::milliseconds limit = 3s) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return events_.size() >= count; });
    }
    // Joins the names with single spaces. For example, Lock followed by Unlock gives "Lock
    // Unlock", and no events give "".
    std::string text() {
        std::lock_guard<std::mutex> guard(lock_);
        std::string joined;
        for (SessionEvent event : events_)
            joined.append(joined.empty() ? "" : " ").append(nameOf(event));
        return joined;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<SessionEvent> events_;
};

// ---- Processes -------------------------------------------------------------

// `argv` with standard input on /dev/null, standard output on `outputFd` and
// standard error on `errorPath` (/dev/null when empty).
pid_t spawn(const std::vector<std::string>& argv, int outputFd, const std::string& errorPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // When a pipe end is given, it becomes the child's standard output so the parent can read it.
    // Otherwise the output is discarded.
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The error file is created or truncated with mode 0600, so each spawn starts with an empty
    // log that the test can read back.
    posix_spawn_file_actions_addopen(&actions, 2,
                                     errorPath.empty() ? "/dev/null" : errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These pointers point into the strings of `argv`, which outlive the posix_spawn call. The
    // const_cast is needed only because posix_spawn takes char* const[].
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is used as the path itself, so callers pass absolute paths. Any spawn error is
    // collapsed to -1.
    int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// Non-blocking. This is true only on the call that reaps the child; after that, waitpid fails and
// every later call returns false.
bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM first, with 3 s to exit, then SIGKILL and a blocking wait. Setting pid to -1 makes
// repeat calls, such as stop after killDaemon, do nothing.
void endChild(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!waitUntil([pid] { return exited(pid); }, 3000ms)) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

// The first line the child writes, within `limit`.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    // Reads in chunks until a newline arrives. Returns "" on timeout, end of file or a read error.
    // Anything after the first newline is dropped.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        // The time left is recomputed on every round, so several partial reads together still wait
        // no longer than `limit`.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buffer[256];
        ssize_t length = read(fd, buffer, sizeof buffer);
        if (length <= 0)
            return {};
        line.append(buffer, static_cast<std::size_t>(length));
    }
    return line.substr(0, line.find('\n'));
}

// Empty when the stand-in logind can run here, else why not.
std::string missingTools() {
    // The function-local static runs the checks once per test program. Every later call, including
    // the skip in the no-logind test, returns the cached text.
    static const std::string missing = [] {
        if (access(kDbusDaemon, X_OK) != 0)
            return std::string("dbus-daemon is not installed");
        // A zero exit status from `python3 -c "import dbusmock"` shows that the module loads for
        // that interpreter.
        pid_t pid = spawn({kPython, "-c", "import dbusmock"}, -1, "");
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return std::string("python3-dbusmock is not installed for /usr/bin/python3");
        return std::string();
    }();
    return missing;
}

// ---- The private bus and the stand-in logind --------------------------------

struct BusUnref {
    // Pending outgoing messages are flushed before the connection is closed and released.
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

class PrivateSystemBus {
public:
    ~PrivateSystemBus() { stop(); }

    // Empty on success, else what went wrong. DBUS_SYSTEM_BUS_ADDRESS names
    // the bus from now until stop.
    std::string start() {
        // The configuration makes a system-type bus that listens on a socket inside the temporary
        // folder. Its policy lets any client own any name and send anywhere, so the mock can take
        // org.freedesktop.login1.
        folder_ = kelvane_test::makeTempFolder("system-bus");
        std::string config = folder_ + "/bus.conf";
        kelvane_test::writeFile(
            config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>unix:path=" +
                folder_ +
                "/system_bus_socket</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
        // With --print-address=1, dbus-daemon writes its address to fd 1, which spawn connects to
        // this pipe's write end.
        UniqueFd readEnd, writeEnd;
        if (!qo::platform::makePipe(readEnd, writeEnd))
            return "no pipe";
        daemon_ = spawn({kDbusDaemon, "--config-file=" + config, "--nofork", "--print-address=1"},
                        writeEnd.get(), "");
        // The parent closes its own copy of the write end. If the daemon dies, readLine then sees
        // end of file instead of waiting out the full 5 s.
        writeEnd.reset();
        if (daemon_ < 0)
            return "dbus-daemon did not start";
        address_ = readLine(readEnd.get(), 5s);
        if (address_.empty())
            return "dbus-daemon reported no address";
        // The variable must be set before sd_bus_open_system, which reads it to reach this private
        // bus. It stays set until stop resets environment_.
        environment_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
        sd_bus* opened = nullptr;
        int result = sd_bus_open_system(&opened);
        if (result < 0)
            return "cannot connect to the private bus: " + std::to_string(result);
        bus_.reset(opened);
        return {};
    }

    // Empty on success. The stand-in answers on the bus once this returns.
    std::string startLogind() {
        std::string errors = folder_ + "/dbusmock.log";
        // The mock's standard error goes to dbusmock.log, which is quoted in the failure message.
        mock_ = spawn({kPython, "-m", "dbusmock", "--template", "logind"}, -1, errors);
        if (mock_ < 0)
            return "dbusmock did not start";
        // Asks the bus daemon every 20 ms, for up to 8 s, whether the logind name has an owner. A
        // failed call leaves `has` at 0. The wait also ends early when the mock exits.
        bool owned = waitUntil(
            [this] {
                int has = 0;
                sd_bus_message* reply = nullptr;
                int result = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", nullptr, &reply, "s", kLogin);
                if (result >= 0)
                    sd_bus_message_read(reply, "b", &has);
                sd_bus_message_unref(reply);
                return has != 0 || exited(mock_);
            },
            8s);
        // Fails when the name never appeared, or when the mock is no longer running; kill with
        // signal 0 only checks that the process exists.
        if (!owned || mock_ < 0 || kill(mock_, 0) != 0)
            return "dbusmock's logind did not appear: " + kelvane_test::readFile(errors);
        return {};
    }

    // Ends the daemon while clients are connected, as a crash would.
    void killDaemon() { endChild(daemon_); }

    // The test's connection is closed first, then the mock, then the daemon. Only after that is
    // the bus address variable restored.
    void stop() {
        bus_.reset();
        endChild(mock_);
        endChild(daemon_);
        environment_.reset();
    }

    sd_bus* bus() const { return bus_.get(); }

    // A method call on the stand-in; fails the test when it fails.
    template <typename... Args>
    void call(const std::string& path, const char* interface, const char* member, const char* types,
              Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int result = sd_bus_call_method(bus_.get(), kLogin, path.c_str(), interface, member, &error,
                                        nullptr, types, args...);
        EXPECT_GE(result, 0) << member << " on " << path << ": "
                             << (error.message != nullptr ? error.message : "");
        sd_bus_error_free(&error);
    }

private:
    std::string folder_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
    // Held in an optional so the variable is set only once the address is known and can be undone
    // in stop.
    std::optional<kelvane_test::ScopedEnv> environment_;
    std::unique_ptr<sd_bus, BusUnref> bus_;
};

// Maps a dbusmock session id to its object path, e.g. "c1" to
// "/org/freedesktop/login1/session/c1".
std::string sessionPath(const std::string& id) {
    return "/org/freedesktop/login1/session/" + id;
}

// Each test gets its own bus and stand-in logind, without a session for this
// process until the test adds one.
class SessionWatchTest : public ::testing::Test {
protected:
    // Skips the test when a tool is missing. The log is cleared last, so messages from setup
    // cannot satisfy a test's later search.
    void SetUp() override {
        std::string missing = missingTools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        std::string failure = system_.start();
        ASSERT_EQ(failure, "");
        failure = system_.startLogind();
        ASSERT_EQ(failure, "");
        // Some versions of the template build the user's path by adding the
        // number to a text, which fails; logind answers with the path.
        system_.call(kManagerPath, kMockInterface, "AddMethod", "sssss",
                     "org.freedesktop.login1.Manager", "GetUser", "u", "o",
                     "ret = dbus.ObjectPath('/org/freedesktop/login1/user/%d' % args[0])");
        clearLog();
    }

    // The session belongs to this process's uid, which is the same user whose path
    // setDisplaySession writes to.
    void addSession(const std::string& id, bool active) {
        system_.call(kManagerPath, kMockInterface, "AddSession", "ssusb", id.c_str(), "seat0",
                     static_cast<std::uint32_t>(getuid()), "tester", active ? 1 : 0);
    }

    // logind's lookup by process: `id` for this process, else (and for every
    // other process) the error logind gives for a process outside sessions.
    void setSessionByPid(const std::optional<std::string>& id) {
        // Builds the Python body of GetSessionByPID. With pid 4242 and id "c1", it raises
        // NoSessionForPID unless args[0] is 4242, and otherwise returns .../session/c1. Without an
        // id, " or True" makes every pid raise.
        std::string code = "if args[0] != " + std::to_string(getpid()) + (id ? "" : " or True") +
                           ":\n"
                           "    raise dbus.exceptions.DBusException('no session', "
                           "name='org.freedesktop.login1.NoSessionForPID')\n";
        if (id)
            code += "ret = dbus.ObjectPath('" + sessionPath(*id) + "')\n";
        system_.call(kManagerPath, kMockInterface, "AddMethod", "sssss",
                     "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o", code.c_str());
    }

    // Sets the user's Display property to the pair (id, path). An empty id stands for no display
    // session and is sent with the path "/".
    void setDisplaySession(const std::string& id) {
        std::string user = "/org/freedesktop/login1/user/" + std::to_string(getuid());
        std::string path = id.empty() ? "/" : sessionPath(id);
        system_.call(user, "org.freedesktop.DBus.Properties", "Set", "ssv",
                     "org.freedesktop.login1.User", "Display", "(so)", id.c_str(), path.c_str());
    }

    // The signal is sent by the mock, which owns the logind name, from the session's object path.
    // It carries no arguments.
    void emitFromLogind(const std::string& id, const char* signal) {
        system_.call(sessionPath(id), kMockInterface, "EmitSignal", "sssav", "", signal, "", 0);
    }

    // Changes the property and announces it with its value.
    void updateProperty(const std::string& id, const char* property, bool value) {
        // The 1 is the number of dictionary entries that follow, here one boolean. The mock stores
        // the value and sends it in PropertiesChanged.
        system_.call(sessionPath(id), kMockInterface, "UpdateProperties", "sa{sv}",
                     kSessionInterface, 1, property, "b", value ? 1 : 0);
    }

    // Changes the property and announces only that it changed.
    void invalidateProperty(const std::string& id, const char* property, bool value) {
        // SetQuietly writes the property straight into the mock's table without any signal. It is
        // added once per fixture, on the session object of the first call.
        if (!quietSetter_) {
            system_.call(sessionPath(id), kMockInterface, "AddMethod", "sssss", "test.Quiet",
                         "SetQuietly", "sb", "",
                         "self.props['org.freedesktop.login1.Session'][args[0]] = "
                         "dbus.Boolean(args[1])");
            quietSetter_ = true;
        }
        system_.call(sessionPath(id), "test.Quiet", "SetQuietly", "sb", property, value ? 1 : 0);
        // PropertiesChanged is then sent with an empty changed-values dictionary and the
        // property's name in the invalidated list. The watcher has to fetch the value itself. The
        // 3 counts the three body values.
        system_.call(sessionPath(id), kMockInterface, "EmitSignal", "sssav",
                     "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as", 3, "s",
                     kSessionInterface, "a{sv}", 0, "as", 1, property);
    }

    PrivateSystemBus system_;
    bool quietSetter_ = false;
};

// ---- Following one session ------------------------------------------------

TEST_F(SessionWatchTest, ReportsEachTransitionOnceInOrder) {
    // Both sessions are active, but the lookup by process names only c1, so events on c2 must be
    // ignored.
    addSession("c1", true);
    addSession("c2", true);
    setSessionByPid("c1");
    EventLog events;
    SessionWatcher watcher;
    ASSERT_TRUE(watcher.start(events.callback())) << logText();
    EXPECT_NE(logText().find("Following the desktop session: " + sessionPath("c1")),
              std::string::npos);

    // A screen locker first gets the lock request, then reports the locked
    // hint; the second of the pair repeats the first.
    struct Step {
        // Each step has a label, the action, and the event name that must appear next. nullptr
        // means the action must add no event.
        const char* what;
        std::function<void()> act;
        const char* reported; // nullptr: nothing new
    };
    const Step steps[] = {
        {"lock request", [&] { emitFromLogind("c1", "Lock"); }, "Lock"},
        {"locked hint set", [&] { updateProperty("c1", "LockedHint", true); }, nullptr},
        {"locked hint cleared", [&] { updateProperty("c1", "LockedHint", false); }, "Unlock"},
        {"unlock request", [&] { emitFromLogind("c1", "Unlock"); }, nullptr},
        {"locked hint alone", [&] { updateProperty("c1", "LockedHint", true); }, "Lock"},
        {"unlock request alone", [&] { emitFromLogind("c1", "Unlock"); }, "Unlock"},
        {"another session locked", [&] { emitFromLogind("c2", "Lock"); }, nullptr},
        {"forged lock from another client",
         [&] {
             // The test's own connection sends a Lock with c1's path and interface. Only the
             // sender differs from a real one, so the watcher must check who sent it.
             sd_bus_emit_signal(system_.bus(), sessionPath("c1").c_str(), kSessionInterface, "Lock",
                                nullptr);
             sd_bus_flush(system_.bus());
         },
         nullptr},
        {"switched away", [&] { updateProperty("c1", "Active", false); }, "Inactive"},
        {"still away", [&] { updateProperty("c1", "Active", false); }, nullptr},
        {"switched back", [&] { updateProperty("c1", "Active", true); }, "Active"},
        {"locked hint without value", [&] { invalidateProperty("c1", "LockedHint", true); },
         "Lock"},
        {"unlocked without value", [&] { invalidateProperty("c1", "LockedHint", false); },
         "Unlock"},
        {"lock request again", [&] { emitFromLogind("c1", "Lock"); }, "Lock"},
    };
    std::string expected;
    std::size_t reported = 0;
    // Steps with no expected event are not waited on. An event they wrongly cause shows up at the
    // next expected step. For example, a Lock from "locked hint set" would turn the expected "Lock
    // Unlock" into "Lock Lock Unlock".
    for (const Step& step : steps) {
        step.act();
        if (step.reported == nullptr)
            continue;
        expected.append(expected.empty() ? "" : " ").append(step.reported);
        // Signals from one sender arrive in order, so a repeat or a stray
        // event from an earlier step would show up before this one.
        ASSERT_TRUE(events.waitForCount(++reported)) << step.what << ": " << events.text();
        ASSERT_EQ(events.text(), expected) << step.what;
    }
    // After stop, running() must already be false when stop returns.
    watcher.stop();
    EXPECT_FALSE(watcher.running());
}

// ---- Finding the session --------------------------------------------------

TEST_F(SessionWatchTest, FindsTheSessionOfAProcessOutsideSessions) {
    // As a program started by the user's service manager: logind places the
    // process in no session.
    setSessionByPid(std::nullopt);
    // With the lookup by process always failing, the watcher has to find its session through
    // XDG_SESSION_ID or the user's display session.
    addSession("c7", true);
    addSession("c8", true);
    // name labels the trace, sessionId is the environment value, display is the display session
    // id, and followed is the session expected to be followed.
    struct Case {
        const char* name;
        const char* sessionId; // XDG_SESSION_ID, nullptr: unset
        const char* display;   // the user's display session, "": none
        const char* followed;  // nullptr: start fails
    };
    // The environment's session wins over the display session. An id that logind does not know
    // falls back to the display session. With neither available, start fails.
    const Case cases[] = {
        {"login environment first", "c7", "c8", "c7"},
        {"display session without login environment", nullptr, "c8", "c8"},
        {"unknown session id", "gone", "c8", "c8"},
        {"neither", nullptr, "", nullptr},
        {"unknown session id and no display session", "gone", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set (or unset, for nullptr) only for this iteration and restored when
        // the case ends.
        kelvane_test::ScopedEnv sessionId("XDG_SESSION_ID", c.sessionId);
        setDisplaySession(c.display);
        clearLog();
        EventLog events;
        SessionWatcher watcher;
        bool started = watcher.start(events.callback());
        ASSERT_EQ(started, c.followed != nullptr) << logText();
        if (!started) {
            EXPECT_NE(logText().find("cannot follow the desktop session: no login session ("),
                      std::string::npos)
                << logText();
            continue;
        }
        EXPECT_NE(logText().find("Following the desktop session: " + sessionPath(c.followed)),
                  std::string::npos)
            << logText();
        // Only the followed session's lock counts.
        for (const char* id : {"c7", "c8"}) {
            if (std::string(id) != c.followed)
                emitFromLogind(id, "Lock");
        }
        emitFromLogind(c.followed, "Lock");
        ASSERT_TRUE(events.waitForCount(1));
        emitFromLogind(c.followed, "Unlock");
        ASSERT_TRUE(events.waitForCount(2));
        EXPECT_EQ(events.text(), "Lock Unlock");
    }
}

// A bus without logind, and no bus at all (a stale address): the program
// learns at once that it runs without session events.
TEST(SessionWatchWithoutLogind, StartFailsPromptlyAndSaysWhy) {
    // The address names a socket in a fresh folder that nothing listens on.
    std::string folder = kelvane_test::makeTempFolder("no-bus");
    std::string missingSocket = "unix:path=" + folder + "/system_bus_socket";
    {
        kelvane_test::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", missingSocket.c_str());
        clearLog();
        SessionWatcher watcher;
        auto begun = std::chrono::steady_clock::now();
        EXPECT_FALSE(watcher.start([](SessionEvent) {}));
        // The failure must come within 2 s rather than after a connection or call timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
        EXPECT_NE(logText().find("cannot follow the desktop session: no system bus ("),
                  std::string::npos)
            << logText();
        EXPECT_FALSE(watcher.running());
    }

    // The second half needs a real bus. It is started without startLogind, so the logind name has
    // no owner and the process lookup gets ServiceUnknown.
    if (!missingTools().empty())
        GTEST_SKIP() << missingTools();
    PrivateSystemBus system;
    ASSERT_EQ(system.start(), "");
    clearLog();
    SessionWatcher watcher;
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(watcher.start([](SessionEvent) {}));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    std::string log = logText();
    EXPECT_NE(log.find("cannot follow the desktop session: no login session (by process: "
                       "org.freedesktop.DBus.Error.ServiceUnknown"),
              std::string::npos)
        << log;
}

// ---- Ending ----------------------------------------------------------------

TEST_F(SessionWatchTest, StopFromTheCallbackEndsTheWatchAndAllowsAnother) {
    addSession("c1", true);
    setSessionByPid("c1");
    EventLog first;
    SessionWatcher watcher;
    // The callback stops the watcher from inside the watcher's own callback. The Unlock sent right
    // after the Lock must therefore never reach `first`.
    ASSERT_TRUE(watcher.start([&](SessionEvent event) {
        first.add(event);
        watcher.stop();
    }));
    emitFromLogind("c1", "Lock");
    emitFromLogind("c1", "Unlock");
    ASSERT_TRUE(first.waitForCount(1));
    // running() is polled because the watch ends after the callback returns, not at once.
    EXPECT_TRUE(waitUntil([&] { return !watcher.running(); }, 1s));

    EventLog second;
    // The same object must start again after a stop made from inside its callback.
    ASSERT_TRUE(watcher.start(second.callback())) << logText();
    updateProperty("c1", "Active", false);
    ASSERT_TRUE(second.waitForCount(1));
    EXPECT_EQ(second.text(), "Inactive");
    EXPECT_EQ(first.text(), "Lock");

    // Stop does not wait for the bus: it returns while nothing happens there.
    auto begun = std::chrono::steady_clock::now();
    // Stop is timed while the bus is quiet. It must return within 1 s rather than wait for bus
    // activity.
    watcher.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    // A change made after stop is given 100 ms to arrive wrongly. `second` must still hold only
    // its one event.
    updateProperty("c1", "Active", true);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(second.text(), "Inactive");

    // A handler that ends the program destroys the watcher on its thread.
    EventLog third;
    std::atomic<bool> destroyed{false};
    // The callback destroys the watcher through `owned`. The raw pointer is used only to call
    // start before that.
    auto owned = std::make_unique<SessionWatcher>();
    SessionWatcher* watching = owned.get();
    ASSERT_TRUE(watching->start([&](SessionEvent event) {
        third.add(event);
        owned.reset();
        destroyed.store(true);
    }));
    emitFromLogind("c1", "Lock");
    emitFromLogind("c1", "Unlock");
    ASSERT_TRUE(waitUntil([&] { return destroyed.load(); }, 3s));
    // The extra 100 ms gives a late Unlock time to show up if the destroyed watcher still
    // delivered it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(third.text(), "Lock");
}

// The daemon is killed while the watcher is connected. The watch must end by itself and log why,
// and the dropped connection must not turn into a session event.
TEST_F(SessionWatchTest, EndsWhenTheBusGoesAway) {
    addSession("c1", true);
    setSessionByPid("c1");
    EventLog events;
    SessionWatcher watcher;
    ASSERT_TRUE(watcher.start(events.callback()));
    ASSERT_TRUE(watcher.running());
    system_.killDaemon();
    EXPECT_TRUE(waitUntil([&] { return !watcher.running(); }, 3s));
    EXPECT_NE(logText().find("Desktop session watch ended: the system bus closed the connection"),
              std::string::npos)
        << logText();
    EXPECT_EQ(events.count(), 0u);
}

} // namespace
