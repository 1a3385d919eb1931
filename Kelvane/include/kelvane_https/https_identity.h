// The service's HTTPS identity. Nothing is built into the program: at first
// start each installation makes its own certificate authority and from it an
// ECDSA P-384 and an RSA 4096 server certificate (subject O=MZTKelvane,
// CN=localhost). The authority vouches for TLS servers only (extended key
// usage serverAuth), and its name constraints allow localhost, 127.0.0.1, ::1
// and the servers' own subject and no e-mail, URI or other name. An authority
// without exactly these limits (made by an earlier build) is replaced, with
// its server certificates, at start; so is a server certificate that has
// expired or expires within 30 days. Keys are 0600 files.
#pragma once

#include <string>

#include "kelvane/secret.h"

namespace kelvane {

enum class ServerKeyKind { Ecdsa, Rsa };

struct ServerIdentity {
    std::string certificatePem;
    SecretBuffer keyPem;
};

// File names inside the identity folder.
inline constexpr char kAuthorityCertFile[] = "authority.pem";
inline constexpr char kAuthorityKeyFile[] = "authority.key";
inline constexpr char kEcdsaCertFile[] = "server-ecdsa.pem";
inline constexpr char kEcdsaKeyFile[] = "server-ecdsa.key";
inline constexpr char kRsaCertFile[] = "server-rsa.pem";
inline constexpr char kRsaKeyFile[] = "server-rsa.key";

// "<data folder>/https".
std::string identityFolder(const std::string& dataFolder);

// Makes the authority and both server certificates when missing, and renews
// what is due. False (logged) when something could not be made or written.
// `authorityCreated`, when given, tells whether a new authority was made
// (browsers must then be told to trust it).
[[nodiscard]] bool ensureHttpsIdentity(const std::string& folder, bool* authorityCreated = nullptr);

// Reads one server certificate with its key. False when either is missing.
[[nodiscard]] bool loadServerIdentity(const std::string& folder, ServerKeyKind kind,
                                      ServerIdentity& out);

} // namespace kelvane
