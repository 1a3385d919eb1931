// Shared by the key-derivation, symmetric-key and password-scheme sources.
#pragma once

#include <cstdint>

#include "qocapi/handle.h"

namespace qocapi {

// 0 when the hash, mode and method fields of derivation flags hold values
// the tables take, 5005 otherwise. Bits outside the three fields carry no
// meaning and are not looked at.
[[nodiscard]] int checkDerivationFlags(std::uint32_t flags);

// Ends the key's message without output: held-back input is wiped and the
// next update starts afresh from the key's current IV. For callers that give
// up part-way, so that no half message stays in the key.
void abandonMessage(QoHandle* key);

} // namespace qocapi
