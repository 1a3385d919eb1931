// A key pair and its certificate written onto a PKCS#11 token as three
// objects under one CKA_ID and one label: how other PKCS#11 software pairs a
// certificate with its key.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "store_io.h"
#include "token_internal.h"

namespace qo::platform {

namespace {

struct SecretBnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using SecretBn = std::unique_ptr<BIGNUM, SecretBnFree>;

struct EcGroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct EcPointFree {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};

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

// The certificate's value and the fields PKCS#11 software looks it up by.
struct CertFields {
    std::vector<std::uint8_t> value, subject, issuer, serial;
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

std::vector<std::uint8_t> sha1(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), digest.data());
    return digest;
}

template <typename Object, typename Encode>
std::vector<std::uint8_t> derOf(const Object* object, Encode encode) {
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    OpensslMemory<unsigned char> owned(der);
    if (length <= 0)
        return {};
    return std::vector<std::uint8_t>(der, der + length);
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
    out.id = sha1(out.modulus);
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
    char curveName[80] = {};
    std::size_t nameLength = 0;
    int nid = NID_undef;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curveName, sizeof curveName,
                                       &nameLength) == 1) {
        nid = OBJ_txt2nid(curveName);
        if (nid == NID_undef)
            nid = EC_curve_nist2nid(curveName);
    }
    // Tokens take named curves only: explicit parameters have no OID.
    const ASN1_OBJECT* curve = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    out.ecParams = curve != nullptr ? derOf(curve, i2d_ASN1_OBJECT) : std::vector<std::uint8_t>{};
    if (out.ecParams.empty()) {
        ERR_clear_error();
        setLastSysError("C_CreateObject", CKR_CURVE_NOT_SUPPORTED);
        return CertStatus::Unsupported;
    }

    // The point as the key holds it may be compressed; tokens and the id
    // want it uncompressed.
    std::unique_ptr<EC_GROUP, EcGroupFree> group(EC_GROUP_new_by_curve_name(nid));
    std::unique_ptr<EC_POINT, EcPointFree> point(group ? EC_POINT_new(group.get()) : nullptr);
    std::vector<std::uint8_t> encoded(256);
    std::size_t encodedLength = 0;
    SecretBn scalar;
    if (!point ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                        encoded.size(), &encodedLength) != 1 ||
        EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encodedLength, nullptr) != 1 ||
        !getBn(key, OSSL_PKEY_PARAM_PRIV_KEY, scalar)) {
        certio::setOpenSslError("EVP_PKEY_get_octet_string_param");
        return CertStatus::Unsupported;
    }
    std::vector<std::uint8_t> raw(EC_POINT_point2oct(
        group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
    if (raw.empty() || EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                          raw.data(), raw.size(), nullptr) != raw.size()) {
        certio::setOpenSslError("EC_POINT_point2oct");
        return CertStatus::Failed;
    }
    out.id = sha1(raw);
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
    const unsigned char* p = der.data();
    OsslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        certio::setOpenSslError("d2i_X509");
        return CertStatus::BadEncoding;
    }
    // A certificate stored with another pair's key would be offered for a
    // key that cannot sign for it.
    if (X509_check_private_key(cert.get(), key) != 1) {
        certio::setOpenSslError("X509_check_private_key");
        return CertStatus::Failed;
    }
    out.value = der;
    out.subject = derOf(X509_get_subject_name(cert.get()), i2d_X509_NAME);
    out.issuer = derOf(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
    out.serial = derOf(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
    if (out.subject.empty() || out.issuer.empty() || out.serial.empty()) {
        certio::setOpenSslError("i2d_X509_NAME");
        return CertStatus::BadEncoding;
    }
    return CertStatus::Ok;
}

// One object's attributes. Values are pointed to, not copied: the key
// material stays in (and is wiped with) its KeyMaterial.
class Template {
public:
    void add(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
        attrs_.push_back({type, const_cast<void*>(value), static_cast<CK_ULONG>(length)});
    }
    void add(CK_ATTRIBUTE_TYPE type, const std::vector<std::uint8_t>& value) {
        add(type, value.data(), value.size());
    }
    void add(CK_ATTRIBUTE_TYPE type, const CK_ULONG& value) { add(type, &value, sizeof value); }
    void add(CK_ATTRIBUTE_TYPE type, const CK_BBOOL& value) { add(type, &value, sizeof value); }

    CK_ATTRIBUTE* data() { return attrs_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attrs_.size()); }

private:
    std::vector<CK_ATTRIBUTE> attrs_;
};

const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;
const CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kPublicKeyClass = CKO_PUBLIC_KEY;
const CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;
const CK_CERTIFICATE_TYPE kX509 = CKC_X_509;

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
    Template& c = out[2];
    c.add(CKA_CLASS, kCertificateClass);
    c.add(CKA_CERTIFICATE_TYPE, kX509);
    c.add(CKA_TOKEN, kTrue);
    c.add(CKA_PRIVATE, kFalse); // shown before login, as the token view expects
    c.add(CKA_ID, key.id);
    c.add(CKA_LABEL, label.data(), label.size());
    c.add(CKA_SUBJECT, cert.subject);
    c.add(CKA_ISSUER, cert.issuer);
    c.add(CKA_SERIAL_NUMBER, cert.serial);
    c.add(CKA_VALUE, cert.value);
    return out;
}

// A read-write session of its own: the kept session is read-only, and a
// write that fails part-way must be undone where it happened. A login made
// here is ended here, since a login holds for all of the process's sessions
// on the token and must not outlive the write.
class WriteSession {
public:
    explicit WriteSession(const keyimpl::PresentToken& token) : token_(token) {}
    ~WriteSession() {
        if (handle_ == CK_INVALID_HANDLE)
            return;
        if (loggedIn_)
            token_.f->C_Logout(handle_);
        token_.f->C_CloseSession(handle_);
    }
    WriteSession(const WriteSession&) = delete;
    WriteSession& operator=(const WriteSession&) = delete;

    CK_RV open() {
        const CK_RV rv = token_.f->C_OpenSession(token_.slot, CKF_RW_SESSION | CKF_SERIAL_SESSION,
                                                 nullptr, nullptr, &handle_);
        if (rv != CKR_OK)
            handle_ = CK_INVALID_HANDLE; // whatever a failed call left there is no session
        return rv;
    }
    CK_SESSION_HANDLE handle() const { return handle_; }
    void markLoggedIn() { loggedIn_ = true; }

private:
    const keyimpl::PresentToken& token_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool loggedIn_ = false;
};

bool writeProtection(CK_RV rv) {
    return rv == CKR_TOKEN_WRITE_PROTECTED || rv == CKR_SESSION_READ_ONLY;
}

CertStatus fail(const keyimpl::PresentToken& token, const char* function, CK_RV rv) {
    setLastSysError(function, rv);
    if (writeProtection(rv))
        return CertStatus::AccessDenied;
    CertStatus status = keyimpl::tokenStatusFromCkr(rv);
    CK_TOKEN_INFO info{};
    if (status == CertStatus::Failed && token.f->C_GetTokenInfo(token.slot, &info) != CKR_OK)
        return CertStatus::TokenRemoved;
    return status;
}

// Logs in as needed. The PIN goes to this token only: a PIN meant for one
// card, tried on another, would count down that card's retries.
CertStatus login(const keyimpl::PresentToken& token, WriteSession& session, const char* pin,
                 std::size_t pinLength) {
    CK_SESSION_INFO info{};
    CK_RV rv = token.f->C_GetSessionInfo(session.handle(), &info);
    if (rv != CKR_OK)
        return fail(token, "C_GetSessionInfo", rv);
    if (info.state == CKS_RW_USER_FUNCTIONS)
        return CertStatus::Ok; // logged in through another session of this process
    const bool havePin = pin != nullptr && pinLength > 0;
    const bool pinPad = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (!havePin) {
        if ((token.flags & CKF_LOGIN_REQUIRED) == 0)
            return CertStatus::Ok;
        if (!pinPad) {
            setLastSysError("C_Login", CKR_USER_NOT_LOGGED_IN);
            return CertStatus::PinRequired;
        }
    }
    rv =
        token.f->C_Login(session.handle(), CKU_USER,
                         havePin ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)) : nullptr,
                         havePin ? static_cast<CK_ULONG>(pinLength) : 0);
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        return CertStatus::Ok;
    if (rv != CKR_OK)
        return fail(token, "C_Login", rv);
    session.markLoggedIn();
    return CertStatus::Ok;
}

// Writes the three objects onto one token. `passOver` tells a token that
// cannot be written at all, found out before any PIN went to it.
CertStatus writeToToken(const keyimpl::PresentToken& token, const KeyMaterial& key,
                        const CertFields& cert, const std::string& label, const char* pin,
                        std::size_t pinLength, bool& passOver) {
    passOver = false;
    CK_FUNCTION_LIST* f = token.f;
    if ((token.flags & CKF_WRITE_PROTECTED) != 0) {
        setLastSysError("C_GetTokenInfo", CKR_TOKEN_WRITE_PROTECTED);
        passOver = true;
        return CertStatus::AccessDenied;
    }
    WriteSession session(token);
    CK_RV rv = session.open();
    if (rv != CKR_OK) {
        passOver = writeProtection(rv);
        return fail(token, "C_OpenSession", rv);
    }
    CertStatus status = login(token, session, pin, pinLength);
    if (status != CertStatus::Ok)
        return status;

    // Another object under this id is this very key pair already there
    // (the id is its public value's digest): a second copy would leave
    // other software two keys to choose from.
    CK_ATTRIBUTE byId{CKA_ID, const_cast<std::uint8_t*>(key.id.data()),
                      static_cast<CK_ULONG>(key.id.size())};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    rv = f->C_FindObjectsInit(session.handle(), &byId, 1);
    if (rv == CKR_OK) {
        rv = f->C_FindObjects(session.handle(), &found, 1, &count);
        f->C_FindObjectsFinal(session.handle());
    }
    if (rv != CKR_OK)
        return fail(token, "C_FindObjects", rv);
    if (count > 0) {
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
        status = fail(token, "C_CreateObject", rv);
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

    bool present = false;
    keyimpl::withPresentTokens([&](const keyimpl::PresentToken& token) {
        present = true;
        bool passOver = false;
        status = writeToToken(token, material, cert, label, pin, pinLength, passOver);
        if (status == CertStatus::Ok) {
            container =
                token.serial + ":" + certio::hexLower(material.id.data(), material.id.size());
            return keyimpl::TokenVisit::Written;
        }
        return passOver ? keyimpl::TokenVisit::Next : keyimpl::TokenVisit::Stop;
    });
    if (!present) {
        setLastSysError("C_GetSlotList", CKR_TOKEN_NOT_PRESENT);
        return CertStatus::TokenRemoved;
    }
    return status;
}

} // namespace qo::platform
