// Writing onto a PKCS#11 token: the choice of token, its read-write session
// and login, and the values objects are written under.
#include "token_write.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "store_io.h"

namespace qo::platform::keyimpl {

namespace {

// The two answers by which a module refuses writing. Both lead to AccessDenied, and on
// C_OpenSession they also make writeOnFirstToken try the next token.
bool writeProtection(CK_RV rv) {
    return rv == CKR_TOKEN_WRITE_PROTECTED || rv == CKR_SESSION_READ_ONLY;
}

// Logs in as needed. The PIN goes to this token only: a PIN meant for one
// card, tried on another, would count down that card's retries.
CertStatus login(const PresentToken& token, WriteSession& session, const char* pin,
                 std::size_t pinLength) {
    CK_SESSION_INFO info{};
    // The session state shows whether this process is already logged in to the token.
    CK_RV rv = token.f->C_GetSessionInfo(session.handle(), &info);
    if (rv != CKR_OK)
        return writeFailure(token, "C_GetSessionInfo", rv);
    if (info.state == CKS_RW_USER_FUNCTIONS)
        return CertStatus::Ok; // logged in through another session of this process
    // Without a PIN, a token that needs no login is written as it is. A token with a PIN pad is
    // sent C_Login with no PIN, so the reader asks for it. Any other token gets PinRequired
    // without a login attempt.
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
    // Another session's login serves this one. markLoggedIn is not called, so the destructor does
    // not log out a login this session did not make.
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        return CertStatus::Ok;
    if (rv != CKR_OK)
        return writeFailure(token, "C_Login", rv);
    // Tells the destructor to log out before closing.
    session.markLoggedIn();
    return CertStatus::Ok;
}

// Opens the session, logs in and runs `write`. `passOver` tells a token that
// cannot be written at all, found out before any PIN went to it; `ran` that
// `write` was called, and so may have changed the token's objects.
CertStatus writeInSession(const PresentToken& token, const char* pin, std::size_t pinLength,
                          const TokenWrite& write, bool& passOver, bool& ran) {
    passOver = false;
    ran = false;
    // Uses the flags read when the slots were listed. A protected token is passed over without
    // opening a session.
    if ((token.flags & CKF_WRITE_PROTECTED) != 0) {
        setLastSysError("C_GetTokenInfo", CKR_TOKEN_WRITE_PROTECTED);
        passOver = true;
        return CertStatus::AccessDenied;
    }
    // Closes the session, and logs out when logged in, on every return below.
    WriteSession session(token);
    const CK_RV rv = session.open();
    if (rv != CKR_OK) {
        // Only a write-protection answer to the open passes over. Other failures stop at this
        // token.
        passOver = writeProtection(rv);
        return writeFailure(token, "C_OpenSession", rv);
    }
    // A failed login does not pass over: the PIN has already gone to this token and must not be
    // tried on the next one.
    const CertStatus status = login(token, session, pin, pinLength);
    if (status != CertStatus::Ok)
        return status;
    // Set before `write` runs, since even a failing write may have touched objects.
    ran = true;
    return write(token, session);
}

CertStatus noTokenPresent() {
    setLastSysError("C_GetSlotList", CKR_TOKEN_NOT_PRESENT);
    return CertStatus::TokenRemoved;
}

// An addressable value for CKA_CERTIFICATE_TYPE in the certificate template.
const CK_CERTIFICATE_TYPE kX509 = CKC_X_509;

// Deleters that let std::unique_ptr free OpenSSL EC groups and points.
struct EcGroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct EcPointFree {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};

} // namespace

// A session that never opened has nothing to close. Logout comes before close, and only after a
// login made through this session.
WriteSession::~WriteSession() {
    if (handle_ == CK_INVALID_HANDLE)
        return;
    if (loggedIn_)
        token_.f->C_Logout(handle_);
    token_.f->C_CloseSession(handle_);
}

// A read-write serial session with no notification callback, as C_OpenSession requires for
// writing.
CK_RV WriteSession::open() {
    const CK_RV rv = token_.f->C_OpenSession(token_.slot, CKF_RW_SESSION | CKF_SERIAL_SESSION,
                                             nullptr, nullptr, &handle_);
    if (rv != CKR_OK)
        handle_ = CK_INVALID_HANDLE; // whatever a failed call left there is no session
    return rv;
}

// Tries the present tokens in listing order, passing over those that cannot be written. The first
// token not passed over decides the result. When all are passed over, the last one's status is
// returned; with none present, TokenRemoved.
CertStatus writeOnFirstToken(const char* pin, std::size_t pinLength, const TokenWrite& write) {
    bool present = false;
    CertStatus status = CertStatus::Failed;
    withPresentTokens([&](const PresentToken& token) {
        present = true;
        bool passOver = false, ran = false;
        status = writeInSession(token, pin, pinLength, write, passOver, ran);
        if (passOver)
            return TokenVisit::Next;
        // A failed write undid its objects, but the kept session forgets
        // what it matched all the same: forgetting costs one more search.
        return ran ? TokenVisit::Written : TokenVisit::Stop;
    });
    return present ? status : noTokenPresent();
}

// Only the token with the matching serial is tried. A write-protected one is not passed over,
// since no other token holds the container. With several tokens of one serial, the first listed is
// used.
CertStatus writeOnToken(const std::string& serial, const char* pin, std::size_t pinLength,
                        const TokenWrite& write) {
    bool present = false;
    CertStatus status = CertStatus::Failed;
    withPresentTokens([&](const PresentToken& token) {
        if (token.serial != serial)
            return TokenVisit::Next;
        present = true;
        bool passOver = false, ran = false;
        status = writeInSession(token, pin, pinLength, write, passOver, ran);
        return ran ? TokenVisit::Written : TokenVisit::Stop;
    });
    return present ? status : noTokenPresent();
}

// Records the failed call, then maps its answer to a status. A generic failure is checked with
// C_GetTokenInfo on the slot: if the token no longer answers, TokenRemoved is reported instead.
CertStatus writeFailure(const PresentToken& token, const char* function, CK_RV rv) {
    setLastSysError(function, rv);
    if (writeProtection(rv))
        return CertStatus::AccessDenied;
    const CertStatus status = tokenStatusFromCkr(rv);
    CK_TOKEN_INFO info{};
    if (status == CertStatus::Failed && token.f->C_GetTokenInfo(token.slot, &info) != CKR_OK)
        return CertStatus::TokenRemoved;
    return status;
}

// Gathers matches in batches of 16 until a call returns none or fails. C_FindObjectsFinal follows
// every successful init, so the session can start another search. On failure, `out` holds the
// batches gathered so far and the failing answer is returned.
CK_RV findObjects(const PresentToken& token, WriteSession& session, CK_ATTRIBUTE* attrs,
                  CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& out) {
    out.clear();
    CK_FUNCTION_LIST* f = token.f;
    CK_RV rv = f->C_FindObjectsInit(session.handle(), attrs, count);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG found = 0;
    while ((rv = f->C_FindObjects(session.handle(), batch, 16, &found)) == CKR_OK && found > 0)
        out.insert(out.end(), batch, batch + found);
    f->C_FindObjectsFinal(session.handle());
    return rv;
}

// Matches objects of one class whose CKA_ID equals `id`.
CK_RV findById(const PresentToken& token, WriteSession& session, CK_OBJECT_CLASS cls,
               const std::vector<std::uint8_t>& id, std::vector<CK_OBJECT_HANDLE>& out) {
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_ID, const_cast<std::uint8_t*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    return findObjects(token, session, attrs, 2, out);
}

// The 20-byte SHA-1 digest of `data`.
std::vector<std::uint8_t> sha1Of(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), digest.data());
    return digest;
}

// Reads the key's group name. OBJ_txt2nid knows OpenSSL's short and long names, and
// EC_curve_nist2nid knows NIST names such as "P-256". A name that does not fit the 80-byte buffer,
// or a key without a group, gives NID_undef.
int ecCurveNid(EVP_PKEY* key) {
    char curveName[80] = {};
    std::size_t nameLength = 0;
    int nid = NID_undef;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curveName, sizeof curveName,
                                       &nameLength) == 1) {
        nid = OBJ_txt2nid(curveName);
        if (nid == NID_undef)
            nid = EC_curve_nist2nid(curveName);
    }
    ERR_clear_error();
    return nid;
}

// The DER OBJECT IDENTIFIER of the curve, as CKA_EC_PARAMS takes it. It is empty for NID_undef or
// an object without an encoding.
std::vector<std::uint8_t> namedCurveParams(int nid) {
    const ASN1_OBJECT* curve = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
    std::vector<std::uint8_t> out;
    if (curve != nullptr && OBJ_length(curve) > 0)
        out = derOf(curve, i2d_ASN1_OBJECT);
    ERR_clear_error();
    return out;
}

// Decodes the key's public point, which may be compressed, on its curve and re-encodes it
// uncompressed. For example, a P-256 point becomes 65 bytes: one prefix byte and two 32-byte
// coordinates. The first point2oct call, with no buffer, only measures the length. Any failure
// gives an empty result.
std::vector<std::uint8_t> uncompressedEcPoint(EVP_PKEY* key) {
    const int nid = ecCurveNid(key);
    std::unique_ptr<EC_GROUP, EcGroupFree> group(nid != NID_undef ? EC_GROUP_new_by_curve_name(nid)
                                                                  : nullptr);
    std::unique_ptr<EC_POINT, EcPointFree> point(group ? EC_POINT_new(group.get()) : nullptr);
    std::vector<std::uint8_t> encoded(256);
    std::size_t encodedLength = 0;
    std::vector<std::uint8_t> raw;
    if (point &&
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                        encoded.size(), &encodedLength) == 1 &&
        EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encodedLength, nullptr) == 1) {
        raw.resize(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                      nullptr, 0, nullptr));
        if (raw.empty() ||
            EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, raw.data(),
                               raw.size(), nullptr) != raw.size())
            raw.clear();
    }
    ERR_clear_error();
    return raw;
}

// The id is the SHA-1 of the uncompressed EC point, or of the RSA modulus in big-endian bytes
// without leading zeros. Any other key type, or an unreadable value, gives an empty id.
std::vector<std::uint8_t> tokenKeyId(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC")) {
        const std::vector<std::uint8_t> point = uncompressedEcPoint(key);
        return point.empty() ? point : sha1Of(point);
    }
    BIGNUM* n = nullptr;
    if (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
        ERR_clear_error();
        return {};
    }
    OsslPtr<BIGNUM> owned(n);
    std::vector<std::uint8_t> modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    return sha1Of(modulus);
}

// Trailing bytes after the certificate make it BadEncoding. On Ok, `cert` holds the parsed
// certificate and `out` holds the DER value, subject, issuer and serial the token object is given.
CertStatus readCertificateFields(const std::vector<std::uint8_t>& der, CertFields& out,
                                 OsslPtr<X509>& cert) {
    const unsigned char* p = der.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        certio::setOpenSslError("d2i_X509");
        return CertStatus::BadEncoding;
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

// A public certificate object kept on the token under the key's id and label, carrying the
// attributes other software searches certificates by.
Template certificateTemplate(const CertFields& cert, const std::vector<std::uint8_t>& id,
                             const std::string& label) {
    Template t;
    t.add(CKA_CLASS, kCertificateClass);
    t.add(CKA_CERTIFICATE_TYPE, kX509);
    t.add(CKA_TOKEN, kTrue);
    t.add(CKA_PRIVATE, kFalse);
    t.add(CKA_ID, id);
    t.add(CKA_LABEL, label.data(), label.size());
    t.add(CKA_SUBJECT, cert.subject);
    t.add(CKA_ISSUER, cert.issuer);
    t.add(CKA_SERIAL_NUMBER, cert.serial);
    t.add(CKA_VALUE, cert.value);
    return t;
}

} // namespace qo::platform::keyimpl
