#include "platform/session_watch.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "platform/log_sink.h"
#include "platform/unique_fd.h"

namespace qo::platform {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kUserInterface = "org.freedesktop.login1.User";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kLockedHint = "LockedHint";
constexpr const char* kActive = "Active";

// logind answers at once; a bus that hangs must not hold the program's start
// for the library's default of 25 s per call.
constexpr std::uint64_t kCallTimeoutUsec = 3'000'000;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

std::string errnoText(int negativeErrno) {
    return std::error_code(-negativeErrno, std::generic_category()).message();
}

class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &error_; }

    // The bus's error when the peer answered with one, else the errno text of
    // `result` (no bus, a timeout, a malformed answer).
    std::string describe(int result) const {
        if (!sd_bus_error_is_set(&error_))
            return errnoText(result);
        std::string text = error_.name;
        if (error_.message != nullptr && error_.message[0] != '\0')
            text.append(": ").append(error_.message);
        return text;
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

void logCannotFollow(const std::string& reason) {
    platformLog(LogLevel::Warning, "cannot follow the desktop session: ", reason.c_str());
}

bool isFollowed(const char* property) {
    return std::strcmp(property, kLockedHint) == 0 || std::strcmp(property, kActive) == 0;
}

// Reads a variant holding a boolean; anything else is left unread.
bool readBooleanVariant(sd_bus_message* message, bool& value) {
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "b") <= 0)
        return false;
    int flag = 0;
    bool read = sd_bus_message_read(message, "b", &flag) > 0;
    if (sd_bus_message_exit_container(message) < 0)
        return false;
    value = flag != 0;
    return read;
}

// The watch whose thread this is, so that stop and the destructor know when
// the callback calls them.
thread_local const SessionWatchState* tCurrentWatch = nullptr;

std::uint64_t monotonicUsec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000u;
}

} // namespace

// Shared by the watcher and its thread, so that a watcher stopped (or
// destroyed) from its own callback leaves the thread something to finish on.
struct SessionWatchState {
    explicit SessionWatchState(SessionWatcher::Callback handler) : callback(std::move(handler)) {}

    const SessionWatcher::Callback callback;
    UniqueFd stopFd; // an eventfd: wakes the thread's poll when stop is asked
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> ended{false};

    // Used by the thread only (and read by start once the thread reported).
    BusPtr bus;
    std::string sessionPath;
    bool locked = false;
    bool active = false;

    void requestStop() {
        stopRequested.store(true);
        std::uint64_t one = 1;
        // A full counter already wakes the thread; nothing to do on failure.
        [[maybe_unused]] ssize_t written = ::write(stopFd.get(), &one, sizeof one);
    }

    // Nothing may escape the thread: an exception there ends the program.
    void run(std::promise<std::string>& ready) {
        tCurrentWatch = this;
        std::string failure;
        try {
            failure = connect();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) {
            bus.reset();
            ended.store(true);
            ready.set_value(std::move(failure));
            return;
        }
        ready.set_value({});
        try {
            follow();
        } catch (const std::exception& error) {
            platformLog(LogLevel::Warning, "Desktop session watch ended: ", error.what());
        }
        bus.reset();
        ended.store(true);
    }

    void setLocked(bool value) {
        if (value == locked)
            return;
        locked = value;
        report(value ? SessionEvent::Lock : SessionEvent::Unlock);
    }

    void setActive(bool value) {
        if (value == active)
            return;
        active = value;
        report(value ? SessionEvent::Active : SessionEvent::Inactive);
    }

    void setProperty(const char* property, bool value) {
        if (std::strcmp(property, kLockedHint) == 0)
            setLocked(value);
        else if (std::strcmp(property, kActive) == 0)
            setActive(value);
    }

    // For a property that changed without its new value: asks for it without
    // blocking the thread, so that stop stays prompt.
    void fetchProperty(const char* property);

private:
    std::string connect();
    bool findSession(std::string& reason);
    bool trySession(const std::string& path, std::string& failure);
    bool readState(const std::string& path, bool& isLocked, bool& isActive, std::string& failure);
    std::string subscribe();
    void follow();
    bool waitForBus();
    void logEnd(int result);

    void report(SessionEvent event) {
        if (stopRequested.load())
            return;
        try {
            callback(event);
        } catch (const std::exception& error) {
            platformLog(LogLevel::Error, "Desktop session event handler failed: ", error.what());
        } catch (...) {
            platformLog(LogLevel::Error, "Desktop session event handler failed: ", "unknown error");
        }
    }
};

namespace {

SessionWatchState& stateOf(void* userdata) {
    return *static_cast<SessionWatchState*>(userdata);
}

int onLockSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
    stateOf(userdata).setLocked(true);
    return 0;
}

int onUnlockSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
    stateOf(userdata).setLocked(false);
    return 0;
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated). A malformed
// signal is dropped where it goes wrong; what was read before it counts.
int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    SessionWatchState& state = stateOf(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) <= 0 ||
        std::strcmp(interface, kSessionInterface) != 0)
        return 0;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0)
        return 0;
    while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* property = nullptr;
        if (sd_bus_message_read(message, "s", &property) <= 0)
            return 0;
        bool value = false;
        if (isFollowed(property) && readBooleanVariant(message, value))
            state.setProperty(property, value);
        else if (sd_bus_message_skip(message, "v") < 0)
            return 0;
        if (sd_bus_message_exit_container(message) < 0)
            return 0;
    }
    if (sd_bus_message_exit_container(message) < 0)
        return 0;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "s") <= 0)
        return 0;
    const char* property = nullptr;
    while (sd_bus_message_read(message, "s", &property) > 0) {
        if (isFollowed(property))
            state.fetchProperty(property);
    }
    return 0;
}

// The answer to a fetch of one property; an error answer changes nothing.
int onPropertyReply(sd_bus_message* reply, void* userdata, const char* property) {
    bool value = false;
    if (!sd_bus_message_is_method_error(reply, nullptr) && readBooleanVariant(reply, value))
        stateOf(userdata).setProperty(property, value);
    return 0;
}

int onLockedHintReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return onPropertyReply(reply, userdata, kLockedHint);
}

int onActiveReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return onPropertyReply(reply, userdata, kActive);
}

} // namespace

void SessionWatchState::fetchProperty(const char* property) {
    sd_bus_message_handler_t handler =
        std::strcmp(property, kLockedHint) == 0 ? onLockedHintReply : onActiveReply;
    // A floating call: the bus owns it and drops it when it closes.
    sd_bus_call_method_async(bus.get(), nullptr, kLogin, sessionPath.c_str(), kPropertiesInterface,
                             "Get", handler, this, "ss", kSessionInterface, property);
}

std::string SessionWatchState::connect() {
    sd_bus* opened = nullptr;
    int result = sd_bus_open_system(&opened);
    if (result < 0)
        return "no system bus (" + errnoText(result) + ")";
    bus.reset(opened);
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);

    std::string reason;
    if (!findSession(reason))
        return reason;
    reason = subscribe();
    if (!reason.empty())
        return reason;
    // Read again now that changes are seen, so that one made between the
    // first read and the subscription is not lost; one already in the queue
    // then repeats a known state and is not reported.
    std::string failure;
    if (!readState(sessionPath, locked, active, failure))
        return "the session " + sessionPath + " went away (" + failure + ")";
    return {};
}

// The object path a logind call answered with; false with `failure` saying
// why there is none.
bool answeredPath(int result, BusError& error, sd_bus_message* answer, const char*& path,
                  std::string& failure) {
    if (result < 0) {
        failure = error.describe(result);
        return false;
    }
    if (sd_bus_message_read(answer, "o", &path) <= 0) {
        failure = "malformed answer";
        return false;
    }
    return true;
}

// logind places a process in the session of the login it descends from; a
// program started by the user's service manager belongs to none, so the
// session named by the login environment, then the user's display session
// (the graphical one logind picks for the user) are tried in turn.
bool SessionWatchState::findSession(std::string& reason) {
    std::string notes;
    auto note = [&notes](const char* how, const std::string& failure) {
        if (!notes.empty())
            notes.append("; ");
        notes.append(how).append(": ").append(failure);
    };

    {
        BusError error;
        sd_bus_message* answer = nullptr;
        int result = sd_bus_call_method(bus.get(), kLogin, kManagerPath, kManagerInterface,
                                        "GetSessionByPID", error.get(), &answer, "u",
                                        static_cast<std::uint32_t>(getpid()));
        MessagePtr reply(answer);
        const char* path = nullptr;
        std::string failure;
        if (answeredPath(result, error, answer, path, failure) && trySession(path, failure))
            return true;
        note("by process", failure);
    }

    const char* sessionId = std::getenv("XDG_SESSION_ID");
    if (sessionId == nullptr || sessionId[0] == '\0') {
        note("by XDG_SESSION_ID", "not set");
    } else {
        BusError error;
        sd_bus_message* answer = nullptr;
        int result = sd_bus_call_method(bus.get(), kLogin, kManagerPath, kManagerInterface,
                                        "GetSession", error.get(), &answer, "s", sessionId);
        MessagePtr reply(answer);
        const char* path = nullptr;
        std::string failure;
        if (answeredPath(result, error, answer, path, failure) && trySession(path, failure))
            return true;
        note("by XDG_SESSION_ID", failure);
    }

    {
        BusError error;
        sd_bus_message* answer = nullptr;
        int result =
            sd_bus_call_method(bus.get(), kLogin, kManagerPath, kManagerInterface, "GetUser",
                               error.get(), &answer, "u", static_cast<std::uint32_t>(getuid()));
        MessagePtr reply(answer);
        const char* userPath = nullptr;
        std::string failure;
        if (answeredPath(result, error, answer, userPath, failure)) {
            BusError propertyError;
            sd_bus_message* value = nullptr;
            result = sd_bus_get_property(bus.get(), kLogin, userPath, kUserInterface, "Display",
                                         propertyError.get(), &value, "(so)");
            MessagePtr display(value);
            const char* id = nullptr;
            const char* path = nullptr;
            if (result < 0)
                failure = propertyError.describe(result);
            else if (sd_bus_message_read(value, "(so)", &id, &path) <= 0)
                failure = "malformed answer";
            // logind names no display session with an empty id and "/".
            else if (id[0] == '\0' || std::strcmp(path, "/") == 0)
                failure = "none";
            if (failure.empty() && trySession(path, failure))
                return true;
        }
        note("by the user's display session", failure);
    }

    reason = "no login session (" + notes + ")";
    return false;
}

// A session counts once its state can be read: logind hands out paths for
// ids it does not know.
bool SessionWatchState::trySession(const std::string& path, std::string& failure) {
    if (!readState(path, locked, active, failure))
        return false;
    sessionPath = path;
    return true;
}

bool SessionWatchState::readState(const std::string& path, bool& isLocked, bool& isActive,
                                  std::string& failure) {
    int lockedFlag = 0;
    int activeFlag = 0;
    BusError error;
    int result = sd_bus_get_property_trivial(bus.get(), kLogin, path.c_str(), kSessionInterface,
                                             kLockedHint, error.get(), 'b', &lockedFlag);
    if (result >= 0)
        result = sd_bus_get_property_trivial(bus.get(), kLogin, path.c_str(), kSessionInterface,
                                             kActive, error.get(), 'b', &activeFlag);
    if (result < 0) {
        failure = path + ": " + error.describe(result);
        return false;
    }
    isLocked = lockedFlag != 0;
    isActive = activeFlag != 0;
    return true;
}

// Only logind's own signals count: on the system bus any client may send a
// signal for any path, and a forged lock would end the service.
std::string SessionWatchState::subscribe() {
    const char* path = sessionPath.c_str();
    int result = sd_bus_match_signal(bus.get(), nullptr, kLogin, path, kSessionInterface, "Lock",
                                     onLockSignal, this);
    if (result >= 0)
        result = sd_bus_match_signal(bus.get(), nullptr, kLogin, path, kSessionInterface, "Unlock",
                                     onUnlockSignal, this);
    if (result >= 0)
        result = sd_bus_match_signal(bus.get(), nullptr, kLogin, path, kPropertiesInterface,
                                     "PropertiesChanged", onPropertiesChanged, this);
    if (result < 0)
        return "cannot subscribe to the session's signals (" + errnoText(result) + ")";
    return {};
}

void SessionWatchState::follow() {
    while (!stopRequested.load()) {
        int result = sd_bus_process(bus.get(), nullptr);
        if (result < 0) {
            logEnd(result);
            return;
        }
        if (result > 0)
            continue;
        if (!waitForBus())
            return;
    }
}

bool SessionWatchState::waitForBus() {
    int events = sd_bus_get_events(bus.get());
    if (events < 0) {
        logEnd(events);
        return false;
    }
    // The library's own deadlines (pending calls) end the wait too.
    int timeoutMs = -1;
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus.get(), &deadline) > 0 && deadline != UINT64_MAX) {
        std::uint64_t now = monotonicUsec();
        std::uint64_t left = deadline > now ? (deadline - now + 999) / 1000 : 0;
        timeoutMs = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd watched[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(events), 0},
                         {stopFd.get(), POLLIN, 0}};
    if (poll(watched, 2, timeoutMs) < 0 && errno != EINTR) {
        logEnd(-errno);
        return false;
    }
    return true;
}

void SessionWatchState::logEnd(int result) {
    std::string reason = result == -ENOTCONN || result == -ECONNRESET
                             ? std::string("the system bus closed the connection")
                             : errnoText(result);
    platformLog(LogLevel::Warning, "Desktop session watch ended: ", reason.c_str());
}

SessionWatcher::~SessionWatcher() {
    // Destroyed by its own callback (or by exit() called there): the thread
    // finishes on the state it shares.
    if (onWatchThread()) {
        watch_->requestStop();
        thread_.detach();
        return;
    }
    stop();
}

bool SessionWatcher::onWatchThread() const {
    return watch_ != nullptr && tCurrentWatch == watch_.get();
}

bool SessionWatcher::start(Callback callback) {
    if (onWatchThread()) {
        logCannotFollow("start called from the event handler");
        return false;
    }
    stop();
    if (!callback) {
        logCannotFollow("no event handler");
        return false;
    }
    try {
        auto watch = std::make_shared<SessionWatchState>(std::move(callback));
        watch->stopFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!watch->stopFd) {
            logCannotFollow("no event descriptor (" + errnoText(-errno) + ")");
            return false;
        }
        // The thread owns the promise, so that its shared state outlives the
        // report even once start has returned.
        std::promise<std::string> ready;
        std::future<std::string> connected = ready.get_future();
        // Set before the thread exists: its callback may call stop, which
        // reads them.
        watch_ = watch;
        thread_ = std::thread([watch, ready = std::move(ready)]() mutable { watch->run(ready); });
        std::string failure = connected.get();
        if (!failure.empty()) {
            thread_.join();
            watch_.reset();
            logCannotFollow(failure);
            return false;
        }
        platformLog(LogLevel::Normal,
                    "Following the desktop session: ", watch->sessionPath.c_str());
        return true;
    } catch (const std::exception& error) {
        watch_.reset();
        logCannotFollow(error.what());
        return false;
    }
}

void SessionWatcher::stop() {
    if (watch_ == nullptr)
        return;
    watch_->requestStop();
    // From the callback: only ask; the owner's next start or stop, or the
    // destructor, waits for the thread.
    if (onWatchThread())
        return;
    if (thread_.joinable())
        thread_.join();
    watch_.reset();
}

bool SessionWatcher::running() const {
    return watch_ != nullptr && !watch_->stopRequested.load() && !watch_->ended.load();
}

} // namespace qo::platform
