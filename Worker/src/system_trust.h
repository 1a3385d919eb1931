// The system's trust store (ca-certificates): what programs of every user
// that read /etc/ssl/certs trust.
#pragma once

#include <string>

namespace kelvane_worker {

// Places the authority (`pem`, one certificate) as
// /usr/local/share/ca-certificates/MZTKelvane-authority.crt and runs
// update-ca-certificates, unless both are done already. Root only. False
// (logged) when the store did not take it.
bool trustInSystem(const std::string& pem);

} // namespace kelvane_worker
