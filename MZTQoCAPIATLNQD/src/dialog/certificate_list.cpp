/*
 * Turns parsed certificates into the rows of text that the selection dialogs display, and computes
 * a certificate's SHA-1 thumbprint. qoxCAPISelectCertificate checks each candidate and builds one
 * row per certificate through QoDlg_CertificateEntry. That function reads the subject and issuer
 * names, validity times, serial number, e-mail and short names from the X509 structure with
 * OpenSSL. The helpers in the anonymous namespace pick one attribute out of a name and format
 * ASN.1 times as local-time text.
 */
#include "dialog/certificate_list.h"

#include <cstdio>
#include <ctime>
#include <new>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "component_log.h"
#include "platform/digits.h"
#include "qocapi/cert_names.h"
#include "status_messages.h"

using namespace mztqocapi;

namespace {

std::string firstValue(const X509_NAME* name, int nid) {
    if (name == nullptr)
        return std::string();
    // Starting at -1 searches from the first entry, so only the first attribute with this NID
    // counts. A name without that attribute, or an entry that certNameValue gives no value for,
    // yields an empty string.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return std::string();
    return qocapi::certNameValue(X509_NAME_get_entry(name, index)).value_or(std::string());
}

// CN, else OU, else O.
std::string shortName(const X509_NAME* name) {
    // The first non-empty value wins. A subject with no CN but with an OU shows the OU, and a name
    // with none of the three gives an empty short name.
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
    // ASN1_TIME_to_tm fills the fields as UTC, so timegm rather than mktime turns them into
    // seconds before localtime_r moves them into the local zone. If either step fails, the text is
    // empty.
    const std::time_t seconds = timegm(&utc);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return std::string();
    char text[80];
    // Year, month and day are joined by slashes and followed by a 24-hour time, all zero-padded.
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

} // namespace

kelvane::dialog::CertificateEntry QoDlg_CertificateEntry(const qo::platform::Certificate& cert) {
    kelvane::dialog::CertificateEntry entry;
    X509* x509 = cert.x509();
    // A certificate without a parsed X509 yields an entry whose texts are all empty.
    if (x509 == nullptr)
        return entry;
    const X509_NAME* subject = X509_get_subject_name(x509);
    const X509_NAME* issuer = X509_get_issuer_name(x509);
    entry.subject = qocapi::certNameText(subject, qocapi::CertNameForm::EncodedOrder);
    entry.issuer = qocapi::certNameText(issuer, qocapi::CertNameForm::EncodedOrder);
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
    // SHA-1 writes 20 bytes, so a successful digest gives 40 hexadecimal characters; a failing
    // digest gives an empty string.
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return std::string();
    return qo::platform::upperHex(digest, length);
}

int qoxCAPISelectCertificate(const qo::platform::Certificate* const* certificates,
                             std::size_t count, QoDlgCertificateList& out) {
    out.clear();
    // A null array is accepted only with a count of zero, which yields an empty list and status
    // OK.
    if (certificates == nullptr && count > 0)
        return kStatusBadArgument;
    try {
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // One bad candidate discards the rows already built, so the caller never gets a
            // partial list whose positions would not match the candidates.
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
        // shrink_to_fit also gives back the capacity reserved above.
        out.shrink_to_fit();
        return kStatusNoMemory;
    }
    return kStatusOk;
}
