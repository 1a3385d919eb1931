// What the PKCS#12 operations share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/secret.h"
#include "qocapi/handle.h"

namespace qocapi {

// The certificates of a PKCS#12, their keys attached in memory. A file
// protected by an empty password opens without a prompt; otherwise an empty
// password is asked for (unless QO_P12_NO_PROMPT is in `flags`), and `used`
// keeps the password that opened the file. 5071 wrong password, 5070
// cancelled, 5046 not a PKCS#12 file, 5005 no bytes.
[[nodiscard]] int readPkcs12(const unsigned char* data, std::size_t length, const char* password,
                             std::uint32_t flags, std::vector<QoCertContext>& certs,
                             kelvane::SecretBuffer& used);

} // namespace qocapi
