#include "platform/message_channel.h"

#include "folders_internal.h"
#include "platform/folders.h"
#include "platform/log_sink.h"
#include "platform/named_mutex.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLogPrefix[] = "Message channel: ";

// How long a connected peer may take to deliver its message: a sender writes
// it at once, so only a stuck or hostile peer comes near this.
constexpr auto kMessageTimeLimit = std::chrono::seconds(2);

// Connections waiting while one is served; senders beyond it wait in connect.
constexpr int kBacklog = 16;

// Out of descriptors or memory, accept fails until some are freed; waiting
// a little keeps the loop from spinning meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void logLine(LogLevel level, const std::string& text) {
    platformLog(level, kLogPrefix, text.c_str());
}

std::string withError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

enum class Probe { Absent, Live, Stale, Failed };

// What answers at the socket path now. A listening socket accepts the
// connect even while its owner is busy, so only a socket without a listener
// refuses; a full backlog (EAGAIN) is a live and busy one.
Probe probe(const sockaddr_un& address, int& error) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = errno;
        return Probe::Failed;
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return Probe::Live;
    error = errno;
    switch (error) {
    case EAGAIN:
        return Probe::Live;
    case ECONNREFUSED:
        return Probe::Stale;
    case ENOENT:
        return Probe::Absent;
    default:
        return Probe::Failed;
    }
}

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until `deadline` (or without limit). True when
// they came.
bool waitFor(int fd, short events, bool limited, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int rc = poll(&entry, 1, limited ? remainingMs(deadline) : -1);
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

enum class Read { Message, Silent, Refused };

// Reads up to the first NUL within the size limit and the time limit; bytes
// after the NUL are ignored. A peer that connects and leaves without a byte
// is one that only looked for a receiver (a second receiver starting).
Read readMessage(int fd, std::string& text) {
    const auto deadline = Clock::now() + kMessageTimeLimit;
    text.resize(kMaxChannelMessage);
    std::size_t used = 0;
    while (used < kMaxChannelMessage) {
        if (!waitFor(fd, POLLIN, true, deadline)) {
            logLine(LogLevel::Warning, "no complete message within the time limit; closed");
            return Read::Refused;
        }
        ssize_t n = recv(fd, text.data() + used, kMaxChannelMessage - used, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            logLine(LogLevel::Warning, withError("reading a message failed", errno));
            return Read::Refused;
        }
        if (n == 0) {
            if (used == 0)
                return Read::Silent;
            logLine(LogLevel::Warning, "the sender left before the end of its message");
            return Read::Refused;
        }
        const char* start = text.data() + used;
        const void* nul = std::memchr(start, '\0', static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
        if (nul != nullptr) {
            text.resize(static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
            return Read::Message;
        }
    }
    logLine(LogLevel::Warning,
            "message longer than " + std::to_string(kMaxChannelMessage) + " bytes refused");
    return Read::Refused;
}

void serve(int fd, const MessageChannelReceiver::Handler& handler) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        logLine(LogLevel::Warning, withError("peer credentials unknown; closed", errno));
        return;
    }
    if (peer.uid != getuid()) {
        logLine(LogLevel::Warning, "refused a sender of user " + std::to_string(peer.uid) +
                                       " (process " + std::to_string(peer.pid) + ")");
        return;
    }
    std::string text;
    if (readMessage(fd, text) != Read::Message)
        return;
    try {
        handler(text);
    } catch (const std::exception& error) {
        // The sender learns it from the missing answer.
        logLine(LogLevel::Error, std::string("message handler failed: ") + error.what());
        return;
    } catch (...) {
        logLine(LogLevel::Error, "message handler failed");
        return;
    }
    // The answer only releases the sender; a sender that gave up is no error.
    const char answer = 1;
    (void)send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

std::string messageChannelPath(const std::string& channel) {
    std::string folder = runtimeFolder();
    if (folder.empty())
        return std::string();
    return folder + "/" + detail::fileNameFor(channel) + ".sock";
}

MessageChannelReceiver::MessageChannelReceiver() = default;

MessageChannelReceiver::~MessageChannelReceiver() {
    if (!listener_)
        return;
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        unlink(path_.c_str());
}

bool MessageChannelReceiver::open(const std::string& channel) {
    if (listener_) {
        logLine(LogLevel::Error, "receiver of " + path_ + " is already open");
        return false;
    }
    std::string path = messageChannelPath(channel);
    if (path.empty()) {
        logLine(LogLevel::Error, "no private runtime folder for channel " + channel);
        return false;
    }
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        logLine(LogLevel::Error, "socket path too long: " + path);
        return false;
    }
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        logLine(LogLevel::Error, withError("eventfd", errno));
        return false;
    }

    // Two receivers starting together would each take the other's socket,
    // bound but not yet listening, for a stale one: the check and the bind
    // happen under one lock.
    NamedMutex guard(channel + ".sock");
    NamedMutexLock held(guard, 5000);
    if (!held.owns()) {
        logLine(LogLevel::Error, withError("cannot lock channel " + channel, errno));
        return false;
    }
    int error = 0;
    switch (probe(address, error)) {
    case Probe::Live:
        logLine(LogLevel::Warning, "a receiver already answers on " + path);
        return false;
    case Probe::Failed:
        logLine(LogLevel::Error, withError("cannot probe " + path, error));
        return false;
    case Probe::Stale: {
        // Only a socket is ours to replace; anything else at that name in the
        // private folder is left for a person to look at.
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            logLine(LogLevel::Error, "not a socket, left in place: " + path);
            return false;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            logLine(LogLevel::Error, withError("cannot remove stale socket " + path, errno));
            return false;
        }
        logLine(LogLevel::Normal, "replaced the stale socket " + path);
        break;
    }
    case Probe::Absent:
        break;
    }

    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        logLine(LogLevel::Error, withError("socket", errno));
        return false;
    }
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        logLine(LogLevel::Error, withError("cannot bind " + path, errno));
        return false;
    }
    // The folder is private already, so the moment before chmod exposes nothing.
    struct stat st {};
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 ||
        listen(listener.get(), kBacklog) != 0) {
        logLine(LogLevel::Error, withError("cannot set up " + path, errno));
        unlink(path.c_str());
        return false;
    }
    path_ = std::move(path);
    listener_ = std::move(listener);
    wake_ = std::move(wake);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

bool MessageChannelReceiver::run(const Handler& handler) {
    if (!listener_)
        return false;
    while (!stopping_.load()) {
        pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int rc = poll(entries, 2, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            logLine(LogLevel::Error, withError("poll", errno));
            return false;
        }
        if (entries[1].revents != 0)
            break;
        if ((entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            logLine(LogLevel::Error, "listening socket failed: " + path_);
            return false;
        }
        if ((entries[0].revents & POLLIN) == 0)
            continue;
        UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            switch (errno) {
            case EINTR:
            case EAGAIN:
            case ECONNABORTED:
            case EPROTO:
                continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                logLine(LogLevel::Warning, withError("accept", errno));
                std::this_thread::sleep_for(kAcceptPause);
                continue;
            default:
                logLine(LogLevel::Error, withError("accept", errno));
                return false;
            }
        }
        serve(connection.get(), handler);
    }
    return true;
}

void MessageChannelReceiver::stop() {
    stopping_.store(true);
    if (wake_) {
        const std::uint64_t one = 1;
        (void)!write(wake_.get(), &one, sizeof one);
    }
}

bool sendToChannel(const std::string& channel, std::string_view text, int timeoutMs,
                   bool* answered) {
    if (answered != nullptr)
        *answered = false;
    if (text.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return false;
    }
    sockaddr_un address{};
    if (!fillAddress(messageChannelPath(channel), address)) {
        errno = ENOENT;
        return false;
    }
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    if (limited) {
        // A busy receiver with a full backlog keeps connect waiting; the send
        // time-out bounds that wait and each write below.
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (timeoutMs == 0)
            limit.tv_usec = 1; // zero would mean "without limit"
        if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
            return false;
    }
    int rc;
    do
        rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false;

    std::string message(text);
    message.push_back('\0');
    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n = send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }

    for (;;) {
        if (!waitFor(fd.get(), POLLIN, limited, deadline))
            return true;
        char answer = 0;
        ssize_t n = recv(fd.get(), &answer, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (answered != nullptr)
            *answered = n == 1;
        return true;
    }
}

} // namespace qo::platform
