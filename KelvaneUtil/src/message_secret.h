// The installation's message hash secret (see kelvane/kelvane_message.h).
#pragma once

#include <cstddef>
#include <string>

#include "kelvane/secret.h"

namespace kelvane {

inline constexpr std::size_t kMessageSecretLength = 71;

// "<config folder>/message.secret"; empty without a config folder.
std::string messageSecretPath();

// The secret, made first when there is none yet. False, logged, when the
// file is refused or cannot be made or read; `secret` is then empty.
[[nodiscard]] bool loadMessageSecret(SecretBuffer& secret);

} // namespace kelvane
