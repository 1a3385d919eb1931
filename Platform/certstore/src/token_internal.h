// What token.cpp lends to code that writes onto tokens: the present tokens
// in listing order, each used while its kept session waits, the status a
// PKCS#11 answer stands for, and how a key object is told to be a given
// public key's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    Written // done, objects may have been added, changed or removed
};

// Calls `visit` on each present token, in the order listContainers reports
// them, until it answers other than Next. The module stays loaded and the
// users of the token's kept session wait during a call; after Written the
// kept session forgets the key objects it matched, so that later uses find
// the token's objects afresh.
void withPresentTokens(const std::function<TokenVisit(const PresentToken&)>& visit);

// The key-provider status a PKCS#11 return value stands for.
CertStatus tokenStatusFromCkr(CK_RV rv);

// Splits a container name "<token serial>:<CKA_ID hex>"; false when it is
// not one.
bool parseContainer(const std::string& container, std::string& serial,
                    std::vector<std::uint8_t>& id);

// An attribute's value; empty when the object does not show it. `rvOut`
// receives the module's answer.
std::vector<std::uint8_t> objectAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                          CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                          CK_RV* rvOut = nullptr);

// The DER SubjectPublicKeyInfo made from a key object's public attributes
// (RSA modulus and exponent, EC parameters and point); empty when the object
// does not show them, as an EC private key does not.
std::vector<std::uint8_t> keyObjectPublicKeyInfo(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                                 CK_OBJECT_HANDLE object);

// Whether a private key object makes signatures that `spki` verifies, tried
// over a random digest: how a key that shows none of its public values is
// told apart from another pair's key. Uses the session's signing operation.
bool keyObjectSignsFor(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       const std::vector<std::uint8_t>& spki);

} // namespace qo::platform::keyimpl
