// Store sets: system stores, the file store, PKCS#12 and provider stores.
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "internal.h"
#include "kelvane/secret.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"

using qo::platform::CertStatus;
using qo::platform::StoreLocation;

namespace {

// Maps one bit of a storeFlags argument to a system store name and location.
struct StoreFlag {
    std::uint32_t flag;
    const char* name;
    StoreLocation location;
    bool shortcut; // always writable
};

// The order of this table is the order in which stores are opened and placed in the set. One name
// appears under several bits (user "My" appears twice, for example), so setting both such bits
// opens the same system store twice.
const StoreFlag kStoreFlags[] = {
    {QO_STORE_USER_ROOT_SHORTCUT, "Root", StoreLocation::CurrentUser, true},
    {QO_STORE_USER_CA_SHORTCUT, "CA", StoreLocation::CurrentUser, true},
    {QO_STORE_USER_MY_SHORTCUT, "My", StoreLocation::CurrentUser, true},
    {QO_STORE_USER_ADDRESSBOOK_SHORTCUT, "AddressBook", StoreLocation::CurrentUser, true},
    {QO_STORE_MACHINE_ROOT, "Root", StoreLocation::LocalMachine, false},
    {QO_STORE_MACHINE_CA, "CA", StoreLocation::LocalMachine, false},
    {QO_STORE_MACHINE_MY, "My", StoreLocation::LocalMachine, false},
    {QO_STORE_MACHINE_ADDRESSBOOK, "AddressBook", StoreLocation::LocalMachine, false},
    {QO_STORE_USER_ROOT, "Root", StoreLocation::CurrentUser, false},
    {QO_STORE_USER_CA, "CA", StoreLocation::CurrentUser, false},
    {QO_STORE_USER_MY, "My", StoreLocation::CurrentUser, false},
    {QO_STORE_USER_ADDRESSBOOK, "AddressBook", StoreLocation::CurrentUser, false},
    {QO_STORE_USER_REQUEST, "Request", StoreLocation::CurrentUser, false},
};

// Allocation does not throw: a failure is logged and reported as kStatusNoMemory.
int newStoreSet(std::unique_ptr<QoStoreSet>& set) {
    set.reset(new (std::nothrow) QoStoreSet);
    if (!set) {
        QO_LOG_MALLOC("QoXCAPI_LoadStore");
        return kStatusNoMemory;
    }
    return kStatusOk;
}

// Puts `store` in slot 0 with `flag` and hands ownership of the set to the new handle; the PKCS#12
// and provider loaders pass flag 0, the file-store loader QO_STORE_FILE.
int storeSetOfOne(std::unique_ptr<qo::platform::CertStore> store, std::uint32_t flag,
                  QoHandle** out) {
    std::unique_ptr<QoStoreSet> set;
    int status = newStoreSet(set);
    if (status != kStatusOk)
        return status;
    set->stores[0].store = std::move(store);
    set->stores[0].flag = flag;
    set->count = 1;
    return qoxCAPIStoreSetHandle(std::move(set), out);
}

} // namespace

// Opens every system store whose bit is set, then the file store, into one set. Any failure
// returns at once, and `set` going out of scope closes the stores already placed.
int QoXCAPI_LoadStore(std::uint32_t storeFlags, QoHandle** out, std::uint32_t openFlags) {
    if (out == nullptr || storeFlags == 0)
        return kStatusBadArgument;
    *out = nullptr;
    // Closes what was opened so far when a store fails.
    std::unique_ptr<QoStoreSet> set;
    int status = newStoreSet(set);
    if (status != kStatusOk)
        return status;
    const bool writable = (openFlags & QO_STORE_OPEN_WRITABLE) != 0;

    auto place = [&](std::unique_ptr<qo::platform::CertStore> store, std::uint32_t flag) {
        // The set takes at most nine stores; the tenth placement fails with kStatusBadArgument,
        // and with it the whole load.
        if (set->count >= 9) {
            QO_LOG_TEXT("QoXCAPI_LoadStore", "more than nine stores");
            return kStatusBadArgument;
        }
        set->stores[set->count].store = std::move(store);
        set->stores[set->count].flag = flag;
        ++set->count;
        return kStatusOk;
    };

    for (const StoreFlag& entry : kStoreFlags) {
        if ((storeFlags & entry.flag) == 0)
            continue;
        std::unique_ptr<qo::platform::CertStore> store;
        CertStatus opened = qo::platform::openSystemStore(entry.location, entry.name,
                                                          entry.shortcut || writable, store);
        if (opened != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_LoadStore");
            // Access denied keeps its own code; every other failure becomes kStatusSystemFailure.
            return opened == CertStatus::AccessDenied ? kStatusAccessDenied : kStatusSystemFailure;
        }
        if ((status = place(std::move(store), entry.flag)) != kStatusOk)
            return status;
    }
    // The file store, when present, always takes the slot after the system stores.
    if (storeFlags & QO_STORE_FILE) {
        std::unique_ptr<qo::platform::CertStore> store;
        CertStatus opened = qo::platform::openFileStore(qo::platform::fileStorePath(), store);
        if (opened == CertStatus::Ok) {
            if ((status = place(std::move(store), QO_STORE_FILE)) != kStatusOk)
                return status;
        } else if (opened != CertStatus::NotFound) {
            QO_LOG_LAST("QoXCAPI_LoadStore");
            return opened == CertStatus::AccessDenied ? kStatusAccessDenied : kStatusSystemFailure;
        }
        // An absent file store is no error: the other stores serve.
    }
    return qoxCAPIStoreSetHandle(std::move(set), out);
}

int QoXCAPI_LoadStoreFromStoreFile(QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    std::unique_ptr<qo::platform::CertStore> store;
    // Unlike QoXCAPI_LoadStore, an absent file is a failure here, and every failure reports
    // kStatusNoCertificate.
    if (qo::platform::openFileStore(qo::platform::fileStorePath(), store) != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_LoadStoreFromStoreFile");
        return kStatusNoCertificate;
    }
    return storeSetOfOne(std::move(store), QO_STORE_FILE, out);
}

int QoXCAPI_LoadStoreFromPKCS12(const unsigned char* data, std::size_t length, const char* password,
                                std::uint32_t flags, QoHandle** out) {
    if (out == nullptr || data == nullptr || length == 0)
        return kStatusBadArgument;
    *out = nullptr;
    kelvane::SecretBuffer typed;
    // A null password is treated as an empty one.
    const char* pass = password != nullptr ? password : "";
    // The user is asked only for an empty password and only when QO_PKCS12_NO_PROMPT is clear;
    // with the flag set, the empty password goes to openPkcs12Store as given.
    if (pass[0] == '\0' && (flags & QO_PKCS12_NO_PROMPT) == 0) {
        char buffer[256] = {};
        int status = qoxCAPIPromptPassword(flags, buffer, sizeof buffer);
        // Copied before the status is checked so that the stack buffer is wiped on every path,
        // cancellation included.
        typed = kelvane::SecretBuffer(std::string(buffer));
        qo::platform::wipeSecret(buffer, sizeof buffer);
        if (status != kStatusOk)
            return status;
        // Points into `typed`, which stays alive until this function returns and so outlives
        // openPkcs12Store.
        pass = typed.c_str();
    }
    std::unique_ptr<qo::platform::CertStore> store;
    CertStatus opened = qo::platform::openPkcs12Store(data, length, pass, store);
    switch (opened) {
    case CertStatus::Ok:
        return storeSetOfOne(std::move(store), 0, out);
    case CertStatus::WrongPassword:
        QO_LOG_LAST("QoXCAPI_LoadStoreFromPKCS12");
        return kStatusWrongPassword;
    case CertStatus::Cancelled:
        return kStatusCancelled;
    case CertStatus::AccessDenied:
        QO_LOG_LAST("QoXCAPI_LoadStoreFromPKCS12");
        return kStatusAccessDenied;
    case CertStatus::BadEncoding:
        QO_LOG_LAST("QoXCAPI_LoadStoreFromPKCS12");
        return kStatusPkcs12Malformed;
    default:
        QO_LOG_LAST("QoXCAPI_LoadStoreFromPKCS12");
        return kStatusSystemFailure;
    }
}

int QoXCAPI_LoadStoreFromCSP(const char* provider, const char* container, std::uint32_t flags,
                             QoHandle** out) {
    return_val_if_fail(out != nullptr && provider != nullptr, kStatusBadArgument);
    *out = nullptr;
    // An unknown provider name fails before any container is listed.
    const qo::platform::ProviderInfo* info = qo::platform::findProvider(provider);
    if (info == nullptr) {
        QO_LOG_SYS("QoXCAPI_LoadStoreFromCSP", "CryptAcquireContext", 0x80090019);
        return kStatusProviderUnavailable;
    }
    std::vector<qo::platform::ContainerKey> keys;
    // Listing failures map as follows: a removed token gives kStatusFileNotFound, a locked PIN
    // gives kStatusPinBlocked, a cancellation gives kStatusCancelled and anything else gives
    // kStatusSystemFailure.
    CertStatus listed = qo::platform::listContainers(provider, false, keys);
    if (listed != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_LoadStoreFromCSP");
        switch (listed) {
        case CertStatus::TokenRemoved:
            return kStatusFileNotFound;
        case CertStatus::PinLocked:
            return kStatusPinBlocked;
        case CertStatus::Cancelled:
            return kStatusCancelled;
        default:
            return kStatusSystemFailure;
        }
    }
    // An in-memory store that collects one certificate per qualifying container key.
    auto store = qo::platform::createMemoryStore("CSP");
    // A key is kept only if its container matches `container` (when one is given), it is not a
    // signature key while QO_CSP_NO_SIGNATURE_KEYS is set, and it carries a certificate. With a
    // null container and no flags, every key that has a certificate is kept.
    for (const qo::platform::ContainerKey& key : keys) {
        if (container != nullptr && key.container != container)
            continue;
        if (key.keySpec == qo::platform::kKeySpecSignature && (flags & QO_CSP_NO_SIGNATURE_KEYS))
            continue;
        if (key.certificate.empty())
            continue;
        // One undecodable certificate fails the whole load; keys that were already added are
        // dropped with the store.
        QoCertContext cert;
        if (QoCertContext::fromDer(key.certificate.data(), key.certificate.size(), cert) !=
            CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_LoadStoreFromCSP");
            return kStatusCertificateUndecodable;
        }
        // Records the provider, container and key spec in which this certificate's key lives; the
        // provider type is always kProvRsaFull.
        qo::platform::KeyProvInfo prov;
        prov.container = key.container;
        prov.provider = provider;
        prov.providerType = qo::platform::kProvRsaFull;
        prov.keySpec = key.keySpec;
        cert.properties().keyProv = prov;
        cert.properties().friendlyName = key.label;
        // A memory store refuses only when memory runs out.
        if (store->add(cert, qo::platform::AddMode::ReplaceExisting) != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_LoadStoreFromCSP");
            return kStatusNoMemory;
        }
    }
    // When no key qualifies, the result is still success: a set holding one empty store.
    return storeSetOfOne(std::move(store), 0, out);
}
