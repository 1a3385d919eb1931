// The filter language: subject and issuer clauses, serial numbers and
// subjectAltName entries.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/digits.h"
#include "platform/openssl_scope.h"
#include "qocapi/cert_names.h"
#include "qocapi/qoxcapi.h"

namespace {

// Longest clause line that validateAlternative accepts; a longer line fails with the
// buffer-too-small status and is not truncated.
constexpr std::size_t kMaxLine = 1023;
// Upper bound on the decoded length of one listed serial number, so an item with more than 2048
// hex digits is refused.
constexpr std::size_t kMaxSerialBytes = 1024;

// Also true for an empty string, so empty lines and empty filters count as blank.
bool isBlank(const std::string& text) {
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Strips every isspace character from both ends; an all-space string becomes empty.
std::string trimSpace(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// Subject values: leading spaces, trailing spaces and carriage returns.
std::string trimSubjectValue(const std::string& text) {
    // Only spaces and carriage returns are removed, so a tab around a subject value stays part of
    // the value.
    std::size_t begin = 0, end = text.size();
    while (begin < end && text[begin] == ' ')
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\r'))
        --end;
    return text.substr(begin, end - begin);
}

// Keeps empty pieces: "a;;b" gives three parts and an empty input gives one empty part, which is
// why callers skip blank items themselves.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            break;
        start = at + 1;
    }
    return parts;
}

// "SN" clause: 0 when some listed number equals the serial number.
int matchSerialList(const std::string& list, const QoCertContext* cert, bool& matched) {
    // matched stays false when the list has only blank items; a malformed item ends the whole
    // clause with an error even if an earlier item already matched.
    matched = false;
    const std::vector<std::uint8_t> serial = qocapi::serialBytes(cert->x509());
    for (const std::string& item : split(list, ';')) {
        std::string hex = trimSpace(item);
        if (hex.empty())
            continue;
        // bytes holds the number as written; for a certificate whose serial encodes as 00 81, the
        // item "81" decodes to 81 and still matches through the leading-zero rule below.
        std::vector<std::uint8_t> bytes;
        std::size_t i = 0;
        // An odd digit count makes the first digit a byte of its own: "ABC" decodes to 0A BC.
        if (hex.size() % 2 != 0) {
            int d = qo::platform::hexDigitValue(hex[0]);
            if (d < 0)
                return kStatusMalformedText;
            bytes.push_back(static_cast<std::uint8_t>(d));
            i = 1;
        }
        // hex.size() - i is even from here on, so hex[i + 1] is always in range.
        for (; i < hex.size(); i += 2) {
            int hi = qo::platform::hexDigitValue(hex[i]),
                lo = qo::platform::hexDigitValue(hex[i + 1]);
            if (hi < 0 || lo < 0)
                return kStatusMalformedText;
            bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        if (bytes.size() > kMaxSerialBytes)
            return kStatusBufferTooSmall;
        // The encoding may carry one more leading zero than the number.
        if (bytes == serial || (serial.size() == bytes.size() + 1 && serial[0] == 0 &&
                                std::equal(bytes.begin(), bytes.end(), serial.begin() + 1)))
            matched = true;
    }
    return kStatusOk;
}

// The attribute's value as the filters compare it: BMP and UTF-8 strings in
// the filter code page, other string types as stored.
int attributeText(const ASN1_STRING* value, std::string& out) {
    // Copies the raw content octets; BMP and UTF-8 values are converted from this copy, and other
    // string types are compared byte for byte.
    const std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value)));
    switch (ASN1_STRING_type(value)) {
    case V_ASN1_BMPSTRING:
        return qocapi::convertToFilterCodePage(raw, "UTF-16BE", out) ? kStatusOk
                                                                     : kStatusCodePageConversion;
    case V_ASN1_UTF8STRING:
        return qocapi::convertToFilterCodePage(raw, "UTF-8", out) ? kStatusOk
                                                                  : kStatusCodePageConversion;
    default:
        out = raw;
        return kStatusOk;
    }
}

// Maps a clause key to the attribute NID it tests, with -1 for an unknown key. The serial keys
// return NID_undef with serial set, because they test the certificate's serial number rather than
// a name attribute. "OU!" is accepted only for subjects; for an issuer it falls through to -1.
int nidForKey(const std::string& key, bool issuer, bool& negated, bool& serial) {
    negated = false;
    serial = false;
    if (key == "CN")
        return NID_commonName;
    if (key == "O")
        return NID_organizationName;
    if (key == "OU")
        return NID_organizationalUnitName;
    if (key == "OU!" && !issuer) {
        negated = true;
        return NID_organizationalUnitName;
    }
    if (key == "ST" || key == "S")
        return NID_stateOrProvinceName;
    if (key == "L")
        return NID_localityName;
    if (key == "E" || key == "Email")
        return NID_pkcs9_emailAddress;
    if (key == "C")
        return NID_countryName;
    if (key == "serialNumber")
        return NID_serialNumber;
    if (key == "SN" || key == "SN!") {
        serial = true;
        negated = key == "SN!";
        return NID_undef;
    }
    return -1;
}

// One alternative (clauses separated by line feeds) against a name.
int validateAlternative(const std::string& alternative, const QoCertContext* cert,
                        std::uint32_t flags, bool issuer) {
    if (cert == nullptr || !cert->valid())
        return kStatusBadArgument;
    // Issuer and subject filters differ in three ways: the name read here, how values are trimmed,
    // and what a substring match means.
    const X509_NAME* name =
        issuer ? X509_get_issuer_name(cert->x509()) : X509_get_subject_name(cert->x509());
    const bool partial = (flags & QO_SELECT_SUBSTRING) != 0;
    // Each nonblank line is a clause and all of them must hold; the first failing clause decides
    // the returned status.
    for (const std::string& line : split(alternative, '\n')) {
        if (line.size() > kMaxLine)
            return kStatusBufferTooSmall;
        if (isBlank(line))
            continue;
        // Only the first '=' splits key from value, so a value may itself contain '='.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            return kStatusMalformedText;
        const std::string key = trimSpace(line.substr(0, eq));
        const std::string value =
            issuer ? trimSpace(line.substr(eq + 1)) : trimSubjectValue(line.substr(eq + 1));
        bool negated = false, serial = false;
        int nid = nidForKey(key, issuer, negated, serial);
        if (nid < 0)
            return kStatusMalformedText;

        bool matched = false;
        if (serial) {
            int status = matchSerialList(value, cert, matched);
            if (status != kStatusOk)
                return status;
        } else {
            // Each occurrence of the NID is tried until one matches; an attribute absent from the
            // name leaves matched false.
            for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0 && !matched;
                 i = X509_NAME_get_index_by_NID(name, nid, i)) {
                std::string text;
                int status =
                    attributeText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)), text);
                if (status != kStatusOk)
                    return status;
                // Without QO_SELECT_SUBSTRING the comparison is exact. With it, an issuer matches
                // when the filter value starts with the attribute text (value "Test CA 2" matches
                // attribute "Test CA"), and a subject matches when the attribute contains the
                // filter value.
                if (!partial)
                    matched = text == value;
                else if (issuer) // the filter value starts with the whole attribute
                    matched = value.compare(0, text.size(), text) == 0;
                else
                    matched = text.find(value) != std::string::npos;
            }
        }
        // A plain clause fails when nothing matched, and a negated one ("OU!" or "SN!") fails when
        // something did.
        if (matched == negated)
            return kStatusFilterMismatch;
    }
    return kStatusOk;
}

// Four bytes print as dotted decimal. Any other length prints each pair of bytes as one uppercase
// hex group without leading zeros, joined by colons and never shortened with "::", so 20 01 0D B8
// gives "2001:DB8".
std::string ipText(const ASN1_OCTET_STRING* ip) {
    const unsigned char* b = ip->data;
    char text[64];
    if (ip->length == 4) {
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        return text;
    }
    std::string out;
    for (int i = 0; i + 1 < ip->length; i += 2) {
        std::snprintf(text, sizeof text, "%s%X", i == 0 ? "" : ":", (b[i] << 8) | b[i + 1]);
        out += text;
    }
    return out;
}

std::string oidText(const ASN1_OBJECT* oid) {
    char text[128];
    // The last argument 1 forces the dotted numeric form; a failed conversion yields an empty
    // string.
    int n = OBJ_obj2txt(text, sizeof text, oid, 1);
    return n > 0 ? std::string(text) : std::string();
}

std::string stringText(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    // owner takes the UTF-8 copy so it is freed on every return from here.
    const qo::platform::OpensslMemory<unsigned char> owner(utf8);
    if (n < 0)
        return std::string();
    return std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
}

// The (type, value) pair the filters compare for one subjectAltName entry.
std::pair<std::string, std::string> generalName(const GENERAL_NAME* entry) {
    // These type strings are what a subjectAltName clause's type must equal exactly, e.g. "DNS" or
    // "IP Address".
    switch (entry->type) {
    case GEN_OTHERNAME: {
        const OTHERNAME* other = entry->d.otherName;
        std::string value = oidText(other->type_id) + ";";
        const ASN1_TYPE* inner = other->value;
        if (inner != nullptr && inner->type != V_ASN1_SEQUENCE && inner->type != V_ASN1_OBJECT &&
            inner->type != V_ASN1_BOOLEAN && inner->type != V_ASN1_NULL &&
            inner->value.asn1_string != nullptr)
            value += stringText(inner->value.asn1_string);
        else
            value += "<UNSUPPORTED>";
        return {"othername", value};
    }
    case GEN_EMAIL:
        return {"Email", stringText(entry->d.rfc822Name)};
    case GEN_DNS:
        return {"DNS", stringText(entry->d.dNSName)};
    case GEN_X400:
        return {"X400Name", "<UNSUPPORTED>"};
    case GEN_DIRNAME:
        return {"DirName",
                qocapi::certNameText(entry->d.directoryName, qocapi::CertNameForm::LastRdnFirst)};
    case GEN_EDIPARTY:
        return {"EdiPartyName", "<UNSUPPORTED>"};
    case GEN_URI:
        return {"URI", stringText(entry->d.uniformResourceIdentifier)};
    case GEN_IPADD:
        return {"IP Address", ipText(entry->d.iPAddress)};
    case GEN_RID:
        return {"Registered ID", oidText(entry->d.registeredID)};
    default:
        return {"", ""};
    }
}

} // namespace

int qoxCAPIValidateCertSubjectA(const char* filter, const QoCertContext* cert,
                                std::uint32_t flags) {
    return_val_if_fail(cert != nullptr, kStatusBadArgument);
    // A null filter means no constraint, but a null certificate is still an error.
    if (filter == nullptr)
        return kStatusOk;
    // A subject filter is one alternative; tabs are not treated as separators here.
    return validateAlternative(filter, cert, flags, false);
}

int qoxCAPIValidateCertIssuer(const char* filter, const QoCertContext* cert, std::uint32_t flags) {
    return_val_if_fail(cert != nullptr, kStatusBadArgument);
    if (filter == nullptr)
        return kStatusOk;
    int status = kStatusOk;
    // Issuer alternatives are tab-separated and the first one that passes wins; when none passes,
    // the status of the last one is returned. An empty filter still yields one empty alternative,
    // which passes.
    for (const std::string& alternative : split(filter, '\t')) {
        status = validateAlternative(alternative, cert, flags, true);
        if (status == kStatusOk)
            return kStatusOk;
    }
    return status;
}

int qoxCAPIValidateCertSubjectAltName(const char* filter, const QoCertContext* cert) {
    if (cert == nullptr || !cert->valid())
        return kStatusBadArgument;
    if (filter == nullptr || isBlank(filter))
        return kStatusOk;
    std::vector<std::pair<std::string, std::string>> clauses;
    // Clauses are comma-separated "type:value" pairs. The type is trimmed of whitespace and the
    // value of whitespace and commas, so " DNS : host " becomes ("DNS", "host").
    for (const std::string& item : split(filter, ',')) {
        if (isBlank(item))
            continue;
        std::size_t colon = item.find(':');
        if (colon == std::string::npos)
            return kStatusMalformedText;
        std::string value = item.substr(colon + 1);
        std::size_t begin = 0, end = value.size();
        auto trimmed = [](char c) {
            return std::isspace(static_cast<unsigned char>(c)) || c == ',';
        };
        while (begin < end && trimmed(value[begin]))
            ++begin;
        while (end > begin && trimmed(value[end - 1]))
            --end;
        clauses.emplace_back(trimSpace(item.substr(0, colon)), value.substr(begin, end - begin));
    }
    // The extension is read only after the whole filter has parsed, so a malformed filter is
    // reported before a missing extension.
    const qo::platform::OsslPtr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert->x509(), NID_subject_alt_name, nullptr, nullptr)));
    if (!names)
        return kStatusExtensionMissing;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i)
        entries.push_back(generalName(sk_GENERAL_NAME_value(names.get(), i)));
    // Each clause must equal some entry in both type and value, compared case-sensitively;
    // certificate entries that no clause names are ignored.
    for (const auto& clause : clauses) {
        bool found = false;
        for (const auto& entry : entries)
            found = found || entry == clause;
        if (!found)
            return kStatusFilterMismatch;
    }
    return kStatusOk;
}
