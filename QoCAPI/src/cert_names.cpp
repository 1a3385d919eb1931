// Certificate names as text.
#include "qocapi/cert_names.h"

#include <vector>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/openssl_scope.h"

namespace qocapi {

namespace {

// Pairs an OpenSSL NID with the short key that is written before "=" in name text.
struct AttributeKey {
    int nid;
    const char* key;
};

// The keys of the system's X.500 name strings.
constexpr AttributeKey kAttributeKeys[] = {
    {NID_commonName, "CN"},
    {NID_localityName, "L"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_pkcs9_emailAddress, "E"},
    {NID_countryName, "C"},
    {NID_stateOrProvinceName, "S"},
    {NID_streetAddress, "STREET"},
    {NID_title, "T"},
    {NID_givenName, "G"},
    {NID_initials, "I"},
    {NID_surname, "SN"},
    {NID_domainComponent, "DC"},
    {NID_serialNumber, "SERIALNUMBER"},
    {NID_postalCode, "PostalCode"},
    {NID_description, "Description"},
    {NID_postOfficeBox, "POBox"},
    {NID_telephoneNumber, "Phone"},
};

// Writes one entry as KEY=value; a value that cannot be converted to UTF-8 leaves an empty value,
// so the entry still appears, for example as "CN=".
std::string entryText(const X509_NAME_ENTRY* entry) {
    return certNameKey(X509_NAME_ENTRY_get_object(entry)) + "=" +
           certNameValue(entry).value_or(std::string());
}

// Entries appear in the order they are stored in the name, joined by "; ", for example "C=x; O=y;
// CN=z"; a name with no entries yields an empty string.
std::string encodedOrderText(const X509_NAME* name) {
    std::string text;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        if (!text.empty())
            text += "; ";
        text += entryText(X509_NAME_get_entry(name, i));
    }
    return text;
}

std::string lastRdnFirstText(const X509_NAME* name) {
    // Group the entries by RDN, then write the RDNs last first.
    std::vector<std::vector<std::string>> rdns;
    // X509_NAME_ENTRY_set gives each entry the index of the RDN it belongs to; starting at -1
    // together with the empty check makes the first entry always open a group.
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        // A change of set index starts a new RDN, so consecutive entries that share an index form
        // one multi-valued RDN.
        if (rdns.empty() || set != lastSet)
            rdns.emplace_back();
        lastSet = set;
        rdns.back().push_back(entryText(entry));
    }
    std::string text;
    // Reverse order with ", " between RDNs and one space between the members of an RDN: entries
    // C(set 0), O(set 1), CN(set 2) and E(set 2) give "CN=a E=b, O=y, C=x".
    for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
        if (!text.empty())
            text += ", ";
        for (std::size_t i = 0; i < rdn->size(); ++i)
            text += (i == 0 ? "" : " ") + (*rdn)[i];
    }
    return text;
}

} // namespace

// A null name gives an empty string; any form other than EncodedOrder falls back to the
// last-RDN-first text.
std::string certNameText(const X509_NAME* name, CertNameForm form) {
    if (name == nullptr)
        return std::string();
    return form == CertNameForm::EncodedOrder ? encodedOrderText(name) : lastRdnFirstText(name);
}

std::string certNameKey(const ASN1_OBJECT* type) {
    // The table is searched linearly; an attribute OpenSSL does not know maps to NID_undef,
    // matches no row, and takes the numeric path below.
    const int nid = OBJ_obj2nid(type);
    for (const AttributeKey& known : kAttributeKeys)
        if (known.nid == nid)
            return known.key;
    char oid[128];
    // The flag 1 forces dotted numeric form, so the fallback reads like "OID.1.2.3.4"; OBJ_obj2txt
    // writes at most 127 characters plus the terminator into this buffer.
    OBJ_obj2txt(oid, sizeof oid, type, 1);
    return std::string("OID.") + oid;
}

std::optional<std::string> certNameValue(const X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // A negative length means the string could not be converted; the caller then gets nullopt
    // rather than an empty string.
    if (length < 0)
        return std::nullopt;
    // Takes ownership of the buffer that ASN1_STRING_to_UTF8 allocated, so it is freed when the
    // function returns, after its bytes have been copied into the result.
    const qo::platform::OpensslMemory<unsigned char> owner(utf8);
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
}

} // namespace qocapi
