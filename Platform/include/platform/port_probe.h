// Whether a loopback TCP port is taken, read from /proc/net/tcp and tcp6.
#pragma once

namespace qo::platform {

// True when a socket on 127.0.0.1 (ipv6 false) or ::1 (ipv6 true) with this
// port as local or remote port is listening or established.
[[nodiscard]] bool isLoopbackPortInUse(int port, bool ipv6);

} // namespace qo::platform
