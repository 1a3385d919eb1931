// Issuer search, chain and revocation checks, and chain building over the
// certificates of a store set.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "internal.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/verification.h"
#include "verify_internal.h"

using qo::platform::CertStatus;
using qo::platform::OsslPtr;

namespace qocapi::verify {

// Copies the context onto the heap so that the handle owns its own record, and the caller's
// context may go out of scope once this returns. The nothrow allocation turns an out-of-memory
// failure into kStatusNoMemory instead of an exception.
int certificateHandle(const QoCertContext& cert, QoHandle** out) {
    std::unique_ptr<QoCertContext> copy(new (std::nothrow) QoCertContext(cert));
    if (!copy) {
        QO_LOG_MALLOC("certificateHandle");
        return kStatusNoMemory;
    }
    return wrapRecord(QO_HANDLE_CERTIFICATE, std::move(copy), nullptr, out);
}

// A verify time of 0 means now. Any other value is used unchanged as the instant, in seconds, that
// every validity and CRL test below compares against.
std::int64_t effectiveTime(std::int64_t verifyTime) {
    return verifyTime != 0 ? verifyTime : static_cast<std::int64_t>(std::time(nullptr));
}

// Returns not-yet-valid when notBefore lies after `when`, and expired when notAfter lies before
// it. notBefore is tested first, so a certificate whose whole window lies in the future reports
// not-yet-valid.
int validityAt(const X509* cert, std::int64_t when) {
    time_t at = static_cast<time_t>(when);
    // X509_cmp_time: -1 when the certificate's time is before `at`.
    if (X509_cmp_time(X509_get0_notBefore(cert), &at) > 0)
        return kStatusCertNotYetValid;
    if (X509_cmp_time(X509_get0_notAfter(cert), &at) < 0)
        return kStatusCertExpired;
    return kStatusOk;
}

// Yields null for any handle that fails the store-set type check, and each public entry below
// turns that null into kStatusBadArgument.
const QoStoreSet* storeSetOf(const QoHandle* handle) {
    if (qoxCAPICheckHandle(handle, QO_HANDLE_STORE_SET) != kStatusOk)
        return nullptr;
    return static_cast<const QoStoreSet*>(handle->object);
}

// Only stores with one of these three flags can vouch for a self-signed certificate in
// inRootStore. Every other store can only supply intermediates and CRLs.
bool isRootStoreFlag(std::uint32_t flag) {
    return flag == QO_STORE_USER_ROOT_SHORTCUT || flag == QO_STORE_MACHINE_ROOT ||
           flag == QO_STORE_USER_ROOT;
}

} // namespace qocapi::verify

namespace {

using namespace qocapi::verify;

// The key identifier of a subjectKeyIdentifier or authorityKeyIdentifier
// extension value. Both authority forms start with an optional
// [0] IMPLICIT OCTET STRING keyIdentifier inside a SEQUENCE, so one reader
// serves the current and the older form.
bool akidKeyId(const unsigned char* value, std::size_t length, std::vector<std::uint8_t>& out) {
    const unsigned char* p = value;
    long contentLength = 0;
    int tag = 0;
    int tagClass = 0;
    // Bit 0x80 of ASN1_get_object's result marks a parse error, and anything other than a
    // universal SEQUENCE is rejected.
    int info = ASN1_get_object(&p, &contentLength, &tag, &tagClass, static_cast<long>(length));
    if ((info & 0x80) || tag != V_ASN1_SEQUENCE || tagClass != V_ASN1_UNIVERSAL)
        return false;
    out.clear();
    // An empty SEQUENCE is well formed but names no key, so the call succeeds with an empty id.
    if (contentLength == 0)
        return true;
    const unsigned char* end = p + contentLength;
    // Only the first element inside the SEQUENCE is read, bounded by the SEQUENCE's content
    // length. For example, 30 16 80 14 followed by 20 bytes yields those 20 bytes as the id.
    info = ASN1_get_object(&p, &contentLength, &tag, &tagClass, end - p);
    if (info & 0x80)
        return false;
    // When the first element is not [0], for example when the authority names only issuer and
    // serial, the id stays empty and the call still succeeds.
    if (tagClass == V_ASN1_CONTEXT_SPECIFIC && tag == 0)
        out.assign(p, p + contentLength);
    return true;
}

bool skidKeyId(const unsigned char* value, std::size_t length, std::vector<std::uint8_t>& out) {
    const unsigned char* p = value;
    // The extension value is itself a DER OCTET STRING whose contents are the key identifier. If
    // it fails to decode, callers treat the extension as malformed.
    OsslPtr<ASN1_STRING> octets(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(length)));
    if (!octets)
        return false;
    out.assign(ASN1_STRING_get0_data(octets.get()),
               ASN1_STRING_get0_data(octets.get()) + ASN1_STRING_length(octets.get()));
    return true;
}

std::vector<std::uint8_t> extensionAt(const X509* cert, int index) {
    // X509_get_ext_by_NID and X509_get_ext_by_OBJ return a negative index when nothing is found;
    // this gives an empty vector, so callers test for emptiness instead of the index.
    if (index < 0)
        return {};
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    return {ASN1_STRING_get0_data(data), ASN1_STRING_get0_data(data) + ASN1_STRING_length(data)};
}

// DER value of an extension, empty when the certificate has none.
std::vector<std::uint8_t> extensionValue(const X509* cert, int nid) {
    return extensionAt(cert, X509_get_ext_by_NID(cert, nid, -1));
}

// The authority key identifier of `cert` (current form, else the older
// 2.5.29.1 one); empty when it names no key identifier.
std::vector<std::uint8_t> authorityKeyId(const X509* cert) {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> value = extensionValue(cert, NID_authority_key_identifier);
    if (value.empty()) {
        OsslPtr<ASN1_OBJECT> legacy(OBJ_txt2obj("2.5.29.1", 1));
        if (legacy)
            value = extensionAt(cert, X509_get_ext_by_OBJ(cert, legacy.get(), -1));
    }
    // A value that cannot be parsed yields an empty id. findIssuer then skips the key-identifier
    // match and relies on name and signature alone.
    if (!value.empty() && !akidKeyId(value.data(), value.size(), id))
        id.clear();
    return id;
}

bool selfIssued(X509* cert) {
    // Compares names only. findIssuer treats the certificate as self-signed only when its own key
    // also verifies it.
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

bool signedBy(X509* cert, X509* issuer) {
    // True only when the issuer has a decodable public key and X509_verify returns 1. Errors and
    // bad signatures both give false.
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(cert, key) == 1;
}

// Only a certification authority may stand above another certificate:
// without this a self-made certificate carrying a trusted subject name, or
// one issued by an ordinary end-entity key, would pass as an issuer.
bool mayIssueCertificates(X509* cert) {
    // EXFLAG_CA reflects a basicConstraints cA. When a keyUsage extension is present
    // (EXFLAG_KUSAGE), it must also grant keyCertSign; a CA with no keyUsage at all passes.
    std::uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_CA))
        return false;
    return !(flags & EXFLAG_KUSAGE) || (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN);
}

bool inRootStore(const QoStoreSet& set, const QoCertContext& cert) {
    // Scans only stores that carry a Root flag and hold a live store. A store whose listing fails
    // is skipped, not reported.
    for (std::uint32_t i = 0; i < set.count; ++i) {
        if (!isRootStoreFlag(set.stores[i].flag) || !set.stores[i].store)
            continue;
        std::vector<QoCertContext> certs;
        if (set.stores[i].store->certificates(certs) != CertStatus::Ok)
            continue;
        for (const QoCertContext& held : certs)
            if (held.sameAs(cert))
                return true;
    }
    return false;
}

// The issuer of `cert` in the set. A self-signed certificate is its own
// issuer only when a Root store holds it: the chain must end at a
// certificate the user or the machine trusts, not merely at any
// certificate that signs itself. When the only candidates are outside their
// validity, their time status is returned so that an expired CA reads as
// such rather than as a missing issuer.
int findIssuer(const QoStoreSet& set, const QoCertContext& cert, std::int64_t when,
               QoCertContext& issuer) {
    X509* subject = cert.x509();
    // A self-signed certificate ends the search here. It is its own issuer only if a Root store
    // holds it and it is valid at `when`.
    if (selfIssued(subject) && signedBy(subject, subject)) {
        if (!inRootStore(set, cert))
            return kStatusIssuerMismatch;
        int status = validityAt(subject, when);
        if (status != kStatusOk)
            return status;
        issuer = cert;
        return kStatusOk;
    }
    // The subject's authority key id narrows the candidates. When that id is empty, any candidate
    // with the matching subject name is tried.
    const std::vector<std::uint8_t> akid = authorityKeyId(subject);
    int timeStatus = kStatusOk;
    for (std::uint32_t i = 0; i < set.count; ++i) {
        if (!set.stores[i].store)
            continue;
        std::vector<QoCertContext> certs;
        if (set.stores[i].store->certificates(certs) != CertStatus::Ok)
            continue;
        for (const QoCertContext& candidate : certs) {
            X509* x = candidate.x509();
            // Skipping the certificate itself keeps a self-issued but not self-signed certificate
            // from being chosen as its own issuer.
            if (candidate.sameAs(cert) ||
                X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(subject)) != 0)
                continue;
            // A candidate with no subject key id extension stays eligible. One whose id is
            // unreadable or differs from the authority key id is skipped.
            if (!akid.empty()) {
                std::vector<std::uint8_t> value = extensionValue(x, NID_subject_key_identifier);
                std::vector<std::uint8_t> skid;
                if (!value.empty() &&
                    (!skidKeyId(value.data(), value.size(), skid) || skid != akid))
                    continue;
            }
            // The CA and signature tests run before the time test, so only a genuine issuer can
            // contribute a time status.
            if (!mayIssueCertificates(x) || !signedBy(subject, x))
                continue;
            // An issuer outside its validity is remembered and the search goes on. If the stores
            // hold an expired and a valid copy of the same CA, the valid one is returned; if they
            // hold only the expired one, kStatusCertExpired is returned.
            int status = validityAt(x, when);
            if (status != kStatusOk) {
                timeStatus = status;
                continue;
            }
            issuer = candidate;
            return kStatusOk;
        }
    }
    // A remembered time failure, the last one seen, takes precedence over a plain mismatch.
    return timeStatus != kStatusOk ? timeStatus : kStatusIssuerMismatch;
}

int revocationStatus(const X509_REVOKED* entry) {
    OsslPtr<ASN1_STRING> reason(static_cast<ASN1_ENUMERATED*>(
        X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
    // An entry without a reason extension is reported as plain kStatusRevoked.
    if (!reason)
        return kStatusRevoked;
    long code = ASN1_ENUMERATED_get(reason.get());
    // Reasons 1 to 6 shift the status by the code, so reason 3 returns kStatusRevoked + 3. Any
    // other code, 0 included, stays kStatusRevoked.
    if (code >= 1 && code <= 6)
        return kStatusRevoked + static_cast<int>(code);
    return kStatusRevoked;
}

// Looks `cert` up in the first usable CRL of `issuer` in the set's stores.
int checkRevocation(const QoStoreSet& set, const QoCertContext& cert, const QoCertContext& issuer,
                    std::int64_t when) {
    X509* issuerCert = issuer.x509();
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuerCert);
    time_t at = static_cast<time_t>(when);
    int timeFailure = kStatusOk;
    bool signatureFailure = false;
    for (std::uint32_t i = 0; i < set.count; ++i) {
        if (!set.stores[i].store)
            continue;
        std::vector<qo::platform::Crl> crls;
        if (set.stores[i].store->crls(crls) != CertStatus::Ok)
            continue;
        for (const qo::platform::Crl& crl : crls) {
            X509_CRL* list = crl.x509Crl();
            // Only CRLs issued under the issuer's subject name are considered, and each must
            // verify with the issuer's key before its dates or entries are read.
            if (X509_NAME_cmp(X509_CRL_get_issuer(list), X509_get_subject_name(issuerCert)) != 0)
                continue;
            if (issuerKey == nullptr || X509_CRL_verify(list, issuerKey) != 1) {
                signatureFailure = true;
                continue;
            }
            // A CRL whose lastUpdate lies after `when` is skipped, but its status is kept in case
            // no usable CRL turns up. A CRL without nextUpdate never counts as expired here.
            if (X509_cmp_time(X509_CRL_get0_lastUpdate(list), &at) > 0) {
                timeFailure = kStatusCrlNotYetValid;
                continue;
            }
            const ASN1_TIME* next = X509_CRL_get0_nextUpdate(list);
            if (next != nullptr && X509_cmp_time(next, &at) < 0) {
                timeFailure = kStatusCrlExpired;
                continue;
            }
            // The first CRL that passes every test decides the result: a listed certificate is
            // revoked, an unlisted one gives kStatusOk, and later CRLs are never consulted.
            X509_REVOKED* entry = nullptr;
            if (X509_CRL_get0_by_cert(list, &entry, cert.x509()) == 1 && entry != nullptr)
                return revocationStatus(entry);
            return kStatusOk;
        }
    }
    // Failures rank time first, then signature, then absence. For example, one expired CRL plus
    // one badly signed CRL gives kStatusCrlExpired.
    if (timeFailure != kStatusOk)
        return timeFailure;
    return signatureFailure ? kStatusCrlSignatureInvalid : kStatusCrlNotFound;
}

// Long enough for any real hierarchy; stops a loop of cross-signed CAs.
constexpr int kMaxChainLength = 16;

int verifyChain(const QoStoreSet& set, const QoCertContext& cert, std::uint32_t flags,
                std::int64_t when) {
    QoCertContext current = cert;
    for (int depth = 0; depth < kMaxChainLength; ++depth) {
        // Each link, the starting certificate included, must be valid at `when`; findIssuer then
        // checks the issuer's own validity as well.
        int status = validityAt(current.x509(), when);
        if (status != kStatusOk)
            return status;
        QoCertContext issuer;
        status = findIssuer(set, current, when, issuer);
        if (status != kStatusOk)
            return status;
        // Revocation is checked only for the starting certificate, against its direct issuer, and
        // only when QO_VERIFY_CHAIN_CRL is set.
        if (depth == 0 && (flags & QO_VERIFY_CHAIN_CRL)) {
            status = checkRevocation(set, current, issuer, when);
            if (status != kStatusOk)
                return status;
        }
        // Success comes only at a self-signed certificate that findIssuer accepted from a Root
        // store.
        if (issuer.sameAs(current))
            return kStatusOk;
        current = issuer;
    }
    // Reached after 16 links without arriving at such a root; the call gives up with an issuer
    // mismatch.
    QO_LOG_TEXT("qoxCAPIVerifyCertChain", "certificate chain too long");
    return kStatusIssuerMismatch;
}

} // namespace

int qoxCAPICompareSKIDAndAKID(const unsigned char* skidValue, std::size_t skidLength,
                              const unsigned char* akidValue, std::size_t akidLength,
                              bool legacyForm) {
    (void)legacyForm; // both forms keep the key identifier first
    std::vector<std::uint8_t> skid;
    // A null or undecodable subject key id counts as malformed input, whatever the authority value
    // holds.
    if (skidValue == nullptr || !skidKeyId(skidValue, skidLength, skid))
        return kStatusMalformedText;
    if (akidValue == nullptr) // a syntax check of the subject key identifier alone
        return kStatusOk;
    std::vector<std::uint8_t> akid;
    if (!akidKeyId(akidValue, akidLength, akid))
        return kStatusMalformedText;
    // An authority value that names no key identifier never matches, even against an empty subject
    // key id.
    return !akid.empty() && akid == skid ? kStatusOk : kStatusIssuerMismatch;
}

int qoxCAPIFindCertificateIssuer(const QoHandle* storeSet, const QoCertContext* cert,
                                 std::int64_t verifyTime, QoHandle** issuer) {
    const QoStoreSet* set = storeSetOf(storeSet);
    if (set == nullptr || cert == nullptr || !cert->valid() || issuer == nullptr)
        return kStatusBadArgument;
    *issuer = nullptr;
    QoCertContext found;
    // Searches at the caller's time, or now when it is 0. A new certificate handle is made only on
    // success, so *issuer stays null on any failure.
    int status = findIssuer(*set, *cert, effectiveTime(verifyTime), found);
    if (status != kStatusOk)
        return status;
    return certificateHandle(found, issuer);
}

int qoxCAPIVerifyCertChain(const QoHandle* storeSet, const QoCertContext* cert, std::uint32_t flags,
                           std::int64_t verifyTime) {
    const QoStoreSet* set = storeSetOf(storeSet);
    if (set == nullptr || cert == nullptr || !cert->valid())
        return kStatusBadArgument;
    return verifyChain(*set, *cert, flags, effectiveTime(verifyTime));
}

int qoxCAPIGetCertificateChain(const QoHandle* storeSet, const QoCertContext* cert,
                               QoHandle*** chain, std::uint32_t* count) {
    const QoStoreSet* set = storeSetOf(storeSet);
    if (set == nullptr || cert == nullptr || !cert->valid() || chain == nullptr || count == nullptr)
        return kStatusBadArgument;
    *chain = nullptr;
    *count = 0;
    // Building always uses the current time, so an issuer that is valid only at some other instant
    // ends the chain.
    const std::int64_t now = effectiveTime(0);
    // The chain starts with the certificate itself, so even with no issuer found the result holds
    // one entry.
    std::vector<QoCertContext> links{*cert};
    while (links.size() < static_cast<std::size_t>(kMaxChainLength)) {
        QoCertContext issuer;
        // Stops at a self-signed root, which was already appended as the previous link's issuer,
        // or at the first failed search. The chain holds at most 16 links.
        if (findIssuer(*set, links.back(), now, issuer) != kStatusOk || issuer.sameAs(links.back()))
            break; // a missing issuer ends the chain; it is not an error here
        links.push_back(issuer);
    }
    // calloc zeroes the array, so any slot not yet filled stays null.
    auto** array = static_cast<QoHandle**>(std::calloc(links.size(), sizeof(QoHandle*)));
    if (array == nullptr) {
        QO_LOG_MALLOC("qoxCAPIGetCertificateChain");
        return kStatusNoMemory;
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
        int status = certificateHandle(links[i], &array[i]);
        if (status != kStatusOk) {
            // When making a handle fails, the i handles already made are released, and nothing is
            // written to *chain or *count.
            qoxCAPIReleaseHandles(array, static_cast<std::uint32_t>(i));
            return status;
        }
    }
    *chain = array;
    *count = static_cast<std::uint32_t>(links.size());
    return kStatusOk;
}
