// What the enrolment operations share.
#pragma once

#include <memory>
#include <string>

#include "platform/certificate.h"
#include "platform/key_provider.h"
#include "qocapi/handle.h"

namespace qocapi::enrol {

// A new container name: 36 upper-case characters in GUID form from 16
// random bytes.
std::string newContainerName();

// A private-key handle (type 6) for a key opened from `info`.
[[nodiscard]] int privateKeyHandle(const qo::platform::KeyProvInfo& info,
                                   std::shared_ptr<qo::platform::PrivateKey> key, QoHandle** out);

// Removes a key for good: a software container, or the card's objects
// (asking for the card's PIN when it wants one). 0, 5066 when it stays.
[[nodiscard]] int removeKey(const qo::platform::KeyProvInfo& info);

// True for the providers whose keys live on a card.
bool onCard(const qo::platform::KeyProvInfo& info);

} // namespace qocapi::enrol
