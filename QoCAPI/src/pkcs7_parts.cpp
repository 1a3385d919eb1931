// Taking a PKCS#7 SignedData apart: signers, their certificates, content,
// signature value and the roles of the certificates it carries.
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "internal.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/verification.h"
#include "verify_internal.h"

using qo::platform::CertStatus;
using qo::platform::OsslPtr;

namespace qocapi::verify {

// Looks up the record behind a PKCS#7 handle and accepts only a SignedData whose signed part is
// present. `message` is left pointing into the record, which keeps ownership, so callers must not
// free it.
int signedMessage(const QoHandle* pkcs7, PKCS7*& message) {
    int status = qoxCAPICheckHandle(pkcs7, QO_HANDLE_PKCS7);
    if (status != kStatusOk)
        return status;
    message = static_cast<const QoPkcs7Record*>(pkcs7->object)->message.get();
    if (message == nullptr || !PKCS7_type_is_signed(message) || message->d.sign == nullptr)
        return kStatusBadArgument;
    return kStatusOk;
}

// The index is compared as unsigned against the signer count, so any value at or past the count
// yields nullptr before it is narrowed to int for the stack lookup.
PKCS7_SIGNER_INFO* signerAt(PKCS7* message, std::uint32_t index) {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(message);
    if (signers == nullptr ||
        index >= static_cast<std::uint32_t>(sk_PKCS7_SIGNER_INFO_num(signers)))
        return nullptr;
    return sk_PKCS7_SIGNER_INFO_value(signers, static_cast<int>(index));
}

// With no inner content (a detached signature) there are no octets, and the caller reports empty
// content. A plain data type gives its octet string directly. Any other content type counts only
// if it is stored as an OCTET STRING.
const ASN1_OCTET_STRING* contentOctets(const PKCS7* message) {
    const PKCS7* inner = message->d.sign->contents;
    if (inner == nullptr)
        return nullptr;
    switch (OBJ_obj2nid(inner->type)) {
    case NID_pkcs7_data:
        return inner->d.data;
    case NID_pkcs7_signed:
    case NID_pkcs7_enveloped:
    case NID_pkcs7_signedAndEnveloped:
    case NID_pkcs7_digest:
    case NID_pkcs7_encrypted:
        return nullptr; // nested structures, not content octets
    default:
        return inner->d.other != nullptr && inner->d.other->type == V_ASN1_OCTET_STRING
                   ? inner->d.other->value.octet_string
                   : nullptr;
    }
}

// A signer is matched by issuer name and serial number only; a signer without an issuer-and-serial
// field matches no certificate.
bool namesSigner(X509* cert, const PKCS7_SIGNER_INFO* signer) {
    const PKCS7_ISSUER_AND_SERIAL* id = signer->issuer_and_serial;
    return id != nullptr && X509_NAME_cmp(X509_get_issuer_name(cert), id->issuer) == 0 &&
           ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), id->serial) == 0;
}

} // namespace qocapi::verify

namespace {

using namespace qocapi::verify;

// The message's certificates in message order; 5042 without any.
int messageCertificates(PKCS7* message, std::vector<QoCertContext>& out) {
    // A missing certificate set and an empty one both give a count of zero and the same status.
    STACK_OF(X509)* certs = message->d.sign->cert;
    const int count = certs != nullptr ? sk_X509_num(certs) : 0;
    if (count == 0)
        return kStatusPkcs7CertificatesUnreadable;
    // On failure, `out` keeps the contexts already pushed, so callers discard it on any error.
    for (int i = 0; i < count; ++i) {
        X509* cert = sk_X509_value(certs, i);
        if (cert == nullptr)
            return kStatusCertificateUndecodable;
        out.push_back(QoCertContext::fromX509(cert));
        // A context that is invalid or has no DER encoding is rejected as undecodable, just like a
        // null entry in the stack.
        if (!out.back().valid() || out.back().der().empty())
            return kStatusCertificateUndecodable;
    }
    return kStatusOk;
}

// Whether `issuer` issued `subject`, by names and key identifiers alone
// (as when a list is sorted; signatures are not checked here).
bool issues(X509* issuer, X509* subject) {
    // Issuer and subject names must match first; hash collisions from the lookup in endEntityIndex
    // are weeded out here.
    if (X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(subject)) != 0)
        return false;
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(subject);
    // Without an authority key identifier, the name match alone decides.
    if (akid == nullptr)
        return true;
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(issuer);
    // When the subject names a key identifier but the issuer carries none, the pair is rejected
    // rather than assumed.
    return skid != nullptr && ASN1_OCTET_STRING_cmp(akid, skid) == 0;
}

// Compares names only, so a certificate signed by another CA that shares its name also counts.
bool selfSigned(X509* cert) {
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

// Index of the end-entity certificate: the only one, or the first that
// issues no certificate of the list (a self-signed one issues itself);
// -1 when none.
int endEntityIndex(const std::vector<QoCertContext>& certs) {
    // A lone certificate is the end entity even when it is self-signed.
    if (certs.size() == 1)
        return 0;
    // A page may send thousands of certificates: each is compared only with
    // those whose issuer name hashes like its subject name, not with all.
    std::unordered_multimap<unsigned long, std::size_t> byIssuerName;
    for (std::size_t i = 0; i < certs.size(); ++i)
        byIssuerName.emplace(
            X509_NAME_hash_ex(X509_get_issuer_name(certs[i].x509()), nullptr, nullptr, nullptr), i);
    for (std::size_t i = 0; i < certs.size(); ++i) {
        X509* candidate = certs[i].x509();
        const auto [first, last] = byIssuerName.equal_range(
            X509_NAME_hash_ex(X509_get_subject_name(candidate), nullptr, nullptr, nullptr));
        bool issuesAny = false;
        for (auto it = first; it != last && !issuesAny; ++it)
            issuesAny = issues(candidate, certs[it->second].x509());
        if (!issuesAny)
            return static_cast<int>(i);
    }
    // Reached when every certificate issues one of the list, for example two self-signed roots and
    // nothing else.
    return -1;
}

// The message's certificates and the index of its end-entity certificate.
int certificatesAndEndEntity(const QoHandle* pkcs7, std::vector<QoCertContext>& certs, int& leaf) {
    PKCS7* message = nullptr;
    int status = signedMessage(pkcs7, message);
    if (status == kStatusOk)
        status = messageCertificates(message, certs);
    if (status != kStatusOk)
        return status;
    leaf = endEntityIndex(certs);
    // A list with no end entity is reported with the same status as an unreadable certificate set.
    return leaf < 0 ? kStatusPkcs7CertificatesUnreadable : kStatusOk;
}

// The signed message of a handle and its signer `index`, with `out`
// cleared for the caller's result.
int signerOf(const QoHandle* pkcs7, std::uint32_t index, QoHandle** out, PKCS7*& message,
             PKCS7_SIGNER_INFO*& signer) {
    // `out` is cleared before any other check, so every failure after this point leaves the caller
    // with null.
    if (out == nullptr)
        return kStatusBadArgument;
    *out = nullptr;
    const int status = signedMessage(pkcs7, message);
    if (status != kStatusOk)
        return status;
    signer = signerAt(message, index);
    return signer != nullptr ? kStatusOk : kStatusPkcs7NoSignerInfo;
}

} // namespace

int QoXCAPI_PKCS7GetSignerInfo(const QoHandle* pkcs7, std::uint32_t index, QoHandle** out) {
    PKCS7* message = nullptr;
    PKCS7_SIGNER_INFO* signer = nullptr;
    const int status = signerOf(pkcs7, index, out, message, signer);
    if (status != kStatusOk)
        return status;
    // i2d allocates `der`; the owner frees it once QoXCAPI_DecodeObject has parsed the bytes back
    // into a signer-info handle.
    unsigned char* der = nullptr;
    int length = i2d_PKCS7_SIGNER_INFO(signer, &der);
    if (length <= 0) {
        QO_LOG_SYS("QoXCAPI_PKCS7GetSignerInfo", "i2d_PKCS7_SIGNER_INFO", ERR_get_error());
        return kStatusPkcs7NoSignerInfo;
    }
    qo::platform::OpensslMemory<unsigned char> owner(der);
    return QoXCAPI_DecodeObject(QO_HANDLE_SIGNER_INFO, der, static_cast<std::size_t>(length), 0,
                                out);
}

int QoXCAPI_PKCS7GetSignerCertificate(const QoHandle* pkcs7, std::uint32_t index, QoHandle** out) {
    PKCS7* message = nullptr;
    PKCS7_SIGNER_INFO* signer = nullptr;
    const int status = signerOf(pkcs7, index, out, message, signer);
    if (status != kStatusOk)
        return status;
    // The first match from the end is returned. A null stack entry stops the search with an error
    // instead of being skipped.
    STACK_OF(X509)* certs = message->d.sign->cert;
    // From the last to the first, as a signer's certificate usually follows
    // its chain.
    for (int i = (certs != nullptr ? sk_X509_num(certs) : 0) - 1; i >= 0; --i) {
        X509* cert = sk_X509_value(certs, i);
        if (cert == nullptr)
            return kStatusPkcs7CertificatesUnreadable;
        if (namesSigner(cert, signer))
            return certificateHandle(QoCertContext::fromX509(cert), out);
    }
    return kStatusPkcs7NoSignerCertificate;
}

int QoXCAPI_PKCS7GetContent(const QoHandle* pkcs7, QoBlob* out) {
    if (out == nullptr)
        return kStatusBadArgument;
    PKCS7* message = nullptr;
    int status = signedMessage(pkcs7, message);
    if (status != kStatusOk)
        return status;
    const ASN1_OCTET_STRING* content = contentOctets(message);
    // Missing or non-octet content is not an error; the caller receives an empty blob.
    if (content == nullptr)
        return qoxCAPIPutOutput(out, "", 0, false);
    return qoxCAPIPutOutput(out, ASN1_STRING_get0_data(content),
                            static_cast<std::size_t>(ASN1_STRING_length(content)), false);
}

int QoXCAPI_PKCS7GetEncryptedDigest(const QoHandle* pkcs7, QoBlob* out) {
    if (out == nullptr)
        return kStatusBadArgument;
    PKCS7* message = nullptr;
    int status = signedMessage(pkcs7, message);
    if (status != kStatusOk)
        return status;
    // Only the first signer's signature value is returned, whatever the number of signers.
    PKCS7_SIGNER_INFO* signer = signerAt(message, 0);
    if (signer == nullptr || signer->enc_digest == nullptr)
        return kStatusPkcs7NoSignerInfo;
    return qoxCAPIPutOutput(out, ASN1_STRING_get0_data(signer->enc_digest),
                            static_cast<std::size_t>(ASN1_STRING_length(signer->enc_digest)),
                            false);
}

int QoXCAPI_PKCS7GetCertificates(const QoHandle* pkcs7, QoHandle** endEntity, QoHandle** root,
                                 QoHandle*** others, std::uint32_t* otherCount) {
    // All four outputs are required and are reset before any work, so every error returns them
    // empty.
    if (endEntity == nullptr || root == nullptr || others == nullptr || otherCount == nullptr)
        return kStatusBadArgument;
    *endEntity = nullptr;
    *root = nullptr;
    *others = nullptr;
    *otherCount = 0;
    std::vector<QoCertContext> certs;
    int leaf = -1;
    int status = certificatesAndEndEntity(pkcs7, certs, leaf);
    if (status != kStatusOk)
        return status;
    int rootIndex = -1;
    std::vector<QoCertContext> rest;
    // The first self-signed certificate other than the end entity becomes the root. Later
    // self-signed ones go to `rest` with the others, in message order.
    for (std::size_t i = 0; i < certs.size(); ++i) {
        if (static_cast<int>(i) == leaf)
            continue;
        if (rootIndex < 0 && selfSigned(certs[i].x509()))
            rootIndex = static_cast<int>(i);
        else
            rest.push_back(certs[i]);
    }

    // Built into locals first so that a failure leaves the outputs empty.
    qocapi::UniqueHandle leafHandle;
    qocapi::UniqueHandle rootHandle;
    // `leaf` is a valid index here because certificatesAndEndEntity fails whenever endEntityIndex
    // returns -1.
    status = certificateHandle(certs[static_cast<std::size_t>(leaf)], leafHandle.put());
    if (status == kStatusOk && rootIndex >= 0)
        status = certificateHandle(certs[static_cast<std::size_t>(rootIndex)], rootHandle.put());
    if (status != kStatusOk)
        return status;
    QoHandle** array = nullptr;
    if (!rest.empty()) {
        // calloc zeroes the slots, so entries not yet filled stay null.
        array = static_cast<QoHandle**>(std::calloc(rest.size(), sizeof(QoHandle*)));
        if (array == nullptr) {
            QO_LOG_MALLOC("QoXCAPI_PKCS7GetCertificates");
            return kStatusNoMemory;
        }
        for (std::size_t i = 0; i < rest.size(); ++i) {
            status = certificateHandle(rest[i], &array[i]);
            if (status != kStatusOk) {
                // Releases only the handles built so far; `i` is the index of the one that failed.
                qoxCAPIReleaseHandles(array, static_cast<std::uint32_t>(i));
                return status;
            }
        }
    }
    *endEntity = leafHandle.release();
    *root = rootHandle.release();
    *others = array;
    *otherCount = static_cast<std::uint32_t>(rest.size());
    return kStatusOk;
}

int QoXCAPI_PKCS7GetUserCertificate(const QoHandle* pkcs7, QoHandle** out) {
    if (out == nullptr)
        return kStatusBadArgument;
    *out = nullptr;
    std::vector<QoCertContext> certs;
    int leaf = -1;
    const int status = certificatesAndEndEntity(pkcs7, certs, leaf);
    if (status != kStatusOk)
        return status;
    // Uses the same end-entity choice as QoXCAPI_PKCS7GetCertificates, so both calls agree on
    // which certificate is the user's.
    return certificateHandle(certs[static_cast<std::size_t>(leaf)], out);
}
