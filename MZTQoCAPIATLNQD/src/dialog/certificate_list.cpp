#include "dialog/certificate_list.h"

#include <cstdio>
#include <ctime>
#include <new>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "component_log.h"
#include "platform/digits.h"
#include "status_codes.h"

using namespace mztqocapi;

namespace {

// The keys the system's X.500 name strings use where they differ from
// OpenSSL's short names.
const char* x500Key(int nid) {
    switch (nid) {
    case NID_stateOrProvinceName:
        return "S";
    case NID_pkcs9_emailAddress:
        return "E";
    case NID_streetAddress:
        return "STREET";
    case NID_givenName:
        return "G";
    case NID_initials:
        return "I";
    case NID_surname:
        return "SN";
    case NID_serialNumber:
        return "SERIALNUMBER";
    case NID_title:
        return "T";
    case NID_commonName:
    case NID_organizationName:
    case NID_organizationalUnitName:
    case NID_countryName:
    case NID_localityName:
    case NID_domainComponent:
        return OBJ_nid2sn(nid);
    default:
        return nullptr;
    }
}

std::string entryValue(const X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0)
        return std::string();
    std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return value;
}

// "C=TW; O=Firm; CN=Name": the parts in their encoded order.
std::string nameText(const X509_NAME* name) {
    std::string text;
    if (name == nullptr)
        return text;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        std::string key;
        if (const char* known = x500Key(OBJ_obj2nid(object))) {
            key = known;
        } else {
            char oid[128];
            OBJ_obj2txt(oid, sizeof oid, object, 1);
            key = std::string("OID.") + oid;
        }
        if (!text.empty())
            text += "; ";
        text += key + "=" + entryValue(entry);
    }
    return text;
}

std::string firstValue(const X509_NAME* name, int nid) {
    if (name == nullptr)
        return std::string();
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    return index < 0 ? std::string() : entryValue(X509_NAME_get_entry(name, index));
}

// CN, else OU, else O.
std::string shortName(const X509_NAME* name) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        std::string value = firstValue(name, nid);
        if (!value.empty())
            return value;
    }
    return std::string();
}

std::string localTimeText(const ASN1_TIME* time) {
    std::tm utc{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &utc) != 1)
        return std::string();
    const std::time_t seconds = timegm(&utc);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return std::string();
    char text[80];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

} // namespace

kelvane::dialog::CertificateEntry QoDlg_CertificateEntry(const qo::platform::Certificate& cert) {
    kelvane::dialog::CertificateEntry entry;
    X509* x509 = cert.x509();
    if (x509 == nullptr)
        return entry;
    const X509_NAME* subject = X509_get_subject_name(x509);
    const X509_NAME* issuer = X509_get_issuer_name(x509);
    entry.subject = nameText(subject);
    entry.issuer = nameText(issuer);
    entry.notBefore = localTimeText(X509_get0_notBefore(x509));
    entry.notAfter = localTimeText(X509_get0_notAfter(x509));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
    if (serial != nullptr)
        entry.serial = qo::platform::upperHex(ASN1_STRING_get0_data(serial),
                                              static_cast<std::size_t>(ASN1_STRING_length(serial)));
    entry.email = firstValue(subject, NID_pkcs9_emailAddress);
    entry.owner = shortName(subject);
    entry.issuerShort = shortName(issuer);
    return entry;
}

std::string QoDlg_Thumbprint(const qo::platform::Certificate& cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const std::vector<std::uint8_t>& der = cert.der();
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return std::string();
    return qo::platform::upperHex(digest, length);
}

int qoxCAPISelectCertificate(const qo::platform::Certificate* const* certificates,
                             std::size_t count, QoDlgCertificateList& out) {
    out.clear();
    if (certificates == nullptr && count > 0)
        return kStatusBadArgument;
    try {
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (certificates[i] == nullptr || !certificates[i]->valid()) {
                out.clear();
                return kStatusBadArgument;
            }
            out.push_back(QoDlg_CertificateEntry(*certificates[i]));
        }
    } catch (const std::bad_alloc&) {
        QoLogPrint(QOLOG_ERROR, nullptr, "Memory allocate fail at file: %s", __FILE_NAME__);
        QoLogPrint(QOLOG_ERROR, nullptr, "Memory allocate fail at line: %d", __LINE__);
        out.clear();
        out.shrink_to_fit();
        return kStatusNoMemory;
    }
    return kStatusOk;
}
