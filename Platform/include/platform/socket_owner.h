// Who owns the other end of a loopback TCP connection.
//
// A connection to 127.0.0.1 or ::1 comes from this machine, but not
// necessarily from this user: every local account can reach a loopback port.
// The kernel knows which account created the peer socket; this asks it.
#pragma once

#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

namespace qo::platform {

// The user id that owns the TCP socket whose local address is `peer` and
// whose remote address is `local` (our side of an accepted connection), both
// IPv4 or both IPv6. Asks the kernel's socket diagnostics over netlink and
// falls back to /proc/net/tcp and tcp6. Nothing when the socket is not found
// (it closed already, or is in another network namespace).
std::optional<uid_t> loopbackPeerOwner(const sockaddr* peer, socklen_t peerLength,
                                       const sockaddr* local);

} // namespace qo::platform
