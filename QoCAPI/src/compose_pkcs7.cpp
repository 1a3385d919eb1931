// PKCS#7 SignedData assembled piece by piece around a raw signature: without
// signed attributes the signature is over the digest of the content; with
// them (content type, signing time, message digest) over their DER set.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "signing_internal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Upper bounds on the encoded DigestAlgorithms SET and on a SignerInfo; going over either returns
// kStatusBufferTooSmall.
constexpr std::size_t kMaxDigestAlgorithms = 254;
constexpr std::size_t kMaxSignerInfo = 4096;

// Dotted object identifiers, turned into DER by objectIdentifier.
const char* const kOidSignedData = "1.2.840.113549.1.7.2";
const char* const kOidData = "1.2.840.113549.1.7.1";
const char* const kOidRsaEncryption = "1.2.840.113549.1.1.1";
const char* const kOidEcPublicKey = "1.2.840.10045.2.1";
const char* const kOidContentType = "1.2.840.113549.1.9.3";
const char* const kOidMessageDigest = "1.2.840.113549.1.9.4";
const char* const kOidSigningTime = "1.2.840.113549.1.9.5";
// Only the OpenSSL layer signs with SHA-224; the store-based layer refuses
// code 3 before it gets here.
constexpr std::uint32_t kHashSha224 = 3;

// Wipes on destruction: these buffers carry the data being signed.
struct Der {
    Bytes bytes;
    ~Der() {
        if (!bytes.empty())
            qo::platform::wipeSecret(bytes.data(), bytes.size());
    }
};

// DER length: below 0x80 a single octet; otherwise 0x80 ORed with the number of octets, then the
// value big-endian without leading zeros, so 300 = 0x012C is written as 82 01 2C.
void appendLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t octets[sizeof(std::size_t)];
    int count = 0;
    while (length > 0) {
        // Octets are collected least significant first, then written in reverse.
        octets[count++] = static_cast<std::uint8_t>(length & 0xFF);
        length >>= 8;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0)
        out.push_back(octets[--count]);
}

// One element: tag, the shortest length form, and the parts joined.
Bytes element(std::uint8_t tag, std::initializer_list<const Bytes*> parts) {
    std::size_t length = 0;
    for (const Bytes* part : parts)
        length += part->size();
    Bytes out;
    // The extra 10 bytes cover the tag and the longest length form for a 64-bit size (1 + 1 + 8).
    out.reserve(length + 10);
    out.push_back(tag);
    appendLength(out, length);
    for (const Bytes* part : parts)
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

Bytes objectIdentifier(const char* dotted) {
    std::vector<std::uint64_t> arcs;
    for (const char* p = dotted; *p != '\0';) {
        char* end = nullptr;
        // strtoull reads one arc; end points at the next "." or at the terminator.
        arcs.push_back(std::strtoull(p, &end, 10));
        p = *end == '.' ? end + 1 : end;
    }
    Bytes content;
    // The first two arcs share one value, 40*a + b, so the loop starts at index 1. Each value is
    // written base-128 with the high bit set on all but the last group: "1.2.840" gives 0x2A, then
    // 840 = 6*128 + 72 as 0x86 0x48.
    for (std::size_t i = 1; i < arcs.size(); ++i) {
        std::uint64_t value = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
        std::uint8_t groups[10];
        int count = 0;
        do {
            groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
            value >>= 7;
        } while (value > 0);
        while (count > 1)
            content.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
        content.push_back(groups[0]);
    }
    return element(0x06, {&content});
}

// The digest identifier written for a hash code. MD5 gets its own
// identifier; codes the signer refuses keep SHA-1's.
const char* digestOid(std::uint32_t hashCode) {
    // Only the bits under QO_HASH_CODE_MASK choose the identifier; both SHA-1 codes and any
    // unknown code fall through to the SHA-1 identifier.
    switch (hashCode & QO_HASH_CODE_MASK) {
    case QO_HASH_MD5:
        return "1.2.840.113549.2.5";
    case kHashSha224:
        return "2.16.840.1.101.3.4.2.4";
    case QO_HASH_SHA256:
        return "2.16.840.1.101.3.4.2.1";
    case QO_HASH_SHA384:
        return "2.16.840.1.101.3.4.2.2";
    case QO_HASH_SHA512:
        return "2.16.840.1.101.3.4.2.3";
    default:
        return "1.3.14.3.2.26";
    }
}

// ECDSA signatures are named by their digest (parameters absent); MD5 has
// no such name, so the bare key algorithm stands for it.
const char* ecdsaOid(std::uint32_t hashCode) {
    switch (hashCode & QO_HASH_CODE_MASK) {
    case QO_HASH_MD5:
        return kOidEcPublicKey;
    case kHashSha224:
        return "1.2.840.10045.4.3.1";
    case QO_HASH_SHA256:
        return "1.2.840.10045.4.3.2";
    case QO_HASH_SHA384:
        return "1.2.840.10045.4.3.3";
    case QO_HASH_SHA512:
        return "1.2.840.10045.4.3.4";
    default:
        return "1.2.840.10045.4.1";
    }
}

// The DER that an i2d function writes, or false.
template <typename T, typename Encoder> bool derOf(const T* object, Encoder encode, Bytes& out) {
    // The i2d function allocates the buffer; owner frees it on every path, including the failure
    // check.
    unsigned char* bytes = nullptr;
    const int length = encode(object, &bytes);
    const qo::platform::OpensslMemory<unsigned char> owner(bytes);
    if (length <= 0 || bytes == nullptr)
        return false;
    out.assign(bytes, bytes + length);
    return true;
}

// The size of an element with `length` content octets.
std::size_t elementSize(std::size_t length) {
    // One length octet for short form, or one plus the byte count for long form; for 300 content
    // octets this gives 1 + 3 + 300 = 304, matching what appendLength writes.
    std::size_t octets = 1;
    if (length >= 0x80)
        for (std::size_t rest = length; rest > 0; rest >>= 8)
            ++octets;
    return 1 + octets + length;
}

void appendHeader(Bytes& out, std::uint8_t tag, std::size_t length) {
    out.push_back(tag);
    appendLength(out, length);
}

void append(Bytes& out, const Bytes& part) {
    out.insert(out.end(), part.begin(), part.end());
}

// The DER SignerInfo of the certificate's issuer and serial number, the
// digest and signature algorithms and the raw signature. 5003 when longer
// than a SignerInfo may be.
int signerInfoDer(X509* x509, const unsigned char* signature, std::size_t signatureLength,
                  std::uint32_t hashCode, Bytes& out, const Bytes* attributes = nullptr) {
    Bytes issuer, serial;
    // The certificate's issuer name and serial number, already DER, form the IssuerAndSerialNumber
    // that identifies the signer.
    const bool encoded = derOf(X509_get_issuer_name(x509), i2d_X509_NAME, issuer) &&
                         derOf(X509_get0_serialNumber(x509), i2d_ASN1_INTEGER, serial);
    if (!encoded) {
        QO_LOG_SYS("QoXCAPI_BuildSignerInfo", "CryptEncodeObject", ERR_get_error());
        ERR_clear_error();
        return kStatusSystemFailure;
    }

    // INTEGER 1, the SignerInfo version for an issuer-and-serial identifier.
    const Bytes version = {0x02, 0x01, 0x01};
    const Bytes issuerAndSerial = element(0x30, {&issuer, &serial});
    const Bytes digestId = objectIdentifier(digestOid(hashCode));
    // The digest algorithm here carries only the OID, with no parameters.
    const Bytes digestAlgorithm = element(0x30, {&digestId});
    const Bytes null = {0x05, 0x00};
    Bytes signatureAlgorithm;
    // EC keys take an ECDSA-with-digest identifier with no parameters; every other key is labelled
    // rsaEncryption with NULL parameters, whatever its algorithm.
    if (EVP_PKEY_get_base_id(X509_get0_pubkey(x509)) == EVP_PKEY_EC) {
        const Bytes id = objectIdentifier(ecdsaOid(hashCode));
        signatureAlgorithm = element(0x30, {&id});
    } else {
        const Bytes id = objectIdentifier(kOidRsaEncryption);
        signatureAlgorithm = element(0x30, {&id, &null});
    }
    // The raw signature is copied unchanged into the OCTET STRING; its format is up to the caller.
    const Bytes value(signature, signature + signatureLength);
    const Bytes encryptedDigest = element(0x04, {&value});
    if (attributes != nullptr) {
        // [0] IMPLICIT: the attribute set's content under the context tag.
        const Bytes signedAttributes = element(0xA0, {attributes});
        // Signed attributes sit between the digest algorithm and the signature algorithm, the
        // place the SignerInfo layout gives them.
        out = element(0x30, {&version, &issuerAndSerial, &digestAlgorithm, &signedAttributes,
                             &signatureAlgorithm, &encryptedDigest});
    } else {
        out = element(0x30, {&version, &issuerAndSerial, &digestAlgorithm, &signatureAlgorithm,
                             &encryptedDigest});
    }
    // On the size failure out still holds the oversized DER.
    return out.size() > kMaxSignerInfo ? kStatusBufferTooSmall : kStatusOk;
}

// The SignedData ContentInfo around one signer info, written in one pass:
// the data is copied once, straight into its place.
int composeSignedData(const std::vector<const Bytes*>& certificates, const Bytes& digestId,
                      const Bytes& signerInfo, const unsigned char* data, std::size_t length,
                      Bytes& out) {
    // Every length is worked out first with elementSize so each header can be written ahead of its
    // content; these sums must match the parts appended below, or the lengths in the output would
    // be wrong.
    std::size_t certificateBytes = 0;
    for (const Bytes* certificate : certificates)
        certificateBytes += certificate->size();
    const Bytes null = {0x05, 0x00};
    // Unlike in the SignerInfo, the digest algorithm here carries NULL parameters.
    const Bytes algorithm = element(0x30, {&digestId, &null});
    const Bytes digestAlgorithms = element(0x31, {&algorithm});
    if (digestAlgorithms.size() > kMaxDigestAlgorithms)
        return kStatusBufferTooSmall;

    const Bytes version = {0x02, 0x01, 0x01};
    const Bytes dataType = objectIdentifier(kOidData);
    const Bytes signedDataType = objectIdentifier(kOidSignedData);
    // With no data, or zero length, the content info holds only the data type OID, which makes the
    // signature detached.
    const bool content = data != nullptr && length > 0;
    // octets is the size of the OCTET STRING and explicitContent the size of the [0] around it:
    // 100 data bytes give 1+1+100 = 102 and 1+1+102 = 104.
    const std::size_t octets = content ? elementSize(length) : 0;
    const std::size_t explicitContent = content ? elementSize(octets) : 0;
    const std::size_t contentInfo = dataType.size() + explicitContent;
    const std::size_t signedData =
        version.size() + digestAlgorithms.size() + elementSize(contentInfo) +
        (certificates.empty() ? 0 : elementSize(certificateBytes)) + elementSize(signerInfo.size());
    // The SignedData SEQUENCE sits inside [0] EXPLICIT, which sits inside the outer ContentInfo
    // SEQUENCE after its type OID.
    const std::size_t wrapped = elementSize(signedData); // [0] holds the SEQUENCE
    const std::size_t outer = signedDataType.size() + elementSize(wrapped);

    out.clear();
    out.reserve(elementSize(outer));
    appendHeader(out, 0x30, outer);
    append(out, signedDataType);
    appendHeader(out, 0xA0, wrapped);
    appendHeader(out, 0x30, signedData);
    append(out, version);
    append(out, digestAlgorithms);
    appendHeader(out, 0x30, contentInfo);
    append(out, dataType);
    if (content) {
        appendHeader(out, 0xA0, octets);
        appendHeader(out, 0x04, length);
        out.insert(out.end(), data, data + length);
    }
    if (!certificates.empty()) {
        // Certificates are written as [0] IMPLICIT, their DER encodings concatenated as the set's
        // content; with none the field is left out entirely.
        appendHeader(out, 0xA0, certificateBytes);
        for (const Bytes* certificate : certificates)
            append(out, *certificate);
    }
    // A SET holding the single signer info.
    appendHeader(out, 0x31, signerInfo.size());
    append(out, signerInfo);
    return kStatusOk;
}

} // namespace

// Wraps a ready-made raw signature: the signer's certificate is the only one included and no
// signed attributes are written.
int qocapi::composePkcs7(const QoCertContext& cert, const unsigned char* signature,
                         std::size_t signatureLength, std::uint32_t hashCode,
                         const unsigned char* data, std::size_t length,
                         std::vector<std::uint8_t>& out) {
    out.clear();
    if (signature == nullptr || signatureLength == 0 || !cert.valid())
        return kStatusBadArgument;
    Bytes signerInfo;
    int status = signerInfoDer(cert.x509(), signature, signatureLength, hashCode, signerInfo);
    if (status != kStatusOk)
        return status;
    return composeSignedData({&cert.der()}, objectIdentifier(digestOid(hashCode)), signerInfo, data,
                             length, out);
}

// Builds the SignerInfo DER, then parses it back through QoXCAPI_DecodeObject so the handle holds
// both the parsed object and this DER.
int QoXCAPI_BuildSignerInfo(const QoHandle* cert, const unsigned char* signature,
                            std::size_t signatureLength, std::uint32_t hashCode, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    int status = qoxCAPICheckHandle(cert, QO_HANDLE_CERTIFICATE);
    if (status != kStatusOk)
        return status;
    if (signature == nullptr || signatureLength == 0)
        return kStatusBadArgument;
    Bytes signerInfo;
    status = signerInfoDer(static_cast<const QoCertContext*>(cert->object)->x509(), signature,
                           signatureLength, hashCode, signerInfo);
    if (status != kStatusOk)
        return status;
    return QoXCAPI_DecodeObject(QO_HANDLE_SIGNER_INFO, signerInfo.data(), signerInfo.size(), 0,
                                out);
}

// Joins a certificate and a signer info handle: the signer info's stored DER goes into the message
// byte for byte.
int QoXCAPI_ComposeSignature(const QoHandle* cert, const QoHandle* signerInfo,
                             const unsigned char* data, std::size_t length, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    int status = qoxCAPICheckHandle(cert, QO_HANDLE_CERTIFICATE);
    if (status == kStatusOk)
        status = qoxCAPICheckHandle(signerInfo, QO_HANDLE_SIGNER_INFO);
    if (status != kStatusOk)
        return status;
    const auto* info = static_cast<const QoSignerInfoRecord*>(signerInfo->object);
    const QoCertContext* context = static_cast<const QoCertContext*>(cert->object);

    // The signer info's digest identifier, now with NULL parameters.
    Bytes digestId;
    // Only the OID of the signer info's digest algorithm is taken; composeSignedData adds the NULL
    // parameters.
    if (info->info == nullptr || info->info->digest_alg == nullptr ||
        !derOf(info->info->digest_alg->algorithm, i2d_ASN1_OBJECT, digestId)) {
        QO_LOG_SYS("QoXCAPI_ComposeSignature", "CryptEncodeObject", ERR_get_error());
        ERR_clear_error();
        return kStatusSystemFailure;
    }
    // message is wiped when the function returns, after DecodeObject has made its own copy.
    Der message;
    status = composeSignedData({&context->der()}, digestId, info->der, data, length, message.bytes);
    if (status != kStatusOk)
        return status;
    return QoXCAPI_DecodeObject(QO_HANDLE_PKCS7, message.bytes.data(), message.bytes.size(), 0,
                                out);
}

// The certificate may be PEM or base64 text and the signature must be base64; an empty signature
// is refused. With QO_SIGN_DETACHED the content is left out, and the result is base64 without PEM
// armour.
int QoXCAPI_ComposePKCS7(const char* certText, const char* signatureBase64,
                         const unsigned char* data, std::size_t length, std::uint32_t signFlags,
                         std::uint32_t hashCode, QoBlob* out) {
    if (certText == nullptr || signatureBase64 == nullptr || out == nullptr ||
        (data == nullptr && length > 0))
        return kStatusBadArgument;
    qocapi::UniqueHandle cert;
    qocapi::UniqueBlob signature;
    Der message;
    int status = QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE,
                                      reinterpret_cast<const unsigned char*>(certText),
                                      std::strlen(certText), QO_CODEC_TEXT_IN, cert.put());
    if (status == kStatusOk)
        status = qobase64_decode(signatureBase64, std::strlen(signatureBase64), signature.put());
    if (status == kStatusOk && signature.size() == 0)
        status = kStatusBadArgument;
    if (status == kStatusOk) {
        const bool detached = (signFlags & QO_SIGN_DETACHED) != 0;
        status = qocapi::composePkcs7(*qoxCAPIHandleCertificate(cert.get()), signature.data(),
                                      signature.size(), hashCode, detached ? nullptr : data,
                                      detached ? 0 : length, message.bytes);
    }
    if (status == kStatusOk)
        status = qobase64_encode(message.bytes.data(), message.bytes.size(), out);
    return status;
}

namespace {

// md hashes the content and attributes; kind tells the key which digest it is signing.
struct SignDigest {
    const EVP_MD* md;
    qo::platform::DigestKind kind;
};

// Unlike digestOid, unknown codes are refused here rather than mapped to SHA-1, which makes
// signPkcs7 return kStatusBadArgument.
bool signDigestOf(std::uint32_t hashCode, SignDigest& out) {
    using qo::platform::DigestKind;
    switch (hashCode & QO_HASH_CODE_MASK) {
    case QO_HASH_SHA1:
    case QO_HASH_SHA1_ALT:
        out = {EVP_sha1(), DigestKind::Sha1};
        return true;
    case QO_HASH_MD5:
        out = {EVP_md5(), DigestKind::Md5};
        return true;
    case kHashSha224:
        out = {EVP_sha224(), DigestKind::Sha224};
        return true;
    case QO_HASH_SHA256:
        out = {EVP_sha256(), DigestKind::Sha256};
        return true;
    case QO_HASH_SHA384:
        out = {EVP_sha384(), DigestKind::Sha384};
        return true;
    case QO_HASH_SHA512:
        out = {EVP_sha512(), DigestKind::Sha512};
        return true;
    default:
        return false;
    }
}

// UTCTime up to 2049, GeneralizedTime after, as X.509 and PKCS#9 ask.
Bytes signingTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[40];
    const int year = utc.tm_year + 1900;
    // Years 1950 to 2049 use UTCTime with a two-digit year, tag 0x17; any other year uses
    // GeneralizedTime with four digits, tag 0x18.
    const bool utcTime = year >= 1950 && year < 2050;
    // The * width takes 2 or 4 from the argument list, giving YYMMDDhhmmssZ or YYYYMMDDhhmmssZ.
    std::snprintf(text, sizeof text, "%0*d%02d%02d%02d%02d%02dZ", utcTime ? 2 : 4,
                  utcTime ? year % 100 : year, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    const Bytes value(text, text + std::strlen(text));
    return element(utcTime ? 0x17 : 0x18, {&value});
}

// The content of the signed attribute set (without its SET header): the
// three attributes in DER order.
Bytes signedAttributes(const Bytes& contentDigest) {
    // Each attribute is a SEQUENCE of its OID and a SET that holds its one value.
    const auto attribute = [](const char* oid, const Bytes& value) {
        const Bytes id = objectIdentifier(oid);
        const Bytes values = element(0x31, {&value});
        return element(0x30, {&id, &values});
    };
    const Bytes digestValue = element(0x04, {&contentDigest});
    std::vector<Bytes> attributes = {
        attribute(kOidContentType, objectIdentifier(kOidData)),
        attribute(kOidSigningTime, signingTimeNow()),
        attribute(kOidMessageDigest, digestValue),
    };
    // DER sorts the members of a SET OF by their encodings.
    std::sort(attributes.begin(), attributes.end());
    Bytes content;
    for (const Bytes& attribute : attributes)
        append(content, attribute);
    return content;
}

} // namespace

// One-shot hash of the data; out receives as many bytes as the digest produces, for example 32 for
// SHA-256.
bool qocapi::digestBytes(const EVP_MD* md, const unsigned char* data, std::size_t length,
                         std::vector<std::uint8_t>& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    static const unsigned char kNothing = 0; // EVP_Digest wants a pointer even for no data
    if (EVP_Digest(data != nullptr ? data : &kNothing, length, digest, &digestLength, md,
                   nullptr) != 1)
        return false;
    out.assign(digest, digest + digestLength);
    return true;
}

// Hashes the content and signs either that digest or, with signed attributes, the digest of the
// attribute SET. It then writes the SignerInfo and the SignedData, with the certificates from
// options.
int qocapi::signPkcs7(const QoCertContext& cert, qo::platform::PrivateKey& key,
                      std::uint32_t hashCode, const unsigned char* data, std::size_t length,
                      const Pkcs7Options& options, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!cert.valid() || (data == nullptr && length > 0))
        return kStatusBadArgument;
    SignDigest digest{};
    if (!signDigestOf(hashCode, digest))
        return kStatusBadArgument;
    Bytes contentDigest;
    if (!qocapi::digestBytes(digest.md, data, length, contentDigest))
        return kStatusSignFailed;

    Bytes attributes;
    // toSign starts as the content digest and is replaced only when signed attributes are
    // requested.
    Bytes toSign = contentDigest;
    if (options.signedAttributes) {
        attributes = signedAttributes(contentDigest);
        // The signature covers the attributes under a SET tag, not [0].
        const Bytes set = element(0x31, {&attributes});
        if (!qocapi::digestBytes(digest.md, set.data(), set.size(), toSign))
            return kStatusSignFailed;
    }
    std::vector<std::uint8_t> signature;
    const qo::platform::CertStatus signed_ =
        key.signDigest(digest.kind, toSign.data(), toSign.size(), signature);
    if (signed_ != qo::platform::CertStatus::Ok)
        return qoxCAPIKeyStatusCode(signed_, kStatusSignFailed);

    Bytes signerInfo;
    int status = signerInfoDer(cert.x509(), signature.data(), signature.size(), hashCode,
                               signerInfo, options.signedAttributes ? &attributes : nullptr);
    if (status != kStatusOk)
        return status;
    // With options.detached the content is left out of the message, though its digest was still
    // computed and signed.
    return composeSignedData(options.certificates, objectIdentifier(digestOid(hashCode)),
                             signerInfo, options.detached ? nullptr : data,
                             options.detached ? 0 : length, out);
}
