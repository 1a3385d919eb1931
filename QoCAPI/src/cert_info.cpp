// Certificate information: serial number, names, validity, key provider.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/digits.h"
#include "platform/openssl_scope.h"
#include "qocapi/cert_names.h"
#include "qocapi/qoxcapi.h"

namespace qocapi {

namespace {

// Both output forms share one layout: YYYYMMDDhhmmss followed by a sign and a four-digit offset.
// With flags 0 the result is the certificate's UTC time followed by +0000; otherwise it is the
// same instant in the process's local time zone.
int validityText(const ASN1_TIME* time, std::uint32_t flags, char** out) {
    struct tm utc {};
    if (ASN1_TIME_to_tm(time, &utc) != 1)
        return kStatusCertificateUndecodable;
    char text[64];
    if (flags == 0) {
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%c%02d%02d", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, '+', 0, 0);
    } else {
        // timegm turns the decoded UTC fields into seconds, so that localtime_r can shift them
        // into local time.
        time_t seconds = timegm(&utc);
        struct tm local {};
        localtime_r(&seconds, &local);
        // The bias is UTC minus local time: east of UTC it is negative.
        long bias = -local.tm_gmtoff / 60;
        long magnitude = bias < 0 ? -bias : bias;
        // The sign is flipped back from the bias: UTC+2 (tm_gmtoff 7200, bias -120) prints +0200,
        // and UTC-5 (bias 300) prints -0500.
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%c%02ld%02ld",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, bias <= 0 ? '+' : '-', magnitude / 60,
                      magnitude % 60);
    }
    *out = copyString(text);
    // The text is copied to the heap, and a failed copy is reported as kStatusNoMemory.
    return *out != nullptr ? kStatusOk : kStatusNoMemory;
}

} // namespace

// Returns the serial's content octets exactly as DER encodes them, leading 00 included. For
// example, serial 0x80 encodes as 02 02 00 80 and yields 00 80.
std::vector<std::uint8_t> serialBytes(const X509* cert) {
    std::vector<std::uint8_t> out;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(serial, &der);
    const qo::platform::OpensslMemory<unsigned char> owner(der);
    if (length < 2)
        return out;
    // Skip the tag and the length octets.
    int header = 2;
    // In the long length form, 0x81 means one more length octet follows, so the header is 3 bytes.
    if (der[1] & 0x80)
        header += der[1] & 0x7F;
    // A serial with no content octets leaves the result empty.
    if (header < length)
        out.assign(der + header, der + length);
    return out;
}

} // namespace qocapi

using qocapi::copyString;
using qocapi::resolveCertificate;

namespace {

// The certificate a call names by handle or by text, decoded once.
struct NamedCertificate {
    // holder and context are declared before status, so they are initialised before
    // resolveCertificate fills them in. x509() is meaningful only when status is kStatusOk, and
    // every caller checks that first.
    NamedCertificate(const QoHandle* handle, const char* text)
        : status(resolveCertificate(handle, text, holder, context)) {}
    X509* x509() const { return context->x509(); }

    QoCertContext holder; // keeps a certificate decoded from text alive
    const QoCertContext* context = nullptr;
    int status;
};

int validityOf(const QoHandle* cert, const char* certText, bool notAfter, std::uint32_t flags,
               char** out) {
    // *out is cleared before the certificate is resolved, so the caller sees null on every
    // failure. notAfter chooses the end of the validity window instead of its start.
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const NamedCertificate named(cert, certText);
    if (named.status != kStatusOk)
        return named.status;
    return qocapi::validityText(notAfter ? X509_get0_notAfter(named.x509())
                                         : X509_get0_notBefore(named.x509()),
                                flags, out);
}

} // namespace

int QoXCAPI_CertGetSerialNumber(const QoHandle* cert, const char* certText, std::uint32_t flags,
                                QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    const NamedCertificate named(cert, certText);
    if (named.status != kStatusOk)
        return named.status;
    const std::vector<std::uint8_t> serial = qocapi::serialBytes(named.x509());
    // Flag 0x1000 selects upper-case hexadecimal text, so bytes 01 0A become "010A". Without the
    // flag, the raw serial bytes are returned.
    if ((flags & 0x1000) == 0)
        return qoxCAPIPutOutput(out, serial.data(), serial.size(), false);
    const std::string hex = qo::platform::upperHex(serial.data(), serial.size());
    return qoxCAPIPutOutput(out, hex.data(), hex.size(), true);
}

int GetCertSubject(const QoHandle* cert, const char* certText, bool issuer, char** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const NamedCertificate named(cert, certText);
    if (named.status != kStatusOk)
        return named.status;
    // The issuer argument selects the issuer's name instead of the subject's; either name is
    // rendered in the LastRdnFirst form.
    const X509_NAME* name =
        issuer ? X509_get_issuer_name(named.x509()) : X509_get_subject_name(named.x509());
    *out = copyString(qocapi::certNameText(name, qocapi::CertNameForm::LastRdnFirst));
    return *out != nullptr ? kStatusOk : kStatusNoMemory;
}

int GetCertSubjectW(const QoHandle* cert, const char* certText, bool issuer, char16_t** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    char* text = nullptr;
    int status = GetCertSubject(cert, certText, issuer, &text);
    if (status != kStatusOk)
        return status;
    *out = qocapi::utf8ToUtf16(text);
    // The UTF-8 text is freed after conversion, and a failed conversion is reported as
    // kStatusCodePageConversion.
    std::free(text);
    return *out != nullptr ? kStatusOk : kStatusCodePageConversion;
}

int QoXCAPI_CertGetSubjectCNU(const QoHandle* cert, const char* certText, std::uint32_t flags,
                              char16_t** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    static const struct {
        std::uint32_t flag;
        int nid;
    } selectors[] = {{0x10000, NID_commonName},       {0x20000, NID_pkcs9_emailAddress},
                     {0x40000, NID_organizationName}, {0x80000, NID_organizationalUnitName},
                     {0x100000, NID_countryName},     {0x200000, NID_serialNumber}};
    int nid = NID_undef;
    // Only the first matching flag in table order counts, so flags 0x30000 select the common name,
    // not the e-mail address.
    for (const auto& selector : selectors) {
        if (flags & selector.flag) {
            nid = selector.nid;
            break;
        }
    }
    if (nid == NID_undef)
        return kStatusBadArgument;
    const NamedCertificate named(cert, certText);
    if (named.status != kStatusOk)
        return named.status;
    const X509_NAME* name = X509_get_subject_name(named.x509());
    // Takes the first entry of that attribute. An absent attribute, or one whose value cannot be
    // read, gives kStatusSystemFailure.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return kStatusSystemFailure;
    const std::optional<std::string> value =
        qocapi::certNameValue(X509_NAME_get_entry(name, index));
    if (!value)
        return kStatusSystemFailure;
    *out = qocapi::utf8ToUtf16(*value);
    return *out != nullptr ? kStatusOk : kStatusCodePageConversion;
}

int QoXCAPI_CertGetNotBefore(const QoHandle* cert, const char* certText, std::uint32_t flags,
                             char** out) {
    return validityOf(cert, certText, false, flags, out);
}

int QoXCAPI_CertGetNotAfter(const QoHandle* cert, const char* certText, std::uint32_t flags,
                            char** out) {
    return validityOf(cert, certText, true, flags, out);
}

int QoXCAPI_CertGetProviderName(const QoHandle* cert, const char* certText, char** provider,
                                char** container) {
    // Both outputs are nulled before any check, so a failed call leaves neither of them set.
    if (provider != nullptr)
        *provider = nullptr;
    if (container != nullptr)
        *container = nullptr;
    if (provider == nullptr && container == nullptr)
        return kStatusBadArgument;
    const NamedCertificate named(cert, certText);
    if (named.status != kStatusOk)
        return named.status;
    // Only certificates that carry key-provider properties can answer; any other certificate gives
    // kStatusSystemFailure.
    if (!named.context->properties().keyProv)
        return kStatusSystemFailure;
    const qo::platform::KeyProvInfo& info = *named.context->properties().keyProv;
    if (provider != nullptr && (*provider = copyString(info.provider)) == nullptr)
        return kStatusNoMemory;
    // When copying the container fails, the provider string is freed, so no partial result
    // escapes.
    if (container != nullptr && (*container = copyString(info.container)) == nullptr) {
        if (provider != nullptr) {
            std::free(*provider);
            *provider = nullptr;
        }
        return kStatusNoMemory;
    }
    return kStatusOk;
}

int QoXCAPI_CertGetContainerName(const QoHandle* cert, const char* certText, char** container) {
    return_val_if_fail(container != nullptr, kStatusBadArgument);
    // Asks for the container alone by passing a null provider pointer.
    return QoXCAPI_CertGetProviderName(cert, certText, nullptr, container);
}
