// Backends behind the provider operations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/key_provider.h"

namespace qo::platform::keyimpl {

[[nodiscard]] CertStatus openTokenKey(const std::string& container,
                                      std::shared_ptr<PrivateKey>& out);
[[nodiscard]] CertStatus listTokenContainers(std::vector<ContainerKey>& out);

// PKCS#1 v1.5 DigestInfo prefix for a digest kind (empty for None).
std::vector<std::uint8_t> digestInfoPrefix(DigestKind kind);

// DER SEQUENCE {r, s} from the fixed-size r || s of a PKCS#11 ECDSA signature.
[[nodiscard]] bool ecdsaRawToDer(const std::uint8_t* raw, std::size_t length,
                                 std::vector<std::uint8_t>& der);

} // namespace qo::platform::keyimpl
