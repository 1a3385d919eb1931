// Verifying a PKCS#7 SignedData: the signer's signature over the content
// (directly or through its signed attributes), then the caller's policy:
// subject filter, chain and revocation, key usage.
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "internal.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/verification.h"
#include "verify_internal.h"

using qo::platform::CertStatus;
using qo::platform::OsslPtr;
using namespace qocapi::verify;

namespace {

// The trusted stores of a verification: Root and CA of user and machine.
constexpr std::uint32_t kTrustedStores = QO_STORE_USER_ROOT_SHORTCUT | QO_STORE_USER_CA_SHORTCUT |
                                         QO_STORE_MACHINE_ROOT | QO_STORE_MACHINE_CA;

// The content the signature covers: the caller's data of a detached
// message, else the message's own content.
struct SignedContent {
    // Not owned. It borrows either the caller's buffer or the message's own octet string, so it
    // stays valid only as long as those do.
    const unsigned char* data = nullptr;
    std::size_t length = 0;
};

// The bytes stay owned by the PKCS7 message. A message with no embedded content octets is reported
// as a bad argument, not as a verification failure.
int messageContent(PKCS7* message, SignedContent& out) {
    const ASN1_OCTET_STRING* content = contentOctets(message);
    if (content == nullptr)
        return kStatusBadArgument; // a detached message verified as attached
    out.data = ASN1_STRING_get0_data(content);
    out.length = static_cast<std::size_t>(ASN1_STRING_length(content));
    return kStatusOk;
}

// SHA-1 and the SHA-2 family only: anything weaker is refused as a
// verification failure rather than trusted.
const EVP_MD* signerDigest(const PKCS7_SIGNER_INFO* signer) {
    // Any digest outside the listed four, such as MD5, returns nullptr. checkSignature then
    // reports that as kStatusVerifyFailed.
    switch (OBJ_obj2nid(signer->digest_alg->algorithm)) {
    case NID_sha1:
        return EVP_sha1();
    case NID_sha256:
        return EVP_sha256();
    case NID_sha384:
        return EVP_sha384();
    case NID_sha512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// Checks the signer's signature with `cert`'s key. With signed attributes
// the signature covers their DER (as a SET) and the messageDigest attribute
// must hold the content's digest; without them it covers the content.
int checkSignature(PKCS7_SIGNER_INFO* signer, X509* cert, const SignedContent& content) {
    const EVP_MD* md = signerDigest(signer);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    // Only RSA and EC signer keys are accepted. Any other key type, or a certificate without a
    // readable key, fails here before anything is hashed.
    if (md == nullptr || key == nullptr ||
        (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA && EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)) {
        QO_LOG_TEXT("QoXCAPI_Verify", "unsupported digest or key algorithm");
        return kStatusVerifyFailed;
    }
    // By default the signature covers the content itself. If non-empty signed attributes exist,
    // these two values are replaced with the attributes' DER.
    const unsigned char* signedBytes = content.data;
    std::size_t signedLength = content.length;
    // Owns the DER buffer set at 233, freeing it on every return. signedBytes points into it until
    // EVP_DigestVerify is done.
    qo::platform::OpensslMemory<unsigned char> attributes;
    STACK_OF(X509_ATTRIBUTE)* signedAttributes = PKCS7_get_signed_attributes(signer);
    // An attribute set that is present but empty is treated the same as no attributes.
    if (signedAttributes != nullptr && sk_X509_ATTRIBUTE_num(signedAttributes) > 0) {
        ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(signedAttributes);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        // The content is hashed with the signer's own digest, so a SHA-256 signer yields 32 bytes
        // to compare against messageDigest.
        if (EVP_Digest(content.data, content.length, digest, &digestLength, md, nullptr) != 1) {
            QO_LOG_SYS("QoXCAPI_Verify", "EVP_Digest", ERR_get_error());
            return kStatusVerifyFailed;
        }
        // A missing messageDigest attribute, or one whose length or bytes differ, means the
        // content does not match what was signed. That is reported as an invalid signature rather
        // than an operational failure.
        if (expected == nullptr ||
            static_cast<unsigned int>(ASN1_STRING_length(expected)) != digestLength ||
            std::memcmp(ASN1_STRING_get0_data(expected), digest, digestLength) != 0)
            return kStatusSignatureInvalid;
        unsigned char* der = nullptr;
        // PKCS7_ATTR_VERIFY encodes the attributes as a SET, the form the signature is computed
        // over, rather than the implicit tag they carry inside the message.
        int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signedAttributes), &der,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
        if (length <= 0) {
            QO_LOG_SYS("QoXCAPI_Verify", "ASN1_item_i2d", ERR_get_error());
            return kStatusVerifyFailed;
        }
        attributes.reset(der);
        signedBytes = der;
        signedLength = static_cast<std::size_t>(length);
    }
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
        QO_LOG_SYS("QoXCAPI_Verify", "EVP_DigestVerifyInit", ERR_get_error());
        return kStatusVerifyFailed;
    }
    // This one-shot call hashes signedBytes with md and checks the result against the signer's
    // encrypted digest.
    const int verified =
        EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(signer->enc_digest),
                         static_cast<std::size_t>(ASN1_STRING_length(signer->enc_digest)),
                         signedBytes, signedLength);
    if (verified != 1) {
        ERR_clear_error(); // a malformed signature value counts as a bad one
        return kStatusSignatureInvalid;
    }
    return kStatusOk;
}

// The signer's certificate from the store set, by issuer and serial number.
bool signerFromStores(const QoHandle* storeSet, const PKCS7_SIGNER_INFO* signer,
                      QoCertContext& out) {
    // A handle that does not resolve to a store set makes the search fail. The caller then reports
    // a missing signer certificate.
    const QoStoreSet* set = storeSetOf(storeSet);
    if (set == nullptr)
        return false;
    for (std::uint32_t i = 0; i < set->count; ++i) {
        // Empty slots, and stores whose listing fails, are skipped instead of ending the search.
        if (!set->stores[i].store)
            continue;
        std::vector<QoCertContext> certs;
        if (set->stores[i].store->certificates(certs) != CertStatus::Ok)
            continue;
        for (const QoCertContext& cert : certs) {
            // The first match wins: stores are searched in set order, then certificates in listing
            // order.
            if (namesSigner(cert.x509(), signer)) {
                out = cert;
                return true;
            }
        }
    }
    return false;
}

// The caller's owner handle keeps the store set alive for as long as its raw handle is used as
// storeSet.
int openTrustedStores(qocapi::UniqueHandle& owner) {
    return QoXCAPI_LoadStore(kTrustedStores, owner.put(), 0);
}

} // namespace

int QoXCAPI_Verify(const QoHandle* storeSet, const QoHandle* pkcs7, const unsigned char* data,
                   std::size_t length, const char* subject, std::uint32_t flags,
                   std::int64_t verifyTime, QoHandle** signerInfo, QoHandle** signerCert) {
    // Both outputs are cleared first, so every error return leaves them null.
    if (signerInfo != nullptr)
        *signerInfo = nullptr;
    if (signerCert != nullptr)
        *signerCert = nullptr;
    PKCS7* message = nullptr;
    int status = signedMessage(pkcs7, message);
    if (status != kStatusOk)
        return status;
    // Only the first signer, at index 0, is verified. Any further signers are not examined.
    PKCS7_SIGNER_INFO* signer = signerAt(message, 0);
    if (signer == nullptr || signer->enc_digest == nullptr)
        return kStatusPkcs7NoSignerInfo;

    SignedContent content;
    const bool detached = (flags & QO_VERIFY_DETACHED) != 0;
    // In detached mode the caller's data is the signed content. Null or empty data is rejected
    // because there would be nothing to check.
    if (detached) {
        if (data == nullptr || length == 0)
            return kStatusBadArgument;
        content = {data, length};
    } else {
        // In attached mode any caller data is not used as content. It is compared with the
        // embedded content at 334.
        status = messageContent(message, content);
        if (status != kStatusOk)
            return status;
    }

    // The signer's certificate: in the message, else in the stores (those
    // given, or the trusted ones).
    qocapi::UniqueHandle trusted;
    QoCertContext cert;
    {
        // This block limits the lifetime of the handle returned by the message lookup.
        qocapi::UniqueHandle fromMessage;
        status = QoXCAPI_PKCS7GetSignerCertificate(pkcs7, 0, fromMessage.put());
        if (status == kStatusOk) {
            cert = *qoxCAPIHandleCertificate(fromMessage.get());
        } else if (status == kStatusPkcs7NoSignerCertificate) {
            // The trusted stores opened here stay in storeSet. The chain check at 344 reuses them
            // instead of opening them again.
            if (storeSet == nullptr) {
                status = openTrustedStores(trusted);
                if (status != kStatusOk)
                    return status;
                storeSet = trusted.get();
            }
            if (!signerFromStores(storeSet, signer, cert))
                return kStatusPkcs7NoSignerCertificate;
        } else {
            return status;
        }
    }

    // The signature is checked before the subject and chain policy. A forged message therefore
    // reports kStatusSignatureInvalid even when it would also fail policy.
    status = checkSignature(signer, cert.x509(), content);
    if (status != kStatusOk)
        return status;
    // Attached data passed by the caller must equal the embedded content byte for byte. For
    // example, 10 caller bytes against 12 embedded bytes fail on length alone, without calling
    // memcmp.
    if (!detached && data != nullptr &&
        (length != content.length || std::memcmp(data, content.data, length) != 0))
        return kStatusContentMismatch;

    // A null or empty subject skips the subject filter.
    if (subject != nullptr && *subject != '\0') {
        status = qoxCAPIValidateCertSubjectA(subject, &cert, flags);
        if (status != kStatusOk)
            return status;
    }
    // Either chain flag triggers chain and revocation checking at verifyTime.
    if (flags & (QO_VERIFY_CHAIN | QO_VERIFY_CHAIN_CRL)) {
        if (storeSet == nullptr) {
            status = openTrustedStores(trusted);
            if (status != kStatusOk)
                return status;
            storeSet = trusted.get();
        }
        status = qoxCAPIVerifyCertChain(storeSet, &cert, flags, verifyTime);
        if (status != kStatusOk)
            return status;
    }

    // Outputs are built in owned handles and released only after both succeed. A failure at 363
    // frees the signer-info handle and leaves both outputs null.
    qocapi::UniqueHandle info;
    qocapi::UniqueHandle certOut;
    if (signerInfo != nullptr) {
        status = QoXCAPI_PKCS7GetSignerInfo(pkcs7, 0, info.put());
        if (status != kStatusOk)
            return status;
    }
    if (signerCert != nullptr) {
        status = certificateHandle(cert, certOut.put());
        if (status != kStatusOk)
            return status;
    }
    if (signerInfo != nullptr)
        *signerInfo = info.release();
    if (signerCert != nullptr)
        *signerCert = certOut.release();
    return kStatusOk;
}

int QoXCAPI_VerifySignature(const char* pkcs7Text, const unsigned char* data, std::size_t length,
                            const char* subject, std::uint32_t flags, std::uint32_t keyUsage,
                            std::int64_t verifyTime, QoBlob* signerInfoBase64,
                            QoBlob* signerCertBase64) {
    // pkcs7Text must be NUL-terminated, since its length comes from strlen.
    if (pkcs7Text == nullptr)
        return kStatusBadArgument;
    qocapi::UniqueHandle pkcs7;
    int status =
        QoXCAPI_DecodeObject(QO_HANDLE_PKCS7, reinterpret_cast<const unsigned char*>(pkcs7Text),
                             std::strlen(pkcs7Text), QO_CODEC_TEXT_IN, pkcs7.put());
    if (status != kStatusOk)
        return status;
    // Stores are loaded here only for chain checks. Otherwise a null store set is passed, and
    // QoXCAPI_Verify opens the trusted stores itself if it needs them to find the signer.
    qocapi::UniqueHandle trusted;
    if (flags & (QO_VERIFY_CHAIN | QO_VERIFY_CHAIN_CRL)) {
        status = QoXCAPI_LoadStore(kTrustedStores, trusted.put(), 0);
        if (status != kStatusOk)
            return status;
    }
    qocapi::UniqueBlob decoded;
    // The decoded bytes are owned by decoded, which stays alive until verification has finished
    // reading them.
    if ((flags & QO_VERIFY_DATA_BASE64) && data != nullptr) {
        status = qobase64_decode(reinterpret_cast<const char*>(data), length, decoded.put());
        if (status != kStatusOk)
            return status;
        data = decoded.data();
        length = decoded.size();
    }
    qocapi::UniqueHandle info;
    qocapi::UniqueHandle cert;
    // Both handles are always requested, because the key-usage check below needs the certificate
    // even when the caller asks for no outputs.
    status = QoXCAPI_Verify(trusted.get(), pkcs7.get(), data, length, subject, flags, verifyTime,
                            info.put(), cert.put());
    if (status != kStatusOk)
        return status;

    // Key usage is enforced only when the certificate carries the extension. For example, a
    // requested digitalSignature (0x80) against a certificate allowing only nonRepudiation (0x40)
    // gives 0x40 & 0x80 = 0, which is not 0x80, so it fails. A keyUsage of 0 always passes.
    X509* x = qoxCAPIHandleCertificate(cert.get())->x509();
    if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) &&
        (X509_get_key_usage(x) & keyUsage) != keyUsage)
        return kStatusKeyUsageMissing;

    // The outputs are written in order. If encoding the certificate fails, the signer-info blob
    // has already been filled.
    if (signerInfoBase64 != nullptr) {
        status = QoXCAPI_EncodeObject(info.get(), QO_HANDLE_SIGNER_INFO, signerInfoBase64,
                                      QO_CODEC_TEXT_OUT, 0);
        if (status != kStatusOk)
            return status;
    }
    if (signerCertBase64 != nullptr) {
        status = QoXCAPI_EncodeObject(cert.get(), QO_HANDLE_CERTIFICATE, signerCertBase64,
                                      QO_CODEC_TEXT_OUT, 0);
        if (status != kStatusOk)
            return status;
    }
    return kStatusOk;
}
