// Key pairs and PKCS#10 requests. The request is signed by the new key
// wherever it lives (software container or card) through the platform's
// PrivateKey, so a card key never leaves the card; the pending request is a
// self-signed certificate in the user's Request store that carries the
// key's provider information until the issued certificate arrives.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "enrol_internal.h"
#include "internal.h"
#include "kelvane/secret.h"
#include "key_storage.h"
#include "platform/cert_store.h"
#include "platform/check.h"
#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"
#include "qocapi/enrolment.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"

using qo::platform::CertStatus;
using qo::platform::DigestKind;
using qo::platform::KeyProvInfo;
using qo::platform::OsslPtr;

namespace {

// Makes key pairs and certificate requests. QoXCAPI_CreatePKCS10 parses the subject and alt-name
// texts first. generateKey then makes the key, on the card or imported into a software container,
// and opens it as a PrivateKey. buildRequest assembles the request and has that key sign the
// digest of its to-be-signed bytes. recordPending stores the placeholder, and the DER request is
// base64-encoded into the caller's blob. Any failure once the key exists removes it again. The
// same parsers and key generator also back qoxCAPIParseDN, qoxCAPIParseSubjectAltName and
// QoXCAPI_GenerateKeyPair.
constexpr int kDefaultRsaBits = 2048;
// generateKey rejects RSA sizes outside 1024..8192. This includes an explicit length that does not
// select an EC curve.
constexpr int kMinRsaBits = 1024;
constexpr int kMaxRsaBits = 8192;
// The limit counts accepted attributes only. One more makes parseDn fail as a whole rather than
// truncate the name.
constexpr std::size_t kMaxDnAttributes = 19;
// A pending request's own validity: long enough for any authority to answer.
constexpr long kPendingValiditySeconds = 365L * 24 * 3600;

// Strips spaces, tabs, CR and LF at both ends; text that is entirely blank becomes empty. For
// example, " CN = Bob " split at '=' yields key "CN" and value "Bob".
std::string trim(const std::string& text) {
    const char* space = " \t\r\n";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Splits at commas that are not written "\,"; the escape is taken off.
std::vector<std::string> splitEscaped(const std::string& text) {
    // There is always at least one part, so empty text yields one empty part. A backslash not
    // followed by a comma is kept as written. For example, "O=A\,B,C=DE" gives "O=A,B" and "C=DE",
    // and a trailing comma adds an empty last part.
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ',') {
            parts.back() += ',';
            ++i;
        } else if (text[i] == ',') {
            parts.emplace_back();
        } else {
            parts.back() += text[i];
        }
    }
    return parts;
}

// ASCII case-insensitive comparison, so "email", "Email" and "EMAIL" all match.
bool sameName(const std::string& a, const char* b) {
    return OPENSSL_strcasecmp(a.c_str(), b) == 0;
}

bool isAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

// Up to two accepted spellings per attribute; the second is null when there is only one.
struct DnKey {
    const char* names[2];
    int nid;
    bool textRule; // Printable, or BMP for non-ASCII values
    int fixedType; // V_ASN1_PRINTABLESTRING / V_ASN1_IA5STRING otherwise
};

const DnKey kDnKeys[] = {
    {{"CN", nullptr}, NID_commonName, true, 0},
    {{"SN", nullptr}, NID_surname, true, 0},
    {{"L", nullptr}, NID_localityName, true, 0},
    {{"ST", "S"}, NID_stateOrProvinceName, true, 0},
    {{"STREET", nullptr}, NID_streetAddress, true, 0},
    {{"O", nullptr}, NID_organizationName, true, 0},
    {{"OU", nullptr}, NID_organizationalUnitName, true, 0},
    {{"DN", nullptr}, NID_dnQualifier, true, 0},
    {{"DC", nullptr}, NID_domainComponent, true, 0},
    {{"serialNumber", nullptr}, NID_serialNumber, false, V_ASN1_PRINTABLESTRING},
    {{"C", nullptr}, NID_countryName, false, V_ASN1_PRINTABLESTRING},
    {{"E", "Email"}, NID_pkcs9_emailAddress, false, V_ASN1_IA5STRING},
};

// Returns the first row with a matching spelling, or null for keys not in the table.
const DnKey* dnKey(const std::string& name) {
    for (const DnKey& key : kDnKeys) {
        for (const char* n : key.names) {
            if (n != nullptr && sameName(name, n))
                return &key;
        }
    }
    return nullptr;
}

// Each attribute its own RDN: ASCII text of the text keys as a
// PrintableString, other text as a BMPString; serialNumber and C
// PrintableString, e-mail IA5String.
bool addNameEntry(X509_NAME* name, const DnKey& key, const std::string& value) {
    // Text keys start as PrintableString. A value with any byte at or above 0x80 is converted from
    // UTF-8 to BMPString, and invalid UTF-8 fails the entry.
    int type = key.textRule ? V_ASN1_PRINTABLESTRING : key.fixedType;
    OsslPtr<ASN1_STRING> bmp;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(value.data());
    int length = static_cast<int>(value.size());
    if (key.textRule && !isAscii(value)) {
        ASN1_STRING* converted = nullptr;
        if (ASN1_mbstring_copy(&converted, bytes, length, MBSTRING_UTF8, B_ASN1_BMPSTRING) < 0)
            return false;
        // bmp owns the converted buffer that bytes points into, so that buffer stays alive until
        // the entry has been created from it.
        bmp.reset(converted);
        type = V_ASN1_BMPSTRING;
        bytes = ASN1_STRING_get0_data(converted);
        length = ASN1_STRING_length(converted);
    }
    OsslPtr<X509_NAME_ENTRY> entry(
        X509_NAME_ENTRY_create_by_NID(nullptr, key.nid, type, bytes, length));
    return entry && X509_NAME_add_entry(name, entry.get(), -1, 0) == 1;
}

// "type:value" entries; otherName values "OID;TYPE:text" (OID and type
// optional).
bool addAltName(GENERAL_NAMES* names, const std::string& entry) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string type = trim(entry.substr(0, colon));
    const std::string value = trim(entry.substr(colon + 1));
    OsslPtr<GENERAL_NAME> name(GENERAL_NAME_new());
    if (!name || value.empty())
        return false;
    // On success the IA5 string is handed to name; on failure it is freed here.
    const auto ia5 = [&](int kind) {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (text == nullptr ||
            !ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()))) {
            ASN1_IA5STRING_free(text);
            return false;
        }
        GENERAL_NAME_set0_value(name.get(), kind, text);
        return true;
    };
    bool ok = false;
    if (sameName(type, "Email") || sameName(type, "E")) {
        ok = ia5(GEN_EMAIL);
    } else if (sameName(type, "DNS")) {
        ok = ia5(GEN_DNS);
    } else if (sameName(type, "URI")) {
        ok = ia5(GEN_URI);
    } else if (sameName(type, "msUPN") || sameName(type, "otherName")) {
        // This OID is used for msUPN, and for otherName when the value has no ';'. msUPN values
        // are never split, so "msUPN:a;b" keeps "a;b" as its text.
        std::string oid = "1.3.6.1.4.1.311.20.2.3";
        std::string stringType = "UTF8";
        std::string text = value;
        // For example, "otherName:1.2.3;IA5:abc" gives OID 1.2.3, an IA5String and the text "abc".
        // Text after the type colon is not trimmed again.
        if (sameName(type, "otherName")) {
            const std::size_t semicolon = text.find(';');
            if (semicolon != std::string::npos) {
                oid = trim(text.substr(0, semicolon));
                text = text.substr(semicolon + 1);
            }
            const std::size_t typeColon = text.find(':');
            if (typeColon != std::string::npos) {
                stringType = trim(text.substr(0, typeColon));
                text = text.substr(typeColon + 1);
            }
        }
        // Any type name other than BMP or IA5 falls back to UTF8String.
        const int asn1Type = sameName(stringType, "BMP")   ? V_ASN1_BMPSTRING
                             : sameName(stringType, "IA5") ? V_ASN1_IA5STRING
                                                           : V_ASN1_UTF8STRING;
        // The second argument 1 makes OBJ_txt2obj accept only a dotted numeric OID, not a short or
        // long name.
        OsslPtr<ASN1_OBJECT> object(OBJ_txt2obj(oid.c_str(), 1));
        ASN1_STRING* string = nullptr;
        if (object &&
            ASN1_mbstring_copy(&string, reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()), MBSTRING_UTF8,
                               ASN1_tag2bit(asn1Type)) > 0) {
            ASN1_TYPE* any = ASN1_TYPE_new();
            if (any != nullptr) {
                ASN1_TYPE_set(any, asn1Type, string);
                ok = GENERAL_NAME_set0_othername(name.get(), object.release(), any) == 1;
            } else {
                ASN1_STRING_free(string);
            }
        }
    }
    if (!ok)
        return false;
    // Once the push succeeds the stack owns the name, so the smart pointer gives it up.
    if (!sk_GENERAL_NAME_push(names, name.get()))
        return false;
    (void)name.release();
    return true;
}

// Builds a name from "key=value" parts, split at commas as splitEscaped does. Parts without '=',
// with an unknown key or with an empty value are skipped. The key is cut at the first '=', so the
// value may contain '='. Accepting no attribute returns null, as does a null dn.
OsslPtr<X509_NAME> parseDn(const char* dn) {
    if (dn == nullptr)
        return nullptr;
    OsslPtr<X509_NAME> name(X509_NAME_new());
    std::size_t count = 0;
    for (const std::string& part : splitEscaped(dn)) {
        const std::size_t equals = part.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trim(part.substr(0, equals));
        const std::string value = trim(part.substr(equals + 1));
        const DnKey* known = dnKey(key);
        if (known == nullptr || value.empty())
            continue; // other keys are ignored
        if (++count > kMaxDnAttributes || !addNameEntry(name.get(), *known, value))
            return nullptr;
    }
    return count > 0 ? std::move(name) : nullptr;
}

// Blank entries are skipped and any unreadable entry fails the whole text. A null text, or one
// with no entries, returns null.
OsslPtr<GENERAL_NAMES> parseAltNames(const char* text) {
    OsslPtr<GENERAL_NAMES> names(GENERAL_NAMES_new());
    if (!names || text == nullptr)
        return nullptr;
    for (const std::string& entry : splitEscaped(text)) {
        if (trim(entry).empty())
            continue;
        if (!addAltName(names.get(), entry))
            return nullptr;
    }
    return sk_GENERAL_NAME_num(names.get()) > 0 ? std::move(names) : nullptr;
}

// The signature algorithm of the table: hash and algorithm by key type.
struct SignatureChoice {
    DigestKind digest;
    const EVP_MD* md;
    int nid;
};

// The hash name is matched case-insensitively. EC keys have no MD5 or SHA224 row, so such a
// request, or any unknown or null name, falls to SHA-1. For example, an EC key with "SHA224" gets
// ecdsa-with-SHA1, while an RSA key with "SHA224" gets sha224WithRSAEncryption.
SignatureChoice signatureFor(bool rsa, const char* hashName) {
    const std::string hash = hashName != nullptr ? hashName : "";
    const struct {
        const char* name;
        DigestKind digest;
        const EVP_MD* (*md)();
        int rsaNid;
        int ecNid;
    } table[] = {
        {"MD5", DigestKind::Md5, EVP_md5, NID_md5WithRSAEncryption, 0},
        {"SHA224", DigestKind::Sha224, EVP_sha224, NID_sha224WithRSAEncryption, 0},
        {"SHA256", DigestKind::Sha256, EVP_sha256, NID_sha256WithRSAEncryption,
         NID_ecdsa_with_SHA256},
        {"SHA384", DigestKind::Sha384, EVP_sha384, NID_sha384WithRSAEncryption,
         NID_ecdsa_with_SHA384},
        {"SHA512", DigestKind::Sha512, EVP_sha512, NID_sha512WithRSAEncryption,
         NID_ecdsa_with_SHA512},
    };
    for (const auto& row : table) {
        if (!sameName(hash, row.name))
            continue;
        if (rsa)
            return {row.digest, row.md(), row.rsaNid};
        if (row.ecNid != 0)
            return {row.digest, row.md(), row.ecNid};
    }
    return rsa ? SignatureChoice{DigestKind::Sha1, EVP_sha1(), NID_sha1WithRSAEncryption}
               : SignatureChoice{DigestKind::Sha1, EVP_sha1(), NID_ecdsa_with_SHA1};
}

// Signs `tbs` with the key (on the card for a card key).
int signBytes(qo::platform::PrivateKey& key, const SignatureChoice& choice,
              const unsigned char* tbs, std::size_t length, std::vector<std::uint8_t>& signature) {
    // The digest is computed here and only the digest goes to the key. retryKeyWithTypedPin gets
    // the first attempt's result and may repeat the signing with a typed PIN, and a prompt status
    // wins over the signing result.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(tbs, length, digest, &digestLength, choice.md, nullptr) != 1)
        return kStatusSystemFailure;
    const auto sign = [&] {
        return key.signDigest(choice.digest, digest, digestLength, signature);
    };
    int prompt = kStatusOk;
    const CertStatus signed_ = qocapi::retryKeyWithTypedPin(key, sign(), sign, prompt);
    if (prompt != kStatusOk)
        return prompt;
    if (signed_ != CertStatus::Ok) {
        QO_LOG_LAST("qoxCryptSignAndEncodeCertificate");
        return qoxCAPIKeyStatusCode(signed_, kStatusSystemFailure);
    }
    return kStatusOk;
}

// RSA algorithm identifiers carry NULL parameters; ECDSA ones carry none (V_ASN1_UNDEF).
OsslPtr<X509_ALGOR> algorithmOf(const SignatureChoice& choice, bool rsa) {
    OsslPtr<X509_ALGOR> algorithm(X509_ALGOR_new());
    if (algorithm && !X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(choice.nid),
                                      rsa ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr))
        algorithm.reset();
    return algorithm;
}

// A signature value: a BIT STRING of whole bytes.
OsslPtr<ASN1_BIT_STRING> bitString(const std::vector<std::uint8_t>& bytes) {
    // ASN1_BIT_STRING_set copies the bytes. The flag change sets the unused-bit count to zero and
    // marks it as given, so encoding keeps trailing zero bytes of the signature instead of
    // deriving unused bits from them.
    OsslPtr<ASN1_BIT_STRING> bits(ASN1_BIT_STRING_new());
    if (!bits || !ASN1_BIT_STRING_set(bits.get(), const_cast<unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size())))
        return nullptr;
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return bits;
}

// A card that still wants a PIN after generation is reported as cancelled.
int keyStatus(CertStatus status) {
    if (status == CertStatus::PinRequired)
        return kStatusCancelled;
    return qoxCAPIKeyStatusCode(status, kStatusSystemFailure);
}

// A new key pair and the provider information that names it.
int generateKey(const char* container, const char* provider, std::int32_t providerType,
                std::uint32_t keySpec, std::uint32_t flags, const char* pin, KeyProvInfo& info,
                std::shared_ptr<qo::platform::PrivateKey>& key) {
    const qo::platform::ProviderInfo* known =
        provider != nullptr ? qo::platform::findProvider(provider) : nullptr;
    if (known == nullptr)
        return kStatusBadArgument;
    const bool keyStorage = providerType <= 0;
    if (!keyStorage && keySpec != qo::platform::kKeySpecExchange &&
        keySpec != qo::platform::kKeySpecSignature)
        return kStatusBadArgument;
    const int length = static_cast<int>(flags >> QO_GENKEY_LENGTH_SHIFT);
    const int ecBits = keyStorage && (length == 256 || length == 384 || length == 512) ? length : 0;
    const int rsaBits = ecBits != 0 ? 0 : length != 0 ? length : kDefaultRsaBits;
    // A page must not hold the gateway for minutes with a giant key.
    if (ecBits == 0 && (rsaBits < kMinRsaBits || rsaBits > kMaxRsaBits))
        return kStatusBadArgument;
    // Machine key sets exist only for key-storage providers; the flag is ignored otherwise.
    const bool machine = keyStorage && (flags & QO_GENKEY_MACHINE) != 0;
    info = KeyProvInfo{};
    info.provider = provider;
    info.providerType = keyStorage ? 0 : static_cast<std::uint32_t>(providerType);
    info.keySpec = keyStorage ? 0 : keySpec;
    info.flags = machine ? qo::platform::kMachineKeySet : 0;
    const std::size_t pinLength = pin != nullptr ? std::strlen(pin) : 0;

    // A PIN typed for the card serves the new key's first use too (the
    // request's signature), so the user is asked once.
    kelvane::SecretBuffer typedPin;
    // Card keys are generated on the token, with container as the label, and the platform fills in
    // info.container. A second attempt with a typed PIN happens only when no PIN was given and the
    // card asked for one.
    if (known->kind == qo::platform::ProviderKind::Token) {
        std::vector<std::uint8_t> spki;
        const std::string label = container != nullptr ? container : "";
        CertStatus made = qo::platform::generateTokenKeyPair(provider, rsaBits, ecBits, label, pin,
                                                             pinLength, info.container, spki);
        if (made == CertStatus::PinRequired && pinLength == 0) {
            const int prompt = qocapi::promptForSecret(0, typedPin);
            if (prompt != kStatusOk)
                return prompt;
            made = qo::platform::generateTokenKeyPair(provider, rsaBits, ecBits, label,
                                                      typedPin.c_str(), typedPin.size(),
                                                      info.container, spki);
        }
        if (made != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_GenerateKeyPair");
            return keyStatus(made);
        }
    } else {
        // A caller's container name is used as given. Otherwise random names are drawn until one
        // does not exist for this provider and key set.
        const bool named = container != nullptr && container[0] != '\0';
        info.container = named ? container : qocapi::enrol::newContainerName();
        while (!named &&
               qo::platform::containerExists(provider, info.container, machine) == CertStatus::Ok)
            info.container = qocapi::enrol::newContainerName();
        OsslPtr<EVP_PKEY> pair(
            ecBits != 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC",
                                            ecBits == 256   ? "P-256"
                                            : ecBits == 384 ? "P-384"
                                                            : "P-521")
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsaBits)));
        if (!pair) {
            QO_LOG_SYS("QoXCAPI_GenerateKeyPair", "EVP_PKEY_Q_keygen", ERR_get_error());
            return kStatusSystemFailure;
        }
        // Software keys are generated here and then imported into the provider's container.
        // QO_GENKEY_EXPORTABLE decides whether the imported key may be exported.
        const CertStatus stored = qo::platform::importKey(
            provider, info.container, machine, pair.get(), keyStorage ? 0xFFFFFFFFu : keySpec,
            (flags & QO_GENKEY_EXPORTABLE) != 0, nullptr);
        if (stored != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_GenerateKeyPair");
            return stored == CertStatus::AccessDenied ? kStatusAccessDenied : kStatusSystemFailure;
        }
    }
    // If the new key cannot be opened it is removed, so a failed call leaves no container or card
    // objects behind.
    const CertStatus opened = qo::platform::openPrivateKey(info, key);
    if (opened != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_GenerateKeyPair");
        (void)qocapi::enrol::removeKey(info);
        return kStatusSystemFailure;
    }
    // The given or typed PIN is set on the opened key for its later signing; failures of setPin
    // are ignored.
    if (pinLength > 0)
        (void)key->setPin(pin, pinLength);
    else if (!typedPin.empty())
        (void)key->setPin(typedPin.c_str(), typedPin.size());
    return kStatusOk;
}

// Parses the key's SubjectPublicKeyInfo DER; returns null when it cannot be read or parsed.
OsslPtr<EVP_PKEY> publicKeyOf(const qo::platform::PrivateKey& key) {
    std::vector<std::uint8_t> spki;
    if (key.publicKeyInfo(spki) != CertStatus::Ok)
        return nullptr;
    const unsigned char* cursor = spki.data();
    return OsslPtr<EVP_PKEY>(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
}

// The extensionRequest: keyUsage (critical) and subjectAltName.
bool addExtensions(X509_REQ* request, std::uint32_t keySpec, GENERAL_NAMES* altNames) {
    // A signature keySpec gets digitalSignature only. Every other value, including exchange, gets
    // keyEncipherment and dataEncipherment.
    OsslPtr<ASN1_BIT_STRING> usage(ASN1_BIT_STRING_new());
    if (!usage)
        return false;
    if (keySpec == qo::platform::kKeySpecSignature) {
        ASN1_BIT_STRING_set_bit(usage.get(), 0, 1); // digitalSignature
    } else {
        ASN1_BIT_STRING_set_bit(usage.get(), 2, 1); // keyEncipherment
        ASN1_BIT_STRING_set_bit(usage.get(), 3, 1); // dataEncipherment
    }
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    if (extensions == nullptr)
        return false;
    bool ok = true;
    X509_EXTENSION* keyUsage = X509V3_EXT_i2d(NID_key_usage, 1, usage.get());
    ok = keyUsage != nullptr && sk_X509_EXTENSION_push(extensions, keyUsage) > 0;
    if (ok && altNames != nullptr) {
        X509_EXTENSION* alt = X509V3_EXT_i2d(NID_subject_alt_name, 0, altNames);
        ok = alt != nullptr && sk_X509_EXTENSION_push(extensions, alt) > 0;
    }
    // X509_REQ_add_extensions stores an encoding of the stack in the request, so the stack and its
    // extensions are freed here on every path.
    ok = ok && X509_REQ_add_extensions(request, extensions) == 1;
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return ok;
}

// The pending request: a certificate for the subject and the new public
// key, carrying the key's provider information, in the user's Request
// store. Only its public key and properties are ever read, so a throw-away
// key signs it: a card would otherwise ask for its PIN a second time.
int recordPending(X509_NAME* subject, EVP_PKEY* publicKey, const KeyProvInfo& info) {
    // The serial is 16 random bytes with the top bit cleared, so the integer is positive. Validity
    // runs from now for kPendingValiditySeconds, and issuer equals subject. A failure in any step,
    // including the random bytes, ends in kStatusSystemFailure.
    OsslPtr<X509> cert(X509_new());
    OsslPtr<EVP_PKEY> throwaway(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    unsigned char serial[16];
    OsslPtr<BIGNUM> number;
    if (cert && throwaway && qo::platform::randomBytes(serial, sizeof serial)) {
        serial[0] &= 0x7F;
        number.reset(BN_bin2bn(serial, sizeof serial, nullptr));
    }
    if (!number || !X509_set_version(cert.get(), X509_VERSION_3) ||
        !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) ||
        !X509_set_subject_name(cert.get(), subject) || !X509_set_issuer_name(cert.get(), subject) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kPendingValiditySeconds) ||
        !X509_set_pubkey(cert.get(), publicKey) ||
        X509_sign(cert.get(), throwaway.get(), EVP_sha256()) <= 0) {
        QO_LOG_SYS("QoXCAPI_CreatePKCS10", "X509_sign", ERR_get_error());
        return kStatusSystemFailure;
    }
    QoCertContext pending = QoCertContext::fromX509(cert.get());
    pending.properties().keyProv = info;
    std::unique_ptr<qo::platform::CertStore> store;
    CertStatus status = qo::platform::openSystemStore(qo::platform::StoreLocation::CurrentUser,
                                                      "Request", true, store);
    if (status == CertStatus::Ok)
        status = store->add(pending, qo::platform::AddMode::ReplaceExisting);
    if (status != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_CreatePKCS10");
        return status == CertStatus::AccessDenied ? kStatusAccessDenied : kStatusSystemFailure;
    }
    return kStatusOk;
}

// The request, signed by the key.
int buildRequest(qo::platform::PrivateKey& key, X509_NAME* subject, GENERAL_NAMES* altNames,
                 std::uint32_t keySpec, const char* hashName, EVP_PKEY* publicKey,
                 std::vector<std::uint8_t>& der) {
    // The signature algorithm follows the key's algorithm, not keySpec. keySpec only chooses the
    // key usage bits.
    const bool rsa = key.algorithm() == qo::platform::KeyAlgorithm::Rsa;
    const SignatureChoice choice = signatureFor(rsa, hashName);
    OsslPtr<X509_REQ> request(X509_REQ_new());
    if (!request || !X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) ||
        !X509_REQ_set_subject_name(request.get(), subject) ||
        !X509_REQ_set_pubkey(request.get(), publicKey) ||
        !addExtensions(request.get(), keySpec, altNames)) {
        QO_LOG_SYS("qoxCAPIGenerateCertRequest", "X509_REQ", ERR_get_error());
        return kStatusSystemFailure;
    }
    OsslPtr<X509_ALGOR> algorithm = algorithmOf(choice, rsa);
    if (!algorithm || !X509_REQ_set1_signature_algo(request.get(), algorithm.get()))
        return kStatusSystemFailure;
    unsigned char* tbs = nullptr;
    // i2d_re_X509_REQ_tbs re-encodes the request information after the changes above, and those
    // bytes are what the key signs.
    const int tbsLength = i2d_re_X509_REQ_tbs(request.get(), &tbs);
    if (tbsLength <= 0) {
        QO_LOG_SYS("qoxCryptSignAndEncodeCertificate", "i2d_re_X509_REQ_tbs", ERR_get_error());
        return kStatusSystemFailure;
    }
    std::vector<std::uint8_t> signature;
    int status = signBytes(key, choice, tbs, static_cast<std::size_t>(tbsLength), signature);
    // tbs is freed whether or not the signing succeeded.
    OPENSSL_free(tbs);
    if (status != kStatusOk)
        return status;
    OsslPtr<ASN1_BIT_STRING> value = bitString(signature);
    if (!value)
        return kStatusSystemFailure;
    // X509_REQ_set0_signature takes ownership of the BIT STRING, hence the release.
    X509_REQ_set0_signature(request.get(), value.release());
    unsigned char* encoded = nullptr;
    const int length = i2d_X509_REQ(request.get(), &encoded);
    if (length <= 0)
        return kStatusSystemFailure;
    der.assign(encoded, encoded + length);
    OPENSSL_free(encoded);
    return kStatusOk;
}

} // namespace

namespace qocapi::enrol {

// Returns an empty string when the random source fails.
std::string newContainerName() {
    unsigned char bytes[16] = {};
    if (!qo::platform::randomBytes(bytes, sizeof bytes))
        return {};
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// An unknown provider counts as not on a card.
bool onCard(const KeyProvInfo& info) {
    const qo::platform::ProviderInfo* provider = qo::platform::findProvider(info.provider);
    return provider != nullptr && provider->kind == qo::platform::ProviderKind::Token;
}

// Card objects are first deleted without a PIN, and the typed-PIN retry follows. The prompt's own
// status is not returned, so a cancelled prompt ends as kStatusDeleteFailed. NotFound counts as
// removed.
int removeKey(const KeyProvInfo& info) {
    CertStatus removed;
    if (onCard(info)) {
        removed = qo::platform::deleteTokenObjects(info.container, nullptr, 0);
        int prompt = kStatusOk;
        removed = qocapi::retryWithTypedPin(
            removed,
            [&](const char* typed, std::size_t length) {
                return qo::platform::deleteTokenObjects(info.container, typed, length);
            },
            prompt);
    } else {
        removed = qo::platform::deleteContainer(info.provider, info.container,
                                                (info.flags & qo::platform::kMachineKeySet) != 0);
    }
    if (removed != CertStatus::Ok && removed != CertStatus::NotFound) {
        QO_LOG_LAST("removeKey");
        return kStatusDeleteFailed;
    }
    return kStatusOk;
}

// Container and provider names are cut to the record's buffers by snprintf. Key-storage providers,
// token keys and non-RSA keys are marked QO_KEYSPEC_CNG and need loadKeyStorage, whose failure is
// reported as kStatusNoMemory. Other keys keep the legacy keySpec from info.
int privateKeyHandle(const KeyProvInfo& info, std::shared_ptr<qo::platform::PrivateKey> key,
                     QoHandle** out) {
    std::unique_ptr<QoPrivateKeyRecord> record(new (std::nothrow) QoPrivateKeyRecord);
    if (!record)
        return kStatusNoMemory;
    std::snprintf(record->containerName, sizeof record->containerName, "%s",
                  info.container.c_str());
    std::snprintf(record->providerName, sizeof record->providerName, "%s", info.provider.c_str());
    record->providerType = info.providerType;
    const bool keyStorage = info.providerType == 0;
    if (keyStorage || key->onToken() || key->algorithm() != qo::platform::KeyAlgorithm::Rsa) {
        record->keySpec = QO_KEYSPEC_CNG;
        if (qocapi::loadKeyStorage(record->cng) != kStatusOk)
            return kStatusNoMemory;
    } else {
        record->keySpec = info.keySpec;
    }
    record->key = std::move(key);
    return wrapRecord(QO_HANDLE_PRIVATE_KEY, std::move(record), &kQoPrivateKeyMethods, out);
}

} // namespace qocapi::enrol

// *key is null on every failure. On success it holds the private-key handle for the new key.
int QoXCAPI_GenerateKeyPair(const char* container, const char* provider, std::int32_t providerType,
                            std::uint32_t keySpec, std::uint32_t flags, const char* pin,
                            QoHandle** key) {
    return_val_if_fail(key != nullptr, kStatusBadArgument);
    *key = nullptr;
    KeyProvInfo info;
    std::shared_ptr<qo::platform::PrivateKey> opened;
    int status = generateKey(container, provider, providerType, keySpec, flags, pin, info, opened);
    if (status == kStatusOk)
        status = qocapi::enrol::privateKeyHandle(info, std::move(opened), key);
    return status;
}

// A dn that names no known attribute, or that fails to encode, gives kStatusSystemFailure. The DER
// is handed out through qoxCAPIPutOutput and then freed.
int qoxCAPIParseDN(const char* dn, QoBlob* der) {
    return_val_if_fail(der != nullptr, kStatusBadArgument);
    OsslPtr<X509_NAME> name = parseDn(dn);
    unsigned char* encoded = nullptr;
    const int length = name ? i2d_X509_NAME(name.get(), &encoded) : -1;
    if (length <= 0)
        return kStatusSystemFailure;
    const int status = qoxCAPIPutOutput(der, encoded, static_cast<std::size_t>(length), false);
    OPENSSL_free(encoded);
    return status;
}

// A null or empty text, or any unreadable entry, gives kStatusSystemFailure.
int qoxCAPIParseSubjectAltName(const char* text, QoBlob* der) {
    return_val_if_fail(der != nullptr, kStatusBadArgument);
    OsslPtr<GENERAL_NAMES> names = parseAltNames(text);
    unsigned char* encoded = nullptr;
    const int length = names ? i2d_GENERAL_NAMES(names.get(), &encoded) : -1;
    if (length <= 0)
        return kStatusSystemFailure;
    const int status = qoxCAPIPutOutput(der, encoded, static_cast<std::size_t>(length), false);
    OPENSSL_free(encoded);
    return status;
}

// The steps run in order: parse subject and alt names, generate the key, build and sign the
// request, record the pending entry, base64-encode the request. Each step runs only when the
// previous one succeeded.
int QoXCAPI_CreatePKCS10(const char* dn, std::int32_t providerType, const char* provider,
                         std::uint32_t keySpec, std::uint32_t flags, const char* subjectAltName,
                         const char* hashName, const char* pin, const char* container,
                         QoBlob* request) {
    return_val_if_fail(request != nullptr, kStatusBadArgument);
    if (provider == nullptr)
        return kStatusBadArgument;
    // The subject and names first: a request that cannot be written makes
    // no key.
    OsslPtr<X509_NAME> subject = parseDn(dn);
    if (!subject) {
        QO_LOG_TEXT("qoxCAPIGenerateCertRequest", "the subject names no attribute");
        return kStatusSystemFailure;
    }
    OsslPtr<GENERAL_NAMES> altNames;
    if (subjectAltName != nullptr && subjectAltName[0] != '\0' &&
        !(altNames = parseAltNames(subjectAltName))) {
        QO_LOG_TEXT("qoxComposeCertExtensions", "the subjectAltName text cannot be read");
        return kStatusSystemFailure;
    }
    KeyProvInfo info;
    std::shared_ptr<qo::platform::PrivateKey> key;
    int status = generateKey(container, provider, providerType, keySpec, flags, pin, info, key);
    if (status != kStatusOk)
        return status;
    std::vector<std::uint8_t> der;
    OsslPtr<EVP_PKEY> publicKey = publicKeyOf(*key);
    status = publicKey ? kStatusOk : kStatusSystemFailure;
    if (status == kStatusOk)
        status = buildRequest(*key, subject.get(), altNames.get(),
                              providerType <= 0 && keySpec == 0 ? qo::platform::kKeySpecExchange
                                                                : keySpec,
                              hashName, publicKey.get(), der);
    if (status == kStatusOk)
        status = recordPending(subject.get(), publicKey.get(), info);
    if (status == kStatusOk)
        status = qobase64_encode(der.data(), der.size(), request);
    if (status != kStatusOk) {
        // The opened key is released before removeKey deletes its container or card objects.
        key.reset();
        (void)qocapi::enrol::removeKey(info); // no orphan key
    }
    return status;
}
