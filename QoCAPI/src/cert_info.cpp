// Certificate information: serial number, names, validity, key provider.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "internal.h"
#include "platform/digits.h"
#include "qocapi/qoxcapi.h"

namespace qocapi {

namespace {

// The X.500 keys of the system's name-to-text conversion.
const char* x500Key(int nid) {
    switch (nid) {
    case NID_commonName:
        return "CN";
    case NID_localityName:
        return "L";
    case NID_organizationName:
        return "O";
    case NID_organizationalUnitName:
        return "OU";
    case NID_pkcs9_emailAddress:
        return "E";
    case NID_countryName:
        return "C";
    case NID_stateOrProvinceName:
        return "S";
    case NID_streetAddress:
        return "STREET";
    case NID_title:
        return "T";
    case NID_givenName:
        return "G";
    case NID_initials:
        return "I";
    case NID_surname:
        return "SN";
    case NID_domainComponent:
        return "DC";
    case NID_serialNumber:
        return "SERIALNUMBER";
    case NID_postalCode:
        return "PostalCode";
    case NID_description:
        return "Description";
    case NID_postOfficeBox:
        return "POBox";
    case NID_telephoneNumber:
        return "Phone";
    default:
        return nullptr;
    }
}

std::string entryValue(const X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (n < 0)
        return std::string();
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

std::string entryText(const X509_NAME_ENTRY* entry) {
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    std::string key;
    if (const char* known = x500Key(OBJ_obj2nid(object))) {
        key = known;
    } else {
        char oid[128];
        OBJ_obj2txt(oid, sizeof oid, object, 1);
        key = std::string("OID.") + oid;
    }
    return key + "=" + entryValue(entry);
}

int validityText(const ASN1_TIME* time, std::uint32_t flags, char** out) {
    struct tm utc {};
    if (ASN1_TIME_to_tm(time, &utc) != 1)
        return QOCAPI_E_BAD_CERTIFICATE;
    char text[64];
    if (flags == 0) {
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%c%02d%02d", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, '+', 0, 0);
    } else {
        time_t seconds = timegm(&utc);
        struct tm local {};
        localtime_r(&seconds, &local);
        // The bias is UTC minus local time: east of UTC it is negative.
        long bias = -local.tm_gmtoff / 60;
        long magnitude = bias < 0 ? -bias : bias;
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%c%02ld%02ld",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, bias <= 0 ? '+' : '-', magnitude / 60,
                      magnitude % 60);
    }
    *out = copyString(text);
    return *out != nullptr ? QOCAPI_OK : QOCAPI_E_NO_MEMORY;
}

} // namespace

std::string nameToText(const X509_NAME* name) {
    // Group the entries by RDN, then write the RDNs last first.
    std::vector<std::vector<std::string>> rdns;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        int set = X509_NAME_ENTRY_set(entry);
        if (rdns.empty() || set != lastSet)
            rdns.emplace_back();
        lastSet = set;
        rdns.back().push_back(entryText(entry));
    }
    std::string out;
    for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
        if (!out.empty())
            out += ", ";
        for (std::size_t i = 0; i < rdn->size(); ++i)
            out += (i == 0 ? "" : " ") + (*rdn)[i];
    }
    return out;
}

std::vector<std::uint8_t> serialBytes(const X509* cert) {
    std::vector<std::uint8_t> out;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(serial, &der);
    if (length < 2) {
        OPENSSL_free(der);
        return out;
    }
    // Skip the tag and the length octets.
    int header = 2;
    if (der[1] & 0x80)
        header += der[1] & 0x7F;
    if (header < length)
        out.assign(der + header, der + length);
    OPENSSL_free(der);
    return out;
}

} // namespace qocapi

using qocapi::copyString;
using qocapi::resolveCertificate;

namespace {

// The certificate a call names by handle or by text, decoded once.
struct NamedCertificate {
    NamedCertificate(const QoHandle* handle, const char* text)
        : status(resolveCertificate(handle, text, holder, context)) {}
    X509* x509() const { return context->x509(); }

    QoCertContext holder; // keeps a certificate decoded from text alive
    const QoCertContext* context = nullptr;
    int status;
};

int validityOf(const QoHandle* cert, const char* certText, bool notAfter, std::uint32_t flags,
               char** out) {
    if (out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    *out = nullptr;
    const NamedCertificate named(cert, certText);
    if (named.status != QOCAPI_OK)
        return named.status;
    return qocapi::validityText(notAfter ? X509_get0_notAfter(named.x509())
                                         : X509_get0_notBefore(named.x509()),
                                flags, out);
}

} // namespace

int QoXCAPI_CertGetSerialNumber(const QoHandle* cert, const char* certText, std::uint32_t flags,
                                QoBlob* out) {
    if (out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    const NamedCertificate named(cert, certText);
    if (named.status != QOCAPI_OK)
        return named.status;
    const std::vector<std::uint8_t> serial = qocapi::serialBytes(named.x509());
    if ((flags & 0x1000) == 0)
        return qoxCAPIPutOutput(out, serial.data(), serial.size(), false);
    const std::string hex = qo::platform::upperHex(serial.data(), serial.size());
    return qoxCAPIPutOutput(out, hex.data(), hex.size(), true);
}

int GetCertSubject(const QoHandle* cert, const char* certText, bool issuer, char** out) {
    if (out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    *out = nullptr;
    const NamedCertificate named(cert, certText);
    if (named.status != QOCAPI_OK)
        return named.status;
    const X509_NAME* name =
        issuer ? X509_get_issuer_name(named.x509()) : X509_get_subject_name(named.x509());
    *out = copyString(qocapi::nameToText(name));
    return *out != nullptr ? QOCAPI_OK : QOCAPI_E_NO_MEMORY;
}

int GetCertSubjectW(const QoHandle* cert, const char* certText, bool issuer, char16_t** out) {
    if (out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    *out = nullptr;
    char* text = nullptr;
    int status = GetCertSubject(cert, certText, issuer, &text);
    if (status != QOCAPI_OK)
        return status;
    *out = qocapi::utf8ToUtf16(text);
    std::free(text);
    return *out != nullptr ? QOCAPI_OK : QOCAPI_E_CODE_PAGE;
}

int QoXCAPI_CertGetSubjectCNU(const QoHandle* cert, const char* certText, std::uint32_t flags,
                              char16_t** out) {
    if (out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    *out = nullptr;
    static const struct {
        std::uint32_t flag;
        int nid;
    } selectors[] = {{0x10000, NID_commonName},       {0x20000, NID_pkcs9_emailAddress},
                     {0x40000, NID_organizationName}, {0x80000, NID_organizationalUnitName},
                     {0x100000, NID_countryName},     {0x200000, NID_serialNumber}};
    int nid = NID_undef;
    for (const auto& selector : selectors) {
        if (flags & selector.flag) {
            nid = selector.nid;
            break;
        }
    }
    if (nid == NID_undef)
        return QOCAPI_E_INVALID_ARGUMENT;
    const NamedCertificate named(cert, certText);
    if (named.status != QOCAPI_OK)
        return named.status;
    const X509_NAME* name = X509_get_subject_name(named.x509());
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return QOCAPI_E_FAILED;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (n < 0)
        return QOCAPI_E_FAILED;
    *out = qocapi::utf8ToUtf16(
        std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
    OPENSSL_free(utf8);
    return *out != nullptr ? QOCAPI_OK : QOCAPI_E_CODE_PAGE;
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
    if (provider != nullptr)
        *provider = nullptr;
    if (container != nullptr)
        *container = nullptr;
    if (provider == nullptr && container == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    const NamedCertificate named(cert, certText);
    if (named.status != QOCAPI_OK)
        return named.status;
    if (!named.context->properties().keyProv)
        return QOCAPI_E_FAILED;
    const qo::platform::KeyProvInfo& info = *named.context->properties().keyProv;
    if (provider != nullptr && (*provider = copyString(info.provider)) == nullptr)
        return QOCAPI_E_NO_MEMORY;
    if (container != nullptr && (*container = copyString(info.container)) == nullptr) {
        if (provider != nullptr) {
            std::free(*provider);
            *provider = nullptr;
        }
        return QOCAPI_E_NO_MEMORY;
    }
    return QOCAPI_OK;
}

int QoXCAPI_CertGetContainerName(const QoHandle* cert, const char* certText, char** container) {
    if (container == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    return QoXCAPI_CertGetProviderName(cert, certText, nullptr, container);
}
