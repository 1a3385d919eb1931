// The HTTPS front end: libmicrohttpd listeners on the loopback addresses and
// the callbacks that check a page's request and answer it.
#pragma once

#include <functional>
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

// The final release's turn: from now on every request is closed without a
// reply (a page cannot open a session that nobody would release), dialogs
// still open are ended so that a request waiting on one finishes, and
// `release` runs under the request lock once the request in flight, if
// any, is done. Safe to call from any thread, more than once.
void stopServingAndRun(const std::function<void()>& release);

} // namespace kelvane
