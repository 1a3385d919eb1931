// The HTTPS front end: libmicrohttpd listeners on the loopback addresses and
// the callbacks that check a page's request and answer it.
#pragma once

#include <string>

struct MHD_Daemon;

namespace kelvane {

enum class AddressFamily { IPv4, IPv6 };

// "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3".
std::string buildTlsPriorities();

// Starts one listener on 127.0.0.1 or ::1 unless the port is taken; null when
// nothing was started (logged).
MHD_Daemon* startListener(AddressFamily family, int port, const std::string& certificatePem,
                          const char* keyPem, const std::string& priorities);

void stopListener(MHD_Daemon* daemon);

} // namespace kelvane
