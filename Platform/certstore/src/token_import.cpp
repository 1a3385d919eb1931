// A key pair and its certificate written onto a PKCS#11 token as three
// objects under one CKA_ID and one label: how other PKCS#11 software pairs a
// certificate with its key.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "store_io.h"
#include "token_write.h"

namespace qo::platform {

namespace {

using keyimpl::CertFields;
using keyimpl::derOf;
using keyimpl::kFalse;
using keyimpl::kPrivateKeyClass;
using keyimpl::kPublicKeyClass;
using keyimpl::kTrue;
using keyimpl::Template;

struct SecretBnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using SecretBn = std::unique_ptr<BIGNUM, SecretBnFree>;

// The key's attribute values. The private ones are wiped when it goes.
struct KeyMaterial {
    CK_KEY_TYPE type = CKK_RSA;
    std::vector<std::uint8_t> id; // SHA-1 of the modulus or of the uncompressed point
    std::vector<std::uint8_t> modulus, publicExponent;
    std::vector<std::uint8_t> ecParams, ecPoint; // ecPoint: DER OCTET STRING
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<std::uint8_t>>> secrets;

    KeyMaterial() { secrets.reserve(6); } // no reallocation leaves unwiped copies
    KeyMaterial(const KeyMaterial&) = delete;
    KeyMaterial& operator=(const KeyMaterial&) = delete;
    ~KeyMaterial() {
        for (auto& secret : secrets)
            wipeSecret(secret.second.data(), secret.second.size());
    }
};

std::vector<std::uint8_t> bnBytes(const BIGNUM* bn, int width) {
    const int size = std::max(width, BN_num_bytes(bn));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    if (size > 0)
        BN_bn2binpad(bn, out.data(), size);
    return out;
}

bool getBn(EVP_PKEY* key, const char* name, SecretBn& out) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return false;
    out.reset(bn);
    return true;
}

CertStatus readRsaKey(EVP_PKEY* key, KeyMaterial& out) {
    out.type = CKK_RSA;
    SecretBn n, e, d;
    if (!getBn(key, OSSL_PKEY_PARAM_RSA_N, n) || !getBn(key, OSSL_PKEY_PARAM_RSA_E, e) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_D, d)) {
        certio::setOpenSslError("EVP_PKEY_get_bn_param");
        return CertStatus::Unsupported;
    }
    out.modulus = bnBytes(n.get(), 0);
    out.publicExponent = bnBytes(e.get(), 0);
    out.id = keyimpl::sha1Of(out.modulus);
    out.secrets.emplace_back(CKA_PRIVATE_EXPONENT, bnBytes(d.get(), 0));
    // The CRT values are optional to PKCS#11; a key has all of them or none.
    const std::pair<CK_ATTRIBUTE_TYPE, const char*> crt[] = {
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
    };
    for (const auto& [type, name] : crt) {
        SecretBn value;
        if (!getBn(key, name, value)) {
            while (out.secrets.size() > 1) {
                wipeSecret(out.secrets.back().second.data(), out.secrets.back().second.size());
                out.secrets.pop_back();
            }
            break;
        }
        out.secrets.emplace_back(type, bnBytes(value.get(), 0));
    }
    ERR_clear_error();
    return CertStatus::Ok;
}

CertStatus readEcKey(EVP_PKEY* key, KeyMaterial& out) {
    out.type = CKK_EC;
    // Tokens take named curves only: explicit parameters have no OID.
    out.ecParams = keyimpl::namedCurveParams(keyimpl::ecCurveNid(key));
    if (out.ecParams.empty()) {
        setLastSysError("C_CreateObject", CKR_CURVE_NOT_SUPPORTED);
        return CertStatus::Unsupported;
    }

    // The point as the key holds it may be compressed; tokens and the id
    // want it uncompressed.
    const std::vector<std::uint8_t> raw = keyimpl::uncompressedEcPoint(key);
    SecretBn scalar;
    if (raw.empty() || !getBn(key, OSSL_PKEY_PARAM_PRIV_KEY, scalar)) {
        certio::setOpenSslError("EVP_PKEY_get_octet_string_param");
        return CertStatus::Unsupported;
    }
    out.id = keyimpl::sha1Of(raw);
    OsslPtr<ASN1_OCTET_STRING> octets(ASN1_OCTET_STRING_new());
    if (!octets ||
        ASN1_OCTET_STRING_set(octets.get(), raw.data(), static_cast<int>(raw.size())) != 1 ||
        (out.ecPoint = derOf(octets.get(), i2d_ASN1_OCTET_STRING)).empty()) {
        certio::setOpenSslError("i2d_ASN1_OCTET_STRING");
        return CertStatus::Failed;
    }
    // The private value at the full length of the group order, as X9.62
    // writes it.
    out.secrets.emplace_back(CKA_VALUE, bnBytes(scalar.get(), (EVP_PKEY_get_bits(key) + 7) / 8));
    return CertStatus::Ok;
}

CertStatus readKeyMaterial(EVP_PKEY* key, KeyMaterial& out) {
    if (EVP_PKEY_is_a(key, "RSA"))
        return readRsaKey(key, out);
    if (EVP_PKEY_is_a(key, "EC"))
        return readEcKey(key, out);
    setLastSysError("C_CreateObject", CKR_KEY_TYPE_INCONSISTENT);
    return CertStatus::Unsupported;
}

CertStatus readCertificate(const std::vector<std::uint8_t>& der, EVP_PKEY* key, CertFields& out) {
    OsslPtr<X509> cert;
    const CertStatus status = keyimpl::readCertificateFields(der, out, cert);
    if (status != CertStatus::Ok)
        return status;
    // A certificate stored with another pair's key would be offered for a
    // key that cannot sign for it.
    if (X509_check_private_key(cert.get(), key) != 1) {
        certio::setOpenSslError("X509_check_private_key");
        return CertStatus::Failed;
    }
    return CertStatus::Ok;
}

// The three objects in the order they are created: the certificate last, so
// that no certificate ever shows without its key.
std::vector<Template> objectTemplates(const KeyMaterial& key, const CertFields& cert,
                                      const std::string& label) {
    const bool rsa = key.type == CKK_RSA;
    std::vector<Template> out(3);
    for (int i = 0; i < 2; ++i) {
        const bool isPrivate = i == 0;
        Template& t = out[i];
        t.add(CKA_CLASS, isPrivate ? kPrivateKeyClass : kPublicKeyClass);
        t.add(CKA_KEY_TYPE, key.type);
        t.add(CKA_TOKEN, kTrue);
        t.add(CKA_PRIVATE, isPrivate ? kTrue : kFalse);
        t.add(CKA_ID, key.id);
        t.add(CKA_LABEL, label.data(), label.size());
        t.add(CKA_SUBJECT, cert.subject);
        if (rsa) {
            t.add(CKA_MODULUS, key.modulus);
            t.add(CKA_PUBLIC_EXPONENT, key.publicExponent);
        } else {
            t.add(CKA_EC_PARAMS, key.ecParams);
        }
        if (isPrivate) {
            t.add(CKA_SENSITIVE, kTrue);
            t.add(CKA_EXTRACTABLE, kFalse);
            t.add(CKA_SIGN, kTrue);
            if (rsa)
                t.add(CKA_DECRYPT, kTrue);
            for (const auto& [type, value] : key.secrets)
                t.add(type, value);
        } else {
            t.add(CKA_VERIFY, kTrue);
            if (rsa)
                t.add(CKA_ENCRYPT, kTrue);
            else
                t.add(CKA_EC_POINT, key.ecPoint);
        }
    }
    out[2] = keyimpl::certificateTemplate(cert, key.id, label);
    return out;
}

// Writes the three objects in the logged-in session.
CertStatus writeObjects(const keyimpl::PresentToken& token, keyimpl::WriteSession& session,
                        const KeyMaterial& key, const CertFields& cert, const std::string& label) {
    CK_FUNCTION_LIST* f = token.f;
    // Another object under this id is this very key pair already there
    // (the id is its public value's digest): a second copy would leave
    // other software two keys to choose from.
    CK_ATTRIBUTE byId{CKA_ID, const_cast<std::uint8_t*>(key.id.data()),
                      static_cast<CK_ULONG>(key.id.size())};
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = keyimpl::findObjects(token, session, &byId, 1, found);
    if (rv != CKR_OK)
        return keyimpl::writeFailure(token, "C_FindObjects", rv);
    if (!found.empty()) {
        setLastSysError("C_CreateObject", CKR_ATTRIBUTE_VALUE_INVALID);
        return CertStatus::Exists;
    }

    std::vector<CK_OBJECT_HANDLE> created;
    for (Template& object : objectTemplates(key, cert, label)) {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        rv = f->C_CreateObject(session.handle(), object.data(), object.size(), &handle);
        if (rv == CKR_OK) {
            created.push_back(handle);
            continue;
        }
        const CertStatus status = keyimpl::writeFailure(token, "C_CreateObject", rv);
        // Undone newest first, so that a certificate never stays without its
        // key. A token gone meanwhile keeps what it had written: nothing can
        // reach it any more.
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            f->C_DestroyObject(session.handle(), *it);
        return status;
    }
    return CertStatus::Ok;
}

} // namespace

CertStatus importKeyToToken(const std::string& provider, EVP_PKEY* key,
                            const std::vector<std::uint8_t>& certificate, const std::string& label,
                            const char* pin, std::size_t pinLength, std::string& container) {
    container.clear();
    const ProviderInfo* info = findProvider(provider);
    if (info == nullptr || info->kind != ProviderKind::Token) {
        setLastSysError("CryptAcquireContext", ENOENT);
        return CertStatus::UnknownProvider;
    }
    if (key == nullptr) {
        setLastSysError("C_CreateObject", CKR_ARGUMENTS_BAD);
        return CertStatus::Failed;
    }
    KeyMaterial material;
    CertStatus status = readKeyMaterial(key, material);
    if (status != CertStatus::Ok)
        return status;
    CertFields cert;
    if ((status = readCertificate(certificate, key, cert)) != CertStatus::Ok)
        return status;

    return keyimpl::writeOnFirstToken(
        pin, pinLength, [&](const keyimpl::PresentToken& token, keyimpl::WriteSession& session) {
            const CertStatus written = writeObjects(token, session, material, cert, label);
            if (written == CertStatus::Ok)
                container =
                    token.serial + ":" + certio::hexLower(material.id.data(), material.id.size());
            return written;
        });
}

} // namespace qo::platform
