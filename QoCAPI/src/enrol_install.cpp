// Installing what an authority issued, CA certificates and a card's
// certificates, deleting a user's certificate with its key, and the
// provider list.
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <openssl/x509.h>

#include "enrol_internal.h"
#include "internal.h"
#include "platform/cert_store.h"
#include "platform/check.h"
#include "platform/key_provider.h"
#include "platform/secure_wipe.h"
#include "qocapi/enrolment.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/verification.h"

using qo::platform::AddMode;
using qo::platform::CertStatus;
using qo::platform::CertStore;
using qo::platform::KeyProvInfo;
using qo::platform::StoreLocation;

namespace {

// Installs what an authority issued into the platform's certificate stores. QoXCAPI_AcceptPKCS7
// decodes the issued certificate, either alone or inside a PKCS#7 with its chain, and finds the
// pending key by public key in the user's Request store, then in My. It copies that key's provider
// information onto the certificate, may write the certificate to the card or key container, and
// adds it to My in the user's stores, or in the machine's stores for a machine key. The chain then
// goes to CA and Root. The other entry points install a single CA certificate, add or drop My
// entries for a provider's container, delete a selected certificate together with its key and
// pending request, and walk the provider table by index.
constexpr std::uint32_t kAccessDeniedError = 0x80070005;
constexpr std::uint32_t kNoMatchError = 0x80092009;

// The stores one installation works with. root, ca and my are set when openStores succeeds.
// request is set only for the current user, so it stays null in a LocalMachine set.
struct Stores {
    std::unique_ptr<CertStore> root, ca, my, request;
};

// Opens Root, CA, My and then Request in that order. Once one open fails the lambda skips the
// rest, so the later pointers stay null and the first failing status is returned. Callers must
// check the status before dereferencing any member.
CertStatus openStores(StoreLocation location, Stores& out) {
    CertStatus status = CertStatus::Ok;
    const auto open = [&](const char* name, std::unique_ptr<CertStore>& store) {
        if (status == CertStatus::Ok)
            status = qo::platform::openSystemStore(location, name, true, store);
    };
    open("Root", out.root);
    open("CA", out.ca);
    open("My", out.my);
    if (location == StoreLocation::CurrentUser)
        open("Request", out.request);
    return status;
}

// The entry of `store` whose public key is `cert`'s.
bool findByPublicKey(const CertStore* store, const QoCertContext& cert, QoCertContext& found) {
    // A null store, such as the Request slot of a machine set, finds nothing.
    if (store == nullptr)
        return false;
    std::vector<QoCertContext> all;
    if (store->certificates(all) != CertStatus::Ok)
        return false;
    const std::vector<std::uint8_t> key = cert.publicKeyInfo();
    for (QoCertContext& entry : all) {
        // Only entries that carry key provider information can match, and the first match in the
        // store's order wins. This lets installIssued read keyProv from the result without a
        // further check.
        if (entry.publicKeyInfo() == key && entry.properties().keyProv) {
            found = std::move(entry);
            return true;
        }
    }
    return false;
}

// The issued certificate and its chain, from a certificate text or a
// PKCS#7 text.
int decodeIssued(const char* text, QoCertContext& user, std::vector<QoCertContext>& chain,
                 std::unique_ptr<QoCertContext>& root) {
    // A lone certificate is tried first. When it decodes, chain and root stay empty and the PKCS#7
    // path is never taken.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t length = std::strlen(text);
    qocapi::UniqueHandle handle;
    if (QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE, bytes, length, QO_CODEC_TEXT_IN,
                             handle.put()) == kStatusOk) {
        user = *qoxCAPIHandleCertificate(handle.get());
        return kStatusOk;
    }
    qocapi::UniqueHandle message;
    int status =
        QoXCAPI_DecodeObject(QO_HANDLE_PKCS7, bytes, length, QO_CODEC_TEXT_IN, message.put());
    // Any PKCS#7 decoding failure is reported as undecodable text rather than as the decoder's own
    // status.
    if (status != kStatusOk)
        return kStatusCertificateUndecodable;
    qocapi::UniqueHandle leaf;
    qocapi::UniqueHandle top;
    qocapi::UniqueHandles others;
    // Splits the message into the leaf (the issued certificate), an optional top certificate (the
    // root) and the remaining intermediates, which go into chain in the order they are returned.
    status = QoXCAPI_PKCS7GetCertificates(message.get(), leaf.put(), top.put(), others.put(),
                                          others.putCount());
    if (status != kStatusOk)
        return status;
    user = *qoxCAPIHandleCertificate(leaf.get());
    if (top)
        root = std::make_unique<QoCertContext>(*qoxCAPIHandleCertificate(top.get()));
    for (std::uint32_t i = 0; i < others.count(); ++i)
        chain.push_back(*qoxCAPIHandleCertificate(others[i]));
    return kStatusOk;
}

// Keeps an existing entry; a root the user declines is no failure of the
// installation (5070 is reported only where the root is the point).
CertStatus addKeeping(CertStore& store, const QoCertContext& cert) {
    return store.add(cert, AddMode::UseExisting);
}

// Stores the certificate with its key where the key's provider keeps
// certificates: on the card, or in the key-storage container.
int writeToKey(const QoCertContext& cert, const KeyProvInfo& info, const char* pin) {
    // A card key takes the certificate on the card itself. A null PIN counts as length 0, and only
    // then may retryWithTypedPin ask the user and repeat the write with the typed PIN.
    if (qocapi::enrol::onCard(info)) {
        const std::size_t length = pin != nullptr ? std::strlen(pin) : 0;
        CertStatus written =
            qo::platform::writeTokenCertificate(info.container, cert.der(), pin, length);
        int prompt = kStatusOk;
        if (length == 0)
            written = qocapi::retryWithTypedPin(
                written,
                [&](const char* typed, std::size_t typedLength) {
                    return qo::platform::writeTokenCertificate(info.container, cert.der(), typed,
                                                               typedLength);
                },
                prompt);
        // A prompt status, such as the user cancelling, takes precedence over the write's own
        // result.
        if (prompt != kStatusOk)
            return prompt;
        if (written != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_AcceptPKCS7");
            return qoxCAPIKeyStatusCode(written, kStatusSystemFailure);
        }
        return kStatusOk;
    }
    // The software key-storage provider attaches the certificate to the container. kMachineKeySet
    // in the key's flags selects the machine's key set instead of the user's.
    if (info.provider == qo::platform::kSoftwareKeyStorageProvider) {
        if (qo::platform::setContainerCertificate(info.provider, info.container,
                                                  (info.flags & qo::platform::kMachineKeySet) != 0,
                                                  cert.der()) != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_AcceptPKCS7");
            return kStatusSystemFailure;
        }
    }
    // The CryptoAPI-style software providers keep the certificate in the
    // store only.
    return kStatusOk;
}

// Decodes, matches a pending key, optionally writes to the key, then stores. storeStatus reports
// the last store operation. Open and add failures map to kStatusAccessDenied for access denied and
// to kStatusKeyMismatch otherwise.
int installIssued(const char* text, std::uint32_t flags, const char* pin, const char* friendlyName,
                  CertStatus& storeStatus) {
    QoCertContext issued;
    std::vector<QoCertContext> chain;
    std::unique_ptr<QoCertContext> root;
    int status = decodeIssued(text, issued, chain, root);
    if (status != kStatusOk)
        return status;
    Stores stores;
    storeStatus = openStores(StoreLocation::CurrentUser, stores);
    if (storeStatus != CertStatus::Ok)
        return storeStatus == CertStatus::AccessDenied ? kStatusAccessDenied : kStatusKeyMismatch;
    QoCertContext pending;
    // inRequest records which store matched, so that only a match found in Request is removed
    // after installing.
    const bool inRequest = findByPublicKey(stores.request.get(), issued, pending);
    if (!inRequest && !findByPublicKey(stores.my.get(), issued, pending)) {
        QO_LOG_TEXT("QoXCAPI_AcceptPKCS7", "no pending key for this certificate");
        return kStatusKeyMismatch;
    }
    // The issued certificate takes the pending entry's provider information, which is what links
    // the installed certificate to its private key.
    const KeyProvInfo info = *pending.properties().keyProv;
    issued.properties().keyProv = info;
    // A machine key's certificate belongs to the machine's stores.
    Stores machine;
    Stores* target = &stores;
    // For a machine key the certificate, chain and root go to the LocalMachine stores through
    // target. The pending entry is still looked up and removed in the user's Request store.
    if ((info.flags & qo::platform::kMachineKeySet) != 0) {
        storeStatus = openStores(StoreLocation::LocalMachine, machine);
        if (storeStatus != CertStatus::Ok)
            return storeStatus == CertStatus::AccessDenied ? kStatusAccessDenied
                                                           : kStatusSystemFailure;
        target = &machine;
    }
    // The write to the key happens before the store add, so a failed write aborts with nothing
    // added. QO_ACCEPT_NO_PIN passes a null PIN, which on a card leads to the typed-PIN prompt.
    if ((flags & QO_ACCEPT_WRITE_TO_KEY) != 0 &&
        (status = writeToKey(issued, info, (flags & QO_ACCEPT_NO_PIN) != 0 ? nullptr : pin)) !=
            kStatusOk)
        return status;
    if (friendlyName != nullptr && friendlyName[0] != '\0')
        issued.properties().friendlyName = friendlyName;
    // ReplaceExisting overwrites an entry already in My for the same certificate.
    storeStatus = target->my->add(issued, AddMode::ReplaceExisting);
    if (storeStatus != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_AcceptPKCS7");
        return storeStatus == CertStatus::AccessDenied ? kStatusAccessDenied : kStatusKeyMismatch;
    }
    // A failed removal of the pending entry is ignored; the certificate is already installed.
    if ((flags & QO_ACCEPT_DELETE_REQUEST) != 0 && inRequest)
        (void)stores.request->remove(pending);
    // QO_ACCEPT_USER_ONLY installs just the issued certificate. Otherwise intermediates go to CA
    // and the root to Root, and failures of those adds never fail the call.
    if ((flags & QO_ACCEPT_USER_ONLY) == 0) {
        for (const QoCertContext& cert : chain)
            (void)addKeeping(*target->ca, cert);
        if (root)
            (void)addKeeping(*target->root, *root); // the user confirms a root
    }
    return kStatusOk;
}

} // namespace

// systemError is cleared first. On failure it receives kAccessDeniedError only when the status is
// kStatusAccessDenied, and kNoMatchError for every other failure, including undecodable text.
int QoXCAPI_AcceptPKCS7(const char* text, std::uint32_t flags, const char* pin,
                        const char* friendlyName, std::uint32_t* systemError) {
    if (systemError != nullptr)
        *systemError = 0;
    if (text == nullptr || text[0] == '\0')
        return kStatusBadArgument;
    CertStatus storeStatus = CertStatus::Ok;
    const int status = installIssued(text, flags, pin, friendlyName, storeStatus);
    if (status != kStatusOk && systemError != nullptr)
        *systemError = status == kStatusAccessDenied ? kAccessDeniedError : kNoMatchError;
    return status;
}

// Installs one CA certificate for the current user. A certificate that names itself as issuer goes
// to Root, any other to CA.
int QoXCAPI_AcceptCert(const char* text) {
    if (text == nullptr || text[0] == '\0')
        return kStatusBadArgument;
    qocapi::UniqueHandle handle;
    if (QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE, reinterpret_cast<const unsigned char*>(text),
                             std::strlen(text), QO_CODEC_TEXT_IN, handle.put()) != kStatusOk)
        return kStatusCertificateUndecodable;
    const QoCertContext* cert = qoxCAPIHandleCertificate(handle.get());
    // X509_check_issued with the certificate as both issuer and subject compares the names and key
    // identifiers; it does not verify the signature.
    const bool selfIssued = X509_check_issued(cert->x509(), cert->x509()) == X509_V_OK;
    std::unique_ptr<CertStore> store;
    CertStatus status = qo::platform::openSystemStore(StoreLocation::CurrentUser,
                                                      selfIssued ? "Root" : "CA", true, store);
    if (status == CertStatus::Ok)
        status = store->add(*cert, AddMode::UseExisting);
    // A cancelled add, for example a root the user declines, is reported as kStatusCancelled.
    // Every other failure becomes kStatusKeyMismatch.
    if (status == CertStatus::Cancelled)
        return kStatusCancelled;
    if (status != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_AcceptCert");
        return kStatusKeyMismatch;
    }
    return kStatusOk;
}

// Copies the certificates held by a provider's container into the user's My store.
// QO_CSP_VERIFY_CONTEXT is always added to the caller's flags.
int QoXCAPI_RegisterCertificate(const char* provider, const char* container,
                                std::uint32_t cspFlags) {
    if (provider == nullptr)
        return kStatusBadArgument;
    qocapi::UniqueHandle set;
    int status =
        QoXCAPI_LoadStoreFromCSP(provider, container, cspFlags | QO_CSP_VERIFY_CONTEXT, set.put());
    if (status != kStatusOk)
        return status;
    std::vector<QoCertContext> certs;
    // Reads only the first store of the returned set.
    if (static_cast<const QoStoreSet*>(set.get()->object)->stores[0].store->certificates(certs) !=
        CertStatus::Ok)
        return kStatusSystemFailure;
    std::unique_ptr<CertStore> my;
    if (qo::platform::openSystemStore(StoreLocation::CurrentUser, "My", true, my) != CertStatus::Ok)
        return kStatusSystemFailure;
    int added = 0;
    for (const QoCertContext& cert : certs) {
        // Certificates without key provider information are skipped, so each added entry is tied
        // to a key.
        if (!cert.properties().keyProv)
            continue;
        if (my->add(cert, AddMode::ReplaceExisting) == CertStatus::Ok)
            ++added;
    }
    // Success needs at least one added certificate. An empty container, or one whose adds all
    // fail, yields kStatusNoCertificate.
    return added > 0 ? kStatusOk : kStatusNoCertificate;
}

// Removes from the user's My store every entry bound to the provider. A null or empty container
// matches all of that provider's containers; otherwise the container name must match exactly.
int QoXCAPI_UnRegisterCertificate(const char* provider, const char* container) {
    if (provider == nullptr)
        return kStatusBadArgument;
    std::unique_ptr<CertStore> my;
    if (qo::platform::openSystemStore(StoreLocation::CurrentUser, "My", true, my) != CertStatus::Ok)
        return kStatusSystemFailure;
    std::vector<QoCertContext> certs;
    if (my->certificates(certs) != CertStatus::Ok)
        return kStatusSystemFailure;
    int removed = 0;
    for (const QoCertContext& cert : certs) {
        const auto& info = cert.properties().keyProv;
        // The platform's own view of a present card is not an entry.
        if (!info || cert.readOnlyEntry() || info->provider != provider ||
            (container != nullptr && container[0] != '\0' && info->container != container))
            continue;
        if (my->remove(cert) == CertStatus::Ok)
            ++removed;
    }
    // At least one removal counts as success; none gives kStatusNoCertificate.
    return removed > 0 ? kStatusOk : kStatusNoCertificate;
}

// Removes a user certificate together with its key. The order is key, then matching pending
// requests, then the certificate entry. A failure to remove the key aborts before anything else is
// touched.
int QoXCAPI_DeleteUsrCert(const char* subject, std::uint32_t flags, std::uint32_t keyUsage,
                          const char* provider) {
    const bool fileStore = (flags & QO_SELECT_FILE_STORE) != 0;
    qocapi::UniqueHandle cert;
    int status;
    // With a provider named, the certificate is chosen from that provider's store set, and
    // keyUsage is applied only when qoxCAPIKeyUsageSwitch() is on. Without one, the general user
    // certificate search is used.
    if (provider != nullptr && provider[0] != '\0') {
        qocapi::UniqueHandle set;
        status = QoXCAPI_LoadStoreFromCSP(provider, nullptr, QO_CSP_VERIFY_CONTEXT, set.put());
        if (status == kStatusOk)
            status = qoxCAPIGetCertificate(set.get(), subject, nullptr, nullptr, flags,
                                           qoxCAPIKeyUsageSwitch() ? keyUsage : 0, cert.put());
    } else {
        status = QoXCAPI_GetUserCertificate(subject, nullptr, nullptr, flags, keyUsage, cert.put());
    }
    if (status != kStatusOk)
        return status;
    const QoCertContext selected = *qoxCAPIHandleCertificate(cert.get());
    if (selected.properties().keyProv &&
        (status = qocapi::enrol::removeKey(*selected.properties().keyProv)) != kStatusOk)
        return status;
    // Its pending request, if one is left.
    std::unique_ptr<CertStore> request;
    // Every Request entry with the same public key is removed. Failures to open, list or remove
    // are ignored.
    if (qo::platform::openSystemStore(StoreLocation::CurrentUser, "Request", true, request) ==
        CertStatus::Ok) {
        std::vector<QoCertContext> pending;
        if (request->certificates(pending) == CertStatus::Ok) {
            for (const QoCertContext& entry : pending) {
                if (entry.publicKeyInfo() == selected.publicKeyInfo())
                    (void)request->remove(entry);
            }
        }
    }
    std::unique_ptr<CertStore> store;
    CertStatus removed;
    // For the file store the entry is removed and then the whole store file is unlinked. A failed
    // unlink turns success into CertStatus::Failed.
    if (fileStore) {
        removed = qo::platform::openFileStore(qo::platform::fileStorePath(), store);
        if (removed == CertStatus::Ok)
            removed = store->remove(selected);
        if (removed == CertStatus::Ok && ::unlink(qo::platform::fileStorePath().c_str()) != 0)
            removed = CertStatus::Failed;
    } else {
        // QO_SELECT_MACHINE_MY selects the LocalMachine My store instead of the user's.
        const bool machine = (flags & QO_SELECT_MACHINE_MY) != 0;
        removed = qo::platform::openSystemStore(
            machine ? StoreLocation::LocalMachine : StoreLocation::CurrentUser, "My", true, store);
        // A card's certificate that only the platform's view shows goes
        // with the card's objects.
        if (removed == CertStatus::Ok && !selected.readOnlyEntry())
            removed = store->remove(selected);
    }
    // NotFound counts as success, so an entry that is already gone does not fail the deletion
    // after its key was removed.
    if (removed != CertStatus::Ok && removed != CertStatus::NotFound) {
        QO_LOG_LAST("QoXCAPI_DeleteUsrCert");
        return kStatusDeleteFailed;
    }
    return kStatusOk;
}

// Returns the index-th wanted provider, counting from zero. providerType <= 0 lists key-storage
// providers, and a positive type lists non-key-storage providers of exactly that type. Token
// providers are skipped while no card is present. For example, index 1 returns the second provider
// that passes both tests.
int QoXCAPI_EnumProviders(std::int32_t providerType, std::uint32_t index, char** name) {
    return_val_if_fail(name != nullptr, kStatusBadArgument);
    *name = nullptr;
    const bool cardPresent = qo::platform::tokenPresent();
    std::uint32_t seen = 0;
    for (const qo::platform::ProviderInfo& provider : qo::platform::providerTable()) {
        const bool wanted =
            providerType <= 0
                ? provider.keyStorage
                : !provider.keyStorage && provider.type == static_cast<std::uint32_t>(providerType);
        if (!wanted || (provider.kind == qo::platform::ProviderKind::Token && !cardPresent))
            continue;
        // seen counts only wanted providers. An index past the last one falls through to
        // kStatusSystemFailure.
        if (seen++ == index) {
            *name = qocapi::copyString(provider.name);
            // A failed copy is reported as kStatusNoMemory and leaves *name null.
            return *name != nullptr ? kStatusOk : kStatusNoMemory;
        }
    }
    return kStatusSystemFailure;
}
