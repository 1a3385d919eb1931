// Writing onto a PKCS#11 token: a logged-in read-write session of its own on
// the token chosen, the templates of the objects written, and the values
// other PKCS#11 software finds a key and its certificate by.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "platform/certstore_status.h"
#include "platform/openssl_scope.h"
#include "token_internal.h"

namespace qo::platform::keyimpl {

// A read-write session of its own: the kept session is read-only, and a
// write that fails part-way must be undone where it happened. A login made
// here is ended here, since a login holds for all of the process's sessions
// on the token and must not outlive the write.
class WriteSession {
public:
    explicit WriteSession(const PresentToken& token) : token_(token) {}
    ~WriteSession();
    WriteSession(const WriteSession&) = delete;
    WriteSession& operator=(const WriteSession&) = delete;

    CK_RV open();
    CK_SESSION_HANDLE handle() const { return handle_; }
    void markLoggedIn() { loggedIn_ = true; }

private:
    const PresentToken& token_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool loggedIn_ = false;
};

// What a write does once its session is open and logged in; Ok when done.
using TokenWrite = std::function<CertStatus(const PresentToken&, WriteSession&)>;

// Runs `write` on the first present token that can be written, in the order
// listContainers reports the tokens; a write-protected one is passed over
// before any PIN goes to it. The login: with a PIN (may be null/empty) the
// session logs in with it; without one on a token that needs a login,
// PinRequired; a token with a PIN pad asks on its pad. TokenRemoved when no
// token is present.
[[nodiscard]] CertStatus writeOnFirstToken(const char* pin, std::size_t pinLength,
                                           const TokenWrite& write);

// The same on the present token with this serial number (TokenRemoved when
// there is none); a write-protected one answers AccessDenied.
[[nodiscard]] CertStatus writeOnToken(const std::string& serial, const char* pin,
                                      std::size_t pinLength, const TokenWrite& write);

// The status of a failed call on the token being written (the system error
// is set): AccessDenied for write protection, TokenRemoved when the token no
// longer answers.
CertStatus writeFailure(const PresentToken& token, const char* function, CK_RV rv);

// The handles of the objects matching `attrs`, in `out`.
CK_RV findObjects(const PresentToken& token, WriteSession& session, CK_ATTRIBUTE* attrs,
                  CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& out);

// The objects of a class under a CKA_ID.
CK_RV findById(const PresentToken& token, WriteSession& session, CK_OBJECT_CLASS cls,
               const std::vector<std::uint8_t>& id, std::vector<CK_OBJECT_HANDLE>& out);

// One object's attributes. Values are pointed to, not copied: they stay
// where they are (key material is wiped there).
class Template {
public:
    void add(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
        attrs_.push_back({type, const_cast<void*>(value), static_cast<CK_ULONG>(length)});
    }
    void add(CK_ATTRIBUTE_TYPE type, const std::vector<std::uint8_t>& value) {
        add(type, value.data(), value.size());
    }
    void add(CK_ATTRIBUTE_TYPE type, const CK_ULONG& value) { add(type, &value, sizeof value); }
    void add(CK_ATTRIBUTE_TYPE type, const CK_BBOOL& value) { add(type, &value, sizeof value); }

    CK_ATTRIBUTE* data() { return attrs_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attrs_.size()); }

private:
    std::vector<CK_ATTRIBUTE> attrs_;
};

inline constexpr CK_BBOOL kTrue = CK_TRUE;
inline constexpr CK_BBOOL kFalse = CK_FALSE;
inline constexpr CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;
inline constexpr CK_OBJECT_CLASS kPublicKeyClass = CKO_PUBLIC_KEY;
inline constexpr CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;

template <typename Object, typename Encode>
std::vector<std::uint8_t> derOf(const Object* object, Encode encode) {
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    OpensslMemory<unsigned char> owned(der);
    if (length <= 0)
        return {};
    return std::vector<std::uint8_t>(der, der + length);
}

std::vector<std::uint8_t> sha1Of(const std::vector<std::uint8_t>& data);

// The NID of an EC key's named curve; NID_undef for explicit parameters.
int ecCurveNid(EVP_PKEY* key);

// CKA_EC_PARAMS of a named curve: the DER of its OID. Empty when it has none.
std::vector<std::uint8_t> namedCurveParams(int nid);

// An EC key's public point, uncompressed (as tokens and key ids want it,
// whatever form the key holds it in); empty when the key has none.
std::vector<std::uint8_t> uncompressedEcPoint(EVP_PKEY* key);

// The CKA_ID PKCS#11 tools give a key: the SHA-1 of the RSA modulus or of
// the uncompressed EC point. Empty for other keys.
std::vector<std::uint8_t> tokenKeyId(EVP_PKEY* key);

// A certificate's value and the fields PKCS#11 software looks it up by.
struct CertFields {
    std::vector<std::uint8_t> value, subject, issuer, serial;
};

// Decodes a DER certificate, with the fields it is written under.
[[nodiscard]] CertStatus readCertificateFields(const std::vector<std::uint8_t>& der,
                                               CertFields& out, OsslPtr<X509>& cert);

// The X.509 certificate object: public (shown before login, as the token view
// expects), under the key's id and label. Points into its arguments.
Template certificateTemplate(const CertFields& cert, const std::vector<std::uint8_t>& id,
                             const std::string& label);

} // namespace qo::platform::keyimpl
