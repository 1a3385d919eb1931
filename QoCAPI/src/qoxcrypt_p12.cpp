// PKCS#12 files opened by the OpenSSL layer: keys and certificates in
// memory, sorted into the user's certificates and the others.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/check.h"
#include "platform/pkcs12_reader.h"
#include "qoxcrypt_internal.h"

using qo::platform::OsslPtr;
using qo::platform::Pkcs12Failure;

namespace {

// Maps the reader's failures to this layer's status codes. A value outside the listed enumerators
// ends in kStatusSystemFailure after the switch.
int statusOf(Pkcs12Failure failure) {
    switch (failure) {
    case Pkcs12Failure::None:
        return kStatusOk;
    case Pkcs12Failure::WrongPassword:
        return kStatusWrongPassword;
    case Pkcs12Failure::NoSafes:
    case Pkcs12Failure::Malformed:
        return kStatusPkcs12NoContent;
    case Pkcs12Failure::SafeUndecryptable:
    case Pkcs12Failure::BagUnreadable:
        return kStatusPkcs12BagUnreadable;
    case Pkcs12Failure::KeyUndecryptable:
        return kStatusPkcs12KeyBagUndecryptable;
    }
    return kStatusSystemFailure;
}

// A certificate counts as matching when its public key equals one of the private keys. A
// certificate whose key cannot be read never matches. The error queue is cleared after a miss, so
// comparing keys of different types leaves no errors behind.
bool matchesAnyKey(X509* cert, const std::vector<OsslPtr<EVP_PKEY>>& keys) {
    const EVP_PKEY* pub = X509_get0_pubkey(cert);
    for (const auto& key : keys)
        if (pub != nullptr && EVP_PKEY_eq(pub, key.get()) == 1)
            return true;
    ERR_clear_error();
    return false;
}

// Applies the checks in this order: handle, unpacked state, negative index, index past the end. A
// negative index returns the caller's own status, so each getter reports it in its own way.
int checkUnpacked(const QoXHandle* pkcs12, int index, std::size_t size, int negative,
                  const char* operation) {
    const int status = qocapi::checkXHandle(pkcs12, QOX_PKCS12, "hP12", operation);
    if (status != kStatusOk)
        return status;
    if (!pkcs12->unpacked)
        return kStatusPkcs12NotUnpacked;
    if (index < 0)
        return negative;
    if (static_cast<std::size_t>(index) >= size)
        return kStatusIndexBeyondItems;
    return kStatusOk;
}

} // namespace

int QoXCrypt_P12Unpack(QoXHandle* pkcs12, const char* password) {
    // Unpacking may be repeated with another password. On failure, the lists and the unpacked flag
    // from an earlier success are kept, because they are cleared only after the read succeeds.
    int status = qocapi::checkXHandle(pkcs12, QOX_PKCS12, "hP12", "QoXCrypt_P12Unpack");
    if (status != kStatusOk)
        return status;
    QoXCryptInitialize();
    qo::platform::Pkcs12Contents contents;
    status = statusOf(
        qo::platform::readPkcs12(pkcs12->pkcs12.data(), pkcs12->pkcs12.size(), password, contents));
    ERR_clear_error();
    if (status != kStatusOk)
        return status;
    pkcs12->privateKeys.clear();
    pkcs12->userCertificates.clear();
    pkcs12->otherCertificates.clear();
    // The keys are moved out of the reader's contents in file order, so their indices follow that
    // order.
    for (auto& key : contents.keys)
        pkcs12->privateKeys.push_back(std::move(key.key));
    // A certificate is the user's when its key is in the file, whatever the
    // file's local key identifiers say (some writers leave them out).
    for (auto& entry : contents.certs) {
        // Each certificate goes to exactly one list; the order within each list follows the file.
        auto& list = matchesAnyKey(entry.cert.get(), pkcs12->privateKeys)
                         ? pkcs12->userCertificates
                         : pkcs12->otherCertificates;
        list.push_back(std::move(entry.cert));
    }
    pkcs12->unpacked = true;
    return kStatusOk;
}

int QoXCrypt_P12GetPrivateKey(const QoXHandle* pkcs12, int index, QoXHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const int status =
        checkUnpacked(pkcs12, index, pkcs12 != nullptr ? pkcs12->privateKeys.size() : 0,
                      kStatusNoKeyAtIndex, "QoOCpihz_N68VccGtfsitwSku");
    if (status != kStatusOk)
        return status;
    QoXHandle* handle = qocapi::newXHandle(QOX_PRIVATE_KEY);
    if (handle == nullptr)
        return kStatusNoMemory;
    EVP_PKEY* key = pkcs12->privateKeys[static_cast<std::size_t>(index)].get();
    // The reference count is raised, so the returned handle and the unpacked file share the key
    // and each can be released on its own.
    EVP_PKEY_up_ref(key);
    handle->key.reset(key);
    *out = handle;
    return kStatusOk;
}

int QoXCrypt_P12GetUserCertificate(const QoXHandle* pkcs12, int index, QoXHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const int status =
        checkUnpacked(pkcs12, index, pkcs12 != nullptr ? pkcs12->userCertificates.size() : 0,
                      kStatusNoCertificateAtIndex, "QoXCrypt_P12GetUserCertificate");
    if (status != kStatusOk)
        return status;
    QoXHandle* handle = qocapi::newXHandle(QOX_CERTIFICATE);
    if (handle == nullptr)
        return kStatusNoMemory;
    X509* cert = pkcs12->userCertificates[static_cast<std::size_t>(index)].get();
    // The reference count is raised, so the certificate handle outlives neither more nor less than
    // its own release.
    X509_up_ref(cert);
    handle->cert.reset(cert);
    *out = handle;
    return kStatusOk;
}

int QoXCrypt_P12GetOtherCertificates(const QoXHandle* pkcs12, QoXHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    // Index 0 with size 1 always passes the index checks, so only the handle and unpacked checks
    // can fail here.
    const int status = checkUnpacked(pkcs12, 0, 1, kStatusOk, "QoXCrypt_P12GetOtherCertificates");
    if (status != kStatusOk)
        return status;
    QoXHandle* handle = qocapi::newXHandle(QOX_STORE);
    if (handle == nullptr)
        return kStatusNoMemory;
    // Each certificate gets its own reference, so the returned store is released on its own. If no
    // certificates are outside the user list, the store is empty.
    for (const auto& cert : pkcs12->otherCertificates) {
        X509_up_ref(cert.get());
        handle->store.emplace_back(cert.get());
    }
    *out = handle;
    return kStatusOk;
}
