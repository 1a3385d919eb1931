// PKCS#12 files out: a certificate with its key (and chain), a file
// re-protected under a new password, and the counting and checking of a
// file's certificates. Files are written with AES-256-CBC under PBKDF2 and
// a SHA-256 MAC, which current OpenSSL and browsers read; the older
// triple-DES / RC2-40 / SHA-1 protection only when the user's setting asks.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "internal.h"
#include "legacy_ciphers.h"
#include "pkcs12_internal.h"
#include "platform/cert_store.h"
#include "platform/check.h"
#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "platform/registry.h"
#include "qocapi/page_paths.h"
#include "qocapi/pkcs12.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/verification.h"

using qo::platform::CertStatus;
using qo::platform::OsslPtr;

namespace {

constexpr const char* kLegacyExportValue = "Pkcs12LegacyExport";
// One iteration count serves the shrouded keys, the encrypted certificate safe and the MAC alike.
constexpr int kIterations = 2048;

// Owns a stack of safe bags: the destructor frees the stack and every bag in it, so each early
// return in buildPkcs12 releases what was built so far.
struct SafeBags {
    STACK_OF(PKCS12_SAFEBAG) * bags = nullptr;
    ~SafeBags() { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
// Owns the list of PKCS#7 safes the same way, freed when buildPkcs12 returns on any path.
struct Safes {
    STACK_OF(PKCS7) * safes = nullptr;
    ~Safes() { sk_PKCS7_pop_free(safes, PKCS7_free); }
};

// A missing value, a value of another type or any number but 1 leaves the AES/SHA-256 protection
// in force.
bool legacyExport() {
    qo::platform::RegValue value;
    return qo::platform::regGetValue(qo::platform::Hive::CurrentUser, kQoPagePathKey,
                                     kLegacyExportValue, value) == qo::platform::RegStatus::Ok &&
           value.type == qo::platform::RegValue::Type::Dword && value.number == 1;
}

// One certificate and, when it has one, its key: the two bags share a
// local key identifier (the certificate's SHA-1) and the friendly name.
struct Entry {
    // Not owned: points into the caller's certificate handle or vector, which must stay alive
    // until buildPkcs12 returns.
    const QoCertContext* cert;
    OsslPtr<EVP_PKEY> key;
};

// The PKCS#12 of `entries` under `password` (empty: no password).
int buildPkcs12(const std::vector<Entry>& entries, const char* password, QoBlob* out) {
    const bool legacy = legacyExport();
    // An empty string counts as no password, so the file then gets no encryption and the MAC is
    // set with a null password.
    const char* pass = password != nullptr && password[0] != '\0' ? password : nullptr;
    // Without a password nothing is encrypted (-1), as openssl writes it.
    const int keyNid = pass == nullptr ? -1
                       : legacy        ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC
                                       : NID_aes_256_cbc;
    const int certNid = pass == nullptr ? -1
                        : legacy        ? NID_pbe_WithSHA1And40BitRC2_CBC
                                        : NID_aes_256_cbc;
    // RC2-40 lives in the legacy provider, in a library context of its own.
    OSSL_LIB_CTX* context = legacy ? qocapi::cipherLibraryContext("RC4") : nullptr;

    // Certificates go to one safe and keys to another, so the two can be protected differently
    // below.
    SafeBags certBags;
    SafeBags keyBags;
    for (const Entry& entry : entries) {
        X509* x = entry.cert->x509();
        // Appends a new certificate bag to certBags; the bag stays in that stack, so the name and
        // key id are added to it in place.
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags.bags, x);
        if (bag == nullptr)
            return kStatusSystemFailure;
        const std::string& name = entry.cert->properties().friendlyName;
        if (!name.empty() && !PKCS12_add_friendlyname_utf8(bag, name.c_str(), -1))
            return kStatusSystemFailure;
        if (!entry.key)
            continue;
        // Only a certificate with a key gets a local key id; chain certificates carry just their
        // friendly name.
        unsigned char id[EVP_MAX_MD_SIZE];
        unsigned int idLength = 0;
        if (!X509_digest(x, EVP_sha1(), id, &idLength) ||
            !PKCS12_add_localkeyid(bag, id, static_cast<int>(idLength)))
            return kStatusSystemFailure;
        // With a password the key goes into a shrouded bag encrypted under keyNid; with keyNid -1
        // OpenSSL writes it as a plain key bag.
        PKCS12_SAFEBAG* keyBag = PKCS12_add_key_ex(&keyBags.bags, entry.key.get(), 0, kIterations,
                                                   keyNid, pass, context, nullptr);
        if (keyBag == nullptr || !PKCS12_add_localkeyid(keyBag, id, static_cast<int>(idLength)) ||
            (!name.empty() && !PKCS12_add_friendlyname_utf8(keyBag, name.c_str(), -1))) {
            QO_LOG_SYS("QoXCAPI_ExportPKCS12", "PKCS12_add_key", ERR_get_error());
            return kStatusSystemFailure;
        }
    }
    Safes safes;
    // The certificate safe is encrypted under certNid; the key safe is added as plain data because
    // its bags are already shrouded, and only when some entry had a key.
    if (!PKCS12_add_safe_ex(&safes.safes, certBags.bags, certNid, kIterations, pass, context,
                            nullptr) ||
        (keyBags.bags != nullptr &&
         !PKCS12_add_safe_ex(&safes.safes, keyBags.bags, -1, 0, nullptr, context, nullptr))) {
        QO_LOG_SYS("QoXCAPI_ExportPKCS12", "PKCS12_add_safe", ERR_get_error());
        return kStatusSystemFailure;
    }
    OsslPtr<PKCS12> p12(PKCS12_add_safes_ex(safes.safes, 0, context, nullptr));
    // Length -1 lets OpenSSL measure the password; with no password a null pointer and zero length
    // are passed. Legacy files get a SHA-1 MAC, the others SHA-256.
    if (!p12 || !PKCS12_set_mac(p12.get(), pass, pass != nullptr ? -1 : 0, nullptr, 0, kIterations,
                                legacy ? EVP_sha1() : EVP_sha256())) {
        QO_LOG_SYS("QoXCAPI_ExportPKCS12", "PKCS12_set_mac", ERR_get_error());
        return kStatusSystemFailure;
    }
    unsigned char* der = nullptr;
    // i2d_PKCS12 allocates the DER itself; it is released with OPENSSL_free whatever
    // qoxCAPIPutOutput returns.
    const int size = i2d_PKCS12(p12.get(), &der);
    if (size <= 0)
        return kStatusSystemFailure;
    const int status = qoxCAPIPutOutput(out, der, static_cast<std::size_t>(size), false);
    OPENSSL_free(der);
    return status;
}

// The new password: the caller's, none with QO_P12_NO_PROMPT, else typed.
int exportPassword(const char* given, std::uint32_t flags, kelvane::SecretBuffer& out) {
    // Wiped first so nothing of an earlier use of the buffer survives. Example: an empty given
    // password with QO_P12_NO_PROMPT set leaves the buffer empty, and so the file unprotected.
    out.wipe();
    if (given != nullptr && given[0] != '\0') {
        out.append(given, std::strlen(given));
        return kStatusOk;
    }
    if ((flags & QO_P12_NO_PROMPT) != 0)
        return kStatusOk;
    return qocapi::promptForSecret(flags & QO_P12_STRONG_PASSWORD, out);
}

} // namespace

int QoXCAPI_ExportPKCS12(const char* subject, std::uint32_t flags, std::uint32_t keyUsage,
                         const char* password, QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    const bool machine = (flags & QO_SELECT_MACHINE_MY) != 0;
    qocapi::UniqueHandle chainStores;
    // The chain stores are opened before the certificate is looked up; any failure but access
    // denied is reported as the store being unavailable.
    if ((flags & QO_EXPORT_CHAIN) != 0) {
        const std::uint32_t stores =
            machine ? QO_STORE_MACHINE_ROOT | QO_STORE_MACHINE_CA | QO_STORE_MACHINE_MY
                    : QO_STORE_USER_ROOT | QO_STORE_USER_CA | QO_STORE_USER_MY;
        const int opened = QoXCAPI_LoadStore(stores, chainStores.put(), 0);
        if (opened != kStatusOk)
            return opened == kStatusAccessDenied ? opened : kStatusStoreUnavailable;
    }
    qocapi::UniqueHandle cert;
    int status = QoXCAPI_GetUserCertificate(subject, nullptr, nullptr, flags, keyUsage, cert.put());
    if (status != kStatusOk)
        return status;
    const QoCertContext* context = qoxCAPIHandleCertificate(cert.get());
    // A certificate without key-provider information has no key to export, so the export stops
    // before asking for the key.
    if (!context->properties().keyProv)
        return kStatusNoPrivateKey;
    std::shared_ptr<qo::platform::PrivateKey> key;
    status = qoxCAPIGetPrivateKey(context, &key);
    if (status != kStatusOk)
        return status == kStatusNoPrivateKey ? status : kStatusNoPrivateKey;
    std::vector<Entry> entries;
    entries.push_back({context, OsslPtr<EVP_PKEY>(key->exportKey())});
    // A null from exportKey is taken to mean the key may not leave its provider.
    if (!entries[0].key) {
        QO_LOG_TEXT("QoXCAPI_ExportPKCS12", "the key may not be exported");
        return kStatusKeyNotExportable;
    }
    qocapi::UniqueHandles chain;
    if (chainStores) {
        status =
            qoxCAPIGetCertificateChain(chainStores.get(), context, chain.put(), chain.putCount());
        if (status != kStatusOk)
            return status;
        // Starts at index 1, so the chain's first element is not added again; the rest follow the
        // certificate in chain order, without keys.
        for (std::uint32_t i = 1; i < chain.count(); ++i)
            entries.push_back({qoxCAPIHandleCertificate(chain[i]), nullptr});
    }
    kelvane::SecretBuffer pass;
    status = exportPassword(password, flags, pass);
    if (status != kStatusOk)
        return status;
    return buildPkcs12(entries, pass.c_str(), out);
}

int QoXCAPI_ChangeP12Password(const unsigned char* data, std::size_t length,
                              const char* oldPassword, const char* newPassword, QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    std::vector<QoCertContext> certs;
    kelvane::SecretBuffer used;
    // QO_P12_NO_PROMPT is forced: a wrong old password fails here instead of asking.
    int status = qocapi::readPkcs12(data, length, oldPassword, QO_P12_NO_PROMPT, certs, used);
    if (status != kStatusOk)
        return status;
    // Every certificate and key of the file, in its order.
    std::vector<Entry> entries;
    // The entries point into certs, which stays alive until buildPkcs12 returns.
    for (const QoCertContext& cert : certs) {
        Entry entry{&cert, nullptr};
        if (cert.attachedKey()) {
            // Each attached key is exported again for the new file; a key that will not export
            // stops the whole change.
            entry.key.reset(cert.attachedKey()->exportKey());
            if (!entry.key)
                return kStatusSystemFailure;
        }
        entries.push_back(std::move(entry));
    }
    kelvane::SecretBuffer pass;
    // Flags 0 allow a prompt, so a null or empty new password is typed by the user rather than
    // leaving the file unprotected.
    status = exportPassword(newPassword, 0, pass);
    if (status != kStatusOk)
        return status;
    return buildPkcs12(entries, pass.c_str(), out);
}

int QoXCAPI_PFXCertCount(const unsigned char* data, std::size_t length, const char* password,
                         std::uint32_t* count) {
    return_val_if_fail(count != nullptr, kStatusBadArgument);
    *count = 0;
    std::vector<QoCertContext> certs;
    kelvane::SecretBuffer used;
    const int status = qocapi::readPkcs12(data, length, password, QO_P12_NO_PROMPT, certs, used);
    // Counts certificates, not keys; on any failure the count stays 0.
    if (status == kStatusOk)
        *count = static_cast<std::uint32_t>(certs.size());
    return status;
}

int QoXCAPI_CheckPFX(const unsigned char* data, std::size_t length, const char* password,
                     const char* subject, std::uint32_t flags, std::uint32_t keyUsage) {
    if (data == nullptr || length == 0)
        return kStatusBadArgument;
    // The file's keys stay in memory: nothing to remove afterwards.
    qocapi::UniqueHandle set;
    // QO_P12_NO_PROMPT is added so that a check never asks for a password.
    int status =
        QoXCAPI_LoadStoreFromPKCS12(data, length, password, flags | QO_P12_NO_PROMPT, set.put());
    if (status != kStatusOk)
        return status;
    qocapi::UniqueHandle found;
    // The key-usage filter applies only when qoxCAPIKeyUsageSwitch() is on; the status of the
    // search is the answer, and the found handle is released on return.
    return qoxCAPIGetCertificate(set.get(), subject, nullptr, nullptr, flags,
                                 qoxCAPIKeyUsageSwitch() ? keyUsage : 0, found.put());
}
