// What token.cpp lends to code that writes onto tokens: the present tokens
// in listing order, each used while its kept session waits, and the status a
// PKCS#11 answer stands for.
#pragma once

#include <functional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "platform/certstore_status.h"

namespace qo::platform::keyimpl {

struct PresentToken {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slot = 0;
    std::string serial;
    CK_FLAGS flags = 0; // CK_TOKEN_INFO flags when the slots were listed
};

enum class TokenVisit {
    Next,   // passed over: try the next token
    Stop,   // done, nothing changed on the token
    Written // done, objects were added to the token
};

// Calls `visit` on each present token, in the order listContainers reports
// them, until it answers other than Next. The module stays loaded and the
// users of the token's kept session wait during a call; after Written the
// kept session forgets the key objects it matched, so that later uses find
// the token's objects afresh.
void withPresentTokens(const std::function<TokenVisit(const PresentToken&)>& visit);

// The key-provider status a PKCS#11 return value stands for.
CertStatus tokenStatusFromCkr(CK_RV rv);

} // namespace qo::platform::keyimpl
