// PKCS#11 tokens through p11-kit: the smart-card providers' containers, the
// token view of the user's My store, and keys used with C_Sign / C_Decrypt.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "keys_internal.h"
#include "platform/no_destructor.h"
#include "platform/openssl_scope.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"
#include "store_io.h"

namespace qo::platform {

namespace {

// The modules stay loaded while anything uses them; a reset only drops the
// shared reference.
struct ModuleSet {
    std::vector<CK_FUNCTION_LIST*> modules;
    CK_FUNCTION_LIST** configured = nullptr; // from p11-kit's configuration
    ~ModuleSet() {
        if (configured != nullptr) {
            p11_kit_modules_finalize_and_release(configured);
        } else {
            for (CK_FUNCTION_LIST* module : modules) {
                p11_kit_module_finalize(module);
                p11_kit_module_release(module);
            }
        }
    }
};

std::mutex gModulesLock;
// Deliberately never destroyed: at process exit the modules' own libraries
// (and OpenSSL under them) may already be torn down, and finalizing then
// crashes. resetTokenModules finalizes while everything is alive.
qo::platform::NoDestructor<std::shared_ptr<ModuleSet>> gModulesStorage;
std::shared_ptr<ModuleSet>& gModules = *gModulesStorage;

std::shared_ptr<ModuleSet> loadModules() {
    auto set = std::make_shared<ModuleSet>();
    const char* setting = std::getenv("MZTKELVANE_PKCS11_MODULE");
    if (setting != nullptr && setting[0] != '\0') {
        std::string paths = setting;
        std::size_t start = 0;
        while (start <= paths.size()) {
            std::size_t end = paths.find(':', start);
            if (end == std::string::npos)
                end = paths.size();
            std::string path = paths.substr(start, end - start);
            start = end + 1;
            if (path.empty())
                continue;
            CK_FUNCTION_LIST* module = p11_kit_module_load(path.c_str(), 0);
            if (module == nullptr) {
                setLastSysError("p11_kit_module_load", CKR_GENERAL_ERROR);
                continue;
            }
            CK_RV rv = p11_kit_module_initialize(module);
            if (rv != CKR_OK) {
                setLastSysError("p11_kit_module_initialize", rv);
                p11_kit_module_release(module);
                continue;
            }
            set->modules.push_back(module);
        }
        return set;
    }
    set->configured = p11_kit_modules_load_and_initialize(0);
    if (set->configured == nullptr) {
        setLastSysError("p11_kit_modules_load_and_initialize", CKR_GENERAL_ERROR);
        return set;
    }
    for (CK_FUNCTION_LIST** m = set->configured; *m != nullptr; ++m) {
        // The trust module shows the system's anchors, not anyone's keys.
        char* trust = p11_kit_config_option(*m, "trust-policy");
        const bool skip = trust != nullptr && std::strcmp(trust, "yes") == 0;
        std::free(trust);
        if (!skip)
            set->modules.push_back(*m);
    }
    return set;
}

std::shared_ptr<ModuleSet> modules() {
    std::lock_guard<std::mutex> guard(gModulesLock);
    if (!gModules)
        gModules = loadModules();
    return gModules;
}

std::string fixedText(const CK_UTF8CHAR* text, std::size_t size) {
    std::string out(reinterpret_cast<const char*>(text), size);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\0'))
        out.pop_back();
    return out;
}

struct Token {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slot = 0;
    std::string serial;
    std::string label;
    CK_FLAGS flags = 0;
};

std::vector<Token> presentTokens(const ModuleSet& set) {
    std::vector<Token> out;
    for (CK_FUNCTION_LIST* f : set.modules) {
        CK_ULONG count = 0;
        if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0)
            continue;
        std::vector<CK_SLOT_ID> slots(count);
        if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
            continue;
        slots.resize(count);
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info{};
            if (f->C_GetTokenInfo(slot, &info) != CKR_OK ||
                (info.flags & CKF_TOKEN_INITIALIZED) == 0)
                continue;
            Token token;
            token.f = f;
            token.slot = slot;
            token.serial = fixedText(info.serialNumber, sizeof info.serialNumber);
            token.label = fixedText(info.label, sizeof info.label);
            token.flags = info.flags;
            out.push_back(std::move(token));
        }
    }
    return out;
}

class Session {
public:
    Session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f) {
        rv_ = f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
        if (rv_ != CKR_OK) {
            setLastSysError("C_OpenSession", rv_);
            handle_ = CK_INVALID_HANDLE;
        }
    }
    ~Session() {
        if (handle_ != CK_INVALID_HANDLE)
            f_->C_CloseSession(handle_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return handle_ != CK_INVALID_HANDLE; }
    CK_RV rv() const { return rv_; }
    CK_SESSION_HANDLE handle() const { return handle_; }

    std::vector<CK_OBJECT_HANDLE> find(CK_ATTRIBUTE* attrs, CK_ULONG count,
                                       CK_RV* rvOut = nullptr) {
        std::vector<CK_OBJECT_HANDLE> out;
        CK_RV rv = f_->C_FindObjectsInit(handle_, attrs, count);
        if (rv == CKR_OK) {
            CK_OBJECT_HANDLE batch[32];
            CK_ULONG found = 0;
            while ((rv = f_->C_FindObjects(handle_, batch, 32, &found)) == CKR_OK && found > 0)
                out.insert(out.end(), batch, batch + found);
            f_->C_FindObjectsFinal(handle_);
        }
        if (rvOut != nullptr)
            *rvOut = rv;
        return out;
    }

    std::vector<std::uint8_t> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE attr{type, nullptr, 0};
        if (f_->C_GetAttributeValue(handle_, object, &attr, 1) != CKR_OK ||
            attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        std::vector<std::uint8_t> value(attr.ulValueLen);
        attr.pValue = value.data();
        if (f_->C_GetAttributeValue(handle_, object, &attr, 1) != CKR_OK)
            return {};
        value.resize(attr.ulValueLen);
        return value;
    }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    CK_RV rv_ = CKR_OK;
};

std::vector<CK_OBJECT_HANDLE> findByClass(Session& session, CK_OBJECT_CLASS cls,
                                          const std::vector<std::uint8_t>* id = nullptr) {
    CK_ATTRIBUTE attrs[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, nullptr, 0}};
    CK_ULONG count = 1;
    if (id != nullptr) {
        attrs[1].pValue = const_cast<std::uint8_t*>(id->data());
        attrs[1].ulValueLen = id->size();
        count = 2;
    }
    return session.find(attrs, count);
}

std::string containerName(const Token& token, const std::vector<std::uint8_t>& id) {
    return token.serial + ":" + certio::hexLower(id.data(), id.size());
}

bool parseContainer(const std::string& container, std::string& serial,
                    std::vector<std::uint8_t>& id) {
    std::size_t colon = container.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    serial = container.substr(0, colon);
    std::string hex = container.substr(colon + 1);
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    id.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        std::string pair = hex.substr(i, 2);
        unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        id.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
}

// Key containers of one token: ids of the keys visible now and of the
// certificates, each certificate with its id. Many cards show their private
// keys only after login and hold no public-key object, so a certificate's id
// stands for its key until the key can be seen.
struct TokenObjects {
    std::vector<std::vector<std::uint8_t>> keyIds;
    struct Cert {
        std::vector<std::uint8_t> id, der;
        std::string label;
    };
    std::vector<Cert> certs;
};

void addUniqueId(std::vector<std::vector<std::uint8_t>>& ids, std::vector<std::uint8_t> id) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(std::move(id));
}

std::vector<TokenObjects::Cert> readTokenCertificates(Session& session) {
    std::vector<TokenObjects::Cert> out;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    for (CK_OBJECT_HANDLE object : session.find(attrs, 2)) {
        TokenObjects::Cert cert;
        cert.id = session.attribute(object, CKA_ID);
        cert.der = session.attribute(object, CKA_VALUE);
        std::vector<std::uint8_t> label = session.attribute(object, CKA_LABEL);
        cert.label.assign(label.begin(), label.end());
        if (!cert.der.empty())
            out.push_back(std::move(cert));
    }
    // Modules return objects in no particular order; the view must not move.
    std::stable_sort(out.begin(), out.end(),
                     [](const TokenObjects::Cert& a, const TokenObjects::Cert& b) {
                         return a.id != b.id ? a.id < b.id : a.der < b.der;
                     });
    return out;
}

TokenObjects readTokenObjects(Session& session) {
    TokenObjects out;
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
        for (CK_OBJECT_HANDLE object : findByClass(session, cls))
            addUniqueId(out.keyIds, session.attribute(object, CKA_ID));
    out.certs = readTokenCertificates(session);
    for (const TokenObjects::Cert& cert : out.certs)
        addUniqueId(out.keyIds, cert.id);
    std::sort(out.keyIds.begin(), out.keyIds.end());
    return out;
}

CertStatus statusFromCkr(CK_RV rv) {
    switch (rv) {
    case CKR_OK:
        return CertStatus::Ok;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
        return CertStatus::PinIncorrect;
    case CKR_PIN_LOCKED:
        return CertStatus::PinLocked;
    case CKR_FUNCTION_CANCELED:
        return CertStatus::Cancelled;
    case CKR_USER_NOT_LOGGED_IN:
        return CertStatus::PinRequired;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
        return CertStatus::TokenRemoved;
    case CKR_MECHANISM_INVALID:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
        return CertStatus::Unsupported;
    default:
        return CertStatus::Failed;
    }
}

// An SPKI from the public attributes of a key object.
std::vector<std::uint8_t> spkiFromKeyObject(Session& session, CK_OBJECT_HANDLE object) {
    std::vector<std::uint8_t> typeBytes = session.attribute(object, CKA_KEY_TYPE);
    if (typeBytes.size() != sizeof(CK_KEY_TYPE))
        return {};
    CK_KEY_TYPE type;
    std::memcpy(&type, typeBytes.data(), sizeof type);
    OsslPtr<EVP_PKEY> key;
    if (type == CKK_RSA) {
        std::vector<std::uint8_t> n = session.attribute(object, CKA_MODULUS);
        std::vector<std::uint8_t> e = session.attribute(object, CKA_PUBLIC_EXPONENT);
        if (n.empty() || e.empty())
            return {};
        OsslPtr<BIGNUM> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
        OsslPtr<BIGNUM> be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
        OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
        OsslPtr<OSSL_PARAM> params;
        if (bn && be && bld &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) == 1)
            params.reset(OSSL_PARAM_BLD_to_param(bld.get()));
        OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* made = nullptr;
        if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) == 1)
            key.reset(made);
    } else if (type == CKK_EC) {
        std::vector<std::uint8_t> ecParams = session.attribute(object, CKA_EC_PARAMS);
        std::vector<std::uint8_t> point = session.attribute(object, CKA_EC_POINT);
        if (ecParams.empty() || point.empty())
            return {};
        // CKA_EC_POINT is a DER OCTET STRING; some modules give the bare point.
        const unsigned char* p = point.data();
        if (OsslPtr<ASN1_OCTET_STRING> os{
                d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size()))}) {
            if (p == point.data() + point.size())
                point.assign(os->data, os->data + os->length);
        }
        ERR_clear_error();
        const unsigned char* q = ecParams.data();
        OsslPtr<ASN1_OBJECT> curve(
            d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(ecParams.size())));
        OsslPtr<X509_PUBKEY> pub(X509_PUBKEY_new());
        OpensslMemory<unsigned char> pointCopy(
            static_cast<unsigned char*>(OPENSSL_memdup(point.data(), point.size())));
        if (curve && pub && pointCopy &&
            X509_PUBKEY_set0_param(pub.get(), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                                   curve.get(), pointCopy.get(),
                                   static_cast<int>(point.size())) == 1) {
            // The public key owns the curve and the point now.
            (void)curve.release();
            (void)pointCopy.release();
            key.reset(X509_PUBKEY_get(pub.get()));
        }
    }
    ERR_clear_error();
    if (!key)
        return {};
    std::vector<std::uint8_t> out;
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key.get(), &der);
    OpensslMemory<unsigned char> owned(der);
    if (length > 0)
        out.assign(der, der + length);
    return out;
}

class TokenKey : public PrivateKey {
public:
    TokenKey(std::shared_ptr<ModuleSet> set, const Token& token, std::vector<std::uint8_t> id,
             std::unique_ptr<Session> session, std::vector<std::uint8_t> spki)
        : set_(std::move(set)), token_(token), id_(std::move(id)), session_(std::move(session)),
          spki_(std::move(spki)) {
        const unsigned char* p = spki_.data();
        if (OsslPtr<EVP_PKEY> pub{d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_.size()))}) {
            const int type = EVP_PKEY_get_base_id(pub.get());
            algorithm_ = type == EVP_PKEY_RSA  ? KeyAlgorithm::Rsa
                         : type == EVP_PKEY_EC ? KeyAlgorithm::Ec
                                               : KeyAlgorithm::Other;
            bits_ = EVP_PKEY_get_bits(pub.get());
        }
        ERR_clear_error();
    }

    KeyAlgorithm algorithm() const override { return algorithm_; }
    int bits() const override { return bits_; }
    bool onToken() const override { return true; }
    bool exportable() const override { return false; }
    EVP_PKEY* exportKey() const override { return nullptr; }

    CertStatus publicKeyInfo(std::vector<std::uint8_t>& spki) const override {
        spki = spki_;
        return spki.empty() ? CertStatus::Failed : CertStatus::Ok;
    }

    CertStatus setPin(const char* pin, std::size_t length) override {
        if (pin == nullptr)
            return login(nullptr, 0);
        return login(reinterpret_cast<const CK_UTF8CHAR*>(pin), length);
    }

    CertStatus signDigest(DigestKind kind, const std::uint8_t* digest, std::size_t length,
                          std::vector<std::uint8_t>& signature) override {
        if (kind != DigestKind::None && length != digestLength(kind)) {
            setLastSysError("C_Sign", CKR_DATA_LEN_RANGE);
            return CertStatus::Failed;
        }
        std::vector<std::uint8_t> input;
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        if (algorithm_ == KeyAlgorithm::Rsa) {
            input = keyimpl::digestInfoPrefix(kind);
        } else if (algorithm_ == KeyAlgorithm::Ec) {
            mechanism.mechanism = CKM_ECDSA;
        } else {
            setLastSysError("C_SignInit", CKR_KEY_TYPE_INCONSISTENT);
            return CertStatus::Unsupported;
        }
        input.insert(input.end(), digest, digest + length);
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CertStatus status = privateKeyObject(key);
        if (status != CertStatus::Ok)
            return status;
        CK_FUNCTION_LIST* f = token_.f;
        CK_RV rv = f->C_SignInit(session_->handle(), &mechanism, key);
        if (rv != CKR_OK)
            return fail("C_SignInit", rv);
        CK_ULONG size = 0;
        rv = f->C_Sign(session_->handle(), input.data(), input.size(), nullptr, &size);
        if (rv != CKR_OK)
            return fail("C_Sign", rv);
        std::vector<std::uint8_t> raw(size);
        rv = f->C_Sign(session_->handle(), input.data(), input.size(), raw.data(), &size);
        if (rv != CKR_OK)
            return fail("C_Sign", rv);
        raw.resize(size);
        if (algorithm_ == KeyAlgorithm::Ec) {
            if (!keyimpl::ecdsaRawToDer(raw.data(), raw.size(), signature)) {
                setLastSysError("i2d_ECDSA_SIG", 0);
                return CertStatus::Failed;
            }
        } else {
            signature = std::move(raw);
        }
        return CertStatus::Ok;
    }

    CertStatus decrypt(const std::uint8_t* data, std::size_t length,
                       std::vector<std::uint8_t>& plain) override {
        if (algorithm_ != KeyAlgorithm::Rsa) {
            setLastSysError("C_DecryptInit", CKR_KEY_TYPE_INCONSISTENT);
            return CertStatus::Unsupported;
        }
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CertStatus status = privateKeyObject(key);
        if (status != CertStatus::Ok)
            return status;
        CK_FUNCTION_LIST* f = token_.f;
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        std::vector<std::uint8_t> input(data, data + length);
        CK_RV rv = f->C_DecryptInit(session_->handle(), &mechanism, key);
        if (rv != CKR_OK)
            return fail("C_DecryptInit", rv);
        CK_ULONG size = 0;
        rv = f->C_Decrypt(session_->handle(), input.data(), input.size(), nullptr, &size);
        if (rv != CKR_OK)
            return fail("C_Decrypt", rv);
        plain.resize(size);
        rv = f->C_Decrypt(session_->handle(), input.data(), input.size(), plain.data(), &size);
        if (rv != CKR_OK) {
            wipeSecret(plain.data(), plain.size());
            plain.clear();
            return fail("C_Decrypt", rv);
        }
        plain.resize(size);
        return CertStatus::Ok;
    }

private:
    bool stillPresent() const {
        CK_TOKEN_INFO info{};
        return token_.f->C_GetTokenInfo(token_.slot, &info) == CKR_OK &&
               fixedText(info.serialNumber, sizeof info.serialNumber) == token_.serial;
    }

    // Errors that also mean "the token went away": tell them apart by asking.
    CertStatus fail(const char* function, CK_RV rv) {
        setLastSysError(function, rv);
        CertStatus status = statusFromCkr(rv);
        if ((status == CertStatus::Failed || status == CertStatus::TokenRemoved) && !stillPresent())
            return CertStatus::TokenRemoved;
        return status;
    }

    CertStatus login(const CK_UTF8CHAR* pin, std::size_t length) {
        // A login state the module remembers says nothing about the token
        // still being there.
        if (!stillPresent()) {
            setLastSysError("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT);
            return CertStatus::TokenRemoved;
        }
        if (pin == nullptr && (token_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
            // A PIN is asked on the desktop by the dialog program; without
            // one there is nothing to log in with.
            setLastSysError("C_Login", CKR_FUNCTION_CANCELED);
            return CertStatus::PinRequired;
        }
        CK_RV rv = token_.f->C_Login(session_->handle(), CKU_USER, const_cast<CK_UTF8CHAR*>(pin),
                                     static_cast<CK_ULONG>(length));
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
            return CertStatus::Ok;
        return fail("C_Login", rv);
    }

    bool loggedIn() const {
        CK_SESSION_INFO info{};
        if (token_.f->C_GetSessionInfo(session_->handle(), &info) != CKR_OK)
            return false;
        return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
    }

    // A test signature over a random digest, verified with the public key
    // this key stands for: how a private key that shows none of its public
    // values (EC keys do not) is told apart from another pair's key.
    bool signsForPublicKey(CK_OBJECT_HANDLE object) {
        std::uint8_t digest[32];
        if (!randomBytes(digest, sizeof digest))
            return false;
        std::vector<std::uint8_t> input;
        CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
        if (algorithm_ == KeyAlgorithm::Rsa) {
            mechanism.mechanism = CKM_RSA_PKCS;
            input = keyimpl::digestInfoPrefix(DigestKind::Sha256);
        }
        input.insert(input.end(), digest, digest + sizeof digest);
        CK_FUNCTION_LIST* f = token_.f;
        CK_ULONG size = 0;
        if (f->C_SignInit(session_->handle(), &mechanism, object) != CKR_OK)
            return false;
        if (f->C_Sign(session_->handle(), input.data(), input.size(), nullptr, &size) != CKR_OK)
            return false;
        std::vector<std::uint8_t> raw(size), signature;
        if (f->C_Sign(session_->handle(), input.data(), input.size(), raw.data(), &size) != CKR_OK)
            return false;
        raw.resize(size);
        if (algorithm_ == KeyAlgorithm::Ec) {
            if (!keyimpl::ecdsaRawToDer(raw.data(), raw.size(), signature))
                return false;
        } else {
            signature = std::move(raw);
        }
        const unsigned char* p = spki_.data();
        OsslPtr<EVP_PKEY> pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_.size())));
        OsslPtr<EVP_PKEY_CTX> ctx(pub ? EVP_PKEY_CTX_new(pub.get(), nullptr) : nullptr);
        bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
        if (verified && algorithm_ == KeyAlgorithm::Rsa)
            verified = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
        verified = verified && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(),
                                               digest, sizeof digest) == 1;
        ERR_clear_error();
        return verified;
    }

    // A private key object of this id belongs to the certificate only when
    // its public half is the certificate's: ids are labels anyone may give,
    // and a card may hold another pair's key under the certificate's id.
    bool belongsToPublicKey(CK_OBJECT_HANDLE object) {
        // The public values on the key object decide when they are there
        // and equal; a module may encode them otherwise (or not show them),
        // and then a signature decides.
        if (spkiFromKeyObject(*session_, object) == spki_)
            return true;
        return signsForPublicKey(object);
    }

    CertStatus privateKeyObject(CK_OBJECT_HANDLE& out) {
        if (!stillPresent()) {
            setLastSysError("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT);
            return CertStatus::TokenRemoved;
        }
        std::vector<CK_OBJECT_HANDLE> keys = findByClass(*session_, CKO_PRIVATE_KEY, &id_);
        if (keys.empty() && !loggedIn() && (token_.flags & CKF_LOGIN_REQUIRED) != 0) {
            CertStatus status = login(nullptr, 0);
            if (status != CertStatus::Ok)
                return status;
            keys = findByClass(*session_, CKO_PRIVATE_KEY, &id_);
        }
        if (std::find(keys.begin(), keys.end(), checkedKey_) != keys.end()) {
            out = checkedKey_;
            return CertStatus::Ok;
        }
        for (CK_OBJECT_HANDLE key : keys) {
            if (belongsToPublicKey(key)) {
                checkedKey_ = key;
                out = key;
                return CertStatus::Ok;
            }
        }
        // No key, or only keys of other pairs under this id: never sign
        // with those.
        setLastSysError("C_FindObjects", CKR_KEY_HANDLE_INVALID);
        return stillPresent() ? CertStatus::NotFound : CertStatus::TokenRemoved;
    }

    std::shared_ptr<ModuleSet> set_;
    Token token_;
    std::vector<std::uint8_t> id_;
    std::unique_ptr<Session> session_;
    std::vector<std::uint8_t> spki_;
    // The private key object found to match spki_ in this session.
    CK_OBJECT_HANDLE checkedKey_ = CK_INVALID_HANDLE;
    KeyAlgorithm algorithm_ = KeyAlgorithm::Other;
    int bits_ = 0;
};

} // namespace

void resetTokenModules() {
    std::lock_guard<std::mutex> guard(gModulesLock);
    gModules.reset();
}

CertStatus tokenCertificates(std::vector<Certificate>& out) {
    out.clear();
    std::shared_ptr<ModuleSet> set = modules();
    for (const Token& token : presentTokens(*set)) {
        Session session(token.f, token.slot);
        if (!session.ok())
            continue;
        // Certificate objects are public: every one is offered under its
        // id, whether its key shows before login or not. The key is found
        // and checked against the certificate when it is used.
        for (const TokenObjects::Cert& entry : readTokenCertificates(session)) {
            Certificate cert;
            if (entry.id.empty() ||
                Certificate::fromDer(entry.der.data(), entry.der.size(), cert) != CertStatus::Ok)
                continue;
            KeyProvInfo info;
            info.container = containerName(token, entry.id);
            info.provider = kSmartCardProvider;
            info.providerType = kProvRsaFull;
            info.keySpec = kKeySpecExchange;
            cert.properties().keyProv = info;
            cert.properties().friendlyName = entry.label;
            cert.setReadOnlyEntry(true);
            out.push_back(std::move(cert));
        }
    }
    return CertStatus::Ok;
}

namespace keyimpl {

CertStatus listTokenContainers(std::vector<ContainerKey>& out) {
    out.clear();
    std::shared_ptr<ModuleSet> set = modules();
    for (const Token& token : presentTokens(*set)) {
        Session session(token.f, token.slot);
        if (!session.ok()) {
            CertStatus status = statusFromCkr(session.rv());
            return status == CertStatus::Failed ? CertStatus::TokenRemoved : status;
        }
        TokenObjects objects = readTokenObjects(session);
        for (const auto& id : objects.keyIds) {
            ContainerKey entry;
            entry.container = containerName(token, id);
            entry.keySpec = kKeySpecExchange;
            for (const TokenObjects::Cert& cert : objects.certs) {
                if (cert.id == id) {
                    entry.certificate = cert.der;
                    entry.label = cert.label;
                    break;
                }
            }
            out.push_back(std::move(entry));
        }
    }
    return CertStatus::Ok;
}

CertStatus openTokenKey(const std::string& container, std::shared_ptr<PrivateKey>& out) {
    out.reset();
    std::string serial;
    std::vector<std::uint8_t> id;
    if (!parseContainer(container, serial, id)) {
        setLastSysError("CryptAcquireContext", CKR_ARGUMENTS_BAD);
        return CertStatus::NotFound;
    }
    std::shared_ptr<ModuleSet> set = modules();
    for (const Token& token : presentTokens(*set)) {
        if (token.serial != serial)
            continue;
        auto session = std::make_unique<Session>(token.f, token.slot);
        if (!session->ok())
            return statusFromCkr(session->rv()) == CertStatus::Failed
                       ? CertStatus::TokenRemoved
                       : statusFromCkr(session->rv());
        // The public half without a login: the certificate of the same id
        // (what the key will be checked against), else the public key
        // object, else the private key's own attributes.
        std::vector<std::uint8_t> spki;
        for (CK_OBJECT_HANDLE object : findByClass(*session, CKO_CERTIFICATE, &id)) {
            std::vector<std::uint8_t> der = session->attribute(object, CKA_VALUE);
            Certificate cert;
            if (Certificate::fromDer(der.data(), der.size(), cert) == CertStatus::Ok) {
                spki = cert.publicKeyInfo();
                break;
            }
        }
        if (spki.empty()) {
            for (CK_OBJECT_HANDLE object : findByClass(*session, CKO_PUBLIC_KEY, &id)) {
                spki = spkiFromKeyObject(*session, object);
                if (!spki.empty())
                    break;
            }
        }
        if (spki.empty()) {
            for (CK_OBJECT_HANDLE object : findByClass(*session, CKO_PRIVATE_KEY, &id)) {
                spki = spkiFromKeyObject(*session, object);
                if (!spki.empty())
                    break;
            }
        }
        if (spki.empty()) {
            setLastSysError("C_FindObjects", CKR_KEY_HANDLE_INVALID);
            return CertStatus::NotFound;
        }
        out = std::make_shared<TokenKey>(set, token, std::move(id), std::move(session),
                                         std::move(spki));
        return CertStatus::Ok;
    }
    setLastSysError("C_GetSlotList", CKR_TOKEN_NOT_PRESENT);
    return CertStatus::TokenRemoved;
}

} // namespace keyimpl
} // namespace qo::platform
