// Signing with keys held in memory: PKCS#7 through the same composer as the
// store-based layer's signatures, and raw signatures through the same key
// operations.
#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal.h"
#include "kelvane/log.h"
#include "platform/check.h"
#include "platform/key_provider.h"
#include "platform/secure_wipe.h"
#include "qocapi/signing.h"
#include "qoxcrypt_internal.h"
#include "signing_internal.h"

using qo::platform::DigestKind;

namespace {

// Accepted by bareRsa alongside QOX_HASH_BARE_RSA: either bit makes QoXCrypt_PureSign pass
// DigestKind::None for an RSA key and makes QoXCrypt_PureVerify skip setting the signature digest.
constexpr std::uint32_t kBareRsaAlt = 0x80;
// Highest low-nibble hash code that PureSign and PureVerify hand to xDigest; codes 7 to 15 become
// kStatusBadArgument without a lookup.
constexpr std::uint32_t kHighestHashCode = 6;

// Maps hash codes to platform digest kinds for PureSign's RSA signatures: 1 and 3 to 6 each have a
// kind, and every other code, 0 and 2 included, falls to Sha1.
DigestKind digestKind(std::uint32_t hashCode) {
    switch (hashCode) {
    case 1:
        return DigestKind::Md5;
    case 3:
        return DigestKind::Sha224;
    case 4:
        return DigestKind::Sha256;
    case 5:
        return DigestKind::Sha384;
    case 6:
        return DigestKind::Sha512;
    default:
        return DigestKind::Sha1;
    }
}

// The message wipes itself: it holds the signed data.
struct Message {
    // The encoded PKCS#7 that signPkcs7 fills and QoXCrypt_Sign parses; the destructor wipes it on
    // every return after it is declared, failures included.
    std::vector<std::uint8_t> der;
    ~Message() {
        if (!der.empty())
            qo::platform::wipeSecret(der.data(), der.size());
    }
};

// The issuers of `cert` up to a self-issued one, from `store`; empty when
// one is missing (a part of a chain helps no verifier).
std::vector<X509*> chainFrom(X509* cert, const std::vector<qo::platform::OsslPtr<X509>>& store) {
    // Holds only issuers, never cert itself; QoXCrypt_Sign puts cert in front of them.
    std::vector<X509*> chain;
    X509* current = cert;
    // Each step adds a certificate of the store; a loop in the store ends
    // the walk when every certificate has been used.
    for (std::size_t steps = 0; steps <= store.size(); ++steps) {
        // A self-issued certificate ends the walk with the chain found so far; when cert itself is
        // self-issued the chain is empty and the signature carries cert alone.
        if (X509_check_issued(current, current) == X509_V_OK) {
            ERR_clear_error();
            return chain;
        }
        X509* issuer = nullptr;
        // The first store entry that issued current is taken; the identity test skips an entry
        // that is the very object being walked from.
        for (const auto& candidate : store)
            if (candidate.get() != current &&
                X509_check_issued(candidate.get(), current) == X509_V_OK) {
                issuer = candidate.get();
                break;
            }
        // With no issuer in the store the walk stops, and the partial chain is dropped by the
        // empty return after the loop.
        if (issuer == nullptr)
            break;
        chain.push_back(issuer);
        current = issuer;
    }
    // Reached on a missing issuer, or after store.size() + 1 steps without meeting a self-issued
    // certificate.
    ERR_clear_error();
    return {};
}

// Copies cert's DER encoding into out; i2d_X509 allocates der, and owner frees it on every path, a
// failed encoding included.
bool derOf(X509* cert, std::vector<std::uint8_t>& out) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    const qo::platform::OpensslMemory<unsigned char> owner(der);
    if (length <= 0)
        return false;
    out.assign(der, der + length);
    return true;
}

// The digest to sign, from data or given: 5005 for a digest of the wrong
// length.
int digestToSign(const EVP_MD* md, const unsigned char* data, std::size_t length,
                 std::uint32_t hashFlags, std::vector<std::uint8_t>& out, const char* operation) {
    const std::size_t mdLength = static_cast<std::size_t>(EVP_MD_get_size(md));
    // Without QOX_HASH_DATA the caller passes a finished digest, so for SHA-256 length must be
    // exactly 32 and any other length is refused; with the flag, data of any length, zero
    // included, is hashed here.
    if ((hashFlags & QOX_HASH_DATA) == 0) {
        if (length != mdLength) {
            char line[96];
            std::snprintf(line, sizeof line, "Invalid md length %zu %zu", length, mdLength);
            QO_LOG_TEXT(operation, line);
            return kStatusBadArgument;
        }
        out.assign(data, data + length);
        return kStatusOk;
    }
    if (!qocapi::digestBytes(md, data, length, out)) {
        qocapi::logOpensslFailure(operation, "EVP_Digest");
        return kStatusSystemFailure;
    }
    return kStatusOk;
}

bool bareRsa(std::uint32_t hashFlags) {
    return (hashFlags & (QOX_HASH_BARE_RSA | kBareRsaAlt)) != 0;
}

} // namespace

// Builds a PKCS#7 signature with cert and key and hands it back as a new QOX_PKCS7 handle; out
// stays null on every failure, and the steps run as checks, key match, embedded certificates,
// signing, then parsing the result.
int QoXCrypt_Sign(const QoXHandle* cert, const QoXHandle* key, const QoXHandle* store,
                  const unsigned char* data, std::size_t length, std::uint32_t signFlags,
                  std::uint32_t hashCode, QoXHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const char* op = "QoXCrypt_Sign";
    int status = qocapi::checkXHandle(cert, QOX_CERTIFICATE, "hCert", op);
    if (status == kStatusOk)
        status = qocapi::checkXHandle(key, QOX_PRIVATE_KEY, "hPriKey", op);
    // The store handle is checked only when QOX_SIGN_CHAIN asks for a chain; otherwise store may
    // be null and is never read.
    if (status == kStatusOk && (signFlags & QOX_SIGN_CHAIN) != 0)
        status = qocapi::checkXHandle(store, QOX_STORE, "hStore", op);
    if (status != kStatusOk)
        return status;
    // xDigest only validates hashCode here; signPkcs7 receives the code itself.
    if ((data == nullptr && length > 0) || qocapi::xDigest(hashCode) == nullptr)
        return kStatusBadArgument;
    QoXCryptInitialize();
    // A key whose public half differs from the certificate's is refused before any signing work,
    // with kStatusKeyMismatch.
    if (EVP_PKEY_eq(X509_get0_pubkey(cert->cert.get()), key->key.get()) != 1) {
        ERR_clear_error();
        QO_LOG_TEXT(op, "private key does not match the certificate");
        return kStatusKeyMismatch;
    }

    // Encoded certificates to embed: none under QOX_SIGN_NO_CERTS, otherwise cert first, then its
    // issuers when QOX_SIGN_CHAIN is set and the store holds a complete chain.
    std::vector<std::vector<std::uint8_t>> certificates;
    if ((signFlags & QOX_SIGN_NO_CERTS) == 0) {
        std::vector<X509*> chain = {cert->cert.get()};
        if ((signFlags & QOX_SIGN_CHAIN) != 0)
            for (X509* issuer : chainFrom(cert->cert.get(), store->store))
                chain.push_back(issuer);
        certificates.resize(chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (!derOf(chain[i], certificates[i]))
                return kStatusSignFailed;
    }
    qocapi::Pkcs7Options options;
    options.signedAttributes = (signFlags & QOX_SIGN_ATTRIBUTES) != 0;
    options.detached = (signFlags & QOX_SIGN_DETACHED) != 0;
    // options keeps pointers into certificates, so that vector must not be resized or grown while
    // options is in use.
    for (const auto& der : certificates)
        options.certificates.push_back(&der);

    const QoCertContext context = QoCertContext::fromX509(cert->cert.get());
    const std::shared_ptr<qo::platform::PrivateKey> signer =
        qo::platform::makeMemoryKey(key->key.get(), false);
    if (!context.valid() || !signer)
        return kStatusNoMemory;
    Message message;
    status = qocapi::signPkcs7(context, *signer, hashCode, data, length, options, message.der);
    if (status != kStatusOk) {
        QO_LOG_TEXT(op, "signing failed");
        return status;
    }
    // Owns the new handle until release, so the parse failure below frees it.
    qocapi::UniqueXHandle handle(qocapi::newXHandle(QOX_PKCS7));
    if (!handle)
        return kStatusNoMemory;
    const unsigned char* p = message.der.data();
    // Parses the signed bytes back into an OpenSSL object that the handle keeps; a parse failure
    // reports kStatusSignFailed.
    handle.get()->pkcs7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(message.der.size())));
    if (!handle.get()->pkcs7) {
        qocapi::logOpensslFailure(op, "d2i_PKCS7");
        return kStatusSignFailed;
    }
    *out = handle.release();
    return kStatusOk;
}

// Produces a raw signature, not PKCS#7, over data or over a caller's digest; the low four bits of
// hashFlags pick the digest, so flags whose low bits are 4 select what xDigest maps to 4.
int QoXCrypt_PureSign(const QoXHandle* key, const unsigned char* data, std::size_t length,
                      std::uint32_t hashFlags, QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    const char* op = "QoXCrypt_PureSign";
    int status = qocapi::checkXHandle(key, QOX_PRIVATE_KEY, "hPriKey", op);
    if (status != kStatusOk)
        return status;
    const std::uint32_t code = hashFlags & 0xF;
    const EVP_MD* md = code <= kHighestHashCode ? qocapi::xDigest(code) : nullptr;
    if (md == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    std::vector<std::uint8_t> digest;
    status = digestToSign(md, data, length, hashFlags, digest, op);
    if (status != kStatusOk)
        return status;
    const std::shared_ptr<qo::platform::PrivateKey> signer =
        qo::platform::makeMemoryKey(key->key.get(), false);
    if (!signer)
        return kStatusNoMemory;
    // RSA keys receive the digest kind unless a bare flag is set; any other key algorithm always
    // receives DigestKind::None along with the digest.
    const bool rsa = signer->algorithm() == qo::platform::KeyAlgorithm::Rsa;
    std::vector<std::uint8_t> signature;
    const qo::platform::CertStatus signed_ =
        signer->signDigest(rsa && !bareRsa(hashFlags) ? digestKind(code) : DigestKind::None,
                           digest.data(), digest.size(), signature);
    if (signed_ != qo::platform::CertStatus::Ok) {
        QO_LOG_TEXT(op, "signing failed");
        return kStatusSignFailed;
    }
    return qoxCAPIPutOutput(out, signature.data(), signature.size(), false);
}

// Checks a raw signature of the form QoXCrypt_PureSign makes; the key may be a certificate, public
// key or private key handle, and a null or other handle gets checkXHandle's status for a public
// key.
int QoXCrypt_PureVerify(const QoXHandle* key, const unsigned char* data, std::size_t length,
                        const unsigned char* signature, std::size_t signatureLength,
                        std::uint32_t hashFlags) {
    const char* op = "QoXCrypt_PureVerify";
    if (key == nullptr)
        return qocapi::checkXHandle(key, QOX_PUBLIC_KEY, "hPubKey", op);
    EVP_PKEY* pub = nullptr;
    if (key->type == QOX_CERTIFICATE && key->cert)
        pub = X509_get0_pubkey(key->cert.get());
    else if ((key->type == QOX_PUBLIC_KEY || key->type == QOX_PRIVATE_KEY) && key->key)
        pub = key->key.get();
    else
        return qocapi::checkXHandle(key, QOX_PUBLIC_KEY, "hPubKey", op);
    const std::uint32_t code = hashFlags & 0xF;
    const EVP_MD* md = code <= kHighestHashCode ? qocapi::xDigest(code) : nullptr;
    if (pub == nullptr || md == nullptr || signature == nullptr || signatureLength == 0 ||
        (data == nullptr && length > 0))
        return kStatusBadArgument;
    std::vector<std::uint8_t> digest;
    int status = digestToSign(md, data, length, hashFlags, digest, op);
    if (status != kStatusOk)
        return status;
    qo::platform::OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    bool ready = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
    // For RSA, PKCS#1 v1.5 padding and, unless a bare flag is set, the digest md are set, matching
    // how PureSign chooses the digest kind for RSA keys.
    if (ready && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) {
        ready = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                (bareRsa(hashFlags) || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1);
    }
    if (!ready) {
        qocapi::logOpensslFailure(op, "EVP_PKEY_verify_init");
        return kStatusSystemFailure;
    }
    const int verified =
        EVP_PKEY_verify(ctx.get(), signature, signatureLength, digest.data(), digest.size());
    // The queue is cleared whether or not the signature matched; a mismatch is returned as
    // kStatusVerifyFailed without logging.
    ERR_clear_error();
    return verified == 1 ? kStatusOk : kStatusVerifyFailed;
}
