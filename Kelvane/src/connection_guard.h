// Bounds on what connections may hold of the gateway: how many a listener
// keeps, how long a connection may take to send a complete request, and how
// many request bytes all connections together may buffer.
//
// Every page is served over loopback from this user's browser, so a few
// connections per listener are the normal load. A local program that opens
// thousands of idle connections, or sends requests byte by byte, must not
// keep those pages from being answered.
#pragma once

#include <cstddef>
#include <microhttpd.h>

namespace kelvane {

// A listener keeps at most this many connections. A new one beyond it
// closes the listener's oldest connection that is not being answered,
// preferring one that never completed a request.
inline constexpr unsigned kConnectionsPerListener = 256;
// What libmicrohttpd itself allows: room for closed connections that it has
// not cleaned up yet.
inline constexpr unsigned kHardConnectionsPerListener = 2 * kConnectionsPerListener;
// A connection must complete its request within this many seconds of
// opening or of its last reply; otherwise it is closed. It matches the
// "Keep-Alive: timeout=15" the replies announce.
inline constexpr unsigned kRequestTimeLimitSeconds = 15;
// All request bodies being received or answered at one time.
inline constexpr std::size_t kBufferedRequestBytesLimit = 160u * 1024 * 1024;

// Starts the thread that closes connections past their time limit (once).
void startConnectionGuard();

// At accept, before the connection exists: false when `listener` has no
// room even after closing one of its connections.
[[nodiscard]] bool admitConnection(const void* listener);

// libmicrohttpd's connection notifications.
void connectionOpened(MHD_Connection* connection, const void* listener);
void connectionClosed(MHD_Connection* connection);

// A complete request is being answered: no time limit until its reply.
void connectionAnswering(MHD_Connection* connection);
// The reply is queued: the next request must come within the time limit.
void connectionAwaitingRequest(MHD_Connection* connection);

// Reserves `bytes` more of the buffered-request budget for the request on
// `connection`, which then holds `heldAfter` in all. When the budget is
// spent, the unfinished upload holding the most (more than `heldAfter`) is
// closed to make room, so that a page's ordinary request is not refused
// because of a few huge ones. False when nothing could be reserved.
[[nodiscard]] bool reserveRequestBytes(MHD_Connection* connection, std::size_t bytes,
                                       std::size_t heldAfter);
void releaseRequestBytes(MHD_Connection* connection, std::size_t bytes);

} // namespace kelvane
