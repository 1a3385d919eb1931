/*
 * Tracks every libmicrohttpd connection in one map keyed by the connection pointer, under one
 * mutex, and closes a connection only by shutting its socket down so that the library cleans it
 * up. connectionOpened and connectionClosed add and remove entries, and the state calls move an
 * entry between states, the idle one also restarting its deadline. A detached thread, started
 * once, shuts down Opening or Idle entries past their deadline. admitConnection and
 * reserveRequestBytes make room under the per-listener count and the shared byte budget by
 * shutting down one other connection; shut entries stay in the map as Closing until the library
 * reports them closed.
 */
#include "connection_guard.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "kelvane/log.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;

// A connection can outlive its deadline by up to this period before the sweep notices it.
constexpr std::chrono::milliseconds kSweepInterval{500};

// Only Opening and Idle are swept or picked as victims. Closing is not counted by admitConnection
// and is never left by the state calls, so an entry once shut stays Closing until it is erased.
enum class ConnectionState {
    Opening,   // no complete request yet
    Answering, // a request is being answered: never closed from here
    Idle,      // answered at least once, waiting for the next request
    Closing,   // shut down from here, waiting for the library to clean up
};

struct TrackedConnection {
    const void* listener = nullptr;
    int socket = -1;
    ConnectionState state = ConnectionState::Opening;
    Clock::time_point deadline{};
    Clock::time_point opened{};
    std::size_t requestBytes = 0; // reserved for the request being received
};

std::mutex gLock;
std::map<MHD_Connection*, TrackedConnection> gConnections;
// Guarded by gLock, like the connections.
std::size_t gBufferedBytes = 0;

// Shuts the socket down so that the library sees the peer gone and closes
// the connection on its own thread; the descriptor stays the library's.
void shutDown(TrackedConnection& tracked) {
    if (tracked.socket >= 0)
        shutdown(tracked.socket, SHUT_RDWR);
    tracked.state = ConnectionState::Closing;
}

// Orders victims by Opening first, then by earlier opening. For example, an Opening connection
// opened at 20 s goes before an Idle one opened at 10 s.
bool preferredVictim(const TrackedConnection& candidate, const TrackedConnection* current) {
    if (current == nullptr)
        return true;
    // A connection that never completed a request goes before one that did.
    if ((candidate.state == ConnectionState::Opening) !=
        (current->state == ConnectionState::Opening))
        return candidate.state == ConnectionState::Opening;
    return candidate.opened < current->opened;
}

void sweepLoop() {
    for (;;) {
        std::this_thread::sleep_for(kSweepInterval);
        int closed = 0;
        {
            std::lock_guard<std::mutex> guard(gLock);
            const Clock::time_point now = Clock::now();
            // Entries already Closing do not match, so each connection is shut and counted at most
            // once.
            for (auto& [connection, tracked] : gConnections) {
                if ((tracked.state == ConnectionState::Opening ||
                     tracked.state == ConnectionState::Idle) &&
                    tracked.deadline <= now) {
                    shutDown(tracked);
                    ++closed;
                }
            }
        }
        // The count is logged after the lock is released, so log writing never holds up the other
        // calls.
        if (closed > 0)
            logNormalInt("Connections closed without a complete request in time: ", closed);
    }
}

} // namespace

void startConnectionGuard() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(sweepLoop).detach(); });
}

// `held` includes Answering connections, but only others may become the victim. At 255 held, the
// connection is admitted outright. At 256 with one Idle entry, that entry is shut and the new one
// admitted. At 256 with all entries Answering, it is refused.
bool admitConnection(const void* listener) {
    std::lock_guard<std::mutex> guard(gLock);
    unsigned held = 0;
    TrackedConnection* victim = nullptr;
    for (auto& [connection, tracked] : gConnections) {
        if (tracked.listener != listener || tracked.state == ConnectionState::Closing)
            continue;
        ++held;
        if (tracked.state != ConnectionState::Answering && preferredVictim(tracked, victim))
            victim = &tracked;
    }
    if (held < kConnectionsPerListener)
        return true;
    if (victim == nullptr)
        return false;
    shutDown(*victim);
    return true;
}

void connectionOpened(MHD_Connection* connection, const void* listener) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    TrackedConnection tracked;
    tracked.listener = listener;
    // Without a descriptor, shutDown can only mark the entry Closing.
    tracked.socket = info != nullptr ? info->connect_fd : -1;
    tracked.opened = Clock::now();
    tracked.deadline = tracked.opened + std::chrono::seconds(kRequestTimeLimitSeconds);
    std::lock_guard<std::mutex> guard(gLock);
    // operator[] replaces any entry left under a reused pointer.
    gConnections[connection] = tracked;
}

void connectionClosed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> guard(gLock);
    gConnections.erase(connection);
}

void connectionAnswering(MHD_Connection* connection) {
    std::lock_guard<std::mutex> guard(gLock);
    auto found = gConnections.find(connection);
    if (found != gConnections.end() && found->second.state != ConnectionState::Closing)
        found->second.state = ConnectionState::Answering;
}

void connectionAwaitingRequest(MHD_Connection* connection) {
    std::lock_guard<std::mutex> guard(gLock);
    auto found = gConnections.find(connection);
    if (found == gConnections.end() || found->second.state == ConnectionState::Closing)
        return;
    found->second.state = ConnectionState::Idle;
    found->second.deadline = Clock::now() + std::chrono::seconds(kRequestTimeLimitSeconds);
}

bool reserveRequestBytes(MHD_Connection* connection, std::size_t bytes, std::size_t heldAfter) {
    std::lock_guard<std::mutex> guard(gLock);
    auto self = gConnections.find(connection);
    // Clamping keeps the free room at zero rather than wrapping when the total exceeds the limit.
    // For example, with 150 MiB held, 10 MiB are free, so a 16 MiB request looks for a victim.
    if (bytes > kBufferedRequestBytesLimit - std::min(gBufferedBytes, kBufferedRequestBytesLimit)) {
        TrackedConnection* largest = nullptr;
        for (auto& [other, tracked] : gConnections) {
            // Only another unfinished upload holding more than the caller will hold afterwards can
            // be chosen, so a request never closes a smaller one.
            if (other != connection && tracked.state == ConnectionState::Opening &&
                tracked.requestBytes > heldAfter &&
                (largest == nullptr || tracked.requestBytes > largest->requestBytes))
                largest = &tracked;
        }
        if (largest == nullptr)
            return false;
        // Its bytes are freed once the library has closed it; until then
        // the budget is briefly exceeded by at most what it holds.
        shutDown(*largest);
        // Zeroed so that it is not picked again. Its share of gBufferedBytes remains until its own
        // release.
        largest->requestBytes = 0;
        logWarning("Largest unfinished upload closed to make room: ", "budget spent");
    }
    // Counted in the total even when the connection is not tracked.
    gBufferedBytes += bytes;
    if (self != gConnections.end())
        self->second.requestBytes += bytes;
    return true;
}

void releaseRequestBytes(MHD_Connection* connection, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(gLock);
    // Both subtractions clamp at zero, so releasing more than is held cannot wrap.
    gBufferedBytes -= std::min(bytes, gBufferedBytes);
    auto self = gConnections.find(connection);
    if (self != gConnections.end())
        self->second.requestBytes -= std::min(bytes, self->second.requestBytes);
}

} // namespace kelvane
