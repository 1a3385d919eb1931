// Certificate names as text, the one way the crypto layers and the
// component's dialogs write them: the same X.500 key for an attribute type
// everywhere ("CN", "S", "E", "PostalCode", ...; "OID.<dotted>" for a type
// without one), values as UTF-8, no quoting.
#pragma once

#include <optional>
#include <string>

#include <openssl/x509.h>

namespace qocapi {

enum class CertNameForm {
    // "C=TW; O=Firm; CN=Name": every attribute in its encoded order, "; "
    // between them (the certificate lists of the dialogs).
    EncodedOrder,
    // "CN=Name, O=Firm, C=TW": the RDNs last first, ", " between them, the
    // values of a multi-valued RDN joined by a space (the certificate
    // information operations and the filters).
    LastRdnFirst,
};

std::string certNameText(const X509_NAME* name, CertNameForm form);

// The key written for an attribute type.
std::string certNameKey(const ASN1_OBJECT* type);

// The value of one name entry as UTF-8; nothing when it cannot be decoded.
std::optional<std::string> certNameValue(const X509_NAME_ENTRY* entry);

} // namespace qocapi
