// PKCS#12 files into the stores: each certificate to the store of its
// class, each key into a new software container, or a key onto a card.
// An import is all or nothing: what it added is taken away again when a
// later step fails, so a wrong password, a broken file or a refused write
// leaves stores and key sets as they were.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "internal.h"
#include "kelvane/secret.h"
#include "pkcs12_internal.h"
#include "platform/cert_store.h"
#include "platform/check.h"
#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "qocapi/pkcs12.h"
#include "qocapi/qoxcapi.h"
#include "verify_internal.h"

using qo::platform::AddMode;
using qo::platform::CertStatus;
using qo::platform::CertStore;
using qo::platform::KeyProvInfo;

namespace {

// The role a certificate plays in the file: it picks the stores the certificate goes to (see
// storeFlagsOf) and whether an equal entry already there is replaced or kept.
enum class CertClass { Personal, Root, Intermediate, Other };

// The common name as UTF-8 (a card's object label, a default friendly
// name); empty when none.
std::string commonNameOf(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    // A search from -1 finds the first common-name entry; a subject with several yields only that
    // one.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    unsigned char* utf8 = nullptr;
    const int length =
        index < 0 ? -1
                  : ASN1_STRING_to_UTF8(
                        &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    // Frees the UTF-8 copy on every path, including when no common name is found and utf8 stays
    // null.
    const qo::platform::OpensslMemory<unsigned char> owner(utf8);
    return length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length))
                      : std::string();
}

// Store kinds per class: the flags of the shortcut, machine and user stores.
std::uint32_t storeFlagsOf(CertClass kind) {
    // Each class matches three store kinds; the import adds a certificate to each opened store
    // whose flag shares a bit with these.
    switch (kind) {
    case CertClass::Personal:
        return QO_STORE_USER_MY_SHORTCUT | QO_STORE_MACHINE_MY | QO_STORE_USER_MY;
    case CertClass::Root:
        return QO_STORE_USER_ROOT_SHORTCUT | QO_STORE_MACHINE_ROOT | QO_STORE_USER_ROOT;
    case CertClass::Intermediate:
        return QO_STORE_USER_CA_SHORTCUT | QO_STORE_MACHINE_CA | QO_STORE_USER_CA;
    case CertClass::Other:
        return QO_STORE_USER_ADDRESSBOOK_SHORTCUT | QO_STORE_MACHINE_ADDRESSBOOK |
               QO_STORE_USER_ADDRESSBOOK;
    }
    // Reached only for a value outside the enum; 0 matches no store.
    return 0;
}

// X509_check_issued takes the issuer first: true when `cert` issued some other certificate of the
// file. sameAs skips `cert` itself, so signing itself does not count.
bool issuesAnother(const QoCertContext& cert, const std::vector<QoCertContext>& all) {
    for (const QoCertContext& other : all) {
        if (!other.sameAs(cert) && X509_check_issued(cert.x509(), other.x509()) == X509_V_OK)
            return true;
    }
    return false;
}

// Example: a file of a leaf with key, an intermediate and a root gives Personal, Intermediate (it
// issued the leaf) and Root (it issued the intermediate and itself). A lone self-signed
// certificate without key issues no other and is Other, unless it already names a key container.
CertClass classify(const QoCertContext& cert, const std::vector<QoCertContext>& all) {
    if (cert.attachedKey())
        return CertClass::Personal;
    if (!issuesAnother(cert, all))
        return cert.properties().keyProv ? CertClass::Personal : CertClass::Other;
    const bool selfSigned = X509_check_issued(cert.x509(), cert.x509()) == X509_V_OK;
    return selfSigned ? CertClass::Root : CertClass::Intermediate;
}

// Every store failure other than denial or cancellation becomes a system failure.
int statusOfStore(CertStatus status) {
    switch (status) {
    case CertStatus::Ok:
        return kStatusOk;
    case CertStatus::AccessDenied:
        return kStatusAccessDenied;
    case CertStatus::Cancelled:
        return kStatusCancelled;
    default:
        return kStatusSystemFailure;
    }
}

// What an import added, taken away again unless the import completes.
class ImportUndo {
public:
    ImportUndo() = default;
    ImportUndo(const ImportUndo&) = delete;
    ImportUndo& operator=(const ImportUndo&) = delete;
    // Runs on every early return of an import. A replaced entry is put back, a new one removed;
    // the new containers are deleted only after that, while retired containers survive because the
    // entries put back still name them.
    ~ImportUndo() {
        if (done_)
            return;
        // Newest first: certificates before the containers their entries name.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            // The results are discarded: a destructor has no way to report them.
            if (it->previous)
                (void)it->store->add(*it->previous, AddMode::ReplaceExisting);
            else
                (void)it->store->remove(it->added);
        }
        for (const Container& c : containers_)
            (void)qo::platform::deleteContainer(c.provider, c.name, c.machine);
    }
    // Called as soon as a container exists, so a later failure in the same step still deletes it.
    void container(const KeyProvInfo& info) {
        containers_.push_back(
            {info.provider, info.container, (info.flags & qo::platform::kMachineKeySet) != 0});
    }
    // `previous`: the entry the add replaced, to be put back.
    void entry(CertStore* store, const QoCertContext& added,
               std::unique_ptr<QoCertContext> previous) {
        entries_.push_back({store, added, std::move(previous)});
    }
    // A container the replaced entry named: removed once the import is
    // complete (and kept when it is undone).
    void retire(const KeyProvInfo& info) {
        retired_.push_back(
            {info.provider, info.container, (info.flags & qo::platform::kMachineKeySet) != 0});
    }
    // Must follow the last successful step: afterwards the destructor does nothing, and only now
    // are the containers of replaced entries deleted.
    void complete() {
        done_ = true;
        for (const Container& c : retired_)
            (void)qo::platform::deleteContainer(c.provider, c.name, c.machine);
    }

private:
    struct Container {
        std::string provider;
        std::string name;
        bool machine;
    };
    struct Entry {
        CertStore* store;
        // A copy of what was added, kept so that undo can remove it from the store.
        QoCertContext added;
        std::unique_ptr<QoCertContext> previous;
    };
    std::vector<Container> containers_;
    std::vector<Container> retired_;
    std::vector<Entry> entries_;
    bool done_ = false;
};

// The entry of `store` equal to `cert`, if any.
std::unique_ptr<QoCertContext> existingEntry(const CertStore& store, const QoCertContext& cert) {
    // A store that cannot be listed is treated as holding no equal entry, so the add goes ahead as
    // new.
    std::vector<QoCertContext> all;
    if (store.certificates(all) != CertStatus::Ok)
        return nullptr;
    for (QoCertContext& entry : all) {
        if (entry.sameAs(cert))
            return std::make_unique<QoCertContext>(std::move(entry));
    }
    return nullptr;
}

// Adds `cert` to `store` the way its class asks: a personal certificate
// replaces an equal one, the others are added when new (an equal one
// already there is no failure). A Root the user declines is left out.
int addToStore(CertStore& store, const QoCertContext& cert, CertClass kind, ImportUndo& undo) {
    std::unique_ptr<QoCertContext> previous = existingEntry(store, cert);
    // A non-personal certificate already present is left as it is and not recorded, so undo never
    // removes an entry this import did not add.
    if (previous && kind != CertClass::Personal)
        return kStatusOk;
    const CertStatus added =
        store.add(cert, kind == CertClass::Personal ? AddMode::ReplaceExisting : AddMode::New);
    // Nothing is recorded for a declined root, since nothing was added.
    if (added == CertStatus::Cancelled && kind == CertClass::Root)
        return kStatusOk; // trusting a root stays the user's choice
    if (added != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_ImportPKCS12");
        return statusOfStore(added);
    }
    // Importing the same file again leaves one key: the software container
    // of the entry it replaced goes once the import is complete.
    if (previous && previous->properties().keyProv && cert.properties().keyProv &&
        previous->properties().keyProv->container != cert.properties().keyProv->container) {
        const qo::platform::ProviderInfo* provider =
            qo::platform::findProvider(previous->properties().keyProv->provider);
        if (provider != nullptr && provider->kind == qo::platform::ProviderKind::Software)
            undo.retire(*previous->properties().keyProv);
    }
    // Recorded with the replaced entry, so undo can put that entry back with ReplaceExisting.
    undo.entry(&store, cert, std::move(previous));
    return kStatusOk;
}

// Moves the key held in memory into a new software container named by the
// certificate's key-provider information.
int storeKey(QoCertContext& cert, std::uint32_t flags, const char* password, ImportUndo& undo) {
    // Callers pass only certificates with an attached key, and keyProv is dereferenced
    // unconditionally, so it must be set as well.
    KeyProvInfo info = *cert.properties().keyProv;
    const bool machine = (flags & QO_P12_MACHINE_KEYSET) != 0;
    // The machine flag is set in the copy, so the certificate rebuilt below names the machine
    // container.
    if (machine)
        info.flags |= qo::platform::kMachineKeySet;
    const qo::platform::OsslPtr<EVP_PKEY> key(cert.attachedKey()->exportKey());
    if (!key)
        return kStatusSystemFailure;
    // The key gets password protection only when QO_P12_USER_PROTECTED is set and the password
    // that opened the file is not empty.
    const bool protect =
        (flags & QO_P12_USER_PROTECTED) != 0 && password != nullptr && password[0] != '\0';
    CertStatus status =
        qo::platform::importKey(info.provider, info.container, machine, key.get(),
                                info.keySpec != 0 ? info.keySpec : 0xFFFFFFFFu,
                                (flags & QO_P12_EXPORTABLE) != 0, protect ? password : nullptr);
    // Recorded before the certificate is written into the container, so a failure there still
    // deletes the new container on undo.
    if (status == CertStatus::Ok)
        undo.container(info);
    if (status == CertStatus::Ok)
        status = qo::platform::setContainerCertificate(info.provider, info.container, machine,
                                                       cert.der());
    if (status != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_ImportPKCS12");
        return statusOfStore(status);
    }
    // From here on the certificate names the container, not the memory key.
    QoCertContext stored;
    // A context rebuilt from the DER carries no memory key; the old properties are copied onto it
    // and keyProv replaced by the copy with the machine flag.
    if (QoCertContext::fromDer(cert.der().data(), cert.der().size(), stored) != CertStatus::Ok)
        return kStatusSystemFailure;
    stored.properties() = cert.properties();
    stored.properties().keyProv = info;
    cert = std::move(stored);
    return kStatusOk;
}

} // namespace

namespace qocapi {

// The certificates of a PKCS#12, their keys attached in memory. A file
// protected by an empty password opens without a prompt; otherwise an empty
// password is asked for (unless QO_P12_NO_PROMPT), and `used` keeps the
// password that opened the file.
int readPkcs12(const unsigned char* data, std::size_t length, const char* password,
               std::uint32_t flags, std::vector<QoCertContext>& certs,
               kelvane::SecretBuffer& used) {
    // Checked before `used` is touched.
    if (data == nullptr || length == 0)
        return kStatusBadArgument;
    used.wipe();
    // A null password leaves `used` empty, and the empty password is what the first attempt tries.
    if (password != nullptr)
        used.append(password, std::strlen(password));
    qocapi::UniqueHandle set;
    int status =
        QoXCAPI_LoadStoreFromPKCS12(data, length, used.c_str(), QO_P12_NO_PROMPT, set.put());
    // Only an empty first attempt leads to a prompt: a wrong password the caller gave fails
    // without asking.
    if (status == kStatusWrongPassword && used.empty() && (flags & QO_P12_NO_PROMPT) == 0) {
        status = promptForSecret(flags & QO_P12_STRONG_PASSWORD, used);
        if (status == kStatusOk)
            status = QoXCAPI_LoadStoreFromPKCS12(data, length, used.c_str(), QO_P12_NO_PROMPT,
                                                 set.put());
    }
    if (status != kStatusOk)
        return status;
    // The certificates come from the first store of the set loaded from the file.
    const auto* stores = static_cast<const QoStoreSet*>(set.get()->object);
    return stores->stores[0].store->certificates(certs) == CertStatus::Ok ? kStatusOk
                                                                          : kStatusSystemFailure;
}

} // namespace qocapi

int QoXCAPI_ImportPKCS12(std::uint32_t storeFlags, const unsigned char* data, std::size_t length,
                         const char* password, const char* friendlyName, std::uint32_t flags) {
    // The public entry asks for no list of imported names.
    return qoxCAPIImportPKCS12(storeFlags, data, length, password, friendlyName, flags, nullptr);
}

int qoxCAPIImportPKCS12(std::uint32_t storeFlags, const unsigned char* data, std::size_t length,
                        const char* password, const char* friendlyName, std::uint32_t flags,
                        std::vector<std::string>* imported) {
    std::vector<QoCertContext> certs;
    // The password the file was opened with: the caller's, or the one typed.
    kelvane::SecretBuffer used;
    // The caller's flags reach readPkcs12, so QO_P12_NO_PROMPT also stops the prompt for the
    // file's password.
    int status = qocapi::readPkcs12(data, length, password, flags, certs, used);
    if (status != kStatusOk)
        return status;
    bool anyKey = false;
    for (const QoCertContext& cert : certs)
        anyKey = anyKey || static_cast<bool>(cert.attachedKey());
    // A file of certificates alone is refused before any key or store is touched.
    if (!anyKey) {
        QO_LOG_TEXT("QoXCAPI_ImportPKCS12", "the file holds no private key");
        return kStatusNoPrivateKey;
    }
    for (QoCertContext& cert : certs) {
        if (!cert.attachedKey())
            continue;
        std::string& name = cert.properties().friendlyName;
        // A non-empty caller name goes on every certificate with a key; otherwise the file's
        // friendly name stays, else the common name is used. Example: no caller name and none in
        // the file give the leaf its subject's CN.
        if (friendlyName != nullptr && friendlyName[0] != '\0')
            name = friendlyName;
        else if (name.empty())
            name = commonNameOf(cert.x509());
    }

    ImportUndo undo;
    // With QO_P12_FILE_STORE the certificates go to a new memory store that is saved to the file
    // store path; storeFlags is not used, and only the new containers are recorded for undo.
    if ((flags & QO_P12_FILE_STORE) != 0) {
        auto store = qo::platform::createMemoryStore("File");
        for (QoCertContext& cert : certs) {
            // storeKey replaces the certificate with one naming its container, and it is that one
            // which is added.
            if (cert.attachedKey() &&
                (status = storeKey(cert, flags, used.c_str(), undo)) != kStatusOk)
                return status;
            if (store->add(cert, AddMode::ReplaceExisting) != CertStatus::Ok)
                return kStatusSystemFailure;
        }
        const CertStatus saved =
            qo::platform::saveStoreToFile(*store, qo::platform::fileStorePath());
        if (saved != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_ImportPKCS12");
            return statusOfStore(saved);
        }
        undo.complete();
        return kStatusOk;
    }

    qocapi::UniqueHandle targets;
    // The target stores are opened writable; their handle is released when the function returns.
    status = QoXCAPI_LoadStore(storeFlags, targets.put(), QO_STORE_OPEN_WRITABLE);
    if (status != kStatusOk)
        return status;
    auto* set = static_cast<QoStoreSet*>(targets.get()->object);
    std::vector<CertClass> classes;
    // Classes are fixed from the certificates as read, before storeKey replaces the ones that
    // carry keys.
    for (const QoCertContext& cert : certs)
        classes.push_back(classify(cert, certs));
    // All keys are stored before any certificate is added, so every personal entry added names its
    // container.
    for (std::size_t i = 0; i < certs.size(); ++i) {
        if (certs[i].attachedKey() &&
            (status = storeKey(certs[i], flags, used.c_str(), undo)) != kStatusOk)
            return status;
    }
    // A certificate goes to each opened store matching its class; the first failure returns, and
    // the undo takes back everything added so far, in this store and earlier ones.
    for (std::size_t i = 0; i < certs.size(); ++i) {
        for (std::uint32_t s = 0; s < set->count; ++s) {
            if ((set->stores[s].flag & storeFlagsOf(classes[i])) == 0)
                continue;
            if ((status = addToStore(*set->stores[s].store, certs[i], classes[i], undo)) !=
                kStatusOk)
                return status;
        }
    }
    undo.complete();
    // Names are filled only after success, for personal certificates that now name a key
    // container.
    if (imported != nullptr) {
        for (const QoCertContext& cert : certs) {
            if (cert.properties().keyProv && classify(cert, certs) == CertClass::Personal)
                imported->push_back(cert.properties().friendlyName);
        }
    }
    return kStatusOk;
}

int QoXCAPI_DecodeP12(const unsigned char* data, std::size_t length, const char* password,
                      std::uint32_t flags, QoHandle** cert, QoHandle** key) {
    return_val_if_fail(cert != nullptr && key != nullptr, kStatusBadArgument);
    *cert = nullptr;
    *key = nullptr;
    std::vector<QoCertContext> certs;
    kelvane::SecretBuffer used;
    int status = qocapi::readPkcs12(data, length, password, flags, certs, used);
    if (status != kStatusOk)
        return status;
    // Stays NoPrivateKey when no certificate has a key; otherwise the failure of the last
    // candidate tried is returned.
    status = kStatusNoPrivateKey;
    for (const QoCertContext& candidate : certs) {
        if (!candidate.attachedKey())
            continue;
        qocapi::UniqueHandle certHandle;
        qocapi::UniqueHandle keyHandle;
        // The first certificate with a key whose handle and private key both come through wins; a
        // failure moves on to the next one.
        status = qocapi::verify::certificateHandle(candidate, certHandle.put());
        if (status == kStatusOk)
            status = QoXCAPI_GetPrivateKey(certHandle.get(), keyHandle.put());
        if (status == kStatusOk) {
            *cert = certHandle.release();
            *key = keyHandle.release();
            return kStatusOk;
        }
    }
    return status;
}

int QoXCAPI_ImportP12ToCSP(const unsigned char* certDer, std::size_t certLength, const char* pin,
                           const char* provider, const QoHandle* key) {
    // The key handle is checked before any other argument.
    int status = qoxCAPICheckHandle(key, QO_HANDLE_PRIVATE_KEY);
    if (status != kStatusOk)
        return status;
    if (certDer == nullptr || certLength == 0 || provider == nullptr)
        return kStatusBadArgument;
    const auto* record = static_cast<const QoPrivateKeyRecord*>(key->object);
    const qo::platform::ProviderInfo* target = qo::platform::findProvider(provider);
    // Only a card's provider is accepted; a software provider is refused here.
    if (target == nullptr || target->kind != qo::platform::ProviderKind::Token) {
        QO_LOG_TEXT("QoXCAPI_ImportP12ToCSP", "not a card's provider");
        return kStatusProviderUnavailable;
    }
    // A record without a key gives no material and so NoPrivateKey.
    const qo::platform::OsslPtr<EVP_PKEY> material(record->key ? record->key->exportKey()
                                                               : nullptr);
    if (!material)
        return kStatusNoPrivateKey;
    QoCertContext cert;
    if (QoCertContext::fromDer(certDer, certLength, cert) != CertStatus::Ok)
        return kStatusCertificateUndecodable;
    const std::vector<std::uint8_t> der(certDer, certDer + certLength);
    // The card object is labelled with the certificate's common name, empty when there is none.
    const std::string label = commonNameOf(cert.x509());
    std::string container;
    CertStatus written =
        qo::platform::importKeyToToken(provider, material.get(), der, label, pin,
                                       pin != nullptr ? std::strlen(pin) : 0, container);
    // With no PIN given, retryWithTypedPin may ask for one and repeat the import; its own outcome
    // lands in status, which is checked before the card's result.
    if (pin == nullptr || pin[0] == '\0')
        written = qocapi::retryWithTypedPin(
            written,
            [&](const char* typed, std::size_t length) {
                return qo::platform::importKeyToToken(provider, material.get(), der, label, typed,
                                                      length, container);
            },
            status);
    if (status != kStatusOk)
        return status;
    // Provider or card problems map to provider unavailable, PIN outcomes go through
    // qoxCAPIKeyStatusCode with cancellation as its fallback, and any other failure counts as
    // failed key generation.
    switch (written) {
    case CertStatus::Ok:
        return kStatusOk;
    case CertStatus::UnknownProvider:
    case CertStatus::TokenRemoved:
    case CertStatus::NotFound:
        QO_LOG_LAST("QoXCAPI_ImportP12ToCSP");
        return kStatusProviderUnavailable;
    case CertStatus::PinRequired:
    case CertStatus::Cancelled:
    case CertStatus::PinIncorrect:
    case CertStatus::PinLocked:
        QO_LOG_LAST("QoXCAPI_ImportP12ToCSP");
        return qoxCAPIKeyStatusCode(written, kStatusCancelled);
    default:
        QO_LOG_LAST("QoXCAPI_ImportP12ToCSP");
        return kStatusKeyGenerationFailed;
    }
}
