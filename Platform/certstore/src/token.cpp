// PKCS#11 tokens through p11-kit: the smart-card providers' containers, the
// token view of the user's My store, and keys used with C_Sign / C_Decrypt.
#include <algorithm>
#include <atomic>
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
#include "token_internal.h"

namespace qo::platform {

namespace {

struct KeptSession;

// The modules stay loaded while anything uses them; a reset only drops the
// shared reference.
struct ModuleSet {
    std::vector<CK_FUNCTION_LIST*> modules;
    CK_FUNCTION_LIST** configured = nullptr; // from p11-kit's configuration

    // Sessions kept open per slot between uses, one per token; guarded by
    // keptLock. Once `keeping` is off (after a reset) nothing new is kept.
    std::mutex keptLock;
    std::vector<std::shared_ptr<KeptSession>> kept;
    bool keeping = true;

    ModuleSet() = default;
    ModuleSet(const ModuleSet&) = delete;
    ModuleSet& operator=(const ModuleSet&) = delete;
    ~ModuleSet();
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

std::vector<std::uint8_t> readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                        CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                        CK_RV* rvOut) {
    CK_ATTRIBUTE attr{type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, object, &attr, 1);
    if (rvOut != nullptr)
        *rvOut = rv;
    if (rv != CKR_OK || attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    std::vector<std::uint8_t> value(attr.ulValueLen);
    attr.pValue = value.data();
    rv = f->C_GetAttributeValue(session, object, &attr, 1);
    if (rvOut != nullptr)
        *rvOut = rv;
    if (rv != CKR_OK)
        return {};
    value.resize(attr.ulValueLen);
    return value;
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

    std::vector<std::uint8_t> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                        CK_RV* rvOut = nullptr) {
        return readAttribute(f_, handle_, object, type, rvOut);
    }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    CK_RV rv_ = CKR_OK;
};

std::vector<CK_OBJECT_HANDLE> findByClass(Session& session, CK_OBJECT_CLASS cls,
                                          const std::vector<std::uint8_t>* id = nullptr,
                                          CK_RV* rvOut = nullptr) {
    CK_ATTRIBUTE attrs[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, nullptr, 0}};
    CK_ULONG count = 1;
    if (id != nullptr) {
        attrs[1].pValue = const_cast<std::uint8_t*>(id->data());
        attrs[1].ulValueLen = id->size();
        count = 2;
    }
    return session.find(attrs, count, rvOut);
}

std::string containerName(const Token& token, const std::vector<std::uint8_t>& id) {
    return token.serial + ":" + certio::hexLower(id.data(), id.size());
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

// One session on the token in a slot, kept open between uses for as long as
// the same token stays there: enumerating slots, opening a session, finding
// objects and reading certificates each cost round trips to a card. Object
// handles are only trusted inside the session they were found in. All
// members but `gone` are guarded by `lock`, and one PKCS#11 operation at a
// time runs on the session.
struct KeptSession {
    explicit KeptSession(const Token& found) : token(found) {}

    // The token as first seen in the slot: its serial and label say whether
    // a later look at the slot still finds the same token.
    Token token;
    std::mutex lock;
    std::unique_ptr<Session> session; // opened on first use
    // Dropped: the token left or the session broke. A gone session and its
    // handles are never used again; its users start from scratch.
    std::atomic<bool> gone{false};
    // Open keys that use the session. A login lasts while any of them is
    // open, as it did when each key had a session of its own.
    int keys = 0;

    // Private key objects matched against the public key they stand for.
    // One found while logged in is forgotten with the login. A module may
    // give a deleted object's handle to a new one, so a handle is used again
    // only while the object still shows the same public value.
    struct CheckedKey {
        std::vector<std::uint8_t> id, spki;
        std::vector<std::uint8_t> publicValue; // CKA_MODULUS or CKA_EC_POINT
        CK_OBJECT_HANDLE handle;
        bool foundLoggedIn;
    };
    std::vector<CheckedKey> checkedKeys;
};

ModuleSet::~ModuleSet() {
    // Sessions close before their modules are finalized.
    kept.clear();
    if (configured != nullptr) {
        p11_kit_modules_finalize_and_release(configured);
    } else {
        for (CK_FUNCTION_LIST* module : modules) {
            p11_kit_module_finalize(module);
            p11_kit_module_release(module);
        }
    }
}

// Answers that mean the session, the token or an object handle is no longer
// what it was: drop the kept session and start again.
bool sessionWentStale(CK_RV rv) {
    switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
        return true;
    default:
        return false;
    }
}

// With kept.lock held.
void dropKept(KeptSession& kept) {
    kept.gone = true;
    kept.checkedKeys.clear();
    kept.session.reset();
}

// With kept.lock held. The token in the slot is the one the session was
// opened on: same serial and label, and the session still belongs to that
// slot. Opens the session on first use.
CK_RV readyForUse(KeptSession& kept) {
    if (kept.gone)
        return CKR_SESSION_CLOSED;
    CK_FUNCTION_LIST* f = kept.token.f;
    if (!kept.session) {
        auto session = std::make_unique<Session>(f, kept.token.slot);
        if (!session->ok())
            return session->rv();
        kept.session = std::move(session);
    } else {
        CK_SESSION_INFO info{};
        CK_RV rv = f->C_GetSessionInfo(kept.session->handle(), &info);
        if (rv != CKR_OK)
            return rv;
        if (info.slotID != kept.token.slot)
            return CKR_SESSION_HANDLE_INVALID;
    }
    CK_TOKEN_INFO info{};
    CK_RV rv = f->C_GetTokenInfo(kept.token.slot, &info);
    if (rv != CKR_OK)
        return rv;
    if (fixedText(info.serialNumber, sizeof info.serialNumber) != kept.token.serial ||
        fixedText(info.label, sizeof info.label) != kept.token.label)
        return CKR_TOKEN_NOT_PRESENT;
    kept.token.flags = info.flags;
    return CKR_OK;
}

// With kept.lock held, after readyForUse.
bool keptLoggedIn(KeptSession& kept) {
    CK_SESSION_INFO info{};
    if (kept.token.f->C_GetSessionInfo(kept.session->handle(), &info) != CKR_OK)
        return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// The kept session of the token now in a slot, made when there is none or
// when another token took the slot.
std::shared_ptr<KeptSession> keptSessionFor(ModuleSet& set, const Token& token) {
    std::lock_guard<std::mutex> guard(set.keptLock);
    std::erase_if(set.kept, [&token](const std::shared_ptr<KeptSession>& kept) {
        return kept->gone ||
               (kept->token.f == token.f && kept->token.slot == token.slot &&
                (kept->token.serial != token.serial || kept->token.label != token.label));
    });
    for (const std::shared_ptr<KeptSession>& kept : set.kept)
        if (kept->token.f == token.f && kept->token.slot == token.slot)
            return kept;
    auto kept = std::make_shared<KeptSession>(token);
    if (set.keeping)
        set.kept.push_back(kept);
    return kept;
}

// The kept session of the token with this serial: a kept one when there is
// (readyForUse tells whether the token is still there), else one for the
// token found by enumerating the slots; null when no present token has it.
std::shared_ptr<KeptSession> keptSessionBySerial(ModuleSet& set, const std::string& serial) {
    {
        std::lock_guard<std::mutex> guard(set.keptLock);
        for (const std::shared_ptr<KeptSession>& kept : set.kept)
            if (!kept->gone && kept->token.serial == serial)
                return kept;
    }
    for (const Token& token : presentTokens(set))
        if (token.serial == serial)
            return keptSessionFor(set, token);
    return nullptr;
}

// With kept.lock held, after readyForUse. The token's X.509 certificates in
// a stable order, looked up and read each time, so that objects added,
// deleted or rewritten since are seen.
std::vector<TokenObjects::Cert> readTokenCertificates(KeptSession& kept, CK_RV& rv) {
    Session& session = *kept.session;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    std::vector<CK_OBJECT_HANDLE> handles = session.find(attrs, 2, &rv);
    if (rv != CKR_OK)
        return {};
    // Values are read every time: a module may give a deleted object's
    // handle to a new one, so a handle alone proves nothing about its value.
    std::vector<TokenObjects::Cert> out;
    for (CK_OBJECT_HANDLE object : handles) {
        TokenObjects::Cert cert;
        cert.id = session.attribute(object, CKA_ID);
        cert.der = session.attribute(object, CKA_VALUE, &rv);
        if (sessionWentStale(rv) && rv != CKR_OBJECT_HANDLE_INVALID)
            return {};
        rv = CKR_OK; // an object deleted since the search is simply not there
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

// With kept.lock held, after readyForUse.
TokenObjects readTokenObjects(KeptSession& kept, CK_RV& rv) {
    TokenObjects out;
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        for (CK_OBJECT_HANDLE object : findByClass(*kept.session, cls, nullptr, &rv))
            addUniqueId(out.keyIds, kept.session->attribute(object, CKA_ID));
        if (rv != CKR_OK)
            return {};
    }
    out.certs = readTokenCertificates(kept, rv);
    if (rv != CKR_OK)
        return {};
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

// The public value a private key object shows (modulus or EC point), as the
// module encodes it; empty when it shows none.
std::vector<std::uint8_t> publicValueOf(Session& session, CK_OBJECT_HANDLE object) {
    std::vector<std::uint8_t> value = session.attribute(object, CKA_MODULUS);
    if (value.empty())
        value = session.attribute(object, CKA_EC_POINT);
    return value;
}

// An SPKI from the public attributes of a key object.
std::vector<std::uint8_t> spkiFromKeyObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                            CK_OBJECT_HANDLE object) {
    auto attribute = [&](CK_ATTRIBUTE_TYPE type) {
        return readAttribute(f, session, object, type, nullptr);
    };
    std::vector<std::uint8_t> typeBytes = attribute(CKA_KEY_TYPE);
    if (typeBytes.size() != sizeof(CK_KEY_TYPE))
        return {};
    CK_KEY_TYPE type;
    std::memcpy(&type, typeBytes.data(), sizeof type);
    OsslPtr<EVP_PKEY> key;
    if (type == CKK_RSA) {
        std::vector<std::uint8_t> n = attribute(CKA_MODULUS);
        std::vector<std::uint8_t> e = attribute(CKA_PUBLIC_EXPONENT);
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
        std::vector<std::uint8_t> ecParams = attribute(CKA_EC_PARAMS);
        std::vector<std::uint8_t> point = attribute(CKA_EC_POINT);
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
            // Parameters set by hand are not decoded into a key: going
            // through DER decodes them, and checks the point is on the curve.
            unsigned char* encoded = nullptr;
            const int length = i2d_X509_PUBKEY(pub.get(), &encoded);
            OpensslMemory<unsigned char> ownedEncoding(encoded);
            const unsigned char* r = encoded;
            if (length > 0)
                key.reset(d2i_PUBKEY(nullptr, &r, length));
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

// A test signature over a random digest, verified with the public key `spki`:
// how a private key that shows none of its public values (EC keys do not) is
// told apart from another pair's key.
bool signsFor(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
              const std::vector<std::uint8_t>& spki) {
    const unsigned char* p = spki.data();
    OsslPtr<EVP_PKEY> pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    const bool rsa = pub && EVP_PKEY_get_base_id(pub.get()) == EVP_PKEY_RSA;
    if (!pub || (!rsa && EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_EC)) {
        ERR_clear_error();
        return false;
    }
    std::uint8_t digest[32];
    if (!randomBytes(digest, sizeof digest))
        return false;
    std::vector<std::uint8_t> input;
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    if (rsa) {
        mechanism.mechanism = CKM_RSA_PKCS;
        input = keyimpl::digestInfoPrefix(DigestKind::Sha256);
    }
    input.insert(input.end(), digest, digest + sizeof digest);
    CK_ULONG size = 0;
    if (f->C_SignInit(session, &mechanism, object) != CKR_OK)
        return false;
    if (f->C_Sign(session, input.data(), input.size(), nullptr, &size) != CKR_OK)
        return false;
    std::vector<std::uint8_t> raw(size), signature;
    if (f->C_Sign(session, input.data(), input.size(), raw.data(), &size) != CKR_OK)
        return false;
    raw.resize(size);
    if (!rsa) {
        if (!keyimpl::ecdsaRawToDer(raw.data(), raw.size(), signature))
            return false;
    } else {
        signature = std::move(raw);
    }
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) == 1;
    if (verified && rsa)
        verified = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
    verified = verified && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest,
                                           sizeof digest) == 1;
    ERR_clear_error();
    return verified;
}

class TokenKey : public PrivateKey {
public:
    // `kept` already counts this key among its users.
    TokenKey(std::shared_ptr<ModuleSet> set, std::shared_ptr<KeptSession> kept,
             std::vector<std::uint8_t> id, std::vector<std::uint8_t> spki)
        : set_(std::move(set)), serial_(kept->token.serial), kept_(std::move(kept)),
          id_(std::move(id)), spki_(std::move(spki)) {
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

    ~TokenKey() override { leave(kept_); }
    TokenKey(const TokenKey&) = delete;
    TokenKey& operator=(const TokenKey&) = delete;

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
        return withSession([&](KeptSession& kept, CK_RV& rv) {
            return login(kept, reinterpret_cast<const CK_UTF8CHAR*>(pin),
                         pin == nullptr ? 0 : length, rv);
        });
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
        std::vector<std::uint8_t> raw;
        CertStatus status = withSession([&](KeptSession& kept, CK_RV& rv) {
            CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
            CertStatus found = privateKeyObject(kept, key, rv);
            if (found != CertStatus::Ok)
                return found;
            CK_FUNCTION_LIST* f = kept.token.f;
            const CK_SESSION_HANDLE session = kept.session->handle();
            rv = f->C_SignInit(session, &mechanism, key);
            if (rv != CKR_OK)
                return fail(kept, "C_SignInit", rv);
            CK_ULONG size = 0;
            rv = f->C_Sign(session, input.data(), input.size(), nullptr, &size);
            if (rv != CKR_OK)
                return fail(kept, "C_Sign", rv);
            raw.assign(size, 0);
            rv = f->C_Sign(session, input.data(), input.size(), raw.data(), &size);
            if (rv != CKR_OK)
                return fail(kept, "C_Sign", rv);
            raw.resize(size);
            return CertStatus::Ok;
        });
        if (status != CertStatus::Ok)
            return status;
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
        std::vector<std::uint8_t> input(data, data + length);
        return withSession([&](KeptSession& kept, CK_RV& rv) {
            CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
            CertStatus found = privateKeyObject(kept, key, rv);
            if (found != CertStatus::Ok)
                return found;
            CK_FUNCTION_LIST* f = kept.token.f;
            const CK_SESSION_HANDLE session = kept.session->handle();
            CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
            rv = f->C_DecryptInit(session, &mechanism, key);
            if (rv != CKR_OK)
                return fail(kept, "C_DecryptInit", rv);
            CK_ULONG size = 0;
            rv = f->C_Decrypt(session, input.data(), input.size(), nullptr, &size);
            if (rv != CKR_OK)
                return fail(kept, "C_Decrypt", rv);
            wipeSecret(plain.data(), plain.size());
            plain.assign(size, 0);
            rv = f->C_Decrypt(session, input.data(), input.size(), plain.data(), &size);
            if (rv != CKR_OK) {
                wipeSecret(plain.data(), plain.size());
                plain.clear();
                return fail(kept, "C_Decrypt", rv);
            }
            plain.resize(size);
            return CertStatus::Ok;
        });
    }

private:
    // Runs `attempt(kept, rv)` on the kept session of this key's token, with
    // the session's lock held, after checking that the token is still the
    // one it was. When the session or a handle went stale (`rv` says so) the
    // session is dropped and the attempt runs once more from scratch: on the
    // token found again by its serial, in a new session.
    template <typename Attempt> CertStatus withSession(Attempt&& attempt) {
        for (int round = 0;; ++round) {
            std::shared_ptr<KeptSession> kept = currentSession();
            if (!kept) {
                setLastSysError("C_GetSlotList", CKR_TOKEN_NOT_PRESENT);
                return CertStatus::TokenRemoved;
            }
            std::lock_guard<std::mutex> guard(kept->lock);
            CK_RV rv = readyForUse(*kept);
            if (rv != CKR_OK) {
                dropKept(*kept);
                if (round == 0)
                    continue;
                setLastSysError("C_GetTokenInfo", rv);
                return CertStatus::TokenRemoved;
            }
            rv = CKR_OK;
            CertStatus status = attempt(*kept, rv);
            if (!sessionWentStale(rv))
                return status;
            dropKept(*kept);
            if (round > 0)
                return status;
        }
    }

    // The kept session this key uses, moved to the token's current one once
    // it was dropped; null when no present token has the key's serial.
    std::shared_ptr<KeptSession> currentSession() {
        std::lock_guard<std::mutex> guard(bindLock_);
        if (kept_ && !kept_->gone)
            return kept_;
        std::shared_ptr<KeptSession> fresh = keptSessionBySerial(*set_, serial_);
        if (!fresh)
            return nullptr;
        {
            std::lock_guard<std::mutex> freshGuard(fresh->lock);
            ++fresh->keys;
        }
        leave(kept_);
        kept_ = std::move(fresh);
        return kept_;
    }

    // This key no longer uses `kept`. The last key to leave logs the token
    // out, as closing the last session used to: the next key asks for the
    // PIN again.
    static void leave(const std::shared_ptr<KeptSession>& kept) {
        if (!kept)
            return;
        std::lock_guard<std::mutex> guard(kept->lock);
        if (--kept->keys > 0 || kept->gone || !kept->session)
            return;
        if (keptLoggedIn(*kept) && kept->token.f->C_Logout(kept->session->handle()) != CKR_OK) {
            // A session whose login cannot be ended must not carry it on.
            dropKept(*kept);
            return;
        }
        std::erase_if(kept->checkedKeys,
                      [](const KeptSession::CheckedKey& key) { return key.foundLoggedIn; });
    }

    static bool stillPresent(KeptSession& kept) {
        CK_TOKEN_INFO info{};
        return kept.token.f->C_GetTokenInfo(kept.token.slot, &info) == CKR_OK &&
               fixedText(info.serialNumber, sizeof info.serialNumber) == kept.token.serial;
    }

    // Errors that also mean "the token went away": tell them apart by asking.
    static CertStatus fail(KeptSession& kept, const char* function, CK_RV rv) {
        setLastSysError(function, rv);
        CertStatus status = statusFromCkr(rv);
        if ((status == CertStatus::Failed || status == CertStatus::TokenRemoved) &&
            !stillPresent(kept))
            return CertStatus::TokenRemoved;
        return status;
    }

    CertStatus login(KeptSession& kept, const CK_UTF8CHAR* pin, std::size_t length, CK_RV& rv) {
        if (pin == nullptr && (kept.token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
            // A PIN is asked on the desktop by the dialog program; without
            // one there is nothing to log in with.
            setLastSysError("C_Login", CKR_FUNCTION_CANCELED);
            return CertStatus::PinRequired;
        }
        rv = kept.token.f->C_Login(kept.session->handle(), CKU_USER, const_cast<CK_UTF8CHAR*>(pin),
                                   static_cast<CK_ULONG>(length));
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
            rv = CKR_OK;
            return CertStatus::Ok;
        }
        return fail(kept, "C_Login", rv);
    }

    // A private key object of this id belongs to the certificate only when
    // its public half is the certificate's: ids are labels anyone may give,
    // and a card may hold another pair's key under the certificate's id.
    bool belongsToPublicKey(KeptSession& kept, CK_OBJECT_HANDLE object) {
        // The public values on the key object decide when they are there
        // and equal; a module may encode them otherwise (or not show them),
        // and then a signature decides.
        if (spkiFromKeyObject(kept.token.f, kept.session->handle(), object) == spki_)
            return true;
        return signsFor(kept.token.f, kept.session->handle(), object, spki_);
    }

    // A key object checked before, when the handle still names a private key
    // of this id; CK_INVALID_HANDLE otherwise. `rv` tells a stale handle.
    CK_OBJECT_HANDLE checkedKey(KeptSession& kept, bool loggedIn, CK_RV& rv) {
        auto checked = std::find_if(kept.checkedKeys.begin(), kept.checkedKeys.end(),
                                    [this](const KeptSession::CheckedKey& key) {
                                        return key.id == id_ && key.spki == spki_;
                                    });
        if (checked == kept.checkedKeys.end())
            return CK_INVALID_HANDLE;
        if (checked->foundLoggedIn && !loggedIn) {
            // The login it was seen under has ended.
            kept.checkedKeys.erase(checked);
            return CK_INVALID_HANDLE;
        }
        CK_OBJECT_CLASS cls = 0;
        std::vector<std::uint8_t> id(id_.size() + 1);
        CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
        rv = kept.token.f->C_GetAttributeValue(kept.session->handle(), checked->handle, attrs, 2);
        if (rv == CKR_OK && cls == CKO_PRIVATE_KEY && attrs[1].ulValueLen == id_.size() &&
            std::equal(id_.begin(), id_.end(), id.begin()) &&
            publicValueOf(*kept.session, checked->handle) == checked->publicValue)
            return checked->handle;
        kept.checkedKeys.erase(checked);
        if (!sessionWentStale(rv))
            rv = CKR_OK; // not that key any more: look for it again
        return CK_INVALID_HANDLE;
    }

    CertStatus privateKeyObject(KeptSession& kept, CK_OBJECT_HANDLE& out, CK_RV& rv) {
        bool loggedIn = keptLoggedIn(kept);
        out = checkedKey(kept, loggedIn, rv);
        if (out != CK_INVALID_HANDLE)
            return CertStatus::Ok;
        if (rv != CKR_OK)
            return fail(kept, "C_GetAttributeValue", rv);
        std::vector<CK_OBJECT_HANDLE> keys = findByClass(*kept.session, CKO_PRIVATE_KEY, &id_, &rv);
        if (rv != CKR_OK)
            return fail(kept, "C_FindObjects", rv);
        if (keys.empty() && !loggedIn && (kept.token.flags & CKF_LOGIN_REQUIRED) != 0) {
            CertStatus status = login(kept, nullptr, 0, rv);
            if (status != CertStatus::Ok)
                return status;
            loggedIn = true;
            keys = findByClass(*kept.session, CKO_PRIVATE_KEY, &id_, &rv);
            if (rv != CKR_OK)
                return fail(kept, "C_FindObjects", rv);
        }
        for (CK_OBJECT_HANDLE key : keys) {
            if (belongsToPublicKey(kept, key)) {
                std::vector<std::uint8_t> publicValue = publicValueOf(*kept.session, key);
                if (!publicValue.empty())
                    kept.checkedKeys.push_back({id_, spki_, std::move(publicValue), key, loggedIn});
                out = key;
                return CertStatus::Ok;
            }
        }
        // No key, or only keys of other pairs under this id: never sign
        // with those.
        setLastSysError("C_FindObjects", CKR_KEY_HANDLE_INVALID);
        return stillPresent(kept) ? CertStatus::NotFound : CertStatus::TokenRemoved;
    }

    // Declared first so that it goes last: the session closes before the
    // modules it belongs to are finalized.
    std::shared_ptr<ModuleSet> set_;
    const std::string serial_;
    std::mutex bindLock_; // guards kept_
    std::shared_ptr<KeptSession> kept_;
    std::vector<std::uint8_t> id_;
    std::vector<std::uint8_t> spki_;
    KeyAlgorithm algorithm_ = KeyAlgorithm::Other;
    int bits_ = 0;
};

} // namespace

void resetTokenModules() {
    std::lock_guard<std::mutex> guard(gModulesLock);
    if (gModules) {
        // Idle kept sessions close now; one an open key uses closes with
        // the last such key, and the modules stay until then.
        std::lock_guard<std::mutex> keptGuard(gModules->keptLock);
        gModules->keeping = false;
        for (const std::shared_ptr<KeptSession>& kept : gModules->kept) {
            std::lock_guard<std::mutex> sessionGuard(kept->lock);
            if (kept->keys == 0)
                dropKept(*kept);
        }
        gModules->kept.clear();
    }
    gModules.reset();
}

CertStatus tokenCertificates(std::vector<Certificate>& out) {
    out.clear();
    std::shared_ptr<ModuleSet> set = modules();
    for (const Token& token : presentTokens(*set)) {
        std::vector<TokenObjects::Cert> certs;
        for (int round = 0; round < 2; ++round) {
            std::shared_ptr<KeptSession> kept = keptSessionFor(*set, token);
            std::lock_guard<std::mutex> guard(kept->lock);
            CK_RV rv = readyForUse(*kept);
            if (rv == CKR_OK)
                certs = readTokenCertificates(*kept, rv);
            if (rv == CKR_OK)
                break;
            dropKept(*kept); // a token that fails to answer twice shows nothing
        }
        // Certificate objects are public: every one is offered under its
        // id, whether its key shows before login or not. The key is found
        // and checked against the certificate when it is used.
        for (const TokenObjects::Cert& entry : certs) {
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
        TokenObjects objects;
        for (int round = 0;; ++round) {
            std::shared_ptr<KeptSession> kept = keptSessionFor(*set, token);
            std::lock_guard<std::mutex> guard(kept->lock);
            CK_RV rv = readyForUse(*kept);
            if (rv == CKR_OK)
                objects = readTokenObjects(*kept, rv);
            if (rv == CKR_OK)
                break;
            dropKept(*kept);
            if (round > 0) {
                setLastSysError("C_OpenSession", rv);
                CertStatus status = statusFromCkr(rv);
                return status == CertStatus::Failed ? CertStatus::TokenRemoved : status;
            }
        }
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

void withPresentTokens(const std::function<TokenVisit(const PresentToken&)>& visit) {
    std::shared_ptr<ModuleSet> set = modules();
    for (const Token& token : presentTokens(*set)) {
        std::shared_ptr<KeptSession> kept = keptSessionFor(*set, token);
        std::lock_guard<std::mutex> guard(kept->lock);
        const TokenVisit outcome = visit({token.f, token.slot, token.serial, token.flags});
        if (outcome == TokenVisit::Written)
            kept->checkedKeys.clear();
        if (outcome != TokenVisit::Next)
            return;
    }
}

CertStatus tokenStatusFromCkr(CK_RV rv) {
    return statusFromCkr(rv);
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

std::vector<std::uint8_t> objectAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                          CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                          CK_RV* rvOut) {
    return readAttribute(f, session, object, type, rvOut);
}

std::vector<std::uint8_t> keyObjectPublicKeyInfo(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                                 CK_OBJECT_HANDLE object) {
    return spkiFromKeyObject(f, session, object);
}

bool keyObjectSignsFor(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       const std::vector<std::uint8_t>& spki) {
    return signsFor(f, session, object, spki);
}

namespace {

// With kept.lock held, after readyForUse. The public half of the key of this
// id without a login: the certificate of the same id (what the key will be
// checked against), else the public key object, else the private key's own
// attributes.
std::vector<std::uint8_t> tokenPublicKeyInfo(KeptSession& kept, const std::vector<std::uint8_t>& id,
                                             CK_RV& rv) {
    for (const TokenObjects::Cert& entry : readTokenCertificates(kept, rv)) {
        Certificate cert;
        if (entry.id == id &&
            Certificate::fromDer(entry.der.data(), entry.der.size(), cert) == CertStatus::Ok)
            return cert.publicKeyInfo();
    }
    if (rv != CKR_OK)
        return {};
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        for (CK_OBJECT_HANDLE object : findByClass(*kept.session, cls, &id, &rv)) {
            std::vector<std::uint8_t> spki =
                spkiFromKeyObject(kept.token.f, kept.session->handle(), object);
            if (!spki.empty())
                return spki;
        }
        if (rv != CKR_OK)
            return {};
    }
    return {};
}

} // namespace

CertStatus openTokenKey(const std::string& container, std::shared_ptr<PrivateKey>& out) {
    out.reset();
    std::string serial;
    std::vector<std::uint8_t> id;
    if (!parseContainer(container, serial, id)) {
        setLastSysError("CryptAcquireContext", CKR_ARGUMENTS_BAD);
        return CertStatus::NotFound;
    }
    std::shared_ptr<ModuleSet> set = modules();
    for (int round = 0;; ++round) {
        std::shared_ptr<KeptSession> kept = keptSessionBySerial(*set, serial);
        if (!kept) {
            setLastSysError("C_GetSlotList", CKR_TOKEN_NOT_PRESENT);
            return CertStatus::TokenRemoved;
        }
        std::unique_lock<std::mutex> guard(kept->lock);
        CK_RV rv = readyForUse(*kept);
        std::vector<std::uint8_t> spki;
        if (rv == CKR_OK)
            spki = tokenPublicKeyInfo(*kept, id, rv);
        if (rv != CKR_OK) {
            dropKept(*kept);
            if (round == 0)
                continue;
            setLastSysError("C_OpenSession", rv);
            CertStatus status = statusFromCkr(rv);
            return status == CertStatus::Failed ? CertStatus::TokenRemoved : status;
        }
        if (spki.empty()) {
            setLastSysError("C_FindObjects", CKR_KEY_HANDLE_INVALID);
            return CertStatus::NotFound;
        }
        ++kept->keys;
        guard.unlock();
        out = std::make_shared<TokenKey>(set, std::move(kept), std::move(id), std::move(spki));
        return CertStatus::Ok;
    }
}

} // namespace keyimpl
} // namespace qo::platform
