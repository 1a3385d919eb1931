// Key pairs made on a PKCS#11 token, the certificate written next to a
// token's key, and a container's objects taken off the token again. The
// objects are those importKeyToToken writes: one CKA_ID and one label for
// the private key, its public key and its certificate.
#include <cerrno>
#include <memory>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "platform/random.h"
#include "store_io.h"
#include "token_write.h"

namespace qo::platform {

namespace {

using keyimpl::kFalse;
using keyimpl::kPrivateKeyClass;
using keyimpl::kPublicKeyClass;
using keyimpl::kTrue;
using keyimpl::PresentToken;
using keyimpl::Template;
using keyimpl::WriteSession;

// What C_GenerateKeyPair is asked to make: an RSA pair of modulusBits, or an EC pair on the curve
// whose DER OID ecParams holds. modulusBits is left at zero for EC and ecParams is left empty for
// RSA.
struct PairRequest {
    CK_KEY_TYPE type = CKK_RSA;
    CK_ULONG modulusBits = 0;
    std::vector<std::uint8_t> ecParams; // EC: the curve's OID
};

// An ecBits of zero selects RSA with `bits`, and any other value must name a curve. For example,
// (2048, 0) gives RSA 2048, (0, 384) gives secp384r1, and both 512 and 521 give secp521r1. Only a
// non-positive RSA size is refused here, recorded as CKR_KEY_SIZE_RANGE; any upper bound is left
// to the token's C_GenerateKeyPair.
CertStatus pairRequest(int bits, int ecBits, PairRequest& out) {
    if (ecBits == 0) {
        if (bits <= 0) {
            setLastSysError("C_GenerateKeyPair", CKR_KEY_SIZE_RANGE);
            return CertStatus::Unsupported;
        }
        out.type = CKK_RSA;
        out.modulusBits = static_cast<CK_ULONG>(bits);
        return CertStatus::Ok;
    }
    int nid = NID_undef;
    switch (ecBits) {
    case 256:
        nid = NID_X9_62_prime256v1;
        break;
    case 384:
        nid = NID_secp384r1;
        break;
    case 512: // how callers name P-521
    case 521:
        nid = NID_secp521r1;
        break;
    default:
        setLastSysError("C_GenerateKeyPair", CKR_CURVE_NOT_SUPPORTED);
        return CertStatus::Unsupported;
    }
    out.type = CKK_EC;
    out.ecParams = keyimpl::namedCurveParams(nid);
    // The curve is one this code supports, so an OID that OpenSSL cannot encode counts as Failed
    // rather than Unsupported.
    if (out.ecParams.empty()) {
        setLastSysError("OBJ_nid2obj", CKR_CURVE_NOT_SUPPORTED);
        return CertStatus::Failed;
    }
    return CertStatus::Ok;
}

// The two objects of a new pair, destroyed again unless kept: a pair that
// failed to get its final id would show under an id no other software
// pairs with anything.
class NewPair {
public:
    // Holds references, not copies, of the token and the session, so a NewPair must not outlive
    // either. generatePair keeps it local to its own scope.
    NewPair(const PresentToken& token, WriteSession& session) : token_(token), session_(session) {}
    // Each handle still valid is destroyed in the session that made it. Results of C_DestroyObject
    // are not checked, since nothing more can be done from a destructor.
    ~NewPair() {
        if (kept_)
            return;
        for (CK_OBJECT_HANDLE object : {publicKey, privateKey})
            if (object != CK_INVALID_HANDLE)
                token_.f->C_DestroyObject(session_.handle(), object);
    }
    NewPair(const NewPair&) = delete;
    NewPair& operator=(const NewPair&) = delete;

    // Called only once both objects carry their final id.
    void keep() { kept_ = true; }

    // Filled in by C_GenerateKeyPair through these addresses. A handle left at CK_INVALID_HANDLE
    // is skipped by the destructor.
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;

private:
    const PresentToken& token_;
    WriteSession& session_;
    bool kept_ = false;
};

// Makes the pair under a provisional id, reads back its public key, derives the final id from it
// and sets that id on both objects. On Ok, `id` and `spki` hold the final id and the DER public
// key. When a step after generation fails, they are cleared and NewPair removes both objects.
CertStatus generatePair(const PresentToken& token, WriteSession& session,
                        const PairRequest& request, const std::string& label,
                        std::vector<std::uint8_t>& id, std::vector<std::uint8_t>& spki) {
    CK_FUNCTION_LIST* f = token.f;
    // The id is the digest of a public value the token has yet to make: the
    // pair is made under a random id first. Sixteen bytes never equal a
    // SHA-1 id.
    std::vector<std::uint8_t> provisional(16);
    // A failed random source leaves the token untouched; errno carries the reason.
    if (!randomBytes(provisional.data(), provisional.size())) {
        setLastSysError("getrandom", static_cast<unsigned long>(errno));
        return CertStatus::Failed;
    }
    // The public exponent 65537 as big-endian bytes, as CKA_PUBLIC_EXPONENT expects.
    static const std::uint8_t kExponent[] = {0x01, 0x00, 0x01};
    const bool rsa = request.type == CKK_RSA;
    Template pub, priv;
    // Both objects share class, key type, token residence, privacy, the provisional id and the
    // label. Only the private key is CKA_PRIVATE, so the public key can be found without login.
    for (Template* t : {&pub, &priv}) {
        const bool isPrivate = t == &priv;
        t->add(CKA_CLASS, isPrivate ? kPrivateKeyClass : kPublicKeyClass);
        t->add(CKA_KEY_TYPE, request.type);
        t->add(CKA_TOKEN, kTrue);
        t->add(CKA_PRIVATE, isPrivate ? kTrue : kFalse);
        t->add(CKA_ID, provisional);
        t->add(CKA_LABEL, label.data(), label.size());
    }
    pub.add(CKA_VERIFY, kTrue);
    // The private key can sign but never leaves the token. RSA keys are also allowed encrypt and
    // decrypt.
    priv.add(CKA_SENSITIVE, kTrue);
    priv.add(CKA_EXTRACTABLE, kFalse);
    priv.add(CKA_SIGN, kTrue);
    if (rsa) {
        pub.add(CKA_ENCRYPT, kTrue);
        pub.add(CKA_MODULUS_BITS, request.modulusBits);
        pub.add(CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent);
        priv.add(CKA_DECRYPT, kTrue);
    } else {
        pub.add(CKA_EC_PARAMS, request.ecParams);
    }
    CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};

    // Made before the call, so that every failing return after generation destroys what the token
    // made.
    NewPair pair(token, session);
    CK_RV rv = f->C_GenerateKeyPair(session.handle(), &mechanism, pub.data(), pub.size(),
                                    priv.data(), priv.size(), &pair.publicKey, &pair.privateKey);
    if (rv != CKR_OK) {
        pair.publicKey = pair.privateKey = CK_INVALID_HANDLE; // nothing was made
        return keyimpl::writeFailure(token, "C_GenerateKeyPair", rv);
    }
    // The module's own view of the new public key. An empty answer skips parsing, and a parse
    // failure gives an empty id below.
    spki = keyimpl::keyObjectPublicKeyInfo(f, session.handle(), pair.publicKey);
    const unsigned char* p = spki.data();
    OsslPtr<EVP_PKEY> key(spki.empty() ? nullptr
                                       : d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    // A failed parse or digest leaves nothing in OpenSSL's error queue to be reported by later
    // calls.
    ERR_clear_error();
    id = key ? keyimpl::tokenKeyId(key.get()) : std::vector<std::uint8_t>{};
    if (id.empty()) {
        // A module that does not show the public value it made: no id for
        // other software to find the pair by.
        spki.clear();
        return keyimpl::writeFailure(token, "C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID);
    }
    // The same id goes on both objects. Should the private key's update fail after the public
    // key's succeeded, NewPair still destroys both.
    CK_ATTRIBUTE finalId{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())};
    for (CK_OBJECT_HANDLE object : {pair.publicKey, pair.privateKey}) {
        rv = f->C_SetAttributeValue(session.handle(), object, &finalId, 1);
        if (rv != CKR_OK) {
            spki.clear();
            id.clear();
            return keyimpl::writeFailure(token, "C_SetAttributeValue", rv);
        }
    }
    // From here the objects stay: the caller is told their final id.
    pair.keep();
    return CertStatus::Ok;
}

// Whether the private key object is the certificate's key: by the public
// values it shows, else (an EC key shows none) by a test signature.
bool isCertificateKey(const PresentToken& token, WriteSession& session, CK_OBJECT_HANDLE object,
                      X509* cert) {
    // May be null for a key type OpenSSL cannot load, in which case the value comparison below
    // answers false.
    EVP_PKEY* certKey = X509_get0_pubkey(cert);
    const std::vector<std::uint8_t> spki =
        keyimpl::keyObjectPublicKeyInfo(token.f, session.handle(), object);
    bool same = false;
    if (!spki.empty()) {
        const unsigned char* p = spki.data();
        OsslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
        // EVP_PKEY_eq answers 1 only when the key values are equal; 0 and negative results both
        // count as not the same.
        same = key && certKey != nullptr && EVP_PKEY_eq(key.get(), certKey) == 1;
    } else {
        // The certificate's SubjectPublicKeyInfo in DER is what keyObjectSignsFor checks its test
        // signature against.
        const std::vector<std::uint8_t> certSpki =
            keyimpl::derOf(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY);
        same = !certSpki.empty() &&
               keyimpl::keyObjectSignsFor(token.f, session.handle(), object, certSpki);
    }
    ERR_clear_error();
    return same;
}

// Finds the private keys and certificates under `id` and picks the first key that belongs to
// `cert`. It then writes the new certificate under the key's label and destroys the old ones.
// Creating before destroying means a failed create leaves the old certificate as it was.
CertStatus replaceCertificate(const PresentToken& token, WriteSession& session,
                              const std::vector<std::uint8_t>& id,
                              const keyimpl::CertFields& fields, X509* cert) {
    CK_FUNCTION_LIST* f = token.f;
    std::vector<CK_OBJECT_HANDLE> keys, oldCerts;
    CK_RV rv = keyimpl::findById(token, session, CKO_PRIVATE_KEY, id, keys);
    if (rv == CKR_OK)
        rv = keyimpl::findById(token, session, CKO_CERTIFICATE, id, oldCerts);
    if (rv != CKR_OK)
        return keyimpl::writeFailure(token, "C_FindObjects", rv);
    // No private key under the id means the container is gone from this token.
    if (keys.empty()) {
        setLastSysError("C_FindObjects", CKR_KEY_HANDLE_INVALID);
        return CertStatus::NotFound;
    }
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    for (CK_OBJECT_HANDLE candidate : keys) {
        if (isCertificateKey(token, session, candidate, cert)) {
            key = candidate;
            break;
        }
    }
    if (key == CK_INVALID_HANDLE) {
        // Offered with this key, the certificate would name a key that
        // cannot sign for it.
        setLastSysError("C_FindObjects", CKR_KEY_HANDLE_INVALID);
        return CertStatus::Failed;
    }
    // The certificate takes the key's label so the two show together. A key without a label gives
    // an empty one.
    const std::vector<std::uint8_t> labelBytes =
        keyimpl::objectAttribute(f, session.handle(), key, CKA_LABEL);
    const std::string label(labelBytes.begin(), labelBytes.end());

    Template object = keyimpl::certificateTemplate(fields, id, label);
    CK_OBJECT_HANDLE written = CK_INVALID_HANDLE;
    rv = f->C_CreateObject(session.handle(), object.data(), object.size(), &written);
    if (rv != CKR_OK)
        return keyimpl::writeFailure(token, "C_CreateObject", rv);
    // Any certificate already under the id is removed, including one equal to the new one.
    for (CK_OBJECT_HANDLE old : oldCerts) {
        rv = f->C_DestroyObject(session.handle(), old);
        if (rv != CKR_OK) {
            // The old certificate stays: the new one goes again rather than
            // leave two under one key.
            const CertStatus status = keyimpl::writeFailure(token, "C_DestroyObject", rv);
            // The result of removing the new object is not checked; the destroy failure is what is
            // reported.
            f->C_DestroyObject(session.handle(), written);
            return status;
        }
    }
    return CertStatus::Ok;
}

// Collects every certificate, public key and private key under `id` before destroying any. The
// first failed destroy ends the work and reports that failure. NotFound comes only when no object
// of any of the three classes matched.
CertStatus destroyObjects(const PresentToken& token, WriteSession& session,
                          const std::vector<std::uint8_t>& id) {
    // Certificates first: should the token fail part-way, no certificate
    // is left to offer a key that is gone.
    std::vector<CK_OBJECT_HANDLE> objects;
    for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        std::vector<CK_OBJECT_HANDLE> found;
        const CK_RV rv = keyimpl::findById(token, session, cls, id, found);
        if (rv != CKR_OK)
            return keyimpl::writeFailure(token, "C_FindObjects", rv);
        objects.insert(objects.end(), found.begin(), found.end());
    }
    if (objects.empty()) {
        setLastSysError("C_FindObjects", CKR_OBJECT_HANDLE_INVALID);
        return CertStatus::NotFound;
    }
    for (CK_OBJECT_HANDLE object : objects) {
        const CK_RV rv = token.f->C_DestroyObject(session.handle(), object);
        if (rv != CKR_OK)
            return keyimpl::writeFailure(token, "C_DestroyObject", rv);
    }
    return CertStatus::Ok;
}

// A name that is not "<serial>:<hex id>" is recorded as CKR_ARGUMENTS_BAD. Its callers report
// NotFound, as for a container that is not there.
bool containerOnToken(const std::string& container, std::string& serial,
                      std::vector<std::uint8_t>& id) {
    if (keyimpl::parseContainer(container, serial, id))
        return true;
    setLastSysError("CryptAcquireContext", CKR_ARGUMENTS_BAD);
    return false;
}

} // namespace

// Outputs are cleared first so that any failure leaves them empty. The provider must be a token
// provider, and the key request is checked before any token is opened, so a bad size costs no
// login. The pair goes onto the first token that can be written.
CertStatus generateTokenKeyPair(const std::string& provider, int bits, int ecBits,
                                const std::string& label, const char* pin, std::size_t pinLength,
                                std::string& container, std::vector<std::uint8_t>& publicKeyInfo) {
    container.clear();
    publicKeyInfo.clear();
    const ProviderInfo* info = findProvider(provider);
    if (info == nullptr || info->kind != ProviderKind::Token) {
        setLastSysError("CryptAcquireContext", ENOENT);
        return CertStatus::UnknownProvider;
    }
    PairRequest request;
    const CertStatus status = pairRequest(bits, ecBits, request);
    if (status != CertStatus::Ok)
        return status;
    return keyimpl::writeOnFirstToken(
        pin, pinLength, [&](const PresentToken& token, WriteSession& session) {
            std::vector<std::uint8_t> id, spki;
            const CertStatus made = generatePair(token, session, request, label, id, spki);
            if (made == CertStatus::Ok) {
                // The container is the token serial, a colon and the id in lowercase hex. For
                // example, id bytes 0xAB 0x01 give "<serial>:ab01".
                container = token.serial + ":" + certio::hexLower(id.data(), id.size());
                publicKeyInfo = std::move(spki);
            }
            return made;
        });
}

// Both the container name and the certificate are checked before any token is opened or sent the
// PIN. Only the token whose serial the container names is written.
CertStatus writeTokenCertificate(const std::string& container,
                                 const std::vector<std::uint8_t>& certificate, const char* pin,
                                 std::size_t pinLength) {
    std::string serial;
    std::vector<std::uint8_t> id;
    if (!containerOnToken(container, serial, id))
        return CertStatus::NotFound;
    keyimpl::CertFields fields;
    OsslPtr<X509> cert;
    // Rejects anything but one whole DER certificate. `cert` stays owned here for the matching
    // done during the write.
    const CertStatus status = keyimpl::readCertificateFields(certificate, fields, cert);
    if (status != CertStatus::Ok)
        return status;
    return keyimpl::writeOnToken(
        serial, pin, pinLength, [&](const PresentToken& token, WriteSession& session) {
            return replaceCertificate(token, session, id, fields, cert.get());
        });
}

// Like writeTokenCertificate, only the token named by the container's serial is written.
CertStatus deleteTokenObjects(const std::string& container, const char* pin,
                              std::size_t pinLength) {
    std::string serial;
    std::vector<std::uint8_t> id;
    if (!containerOnToken(container, serial, id))
        return CertStatus::NotFound;
    return keyimpl::writeOnToken(serial, pin, pinLength,
                                 [&](const PresentToken& token, WriteSession& session) {
                                     return destroyObjects(token, session, id);
                                 });
}

// Stops at the first token listed. Stop, not Written, leaves the kept session's matched objects as
// they were.
bool tokenPresent() {
    bool present = false;
    keyimpl::withPresentTokens([&](const keyimpl::PresentToken&) {
        present = true;
        return keyimpl::TokenVisit::Stop;
    });
    return present;
}

} // namespace qo::platform
