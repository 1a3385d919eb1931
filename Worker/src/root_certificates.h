// "-importRootCACert": this installation's own certificate authority (the
// one that issues the gateway's TLS certificates, made by the gateway's code
// when missing) trusted by the user's browsers, and, for root, by the system.
#pragma once

namespace kelvane_worker {

// kExitDone when every trust store holds the authority with its trust
// afterwards; stores that already did are left unchanged.
int importRootCertificates();

} // namespace kelvane_worker
